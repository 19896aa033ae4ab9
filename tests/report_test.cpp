// The client report: its figures, the document built from a period, the once-a-minute round
// with its fresh period, and the POST to the API bases in turn.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"
#include "src/report/report.h"
#include "src/state/monitor.h"
#include "tests/engine_monitor_support.h"
#include "tests/launcher_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using monitor_test::StatsClient;
using tarnwick::ReportBaseline;
using tarnwick::SavedLogin;
using tools::HttpTestServer;
using tools::RecordedRequest;
using tools::Reply;

// Halves round away from zero (0.25 to 0.3, -0.25 to -0.3), 33.333333 gives 33.3, and 0.04 gives
// 0.0. Infinity and NaN give no figure, which the report writes as null.
TEST(ReportFigures, RoundingAndLoss) {
  struct Round {
    double x;
    std::optional<double> want;
  };
  const Round rounds[] = {{25.0, 25.0}, {33.333333, 33.3}, {0.25, 0.3}, {-0.25, -0.3}, {0.04, 0.0},
                          {std::numeric_limits<double>::infinity(), std::nullopt},
                          {std::numeric_limits<double>::quiet_NaN(), std::nullopt}};
  for (const auto& r : rounds) EXPECT_EQ(tarnwick::round_one_decimal(r.x), r.want) << r.x;

  struct Loss {
    std::uint64_t expected, got;
    std::optional<double> want;
  };
  // Loss is (expected - got) / expected * 100, rounded to one decimal: 3/2 gives 33.3, 8/7 gives
  // 12.5, 1000/999 gives 0.1. Nothing expected gives no figure, and more received than expected
  // (3/5) gives 0.0 rather than a negative value.
  const Loss losses[] = {{0, 0, std::nullopt}, {0, 5, std::nullopt}, {3, 5, 0.0},  {3, 3, 0.0},
                         {3, 2, 33.3},         {3, 0, 100.0},         {8, 7, 12.5}, {1000, 999, 0.1}};
  for (const auto& l : losses) EXPECT_EQ(tarnwick::loss_pct(l.expected, l.got), l.want) << l.expected << "/" << l.got;

  // The match on "direct" is case-sensitive: "Direct" falls through to "hysteria", like a plain
  // relay tag.
  EXPECT_EQ(tarnwick::udp_route_kind("direct"), "direct");
  EXPECT_EQ(tarnwick::udp_route_kind("relay-sg-mp"), "multipath");
  EXPECT_EQ(tarnwick::udp_route_kind("relay-sg"), "hysteria");
  EXPECT_EQ(tarnwick::udp_route_kind("Direct"), "hysteria");
}

// Every counter is offset by base, so stats(100) minus stats(0) is 100 in each counter. This gives
// a zero loss in a period even though within one snapshot the up-expected and up-received counts
// differ.
mpath::client::RelayStats stats(std::uint64_t base) {
  mpath::client::RelayStats s;
  s.pings_sent = base + 10;
  s.pongs = base + 9;
  s.up_packets = base + 100;
  s.relay_up_expected = base + 50;
  s.relay_up_received = base + 45;
  s.down_expected = base + 40;
  s.down_packets = base + 40;
  s.paths_replaced = base + 2;
  s.restarts = base + 1;
  return s;
}

