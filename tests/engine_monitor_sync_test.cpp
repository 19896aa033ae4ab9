// The multipath selector sync against a fake Clash API and a multipath client whose relay
// statistics the test sets.
#include <gtest/gtest.h>

#include "src/channel/sync.h"
#include "src/singbox/singbox.h"
#include "tests/engine_monitor_support.h"
#include "tests/launcher_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using monitor_test::FakeClash;
using monitor_test::StatsClient;
using tarnwick::LauncherState;

// The table fixes when a switch is logged. Leaving a -mp member for a plain relay or direct
// announces the fallback. Reaching a -mp member from a relay or another -mp member announces the
// return. A switch from an empty or direct member, or between plain relays, gives no line.
TEST(MultipathSync, LogLineTable) {
  struct Case {
    const char* before;
    const char* target;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"relay-sg-mp", "relay-sg", "G: multipath stopped answering, its UDP is on relay-sg until it's back"},
      {"relay-sg-mp", "direct", "G: multipath stopped answering, its UDP is on direct until it's back"},
      {"relay-sg", "relay-sg-mp", "G: UDP back on multipath (relay-sg-mp)"},
      {"relay-jp-mp", "relay-sg-mp", "G: UDP back on multipath (relay-sg-mp)"},
      {"", "relay-sg-mp", std::nullopt},
      {"direct", "relay-sg-mp", std::nullopt},
      {"relay-sg", "relay-jp", std::nullopt},
      {"", "direct", std::nullopt},
  };
  for (const auto& c : cases) {
    // Labels each failure with its before -> target pair, so the failing row of the table can be
    // found.
    SCOPED_TRACE(std::string(c.before) + " -> " + c.target);
    EXPECT_EQ(tarnwick::multipath_switch_line("G", c.before, c.target), c.want);
  }
}

// The grace boundary: a start 7.9s ago is inside it, one exactly 8s ago is outside, and no start
// time never gets grace.
TEST(MultipathSync, GraceIsTheFirstEightSeconds) {
  const auto now = Clock::now();
  EXPECT_FALSE(tarnwick::multipath_grace(std::nullopt, now));
  EXPECT_TRUE(tarnwick::multipath_grace(now - 7900ms, now));
  EXPECT_FALSE(tarnwick::multipath_grace(now - 8s, now));
}

// Each sync test starts with the run current, boosting wanted and the status On, so sync_multipath
// treats the run as live. The digest points at the fake controller and names three relays.
class Sync : public monitor_test::RunFixture {
 protected:
  FakeClash clash{kSecret};
  tarnwick::ProfileDigest digest;
  // The multipath selector's members: one -mp outbound per relay, the plain relays, and direct.
  const std::vector<std::string> kMembers = {"relay-sg-mp", "relay-jp-mp", "relay-kr-mp", "relay-sg",
                                             "relay-jp",    "relay-kr",    "direct"};

  Sync() {
    digest.controller = clash.controller();
    digest.relays = {{"relay-sg", "203.0.113.1"}, {"relay-jp", "203.0.113.2"}, {"relay-kr", "203.0.113.3"}};
    with_state([&](LauncherState& s) {
      s.run = run;
      s.boost_wanted = true;
      s.status = tarnwick::StatusWord::On;
    });
  }

  // Runs sync_multipath for the fixture's run to completion on the test runtime.
  void sync() { rt.block_on(tarnwick::sync_multipath(run, digest)); }
};

// The run holds no multipath client here, so even with both selectors set the sync makes no
// request and logs nothing.
TEST_F(Sync, WithoutAMultipathClientNothingIsAsked) {
  clash.set_selector("Dota", "relay-sg", {"relay-sg", "direct"});
  clash.set_selector("Dota (multipath)", "relay-sg", kMembers);
  sync();
  EXPECT_TRUE(clash.requests().empty());
  EXPECT_TRUE(log_texts().empty());
}

