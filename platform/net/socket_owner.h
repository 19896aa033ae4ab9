// Who serves a local TCP address, asked of the kernel about that one socket (sock_diag.h), and
// whether a process holds a socket among its descriptors, which proves which process serves a
// listener. Blocking calls, each quick: callers on the runtime run them on the blocking pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"
#include "platform/net/sock_diag.h"

namespace platform::net {

struct SocketEnd {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

// The live TCP connection whose own end is `local` and other end `remote`; none when there is
// no such connection (a listener is none). An error when the kernel cannot answer.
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