TEST(ReportDocument, RegionsGamesAndEvents) {
  const auto now = Clock::now();
  // The period began 61.5 s ago; periodSec comes out as the integer 61, with the half second
  // dropped.
  ReportBaseline period = tarnwick::new_report_baseline({{"relay-sg", stats(0)}}, now - 61500ms);
  // For relay-sg, samples 20 and 30 plus one miss give an average of 25.0, a maximum of 30 and a
  // loss of 1/3, which is 33.3. For relay-jp, two misses give a loss of 100.0 and no average or
  // maximum. For relay-kr, an empty list gives no loss figure at all.
  period.ping_samples = {{"relay-sg", {20, 30, std::nullopt}},
                         {"relay-jp", {std::nullopt, std::nullopt}},
                         {"relay-kr", {}}};
  period.tcp_fallback = {"relay-jp"};
  // Each result holds the direct time, the relay and the boosted time: Dota's 40 and 25 come out
  // as directMs and boostMs.
  period.game_results = {{"Dota", {40, "relay-sg", 25}},
                         {"CS", {std::nullopt, "relay-jp", std::nullopt}},
                         {"PUBG", {10, "relay-sg", 11}},
                         {"Valorant", {1, "relay-kr", 2}}};
  // Valorant has no route entry, so its "udp" field is null. The other routes pass through
  // udp_route_kind.
  period.udp_routes = {{"Dota", "relay-sg-mp"}, {"CS", "direct"}, {"PUBG", "relay-sg"}};

  // relay-sg moved on by 100 of each counter and was heard from a second ago; relay-kr is
  // served but was not in the period's counters, so it counts from 0.
  auto sg = stats(100);
  sg.last_rx = now - 1s;
  sg.rtt_ms = 12.34f;
  auto kr = stats(0);
  kr.last_rx = now - 5s;
  kr.refused = true;
  // relay-jp is absent from the snapshot, so its multipath field is null. relay-sg, heard 1 s ago,
  // is alive; relay-kr, heard 5 s ago and refused, is not.
  const tarnwick::RelayStatsSnapshot snapshot{{"relay-sg", sg}, {"relay-kr", kr}};
  const std::vector<tarnwick::EventEntry> events{{"2024-05-01T12:00:00Z", "first"}, {"2024-05-01T12:00:05Z", "second"}};

  const base::Json report = tarnwick::build_report(period, snapshot, events, now);
  EXPECT_EQ(report["version"], "1.1.8");
  EXPECT_EQ(report["os"], "linux");
  EXPECT_EQ(report["periodSec"], 61);
  EXPECT_TRUE(report["periodSec"].is_number_integer());

  const auto& regions = report["regions"];
  // The regions are the tags seen in the ping samples or the snapshot.
  ASSERT_EQ(regions.size(), 3u);
  // Ascending by tag: relay-jp, relay-kr, relay-sg.
  EXPECT_EQ(base::dump_json(regions[0]),
            R"({"multipath":null,"pingAvgMs":null,"pingLossPct":100.0,"pingMaxMs":null,"region":"relay-jp","tcpFallback":true})");
  EXPECT_EQ(regions[1]["pingLossPct"], nullptr);
  EXPECT_EQ(regions[1]["multipath"]["alive"], false);
  EXPECT_EQ(regions[1]["multipath"]["refused"], true);
  // kr's rtt_ms is never set, so rttMs is null. upPackets is its whole count of 100, because no
  // baseline entry exists to subtract.
  EXPECT_EQ(regions[1]["multipath"]["rttMs"], nullptr);
  EXPECT_EQ(regions[1]["multipath"]["upPackets"], 100);
  // For relay-sg, each delta is 100 (stats(100) minus stats(0)), so every loss is 0.0. The float
  // 12.34 rounds to an rttMs of 12.3.
  EXPECT_EQ(base::dump_json(regions[2]),
            R"({"multipath":{"alive":true,"downLossPct":0.0,"downPackets":100,"pathLossPct":0.0,)"
            R"("pathsReplaced":100,"refused":false,"restarts":100,"rttMs":12.3,"upLossPct":0.0,"upPackets":100},)"
            R"("pingAvgMs":25.0,"pingLossPct":33.3,"pingMaxMs":30,"region":"relay-sg","tcpFallback":false})");

  // Games are sorted by name: CS, Dota, PUBG, Valorant. relay-sg-mp gives "multipath" for Dota and
  // relay-sg gives "hysteria" for PUBG.
  const auto& games = report["games"];
  ASSERT_EQ(games.size(), 4u);
  EXPECT_EQ(base::dump_json(games[0]), R"({"boostMs":null,"directMs":null,"game":"CS","region":"relay-jp","udp":"direct"})");
  EXPECT_EQ(base::dump_json(games[1]), R"({"boostMs":25,"directMs":40,"game":"Dota","region":"relay-sg","udp":"multipath"})");
  EXPECT_EQ(games[2]["udp"], "hysteria");
  EXPECT_EQ(games[3]["udp"], nullptr);
  EXPECT_EQ(base::dump_json(report["events"]),
            R"([{"at":"2024-05-01T12:00:00Z","text":"first"},{"at":"2024-05-01T12:00:05Z","text":"second"}])");
}

