// The two ends of the benchmark's traffic besides the road under test: the load generator (the
// SOCKS client side, one UDP socket that keeps a window of datagrams in flight and counts the
// answers) and a direct UDP echo, the baseline of every round trip. Both move datagrams in
// batches so that neither is the bottleneck.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "base/bytes.h"
#include "mpath/client/datagram_batch.h"

namespace bench {

class LoadSocket {
 public:
  LoadSocket();
  ~LoadSocket();
  LoadSocket(const LoadSocket&) = delete;
  LoadSocket& operator=(const LoadSocket&) = delete;
  int fd() const { return fd_; }
  std::uint16_t port() const;

  struct WindowResult {
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    std::uint64_t refills = 0;  // times the window was topped up after a silence (lost datagrams)
  };
  // Keeps `window` copies of `datagram` in flight to 127.0.0.1:`target_port` until `stop` is set,
  // sending one more for every answer; `answered` counts the answers as they come.
  WindowResult run_window(std::uint16_t target_port, base::ByteView datagram, int window,
                          const std::atomic<bool>& stop, std::atomic<std::uint64_t>& answered);

  // One datagram and its answer (the same bytes back): the time in microseconds, or none after
  // `timeout`. Give each datagram its own bytes, so that a late answer is never taken for it.
  std::optional<double> round_trip(std::uint16_t target_port, base::ByteView datagram,
                                   std::chrono::milliseconds timeout);
  // `count` copies of `datagram`, each numbered in its last 4 bytes, sent back to back as fast
  // as the socket takes them; then the answers until none has come for `quiet`. Gives how many
  // of the numbers came back (each once, however often).
  std::uint64_t burst(std::uint16_t target_port, base::ByteView datagram, std::size_t count,
                      std::chrono::milliseconds quiet);
  // Sends one datagram (the first one of an association fixes its client).
  void send(std::uint16_t target_port, base::ByteView datagram);
  // Drops whatever has arrived so far.
  void discard_pending();

 private:
  int fd_ = -1;
  mpath::client::DatagramBatch in_;
  mpath::client::DatagramBatch out_;
};

// Echoes every datagram to its sender, on a thread of its own pinned to `cpu` (-1: any).
class UdpEcho {
 public:
  explicit UdpEcho(int cpu);
  ~UdpEcho();
  std::uint16_t port() const { return port_; }
  int thread_id() const { return tid_.load(); }

 private:
  void run(int cpu);
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tid_{0};
  std::thread thread_;
};

}  // namespace bench
