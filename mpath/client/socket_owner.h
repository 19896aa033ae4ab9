// Who owns the local socket a connection or a datagram came from, asked of the kernel about that
// one socket (platform/net/sock_diag.h). The SOCKS front takes a connection, and an
// association's first datagram, only from a socket of the program's own user, so that another
// user of the machine can neither take an association over nor fill the front's handshake
// places. Every answer is the kernel's of the moment: nothing is kept, so a port freed and taken
// by someone else is judged as it is now.
//
// A question costs a few microseconds of the asking thread, whatever the number of sockets on
// the machine; each asker bounds how many it asks a second (QuestionBudget), so that a flood of
// fresh ports costs a bounded share of that thread.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "base/result.h"
#include "platform/net/sock_diag.h"

namespace mpath::client {

using platform::net::SocketEnds;
using platform::net::SocketKind;
using platform::net::SocketOwner;

// At most `per_second` questions a second on average, and `burst` at once: a bucket that
// starts full and refills continuously.
class QuestionBudget {
 public:
  using Clock = std::chrono::steady_clock;
  QuestionBudget(double per_second, double burst) : per_second_(per_second), burst_(burst), left_(burst) {}

  // Whether a question may be asked at `now`; spend() then counts it.
  bool can(Clock::time_point now);
  void spend() { left_ -= 1; }
  bool take(Clock::time_point now);

 private:
  double per_second_;
  double burst_;
  double left_;
  std::optional<Clock::time_point> at_;
};

// Takes one question from both budgets, or from neither.
bool take_both(QuestionBudget& a, QuestionBudget& b, QuestionBudget::Clock::time_point now);

// Judges peers by their socket's owner. Where the kernel cannot answer questions of its kind
// (no socket diagnostics, or none for that protocol), every peer is refused, with one line.
// Not thread-safe: one owner (the accept loop, a session's loop) asks.
class PeerOwners {
 public:
  using Ask = std::function<base::Result<std::optional<SocketOwner>>(const SocketEnds&)>;
  using Able = std::function<bool()>;

  // The kernel's answers, for the program's own (effective) user.
  explicit PeerOwners(SocketKind kind);
  // `ask` answers questions, `able` says whether "no such socket" can be believed.
  PeerOwners(Ask ask, Able able, uid_t uid);

  // Whether the connection from `peer` to `here` was made from a socket of the user.
  bool connected(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& here);
  // Whether the datagram from `source` to `here` was sent from a socket of the user.
  bool sent(const boost::asio::ip::udp::endpoint& source, const boost::asio::ip::udp::endpoint& here);

 private:
  bool owned(const SocketEnds& ends);
  void tell_unable(const std::string& why);

  Ask ask_;
  Able able_;
  uid_t uid_;
  enum class Ability { unknown, able, unable } ability_ = Ability::unknown;
  bool told_ = false;
};

}  // namespace mpath::client
