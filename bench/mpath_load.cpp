/*
 * LoadSocket wraps one non-blocking loopback UDP socket with a receive batch and a send batch. It
 * offers a closed-loop window, a numbered burst, a single timed round trip and plain sends.
 * UdpEcho owns another such socket and a thread that receives a batch with sources and returns
 * each datagram to its source with one sendmmsg. Calls on one LoadSocket share in_ and out_, so
 * they must not overlap.
 */
#include "bench/mpath_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bench/bench_threads.h"

namespace bench {

namespace {

constexpr std::size_t BATCH = 64;
constexpr std::size_t SLOT = 2048;  // the benchmark's datagrams are small
// No answer for this long: the datagrams in flight are taken as lost and the window refilled.
constexpr int SILENCE_MS = 50;

// Port and address are put in network byte order; the address is always 127.0.0.1.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Port 0 lets the kernel pick a free port; 4 << 20 is 4 MiB for each buffer.
int bound_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Room for bursts: a window of answers arrives at once.
  const int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

LoadSocket::LoadSocket() : fd_(bound_socket()), in_(BATCH, SLOT), out_(BATCH, SLOT) {}
LoadSocket::~LoadSocket() { ::close(fd_); }
// Asked of the socket on every call rather than stored.
std::uint16_t LoadSocket::port() const { return port_of(fd_); }

void LoadSocket::send(std::uint16_t target_port, base::ByteView datagram) {
  const sockaddr_in to = loopback(target_port);
  ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The socket is non-blocking, so receive returns 0 or less once it is empty, which ends the loop.
void LoadSocket::discard_pending() {
  while (in_.receive(fd_, false) > 0) {
  }
}

LoadSocket::WindowResult LoadSocket::run_window(std::uint16_t target_port, base::ByteView datagram, int window,
                                                const std::atomic<bool>& stop, std::atomic<std::uint64_t>& answered) {
  WindowResult r;
  const sockaddr_in to = loopback(target_port);
  out_.clear();
  std::memcpy(out_.next_slot(), datagram.data(), datagram.size());
  out_.push(datagram.size(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // Every datagram sent is a copy of slot 0.
  std::size_t picks[BATCH] = {};
  // Sends n copies at up to 64 per call; with window 100 that is 64 then 36. When the socket is
  // full, it waits up to 10 ms for room and retries the rest.
  auto send_copies = [&](std::size_t n) {
    while (n > 0) {
      const auto s = out_.send_picked(fd_, picks, std::min(n, BATCH));
      r.sent += s.sent;
      n -= s.sent;
      if (s.blocked) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
  };
  // Drains until a short batch and adds the count both to this window's result and to the shared
  // counter, which others can read as it grows.
  auto receive_all = [&] {
    std::uint64_t got = 0;
    for (;;) {
      const int n = in_.receive(fd_, false);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
      if (static_cast<std::size_t>(n) < in_.capacity()) break;
    }
    r.answered += got;
    answered.fetch_add(got, std::memory_order_relaxed);
    return got;
  };
  send_copies(static_cast<std::size_t>(window));
  while (!stop.load(std::memory_order_relaxed)) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a failed poll both count as a silence.
    if (::poll(&p, 1, SILENCE_MS) != 1) {
      // Nothing came back for a while: take the window as lost and fill it again.
      ++r.refills;
      send_copies(static_cast<std::size_t>(window));
      continue;
    }
    // One new copy per answer (40 answers, 40 sends), so the number in flight stays at `window`
    // less what was lost.
    if (const auto got = receive_all()) send_copies(static_cast<std::size_t>(got));
  }
  // What is still on its way counts when it arrives; whatever does not is lost.
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // The drain ends after 300 ms with nothing arriving.
    if (::poll(&p, 1, 300) != 1) break;
    receive_all();
  }
  return r;
}

std::uint64_t LoadSocket::burst(std::uint16_t target_port, base::ByteView datagram, std::size_t count,
                                std::chrono::milliseconds quiet) {
  const sockaddr_in to = loopback(target_port);
  // The tag sits in the last 4 bytes, so `datagram` must be at least 4 bytes long.
  const std::size_t tag_at = datagram.size() - sizeof(std::uint32_t);
  // Marks which tags have come back, so a duplicate answer counts once; tags at or above `count`
  // are ignored.
  std::vector<bool> back(count, false);
  std::uint64_t distinct = 0;
  auto receive_all = [&] {
    while (in_.receive(fd_, false) > 0) {
      for (std::size_t i = 0; i < in_.size(); ++i) {
        const auto d = in_.datagram(i);
        if (d.size() != datagram.size()) continue;
        std::uint32_t tag = 0;
        // Read in host byte order, as written below, so a tag returned unchanged matches.
        std::memcpy(&tag, d.data() + tag_at, sizeof tag);
        if (tag < count && !back[tag]) {
          back[tag] = true;
          ++distinct;
        }
      }
    }
  };
  // Fills up to 64 numbered copies per pass: a count of 150 goes out as 64, 64 and 22. No answers
  // are read while sending, so they wait in the 4 MiB receive buffer.
  for (std::size_t next = 0; next < count;) {
    out_.clear();
    while (!out_.full() && next < count) {
      std::uint8_t* slot = out_.next_slot();
      std::memcpy(slot, datagram.data(), datagram.size());
      const auto tag = static_cast<std::uint32_t>(next++);
      std::memcpy(slot + tag_at, &tag, sizeof tag);
      out_.push(datagram.size(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    for (std::size_t from = 0; from < out_.size();) {
      // Sends from offset `from` on, so a partial send resumes where it stopped.
      const auto sent = out_.send(fd_, from);
      from += sent.sent;
      if (sent.blocked) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
  }
  // Answers are counted only after everything has been sent, until `quiet` passes with none.
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) break;
    receive_all();
  }
  return distinct;
}

std::optional<double> LoadSocket::round_trip(std::uint16_t target_port, base::ByteView datagram,
                                             std::chrono::milliseconds timeout) {
  const sockaddr_in to = loopback(target_port);
  const auto start = std::chrono::steady_clock::now();
  ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const auto deadline = start + timeout;
  std::uint8_t buf[SLOT];
  // Every road answers with the very bytes it was sent; anything else is a late answer to an
  // earlier datagram, which must not be taken for this one's.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The +1 keeps a remainder under a millisecond from becoming a zero-timeout poll; 0.7 ms left
    // truncates to 0 and polls for 1 ms.
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count()) + 1) != 1) return std::nullopt;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) == datagram.size() && std::memcmp(buf, datagram.data(), datagram.size()) == 0)
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
}

// thread_ is declared last, so it starts only after fd_ and port_ are set.
UdpEcho::UdpEcho(int cpu) : fd_(bound_socket()), port_(port_of(fd_)), thread_([this, cpu] { run(cpu); }) {}

// run returns within one 100 ms poll of the flag; joining before closing means it never uses a
// closed descriptor.
UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void UdpEcho::run(int cpu) {
  if (cpu >= 0) pin_this_thread(cpu);
  name_this_thread("bench-echo");
  tid_ = this_thread_id();
  mpath::client::DatagramBatch batch(BATCH, SLOT);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    // The sources it was given are where the datagrams go back to.
    if (batch.receive(fd_, true) <= 0) continue;
    // The headers point into the batch's own slots and source addresses. MSG_DONTWAIT means
    // datagrams the socket does not take at once are not resent.
    mmsghdr headers[BATCH];
    iovec iov[BATCH];
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto d = batch.datagram(i);
      iov[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(batch.source(i));
      headers[i].msg_hdr.msg_namelen = batch.source_size(i);
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    ::sendmmsg(fd_, headers, static_cast<unsigned>(batch.size()), MSG_DONTWAIT);
  }
}

}  // namespace bench
