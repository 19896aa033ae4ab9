// The floor: the client's work per datagram with the least overhead there can be, for the
// benchmark to hold the client against. One thread and one epoll set over the association
// socket and the three path sockets; each wake-up drains every ready socket with recvmmsg,
// then sends what it sealed with one sendmmsg per path and one back to the SOCKS side.
//
// Per datagram up: the SOCKS header read, a Data message encoded, sealed and masked once, sent
// on three paths. Per copy down: unmasked, opened and checked against the replay window (all
// three copies, as the client does), the Data decoded, a SOCKS header put in front. No SOCKS
// handshake, no statistics, no timers: the session is set up once and then only moves data.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "mpath/proto/crypto.h"

namespace bench {

class Floor {
 public:
  // Handshakes with the relay (Accept) and starts the thread, pinned to `cpu` (-1: any).
  static base::Result<std::unique_ptr<Floor>> start(const boost::asio::ip::udp::endpoint& relay,
                                                   const mpath::proto::PublicKey& relay_key, std::string token, int cpu);
  ~Floor();
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // Where the SOCKS side sends its datagrams (header and payload, as to an association).
  std::uint16_t port() const { return port_; }
  int thread_id() const { return tid_.load(); }

  struct Impl;

 private:
  Floor() = default;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> tid_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench
