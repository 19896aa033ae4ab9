// The timer rules of a relay session, run on simulated time: what each 250 ms tick sends,
// restarts and replaces.
#include <gtest/gtest.h>

#include "mpath/client/constants.h"
#include "mpath/client/session_tick.h"

namespace {

using namespace std::chrono_literals;
using mpath::client::Instant;
using mpath::client::PathEntry;
using mpath::client::SessionState;
using mpath::client::TickPlan;

// Reduces the plan's path references to their indexes, so that a test can compare them with a
// plain list such as {1, 2, 3}.
std::vector<std::uint8_t> indexes(const std::vector<TickPlan::PathRef>& refs) {
  std::vector<std::uint8_t> out;
  for (const auto& r : refs) out.push_back(r.index);
  return out;
}

// A session with three paths, driven tick by tick the way the session task drives it: a
// restart swaps in a fresh state, and dead paths are replaced at once by new ones.
struct Sim {
  SessionState s;
  // Tick times are t0 plus the test's offset in milliseconds, so an offset of 0 ms is the first
  // tick.
  Instant t0 = Instant() + 1000h;
  // Session ids start at 100 and rise by one for each session, so every restart gives a new id,
  // which the restart tests check with EXPECT_NE.
  std::uint64_t next_id = 100;
  // Grows only by plan.count_restart, so a restart after a refusal adds nothing.
  int restarts_counted = 0;

