// Anti-replay for received DataPacket counters: the highest accepted counter and the 127
// below it. Bit i of the window stands for counter `highest - i`. Call it only for packets
// whose tag has been verified.
#pragma once

#include <cstdint>

namespace mpath::proto {

__extension__ typedef unsigned __int128 u128;

inline constexpr std::uint64_t REPLAY_WINDOW = 128;

// Accepts `counter` (and records it) when it is new and not too old; counter 0 is never
// accepted. A fresh window (0, 0) accepts any first counter above 0.
bool replay_accept(u128& window, std::uint64_t& highest, std::uint64_t counter);

}  // namespace mpath::proto