// The period's deltas are 3 pings against 5 pongs, which clamps the path loss to 0.0. Up is 10
// expected and 7 received, so 3/10 gives 30.0. Down is 4 expected and 1 packet, so 3/4 gives 75.0.
// up_packets did not move, giving 0.
TEST(ReportDocument, MultipathLossFromThePeriodsCounters) {
  const auto now = Clock::now();
  ReportBaseline period = tarnwick::new_report_baseline({{"relay-sg", stats(0)}}, now - 60s);
  period.ping_samples = {{"relay-sg", {1}}};
  auto s = stats(0);
  s.pings_sent += 3;  // three more pings, five more pongs: no loss
  s.pongs += 5;
  s.relay_up_expected += 10;
  s.relay_up_received += 7;
  s.down_expected += 4;
  s.down_packets += 1;
  auto mp = tarnwick::build_report(period, {{"relay-sg", s}}, {}, now)["regions"][0]["multipath"];
  EXPECT_EQ(mp["pathLossPct"], 0.0);
  EXPECT_EQ(mp["upLossPct"], 30.0);
  EXPECT_EQ(mp["downLossPct"], 75.0);
  EXPECT_EQ(mp["upPackets"], 0);
  EXPECT_EQ(mp["downPackets"], 1);
  // Nothing sent in the period: no loss figure.
  auto idle = tarnwick::build_report(period, {{"relay-sg", stats(0)}}, {}, now)["regions"][0]["multipath"];
  EXPECT_EQ(idle["pathLossPct"], nullptr);
  EXPECT_EQ(idle["upLossPct"], nullptr);
  EXPECT_EQ(idle["downLossPct"], nullptr);
}

// Each append adds one entry per tag, with a miss stored as nullopt. Recording a game replaces its
// whole entry: Dota's 40 and 25 are gone after the second call. An empty GamePing still creates an
// entry, as for CS.
TEST(ReportBaselineUpdates, SamplesAndGameResults) {
  ReportBaseline b;
  tarnwick::append_ping_samples(b, {{"relay-sg", 20}, {"relay-host", std::nullopt}});
  tarnwick::append_ping_samples(b, {{"relay-sg", std::nullopt}, {"relay-host", std::nullopt}});
  EXPECT_EQ(b.ping_samples["relay-sg"], (std::vector<std::optional<std::uint64_t>>{20, std::nullopt}));
  EXPECT_EQ(b.ping_samples["relay-host"].size(), 2u);

  tarnwick::GamePing dota;
  dota.without = 40;
  dota.with = 25;
  dota.relay = "relay-sg";
  tarnwick::record_game_results(b, {{"Dota", dota}, {"CS", {}}});
  tarnwick::GamePing again;
  again.relay = "relay-jp";
  tarnwick::record_game_results(b, {{"Dota", again}});
  EXPECT_EQ(b.game_results["Dota"], (tarnwick::GameResult{std::nullopt, "relay-jp", std::nullopt}));
  EXPECT_EQ(b.game_results.count("CS"), 1u);
}

// Two local API bases. The first answers with the status held in first_status (500 unless a test
// sets it); the second always answers 200. The state has this run, boosting on, and a saved login.
class ReportRound : public monitor_test::RunFixture {
 protected:
  HttpTestServer first{[this](const RecordedRequest&) { return Reply::json(first_status.load(), "{}"); }};
  HttpTestServer second{[](const RecordedRequest&) { return Reply::json(200, "{}"); }};
  std::atomic<int> first_status{500};

  ReportRound() {
    launcher->settings.api_bases = {first.base_url(), second.base_url()};
    with_state([&](tarnwick::LauncherState& s) {
      s.run = run;
      s.boost_wanted = true;
      s.status = tarnwick::StatusWord::On;
      s.saved_login = SavedLogin{"a@example.com", "user", "pa:ss"};
    });
  }

  // This replaces the baseline, with one relay-sg sample so that the document has a region.
  void start_period(Clock::time_point started) {
    with_state([&](tarnwick::LauncherState& s) {
      s.report = ReportBaseline{};
      s.report->started = started;
      s.report->ping_samples["relay-sg"] = {20};
    });
  }
  std::size_t posts() const { return first.request_count() + second.request_count(); }
  // The decision of the round, with the run's multipath statistics taken now, as the round
  // takes them.
  std::optional<base::Json> take_due(Clock::time_point now) {
    const auto snapshot = run->multipath_stats();
    return with_state([&](tarnwick::LauncherState& s) {
      return tarnwick::take_due_report(*s.report, snapshot, launcher->singbox, now);
    });
  }
};

