// Pieces the multipath tests and benchmarks share: waiting for a condition, a blocking SOCKS5
// UDP client, a UDP echo server, the relay table entry of a relay stand-in, and a session loop
// on a test clock. No test framework in here, so that the benchmarks can use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "mpath/client/multipath.h"
#include "mpath/client/session_loop.h"
#include "platform/runtime/runtime.h"
#include "tests/other_user.h"
#include "tests/test_common.h"
#include "tools/relay/relay_stand_in.h"

namespace mpath_test {

using std::chrono::milliseconds;
using std::chrono::seconds;
using base::ByteView;
using base::Bytes;

using test_common::wait_until;

inline sockaddr_in loopback(std::uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A blocking UDP socket on 127.0.0.1 (or another loopback address) with a receive time-out.
class UdpSocket {
 public:
  explicit UdpSocket(std::uint16_t port = 0, const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto a = loopback(port, ip);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpSocket() { close(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }
  std::uint16_t port() const { return local_port(fd_); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send_to(ByteView b, std::uint16_t port, const char* ip = "127.0.0.1") const {
    auto a = loopback(port, ip);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = seconds(5), sockaddr_in* from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    sockaddr_in src{};
    socklen_t len = sizeof src;
    const ssize_t n = ::recvfrom(fd_, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return std::nullopt;
    if (from) *from = src;
    return Bytes(buf_.begin(), buf_.begin() + n);
  }

 private:
  int fd_;
  mutable Bytes buf_ = Bytes(65536);  // one per socket: the benchmarks receive a lot
};

// Echoes every datagram back to its sender, on a thread of its own.
class UdpEchoServer {
 public:
  UdpEchoServer() : thread_([this] { run(); }) {}
  ~UdpEchoServer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return socket_.port(); }
  std::atomic<int> echoed{0};

 private:
  void run() {
    while (!stop_) {
      sockaddr_in from{};
      auto d = socket_.receive(milliseconds(50), &from);
      if (!d) continue;
      ::sendto(socket_.fd(), d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      ++echoed;
    }
  }
  UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A blocking TCP connection to the SOCKS front.
class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TcpClient() { close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  bool connected() const { return connected_; }
  void send(ByteView b) const { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // Exactly n bytes, or fewer when the stream ends or the time runs out.
  Bytes read(std::size_t n, std::chrono::milliseconds timeout = seconds(5)) const {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      std::uint8_t buf[256];
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // True when the server closed the connection within the time.
  bool closed_by_peer(std::chrono::milliseconds timeout = seconds(5)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    std::uint8_t b;
    return ::recv(fd_, &b, 1, MSG_PEEK) <= 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline Bytes socks_login_bytes(std::string_view user, std::string_view password) {
  Bytes b = {5, 1, 2, 1, static_cast<std::uint8_t>(user.size())};
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<std::uint8_t>(password.size()));
  b.insert(b.end(), password.begin(), password.end());
  return b;
}

// SOCKS5 UDP header for an IPv4 destination, then the payload.
inline Bytes socks_datagram(std::uint16_t port, std::string_view payload, std::array<std::uint8_t, 4> ip = {127, 0, 0, 1}) {
  Bytes b = {0, 0, 0, 1, ip[0], ip[1], ip[2], ip[3], static_cast<std::uint8_t>(port >> 8),
             static_cast<std::uint8_t>(port)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// What a UDP ASSOCIATE request names as the client's source: zeros (as sing-box sends), or
// the client's own address, port or both.
enum class NamedSource { none, address, port, address_and_port };

// A SOCKS5 client with one UDP association, as sing-box would hold it.
class SocksUdpClient {
 public:
  SocksUdpClient(std::uint16_t socks_port, std::string_view user, std::string_view password,
                 const char* ip = "127.0.0.1", NamedSource named = NamedSource::none, std::uint16_t udp_port = 0)
      : control_(socks_port), udp_(udp_port, ip) {
    if (!control_.connected()) return;
    Bytes hello = socks_login_bytes(user, password);
    Bytes request = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    if (named == NamedSource::address || named == NamedSource::address_and_port) inet_pton(AF_INET, ip, &request[4]);
    if (named == NamedSource::port || named == NamedSource::address_and_port) {
      request[8] = static_cast<std::uint8_t>(udp_.port() >> 8);
      request[9] = static_cast<std::uint8_t>(udp_.port());
    }
    hello.insert(hello.end(), request.begin(), request.end());
    control_.send(hello);
    const Bytes reply = control_.read(4 + 10);
    if (reply.size() != 14 || reply[1] != 2 || reply[3] != 0 || reply[5] != 0) return;
    relay_port_ = static_cast<std::uint16_t>((reply[12] << 8) | reply[13]);
  }
  bool ok() const { return relay_port_ != 0; }
  std::uint16_t association_port() const { return relay_port_; }
  void send(std::uint16_t dest_port, std::string_view payload) const {
    udp_.send_to(socks_datagram(dest_port, payload), relay_port_);
  }
  void send_raw(ByteView datagram) const { udp_.send_to(datagram, relay_port_); }
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = seconds(5)) const { return udp_.receive(timeout); }
  TcpClient& control() { return control_; }
  const UdpSocket& udp() const { return udp_; }
  // Closes the client's datagram socket, leaving the association open.
  void close_udp() { udp_.close(); }

 private:
  TcpClient control_;
  UdpSocket udp_;
  std::uint16_t relay_port_ = 0;
};

using other_user::AsNobody;

// Numbers a forked child writes and its parent reads: memory they share.
template <class T, std::size_t N>
class SharedArray {
 public:
  SharedArray() {
    void* p = ::mmap(nullptr, sizeof(T) * N, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<T*>(p);
  }
  ~SharedArray() {
    if (data_) ::munmap(data_, sizeof(T) * N);
  }
  SharedArray(const SharedArray&) = delete;
  SharedArray& operator=(const SharedArray&) = delete;
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  T* data_;
};

// Lets this process (and the children it forks) hold at least `n` descriptors; false when the
// limits do not allow it (only root may raise the hard one).
inline bool allow_descriptors(rlim_t n) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur >= n) return true;
  files.rlim_cur = n;
  files.rlim_max = std::max(files.rlim_max, n);
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// The relay table entry for a stand-in.
inline mpath::client::RelayConfig config_for(const tools::relay::RelayStandIn& relay) {
  return {relay.endpoint(), relay.public_key()};
}

inline tools::relay::RelayOptions relay_options(std::vector<std::string> tokens, bool cookie_first = false) {
  tools::relay::RelayOptions o;
  o.listen = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  o.tokens = std::move(tokens);
  o.cookie_first = cookie_first;
  return o;
}

// A clock that a test sets, for a session loop on test time: the loop reads it on its own
// thread, once per wake-up.
class TestClock {
 public:
  using Instant = mpath::client::Instant;
  // Far from the clock's epoch, so that nothing is ever "before" it.
  static constexpr Instant START = Instant() + std::chrono::hours(1000);

  Instant now() const { return Instant(Instant::duration(t_->load())); }
  void set(Instant t) { t_->store(t.time_since_epoch().count()); }
  // No timer: the test runs every tick (SessionLoop::run_tick).
  mpath::client::LoopTime loop_time() const {
    return {[t = t_] { return Instant(Instant::duration(t->load())); }, /*timer=*/false};
  }

 private:
  std::shared_ptr<std::atomic<Instant::rep>> t_ =
      std::make_shared<std::atomic<Instant::rep>>(START.time_since_epoch().count());
};

// Runs `f` on the loop's thread and gives its value; from a test's thread, while the loop runs.
template <class F>
auto on_loop(mpath::client::SessionLoop& loop, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto done = task.get_future();
  boost::asio::post(loop.executor(), [&task] { task(); });
  return done.get();
}

}  // namespace mpath_test
