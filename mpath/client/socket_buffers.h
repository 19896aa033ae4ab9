// Receive and send buffers of the transport's UDP sockets, sized for a game's burst.
#pragma once

#include <cstddef>

#include "mpath/client/constants.h"

namespace mpath::client {

// What the kernel granted, in the bytes the program asked in (half of what the kernel reports:
// it doubles every request and keeps the other half for its bookkeeping).
struct SocketBuffers {
  int receive = 0;
  int send = 0;
};

// Asks for receive and send buffers that hold `datagrams` full datagrams back to back: past the
// system's limit where the process may (CAP_NET_ADMIN), else up to it. The socket keeps what the
// kernel grants; the first socket of the process that gets less says so in one log line.
SocketBuffers size_for_bursts(int fd, std::size_t datagrams = BURST_DATAGRAMS);

}  // namespace mpath::client