// At 59.9 s the period is not due: the baseline and the event list stay as they were, and no POST
// arrives within 200 ms.
TEST_F(ReportRound, NothingBeforeAMinute) {
  const auto now = Clock::now();
  start_period(now - 59900ms);
  tarnwick::report_if_due(*run, now);
  with_state([&](tarnwick::LauncherState& s) {
    EXPECT_EQ(s.report->started, now - 59900ms);
    EXPECT_EQ(s.report->ping_samples.size(), 1u);
  });
  // No report at all: the event list is left alone too.
  launcher->singbox.events.with([](auto& e) { e.push_back({"t", "kept"}); });
  tarnwick::report_if_due(*run, now);
  EXPECT_EQ(launcher->singbox.events.with([](auto& e) { return e.size(); }), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(posts(), 0u);

  // Without a period there is nothing to report either.
  with_state([](tarnwick::LauncherState& s) { s.report.reset(); });
  tarnwick::report_if_due(*run, now + 1h);
  with_state([](tarnwick::LauncherState& s) { EXPECT_FALSE(s.report.has_value()); });
}

// At exactly 60 s the report is due. The new period starts at now with no samples, its relay
// counters are copied from the snapshot (7 pings, 2 restarts), and the events are moved into the
// document.
TEST_F(ReportRound, AtAMinuteTheReportIsTakenAndANewPeriodBegins) {
  StatsClient mp({"relay-sg"});
  mp.edit("relay-sg", [](auto& s) { s.pings_sent = 7; s.restarts = 2; });
  ASSERT_TRUE(run->keep_multipath(mp.client(), std::nullopt));
  launcher->singbox.events.with([](auto& e) { e.push_back({"2024-05-01T12:00:00Z", "a line"}); });

  const auto now = Clock::now();
  start_period(now - 60s);
  auto due = take_due(now);
  ASSERT_TRUE(due.has_value());

  with_state([&](tarnwick::LauncherState& s) {
    ASSERT_TRUE(s.report.has_value());
    EXPECT_EQ(s.report->started, now);
    EXPECT_TRUE(s.report->ping_samples.empty());
    EXPECT_EQ(s.report->relay_counters.at("relay-sg").pings_sent, 7u);
    EXPECT_EQ(s.report->relay_counters.at("relay-sg").restarts, 2u);
  });
  EXPECT_TRUE(launcher->singbox.events.with([](auto& e) { return e.empty(); }));

  const auto& doc = *due;
  EXPECT_EQ(doc["periodSec"], 60);
  EXPECT_EQ(doc["regions"][0]["region"], "relay-sg");
  // The period began without counters for relay-sg: 7 pings from 0, no pong.
  EXPECT_EQ(doc["regions"][0]["multipath"]["pathLossPct"], 100.0);
  EXPECT_EQ(doc["events"][0]["text"], "a line");

  // The next period starts from these counters.
  mp.edit("relay-sg", [](auto& s) { s.pings_sent = 9; s.pongs = 2; });
  with_state([](tarnwick::LauncherState& s) { s.report->ping_samples["relay-sg"] = {1}; });
  // From the copied counters, the next period sees 9 - 7 = 2 pings and 2 - 0 = 2 pongs, giving 0.0
  // loss. No events were added after the first round took them.
  auto next = take_due(now + 60s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)["regions"][0]["multipath"]["pathLossPct"], 0.0);
  EXPECT_TRUE((*next)["events"].empty());
}

