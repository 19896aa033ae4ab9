// The anti-replay window: the highest accepted counter and the 127 below it.
#include <gtest/gtest.h>

#include "mpath/proto/replay.h"

namespace {

using mpath::proto::replay_accept;
using mpath::proto::u128;

// Holds the state that replay_accept updates in place: 128 bits of marks and the highest accepted
// counter. Both start at zero, so counter 0 is refused even at the start.
struct Window {
  u128 bits = 0;
  std::uint64_t highest = 0;
  bool accept(std::uint64_t c) { return replay_accept(bits, highest, c); }
};

TEST(MpathReplay, NumberedCases) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // After 300, 173 is 127 below and still inside the window, while 172 is 128 below and outside.
  // Likewise after a jump to 500, 373 is accepted and 372 is not.
  const std::vector<Case> cases = {
      {"counter zero never", {{0, false}, {1, true}, {0, false}}},
      {"any first counter", {{1000000, true}, {999999, true}}},
      {"duplicate", {{5, true}, {5, false}, {4, true}, {4, false}}},
      {"200 after 10", {{10, true}, {200, true}, {10, false}, {73, true}, {73, false}, {72, false}}},
      {"edge of the window", {{300, true}, {173, true}, {172, false}}},
      {"jump beyond the window", {{1, true}, {500, true}, {372, false}, {373, true}, {1, false}}},
      {"out of order inside", {{10, true}, {8, true}, {9, true}, {7, true}, {8, false}, {11, true}, {9, false}}},
      {"shift keeps old marks", {{1, true}, {2, true}, {100, true}, {1, false}, {2, false}, {3, true}}},
  };
  for (const auto& c : cases) {
    Window w;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(w.accept(c.steps[i].counter), c.steps[i].accepted) << c.name << ", step " << i;
  }
}

// Each counter arrives three times, as over three paths; only the first copy passes, so 50 of the
// 150 calls return true.
TEST(MpathReplay, SamePacketOnThreePathsIsAcceptedOnce) {
  Window w;
  int accepted = 0;
  for (std::uint64_t c = 1; c <= 50; ++c)
    for (int path = 0; path < 3; ++path) accepted += w.accept(c);
  EXPECT_EQ(accepted, 50);
}

}  // namespace
