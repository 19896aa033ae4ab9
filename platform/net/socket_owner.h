// Who owns a local TCP socket, asked of the kernel about that one socket: an exact
// NETLINK_SOCK_DIAG request (inet_diag_req_v2 naming a 4-tuple) gets the socket the kernel
// itself would match, with its owner's uid and its inode, in one round trip whatever the number
// of sockets on the machine. And whether a process holds a socket among its descriptors, which
// proves which process serves a listener. Blocking calls, each quick: callers on the runtime
// run them on the blocking pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"

namespace platform::net {

struct SocketEnd {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

struct SocketOwner {
  uid_t uid = 0;
  // 0 while no process holds the socket (a connection not yet accepted).
  std::uint64_t inode = 0;
};

// The TCP socket that a segment from `remote` to `local` reaches: the connection of that
// 4-tuple, else the listener that would take a new connection there (a `remote` port of 0,
// which no connection has, asks for the listener). IPv4 and IPv6 ends may be mixed (the IPv4
// one is then read as mapped). None when no socket matches; an error when the kernel cannot
// answer (no netlink, no inet_diag).
base::Result<std::optional<SocketOwner>> tcp_socket_owner(const SocketEnd& local, const SocketEnd& remote);

// The listener serving a TCP address: a connection is made to it (at most `timeout`), then
// the listener that took it is looked up. None when nothing accepts there. An error when the
// kernel cannot tell whose listener took the connection.
base::Result<std::optional<SocketOwner>> tcp_server_owner(const SocketEnd& address, std::chrono::milliseconds timeout);

enum class Holding {
  Holds,
  DoesNotHold,  // also for a process that is gone
  Unreadable,   // the system does not show this process the descriptors (another user's, not dumpable)
};

// Whether the process `pid` has the socket `inode` among its descriptors.
Holding process_holds_socket(pid_t pid, std::uint64_t inode);

}  // namespace platform::net