// The first base is set to answer 500, so the wait is on the second base.
TEST_F(ReportRound, TheReportGoesToTheBasesAsCompactJsonWithTheBearerToken) {
  const auto now = Clock::now();
  start_period(now - 61s);
  first_status = 500;
  // The round posts the report by a task of its own, with the saved login's token.
  tarnwick::report_if_due(*run, now);
  ASSERT_TRUE(launcher_test::wait_until([&] { return second.request_count() == 1; }));

  // The first base answers 500, the second takes it.
  ASSERT_EQ(first.request_count(), 1u);
  ASSERT_EQ(second.request_count(), 1u);
  const auto post = second.requests()[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/client/report");
  // The token is the saved login's user and password joined by a colon, "user" and "pa:ss".
  EXPECT_EQ(post.header("Authorization"), "Bearer user:pa:ss");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(first.requests()[0].body, post.body);
  auto body = base::parse_json(post.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["os"], "linux");
  EXPECT_EQ((*body)["periodSec"], 61);
  // Compact, keys in ascending order.
  EXPECT_EQ(post.body, base::dump_json(*body));
  // Keys in ascending order put "events" first in this document.
  EXPECT_EQ(post.body.rfind(R"({"events":)", 0), 0u);
}

// The saved login is removed.
TEST_F(ReportRound, WithoutASavedLoginNoPostButANewPeriod) {
  with_state([](tarnwick::LauncherState& s) { s.saved_login.reset(); });
  const auto now = Clock::now();
  start_period(now - 90s);
  // The report is made all the same; there is only no one to post it for.
  ASSERT_TRUE(take_due(now).has_value());
  // The round itself drops it.
  start_period(now - 90s);
  tarnwick::report_if_due(*run, now);
  with_state([&](tarnwick::LauncherState& s) {
    EXPECT_EQ(s.report->started, now);
    EXPECT_TRUE(s.report->ping_samples.empty());
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(posts(), 0u);
}

// The state's run is replaced by a newer run before the old run's round.
TEST_F(ReportRound, AnOlderRunsRoundLeavesTheNewerRunsPeriodAlone) {
  // A stop and a new start came while this run's last pass was under way, and the newer run's
  // period is due when that pass ends. This run's multipath client is gone by then.
  auto newer = std::make_shared<tarnwick::BoostRun>(app);
  StatsClient mp({"relay-sg"});
  mp.edit("relay-sg", [](auto& s) { s.pings_sent = 7; });
  ASSERT_TRUE(newer->keep_multipath(mp.client(), std::nullopt));
  with_state([&](tarnwick::LauncherState& s) { s.run = newer; });
  const auto now = Clock::now();
  start_period(now - 61s);

  // The old run is no longer the state's run, so its round must not take or reset the period.
  tarnwick::report_if_due(*run, now);
  with_state([&](tarnwick::LauncherState& s) {
    EXPECT_EQ(s.report->started, now - 61s);
    EXPECT_EQ(s.report->ping_samples.size(), 1u);
  });
  // The newer run's own round takes it, with its client's figures, and counts on from them.
  first_status = 200;
  tarnwick::report_if_due(*newer, now);
  ASSERT_TRUE(launcher_test::wait_until([&] { return first.request_count() == 1; }));
  auto body = base::parse_json(first.requests()[0].body);
  ASSERT_TRUE(body.ok());
  // The period had no counters for relay-sg, so 7 pings and no pongs give 100.0.
  EXPECT_EQ((*body)["regions"][0]["multipath"]["pathLossPct"], 100.0);
  with_state([](tarnwick::LauncherState& s) { EXPECT_EQ(s.report->relay_counters.at("relay-sg").pings_sent, 7u); });
}

// 204 is a 2xx, so the second base is not tried. After a 500 the next base is tried with the same
// body.
TEST_F(ReportRound, BasesAreTriedInTurnUntilA2xx) {
  const base::Json report{{"version", "1.1.8"}};
  first_status = 204;
  rt.block_on(tarnwick::send_report_task(launcher->settings, "user:pa:ss", report));
  EXPECT_EQ(first.request_count(), 1u);
  EXPECT_EQ(second.request_count(), 0u);

  first_status = 500;
  rt.block_on(tarnwick::send_report_task(launcher->settings, "user:pa:ss", report));
  EXPECT_EQ(first.request_count(), 2u);
  EXPECT_EQ(second.request_count(), 1u);

  // A base nobody serves is passed over like a failing one.
  auto settings = launcher->settings;
  // Port 1 has no server, so the connection fails and the second base gets the report.
  settings.api_bases = {"http://127.0.0.1:1", second.base_url()};
  rt.block_on(tarnwick::send_report_task(settings, "user:pa:ss", report));
  EXPECT_EQ(second.request_count(), 2u);
}

}  // namespace
