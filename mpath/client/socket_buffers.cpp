#include "mpath/client/socket_buffers.h"

#include <sys/socket.h>

#include <atomic>
#include <string>

#include "base/log.h"

namespace mpath::client {
namespace {

std::atomic<bool> short_buffer_told{false};

// The forced option passes net.core.rmem_max / wmem_max and is refused without CAP_NET_ADMIN;
// the plain one is then granted up to that limit.
int size_buffer(int fd, int forced, int plain, int want) {
  if (::setsockopt(fd, SOL_SOCKET, forced, &want, sizeof want) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, plain, &want, sizeof want);
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, plain, &got, &len) != 0) return 0;
  return got / 2;
}

}  // namespace

SocketBuffers size_for_bursts(int fd, std::size_t datagrams) {
  const int want = static_cast<int>(datagrams * FULL_DATAGRAM);
  SocketBuffers got{size_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, want), size_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, want)};
  if ((got.receive < want || got.send < want) && !short_buffer_told.exchange(true)) {
    base::diagnostic("multipath: socket buffers of " + std::to_string(want) + " bytes asked, " +
                     std::to_string(got.receive) + " (receive) and " + std::to_string(got.send) +
                     " (send) granted; a burst of " + std::to_string(datagrams) +
                     " datagrams may be lost (net.core.rmem_max, net.core.wmem_max)");
  }
  return got;
}

}  // namespace mpath::client