  // The session takes id 100 and three paths created at t0, which the first tests expect to carry
  // indexes 1, 2 and 3.
  Sim() {
    s.session_id = next_id++;
    for (int i = 0; i < 3; ++i) add_path(t0);
  }
  void add_path(Instant created) {
    PathEntry p;
    p.created = created;
    p.index = mpath::client::take_path_index(s);
    s.paths.push_back(p);
  }
  Instant at(std::chrono::milliseconds ms) const { return t0 + ms; }
  // The plan is decided on the old state; a restart swaps in the fresh state before apply_tick, so
  // the same tick acts on the new session (its hello goes out at once). Dead paths are then
  // replaced in their own slots with new indexes: in the silent-path test, indexes 1, 2 and 3 die
  // at 3000 ms, 4, 5 and 6 take their slots and die at 6000 ms, and 7 lands in slot 0.
  TickPlan tick(std::chrono::milliseconds ms) {
    const Instant now = at(ms);
    TickPlan plan = decide_tick(s, now);
    if (plan.restart) {
      SessionState fresh;
      fresh.session_id = next_id++;
      reset_session(s, std::move(fresh));
      restarts_counted += plan.count_restart;
    }
    apply_tick(s, plan, now);
    for (const auto& d : plan.dead) {
      PathEntry p;
      p.created = now;
      p.index = mpath::client::take_path_index(s);
      // Writing into the dead path's slot keeps three paths in the same order.
      s.paths[d.slot] = p;
    }
    return plan;
  }
  // Every path and the session hear from the relay.
  void hear(std::chrono::milliseconds ms) {
    s.last_rx = at(ms);
    for (auto& p : s.paths) p.last_rx = at(ms);
  }
};

// The session is not established, so over ticks 0 to 2750 ms a hello is expected every 500 ms.
TEST(MpathTick, WithoutAcceptHellosGoOutEverySecondTickAndNoPings) {
  Sim sim;
  std::vector<int> hello_ticks;
  for (int ms = 0; ms < 2900; ms += 250) {
    const auto plan = sim.tick(std::chrono::milliseconds(ms));
    if (plan.hello) hello_ticks.push_back(ms);
    EXPECT_TRUE(plan.pings.empty());
    EXPECT_FALSE(plan.restart);
  }
  EXPECT_EQ(hello_ticks, (std::vector<int>{0, 500, 1000, 1500, 2000, 2500}));
}

// Paths created at t0 and never heard are expected to stay alive through 2750 ms and die exactly
// at 3000 ms.
TEST(MpathTick, SilentPathsDieAtThreeSecondsAndGetFreshIndexes) {
  Sim sim;
  for (int ms = 0; ms < 3000; ms += 250) EXPECT_TRUE(sim.tick(std::chrono::milliseconds(ms)).dead.empty()) << ms;
  auto plan = sim.tick(3000ms);
  EXPECT_EQ(indexes(plan.dead), (std::vector<std::uint8_t>{1, 2, 3}));
  for (int ms = 3250; ms < 6000; ms += 250) EXPECT_TRUE(sim.tick(std::chrono::milliseconds(ms)).dead.empty()) << ms;
  plan = sim.tick(6000ms);
  EXPECT_EQ(indexes(plan.dead), (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_EQ(sim.s.paths[0].index, 7);
}

// Only slot 0 (index 1) is never heard from. It dies at 3000 ms. Its replacement, index 4, is
// created at 3000 ms and would not die before 6000 ms, which is past the loop's end at 4000 ms.
TEST(MpathTick, OnePathThatHearsNothingIsReplacedAlone) {
  Sim sim;
  sim.s.established = true;
  std::vector<std::uint8_t> dead;
  for (int ms = 0; ms <= 4000; ms += 250) {
    sim.s.last_rx = sim.at(std::chrono::milliseconds(ms));
    sim.s.paths[1].last_rx = sim.s.paths[2].last_rx = sim.at(std::chrono::milliseconds(ms));
    for (auto d : indexes(sim.tick(std::chrono::milliseconds(ms)).dead)) dead.push_back(d);
  }
  EXPECT_EQ(dead, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(sim.s.paths[0].index, 4);
}

// With every path heard on each tick, pings go to all three paths at 0, 1000 and 2000 ms. No hello
// goes out, because the session is established.
TEST(MpathTick, EstablishedPathsArePingedOncePerSecond) {
  Sim sim;
  sim.s.established = true;
  std::vector<int> ping_ticks;
  for (int ms = 0; ms <= 2500; ms += 250) {
    sim.hear(std::chrono::milliseconds(ms));
    const auto plan = sim.tick(std::chrono::milliseconds(ms));
    EXPECT_FALSE(plan.hello);
    if (!plan.pings.empty()) {
      EXPECT_EQ(indexes(plan.pings), (std::vector<std::uint8_t>{1, 2, 3}));
      ping_ticks.push_back(ms);
    }
  }
  EXPECT_EQ(ping_ticks, (std::vector<int>{0, 1000, 2000}));
}

// The session's last_rx stays at 0 ms while the paths are refreshed, so only the session's own
// silence can trigger the restart at 8000 ms.
TEST(MpathTick, SilenceOfEightSecondsRestartsWithAHelloInTheSameTick) {
  Sim sim;
  sim.s.established = true;
  sim.hear(0ms);
  const std::uint64_t before = sim.s.session_id;
  for (int ms = 250; ms < 8000; ms += 250) {
    for (auto& p : sim.s.paths) p.last_rx = sim.at(std::chrono::milliseconds(ms));  // paths stay alive
    EXPECT_FALSE(sim.tick(std::chrono::milliseconds(ms)).restart) << ms;
  }
  const auto plan = sim.tick(8000ms);
  EXPECT_TRUE(plan.restart);
  EXPECT_TRUE(plan.count_restart);
  EXPECT_TRUE(plan.hello);
  EXPECT_TRUE(plan.pings.empty());
  EXPECT_NE(sim.s.session_id, before);
  EXPECT_FALSE(sim.s.established);
  EXPECT_EQ(sim.s.paths.size(), 3u);  // paths survive a restart
  EXPECT_EQ(sim.restarts_counted, 1);
}

// An established session that has never heard anything counts as silent from the start.
TEST(MpathTick, EstablishedWithoutAnyReceptionRestartsAtOnce) {
  Sim sim;
  sim.s.established = true;
  const auto plan = sim.tick(0ms);
  EXPECT_TRUE(plan.restart && plan.count_restart && plan.hello);
}

// Refused at 1000 ms, every tick up to 30750 ms only backs off. At 31000 ms, 30 s after the
// refusal, the restart is not counted, and the paths, silent since t0, die at once.
TEST(MpathTick, RefusalSilencesEverythingForThirtySecondsThenRestartsUncounted) {
  Sim sim;
  sim.tick(0ms);
  sim.s.refused_at = sim.at(1000ms);
  const std::uint64_t before = sim.s.session_id;
  for (int ms = 1250; ms < 31000; ms += 250) {
    const auto plan = sim.tick(std::chrono::milliseconds(ms));
    EXPECT_TRUE(plan.backing_off) << ms;
    EXPECT_FALSE(plan.hello || plan.restart || !plan.pings.empty() || !plan.dead.empty()) << ms;
  }
  const auto plan = sim.tick(31000ms);
  EXPECT_TRUE(plan.restart);
  EXPECT_FALSE(plan.count_restart);
  EXPECT_TRUE(plan.hello);
  EXPECT_NE(sim.s.session_id, before);
  EXPECT_FALSE(sim.s.refused_at);
  // The paths went unchecked during the back-off; they are judged again now.
  EXPECT_EQ(plan.dead.size(), 3u);
  EXPECT_EQ(sim.restarts_counted, 0);
}

// After 255 the index wraps to 0, which is handed out like any other.
TEST(MpathTick, PathIndexesWrapFrom255ToZero) {
  SessionState s;
  s.next_path_index = 254;
  EXPECT_EQ(mpath::client::take_path_index(s), 255);
  EXPECT_EQ(mpath::client::take_path_index(s), 0);
  EXPECT_EQ(mpath::client::take_path_index(s), 1);
}

// reset_session keeps the paths and next_path_index and takes the fresh session_id. It clears
// pending, established and data_seq, and the send counter goes back to 1.
TEST(MpathTick, RestartKeepsPathsAndNumberingAndDropsTheQueue) {
  SessionState s;
  s.next_path_index = 9;
  s.paths.resize(3);
  s.pending.push_back({1});
  s.established = true;
  s.data_seq = 40;
  SessionState fresh;
  fresh.session_id = 5;
  mpath::client::reset_session(s, std::move(fresh));
  EXPECT_EQ(s.paths.size(), 3u);
  EXPECT_EQ(s.next_path_index, 9);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_FALSE(s.established);
  EXPECT_EQ(s.data_seq, 0u);
  EXPECT_EQ(s.send_counter, 1u);
  EXPECT_EQ(s.session_id, 5u);
}

}  // namespace