TEST_F(Sync, ARunThatHasEndedHasNoClientToSyncFrom) {
  // An older run's sync that comes late must not judge the relays with a client that is gone:
  // the controller address is the newer run's sing-box by then.
  struct Case {
    const char* name;
    bool keep_before_end;
  };
  const Case cases[] = {{"kept, then the run ended", true}, {"kept after the run ended", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each case, ended below, so the two orders of keep and end are checked apart.
    auto ended = std::make_shared<tarnwick::BoostRun>(app);
    StatsClient mp({"relay-sg"});
    mp.edit("relay-sg", [](mpath::client::RelayStats& s) { s.last_rx = Clock::now(); });
    if (c.keep_before_end) {
      // Before the end, keeping the client is accepted; end() then shuts it down.
      EXPECT_TRUE(ended->keep_multipath(mp.client(), Clock::now()));
    }
    ended->end();
    if (!c.keep_before_end) {
      // After the end, keeping a client is refused.
      EXPECT_FALSE(ended->keep_multipath(mp.client(), Clock::now()));
    }
    // Either way the client was shut down, and the run holds none.
    EXPECT_TRUE(mp.client()->relays().empty());
    EXPECT_EQ(ended->multipath_client(), nullptr);

    clash.set_selector("Dota", "relay-sg", {"relay-sg", "direct"});
    clash.set_selector("Dota (multipath)", "relay-sg", kMembers);
    // The sync of an ended run makes no request at all, and the multipath selector keeps relay-sg.
    rt.block_on(tarnwick::sync_multipath(ended, digest));
    EXPECT_TRUE(clash.requests().empty());
    EXPECT_EQ(clash.now_of("Dota (multipath)"), "relay-sg");
  }
}

// Each case sets the game's selector, the multipath selector and the relay statistics, runs one
// sync, and checks the one switch asked, the log line and the udp_routes entry. For example, in
// "silent in the first seconds" relay-jp has no reception but started 1s ago. That is inside the
// grace, so relay-jp-mp is chosen, and coming from direct gives no line.
TEST_F(Sync, ChoosesTheMemberByTheRelaysHealth) {
  enum class Rx { Fresh, None, Stale, Refused };
  enum class Since { Young, Old, Unset };
  struct Case {
    const char* name;
    const char* game_now;
    const char* mp_now;
    std::vector<std::string> members;  // empty: all of kMembers
    Rx rx;           // the statistics of every relay the client serves
    Since since;
    bool refuse = false;
    std::optional<std::string> put;  // the member asked for, none when no switch is asked
    std::optional<std::string> line;
    std::string route;  // udp_routes entry afterwards
  };
  const std::vector<std::string> no_sg_mp = {"relay-jp-mp", "relay-sg", "relay-jp", "direct"};
  const Case cases[] = {
      {"an answering relay moves to multipath", "relay-sg", "relay-sg", {}, Rx::Fresh, Since::Old, false,
       "relay-sg-mp", "Dota: UDP back on multipath (relay-sg-mp)", "relay-sg-mp"},
      {"silent in the first seconds counts as alive", "relay-jp", "direct", {}, Rx::None, Since::Young, false,
       "relay-jp-mp", std::nullopt, "relay-jp-mp"},
      {"silent after the first seconds", "relay-jp", "relay-jp-mp", {}, Rx::None, Since::Old, false, "relay-jp",
       "Dota: multipath stopped answering, its UDP is on relay-jp until it's back", "relay-jp"},
      {"no start time gives no grace", "relay-jp", "relay-jp-mp", {}, Rx::None, Since::Unset, false, "relay-jp",
       "Dota: multipath stopped answering, its UDP is on relay-jp until it's back", "relay-jp"},
      {"a reception older than the window", "relay-sg", "relay-sg", {}, Rx::Stale, Since::Old, false, std::nullopt,
       std::nullopt, "relay-sg"},
      {"refused, even in the first seconds", "relay-sg", "relay-sg-mp", {}, Rx::Refused, Since::Young, false,
       "relay-sg", "Dota: multipath stopped answering, its UDP is on relay-sg until it's back", "relay-sg"},
      {"a relay the client does not serve, even in the first seconds", "relay-kr", "relay-kr-mp", {}, Rx::Fresh,
       Since::Young, false, "relay-kr", "Dota: multipath stopped answering, its UDP is on relay-kr until it's back",
       "relay-kr"},
      {"the game on direct", "direct", "relay-sg-mp", {}, Rx::Fresh, Since::Old, false, "direct",
       "Dota: multipath stopped answering, its UDP is on direct until it's back", "direct"},
      {"no multipath outbound listed for the relay", "relay-sg", "relay-jp", no_sg_mp, Rx::Fresh, Since::Old, false,
       "relay-sg", std::nullopt, "relay-sg"},
      {"already on the target", "relay-sg", "relay-sg-mp", {}, Rx::Fresh, Since::Old, false, std::nullopt,
       std::nullopt, "relay-sg-mp"},
      {"a refused switch", "relay-sg", "relay-sg", {}, Rx::Fresh, Since::Old, true, "relay-sg-mp", std::nullopt,
       "relay-sg-mp"},
      {"one multipath member to another", "relay-jp", "relay-sg-mp", {}, Rx::Fresh, Since::Old, false,
       "relay-jp-mp", "Dota: UDP back on multipath (relay-jp-mp)", "relay-jp-mp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClash fake(kSecret);
    digest.controller = fake.controller();
    fake.set_selector("Dota", c.game_now, {"relay-sg", "relay-jp", "relay-kr", "direct"});
    // An empty members list in a case stands for all of kMembers.
    fake.set_selector("Dota (multipath)", c.mp_now, c.members.empty() ? kMembers : c.members);
    // Neither of these is a game's multipath selector with its game: left alone.
    fake.set_selector("Ghost (multipath)", "relay-sg", kMembers);
    fake.set_selector("relay-sg", "relay-sg-udp", {"relay-sg-udp", "relay-sg-tcp"});
    if (c.refuse) fake.refuse_switch("Dota (multipath)");

    // The client serves only relay-sg and relay-jp, which is why the relay-kr case falls back even
    // when its statistics are fresh.
    StatsClient mp({"relay-sg", "relay-jp"});
    for (const char* relay : {"relay-sg", "relay-jp"}) {
      mp.edit(relay, [&](mpath::client::RelayStats& s) {
        // Fresh and Refused mark a reception now. Stale marks one 10s ago, which the stale case
        // shows is outside the window. None leaves last_rx unset.
        if (c.rx == Rx::Fresh || c.rx == Rx::Refused) s.last_rx = Clock::now();
        if (c.rx == Rx::Stale) s.last_rx = Clock::now() - 10s;
        s.refused = c.rx == Rx::Refused;
      });
    }
    // Young puts the start 1s ago, inside the 8s grace. Old puts it 60s ago, and Unset gives no
    // start time.
    ASSERT_TRUE(run->keep_multipath(mp.client(), c.since == Since::Unset ? std::nullopt
                                                 : std::optional(Clock::now() - (c.since == Since::Young ? 1s : 60s))));
    // A fresh report baseline, so udp_routes afterwards holds only this sync's entry.
    with_state([](LauncherState& s) { s.report = tarnwick::ReportBaseline{}; });

    sync();

    const auto switches = fake.switches();
    if (c.put) {
      EXPECT_EQ(switches, std::vector<std::string>{"Dota (multipath)=" + *c.put});
      // A refused switch leaves the selector on its old member. Yet, as the refused case shows,
      // the route is still recorded as the target and no line is logged.
      EXPECT_EQ(fake.now_of("Dota (multipath)"), c.refuse ? std::string(c.mp_now) : *c.put);
    } else {
      EXPECT_TRUE(switches.empty());
    }
    EXPECT_EQ(log_texts(), c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    with_state([&](LauncherState& s) {
      const std::map<std::string, std::string> want{{"Dota", c.route}};
      EXPECT_EQ(s.report->udp_routes, want);
    });
  }
}

// With a wrong secret the API answers 401 with no JSON. The sync then asks nothing more, switches
// nothing, records no route and logs nothing.
TEST_F(Sync, QuietWhenTheApiFails) {
  StatsClient mp({"relay-sg"});
  ASSERT_TRUE(run->keep_multipath(mp.client(), std::nullopt));
  with_state([](LauncherState& s) { s.report = tarnwick::ReportBaseline{}; });
  // A wrong secret: sing-box answers 401 with no JSON.
  launcher->ui_secret = "wrong";
  clash.set_selector("Dota", "relay-sg", {"relay-sg"});
  clash.set_selector("Dota (multipath)", "relay-sg", kMembers);
  sync();
  // Exactly one request: the sync stops after the failed first read.
  EXPECT_EQ(clash.requests().size(), 1u);
  EXPECT_TRUE(clash.switches().empty());
  with_state([](LauncherState& s) { EXPECT_TRUE(s.report->udp_routes.empty()); });
  EXPECT_TRUE(log_texts().empty());
}

}  // namespace
