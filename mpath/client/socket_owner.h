// Who owns the local socket a datagram or a connection came from, as the kernel's socket
// tables say (/proc/net/udp, /proc/net/tcp and their IPv6 twins). The SOCKS front takes a
// connection, and an association's first datagram, only from a socket of the program's own
// user, so that another user of the machine can neither take an association over nor fill the
// front's handshake places.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace mpath::client {

// One row of a kernel socket table: the socket's local and remote address and port, and its
// owner. UDP and TCP tables share the layout.
struct SocketRow {
  boost::asio::ip::address local;
  std::uint16_t port = 0;
  boost::asio::ip::address remote;
  std::uint16_t remote_port = 0;
  uid_t uid = 0;
};

// The rows of the text of a table (v6: an IPv6 one); lines that do not read as a row are
// skipped.
std::vector<SocketRow> parse_socket_table(std::string_view text, bool v6);

// Whether a datagram from `source` was sent from a socket of `uid`: at least one row can be
// that socket (the port matches, and the address is the source's, its IPv4-mapped form, or a
// wildcard) and every row that can be it belongs to `uid`.
bool sent_by(std::span<const SocketRow> rows, const boost::asio::ip::udp::endpoint& source, uid_t uid);

// Whether the connection from `peer` to `here` was made from a socket of `uid`: the row whose
// local end is `peer` and remote end is `here` exists and every such row belongs to `uid`.
bool connected_by(std::span<const SocketRow> rows, const boost::asio::ip::tcp::endpoint& peer,
                  const boost::asio::ip::tcp::endpoint& here, uid_t uid);

enum class SocketKind { udp, tcp };

// Both tables of a kind as they are now; none when neither can be read.
std::optional<std::vector<SocketRow>> read_socket_tables(SocketKind kind);

// The rows of one kind as last read, indexed by port. A question reads the tables again when
// the last read is at least `interval` old; within the interval it is answered from the rows,
// and a port they lack has no answer yet. So a flood of datagrams or connections costs one read
// of the tables per interval, not one per arrival, and no answer rests on rows older than the
// interval. Not thread-safe: one owner (a session's loop, the accept loop) asks.
class SocketOwners {
 public:
  using Reader = std::function<std::optional<std::vector<SocketRow>>()>;
  using Clock = std::chrono::steady_clock;

  SocketOwners(Reader read, uid_t uid, Clock::duration interval);
  // Reads the real tables of `kind` for the program's own (effective) user.
  SocketOwners(SocketKind kind, Clock::duration interval);

  // Whether `source` is a socket of the user; none when its port is not in the rows and they
  // may not be read again before next_read().
  std::optional<bool> sent(const boost::asio::ip::udp::endpoint& source, Clock::time_point now);
  std::optional<bool> connected(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& here,
                                Clock::time_point now);
  Clock::time_point next_read() const { return read_at_ + interval_; }

 private:
  template <class Judge>
  std::optional<bool> judge(std::uint16_t port, Judge judge, Clock::time_point now);
  std::span<const SocketRow> rows_of(std::uint16_t port) const;

  Reader read_;
  uid_t uid_;
  Clock::duration interval_;
  std::vector<SocketRow> rows_;  // sorted by port
  Clock::time_point read_at_{};
  bool read_once_ = false;
  bool told_unreadable_ = false;
};

}  // namespace mpath::client
