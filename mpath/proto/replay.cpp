#include "mpath/proto/replay.h"

namespace mpath::proto {

bool replay_accept(u128& window, std::uint64_t& highest, std::uint64_t counter) {
  if (counter == 0) return false;
  if (counter > highest) {
    const std::uint64_t d = counter - highest;
    window = d < REPLAY_WINDOW ? (window << d) | 1 : u128{1};
    highest = counter;
    return true;
  }
  const std::uint64_t d = highest - counter;
  if (d >= REPLAY_WINDOW) return false;
  const u128 bit = u128{1} << d;
  if (window & bit) return false;
  window |= bit;
  return true;
}

}  // namespace mpath::proto
