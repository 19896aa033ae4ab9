// One ICMP echo to an IPv4 address, as a blocking call: the engine runs it on the blocking pool.
//
// The system implementation opens a datagram ICMP socket where the kernel allows it
// (net.ipv4.ping_group_range), else a raw socket (root or CAP_NET_RAW), sends one echo request
// whose payload is the letter "a" repeated, and waits for the matching reply. Every call opens and closes its
// own socket, so calls from several threads never see each other's replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/ipv4.h"

namespace platform::net {

class Icmp {
 public:
  virtual ~Icmp() = default;
  // The round trip in whole milliseconds, or none: no socket could be opened, the request
  // could not be sent, no reply came within `timeout`, or the answer was an error report
  // (destination unreachable, time exceeded, ...) for this echo.
  virtual std::optional<std::uint64_t> echo(Ipv4 address, std::chrono::milliseconds timeout,
                                            std::size_t payload_size) = 0;
};

// The system's ICMP, shared by every caller.
std::shared_ptr<Icmp> system_icmp();

// Whether this process may open an ICMP echo socket at all (for tests that need the real one).
bool icmp_available();

// A fake for tests: answers come from a function of the address and the number of the call
// for that address (0 for the first), and every call is recorded. Blocks for `delay` first,
// if set, to show callers that wait on it.
class FakeIcmp : public Icmp {
 public:
  using Answer = std::function<std::optional<std::uint64_t>(Ipv4 address, std::size_t nth)>;
  struct Call {
    Ipv4 address;
    std::chrono::milliseconds timeout;
    std::size_t payload_size;
  };

  explicit FakeIcmp(Answer answer = {});

  void set_answer(Answer answer);
  void set_delay(std::chrono::milliseconds delay);
  std::optional<std::uint64_t> echo(Ipv4 address, std::chrono::milliseconds timeout,
                                    std::size_t payload_size) override;

  std::vector<Call> calls() const;
  std::size_t count(Ipv4 address) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  std::chrono::milliseconds delay_{0};
  std::vector<Call> calls_;
};

}  // namespace platform::net
