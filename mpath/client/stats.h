// Per-relay counters that the launcher reads as snapshots (selector choice, client report).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace mpath::client {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// All counters start at 0 and are never reset while the client runs.
struct RelayStats {
  std::optional<float> rtt_ms;     // smoothed round trip; none until the first Pong
  std::optional<Instant> last_rx;  // last authentic, non-replayed DataPacket from the relay
  std::uint64_t pings_sent = 0;
  std::uint64_t pongs = 0;
  std::uint64_t up_packets = 0;         // Data handed over by the SOCKS side (sent, queued or dropped)
  std::uint64_t relay_up_expected = 0;  // sum of increases of the relay's own counts, from Pongs
  std::uint64_t relay_up_received = 0;
  std::uint64_t down_expected = 0;      // sum of forward steps of the relay's Data numbering
  std::uint64_t down_packets = 0;       // Data accepted from the relay
  std::uint64_t paths_replaced = 0;     // dead paths found (again on every failed replacement)
  std::uint64_t restarts = 0;           // session restarts after silence
  bool refused = false;                 // set by Refuse, cleared by Accept
};

// Whole seconds elapsed, the way every limit given in seconds is judged.
inline std::int64_t whole_seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// At least `limit` has passed since `since`, counted in whole seconds.
inline bool at_least(Instant now, Instant since, Clock::duration limit) {
  return whole_seconds(now - since) >= whole_seconds(limit);
}

}  // namespace mpath::client
