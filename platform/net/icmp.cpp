#include "platform/net/icmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/random.h"
#include "platform/fs/file.h"
#include "platform/net/icmp_packet.h"

namespace platform::net {
namespace {

using Clock = std::chrono::steady_clock;

struct EchoSocket {
  int fd = -1;
  bool raw = false;
};

// A datagram ICMP socket needs no privilege where ping_group_range admits our group; a raw
// one needs CAP_NET_RAW.
EchoSocket open_echo_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return {fd, false};
  fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return {fd, true};
  return {};
}

// Distinct identifier and sequence per echo, so concurrent echoes on raw sockets (which all
// see every ICMP message of the host) only take their own replies.
std::pair<std::uint16_t, std::uint16_t> next_echo_numbers() {
  static std::atomic<std::uint32_t> counter = [] {
    std::uint32_t seed = 0;
    std::array<std::uint8_t, 4> b{};
    if (base::fill_random(b)) seed = (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    return seed ^ static_cast<std::uint32_t>(::getpid());
  }();
  const std::uint32_t n = counter.fetch_add(1);
  return {static_cast<std::uint16_t>(n >> 16 ^ n), static_cast<std::uint16_t>(n)};
}

class SystemIcmp : public Icmp {
 public:
  std::optional<std::uint64_t> echo(Ipv4 address, std::chrono::milliseconds timeout,
                                    std::size_t payload_size) override {
    const EchoSocket s = open_echo_socket();
    if (s.fd < 0) return std::nullopt;
    const fs::UniqueFd fd(s.fd);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address.value());
    // A connected datagram socket learns of unreachable destinations as a receive error.
    if (!s.raw && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;

    const auto [identifier, sequence] = next_echo_numbers();
    const auto request = echo_request(identifier, sequence, payload_size);
    const EchoMatch match{address, identifier, sequence, s.raw};

    const auto sent = Clock::now();
    const auto deadline = sent + timeout;
    ssize_t n = s.raw ? ::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                 sizeof to)
                      : ::send(fd.get(), request.data(), request.size(), 0);
    if (n != static_cast<ssize_t>(request.size())) return std::nullopt;

    std::array<std::uint8_t, 1500> buffer{};
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{fd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (ready == 0) continue;  // the deadline test above ends the wait

      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                     &from_len);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return std::nullopt;  // an error report about this echo, or a broken socket
      }
      const Ipv4 source = [&] {
        const std::uint32_t v = ntohl(from.sin_addr.s_addr);
        return Ipv4{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
      }();
      switch (read_echo_answer(std::span(buffer.data(), static_cast<std::size_t>(n)), source, match)) {
        case EchoAnswer::Reply:
          return static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
        case EchoAnswer::Error: return std::nullopt;
        case EchoAnswer::Unrelated: break;
      }
    }
  }
};

}  // namespace

std::shared_ptr<Icmp> system_icmp() {
  static const std::shared_ptr<Icmp> instance = std::make_shared<SystemIcmp>();
  return instance;
}

bool icmp_available() {
  const EchoSocket s = open_echo_socket();
  if (s.fd < 0) return false;
  ::close(s.fd);
  return true;
}

// ---- FakeIcmp ----

FakeIcmp::FakeIcmp(Answer answer) : answer_(std::move(answer)) {}

void FakeIcmp::set_answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void FakeIcmp::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::optional<std::uint64_t> FakeIcmp::echo(Ipv4 address, std::chrono::milliseconds timeout,
                                            std::size_t payload_size) {
  Answer answer;
  std::size_t nth = 0;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : calls_) nth += c.address == address;
    calls_.push_back({address, timeout, payload_size});
    answer = answer_;
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return answer ? answer(address, nth) : std::nullopt;
}

std::vector<FakeIcmp::Call> FakeIcmp::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeIcmp::count(Ipv4 address) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : calls_) n += c.address == address;
  return n;
}

void FakeIcmp::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace platform::net
