// Questions to the kernel about one local socket (NETLINK_SOCK_DIAG): a request that names the
// socket's ends gets back the one socket the kernel itself would match to a packet, with its
// owner and inode, in one round trip. The cost does not depend on how many sockets the machine
// holds, and a socket that could not have used that address (an IPv6-only one for an IPv4 end,
// one bound elsewhere, one connected elsewhere) is never the answer.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "platform/fs/file.h"

namespace platform::net {

enum class SocketKind { udp, tcp };

// One socket as it holds its ends: its own address and port, and those of the other side.
// IPv4-mapped IPv6 addresses are taken as the IPv4 ones they carry.
struct SocketEnds {
  boost::asio::ip::address own;
  std::uint16_t own_port = 0;
  boost::asio::ip::address other;
  std::uint16_t other_port = 0;
};

struct SocketOwner {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// One netlink socket for such questions. An answer comes within the request's own system call,
// so a question never waits on anything but the kernel's lookup. One thread at a time.
class SocketDiag {
 public:
  // An error when the system has no socket diagnostics at all.
  static base::Result<SocketDiag> open();

  // The owner of the live socket that matches `ends`; none when there is no such socket.
  //  - tcp: the socket whose own end is `ends.own` and which is connected to `ends.other`
  //    (a listener, or what is left of a closed connection, is none).
  //  - udp: the socket that a datagram from `ends.other` to `ends.own` would reach: bound to
  //    that address (or a wildcard that covers it) and port, and unconnected or connected to
  //    `ends.other`. That is the one socket that can send from `ends.own` to `ends.other`.
  // An error when the kernel refuses the question. The kernel says "no such socket" both for a
  // missing socket and for a missing diagnostics module of that kind; `able` tells them apart.
  base::Result<std::optional<SocketOwner>> owner(SocketKind kind, const SocketEnds& ends);

  // The TCP listener that a new connection from `ends.other` to `ends.own` would reach (the
  // other end's port is not read); none when nothing listens there.
  base::Result<std::optional<SocketOwner>> listener(const SocketEnds& ends);

  // Whether the kernel answers questions of `kind`: it finds a socket of this process made for
  // the purpose.
  bool able(SocketKind kind);

 private:
  explicit SocketDiag(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  base::Result<std::optional<SocketOwner>> ask(SocketKind kind, const SocketEnds& ends, bool listening);
  fs::UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

}  // namespace platform::net
