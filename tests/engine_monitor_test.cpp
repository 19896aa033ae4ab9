// The session monitor: the pass schedule, the relay pings, the game measurement, the UDP
// health check with its TCP fallback, the stop rules and the loop, against a fake Clash API,
// a fake ICMP layer and the recording frame.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "src/constants.h"
#include "src/singbox/singbox.h"
#include "src/state/boost.h"
#include "src/state/monitor.h"
#include "tests/engine_monitor_support.h"
#include "tests/launcher_support.h"

namespace {

using namespace std::chrono_literals;
using monitor_test::FakeClash;
using platform::net::FakeIcmp;
using platform::net::Ipv4;
using tarnwick::LauncherState;
using tarnwick::PassOutcome;
using tarnwick::StatusWord;

Ipv4 ip(const char* text) { return platform::net::parse_ipv4(text).value(); }

TEST(MonitorRules, PassSchedule) {
  struct Case {
    std::uint64_t tick;
    bool games, udp;
  };
  const Case cases[] = {{0, true, true},  {1, false, false}, {2, false, true}, {3, true, false},
                        {4, false, true}, {5, false, false}, {6, true, true},  {9, true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(tarnwick::pass_stages(c.tick), (tarnwick::PassStages{c.games, c.udp})) << c.tick;
  }
}

TEST(MonitorRules, UdpFailCounting) {
  EXPECT_EQ(tarnwick::next_udp_fail_count(0, false), 1);
  EXPECT_EQ(tarnwick::next_udp_fail_count(1, false), 2);
  EXPECT_EQ(tarnwick::next_udp_fail_count(7, true), 0);
  EXPECT_EQ(tarnwick::next_udp_fail_count(254, false), 255);
  EXPECT_EQ(tarnwick::next_udp_fail_count(255, false), 255);
  EXPECT_EQ(tarnwick::next_udp_fail_count(255, true), 0);
  EXPECT_FALSE(tarnwick::udp_fails_reach_tcp(1));
  EXPECT_TRUE(tarnwick::udp_fails_reach_tcp(2));
  EXPECT_TRUE(tarnwick::udp_fails_reach_tcp(255));
}

TEST(MonitorRules, ExitDetail) {
  struct Case {
    std::int64_t code;
    const char* tail;
    const char* want;
  };
  const Case cases[] = {
      {1, "line one\nline two", "sing-box stopped (exit code 1).\nline one\nline two"},
      {137, "", "sing-box stopped (exit code 137).\n"},
      {2147483647, "", "sing-box stopped (exit code 2147483647).\n"},
      {2147483648, "", "sing-box stopped (exit code -2147483648).\n"},
      {3221225477, "x", "sing-box stopped (exit code -1073741819).\nx"},  // an access violation's code
      {-1, "", "sing-box stopped (exit code -1).\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnwick::singbox_exit_detail(c.code, c.tail), c.want);
}

class Monitor : public monitor_test::RunFixture {
 protected:
  FakeClash clash{kSecret};
  std::shared_ptr<FakeIcmp> icmp = std::make_shared<FakeIcmp>();
  tarnwick::ProfileDigest digest;

  Monitor() {
    launcher->icmp = icmp;
    digest.controller = clash.controller();
    digest.relays = {{"relay-sg", "203.0.113.1"}, {"relay-host", "relay.example.com"}, {"relay-jp", "203.0.113.2"}};
    digest.transports = {{"relay-sg", {"relay-sg-udp", "relay-sg-tcp"}}};
    digest.games = {{"Dota", {"relay-sg", "relay-jp", "direct"}, "relay-sg"}};
    clash.set_selector("relay-sg", "relay-sg-udp", {"relay-sg-udp", "relay-sg-tcp"});
    clash.set_delay_ok("relay-sg-udp", true);
    icmp->set_answer([](Ipv4 a, std::size_t) -> std::optional<std::uint64_t> {
      if (a == ip("203.0.113.1")) return 42;
      return std::nullopt;
    });
    running();
  }

  // Starts a shell script as sing-box, logging to "sing-box.log".
  void start_scripted_singbox(const char* name, const std::string& script_body) {
    const auto exe = dir.path() / name;
    {
      std::ofstream script(exe);
      script << "#!/bin/sh\n" << script_body;
    }
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    launcher->singbox.exe = exe;
    launcher->singbox.dir = dir.path();
    launcher->singbox.log_path = dir.path() / "sing-box.log";
    ASSERT_TRUE(run->singbox().start(dir.path() / "run-config.json").ok());
  }

  // The run is the current one, and its start has succeeded.
  void running() {
    with_state([&](LauncherState& s) {
      s.run = run;
      s.status = StatusWord::On;
      s.boost_wanted = true;
      s.digest = digest;
      s.report = tarnwick::ReportBaseline{};
      s.report->started = std::chrono::steady_clock::now();
    });
  }

  PassOutcome pass(std::uint64_t tick) { return rt.block_on(tarnwick::monitor_pass(run, tick)); }

  std::uint8_t count_of(const std::string& region) {
    return with_state([&](LauncherState& s) {
      auto it = s.tcp_regions.find(region);
      return it == s.tcp_regions.end() ? std::uint8_t{0} : it->second;
    });
  }
};

TEST_F(Monitor, PassesZeroToSixRunTheirStages) {
  const std::vector<std::vector<std::string>> want = {
      {"ping", "gameping", "transport"}, {"ping"}, {"ping", "transport"}, {"ping", "gameping"},
      {"ping", "transport"},             {"ping"}, {"ping", "gameping", "transport"}};
  std::vector<std::size_t> scans;
  for (std::uint64_t tick = 0; tick < want.size(); ++tick) {
    SCOPED_TRACE(tick);
    frame->clear_records();
    const std::size_t before = clash.count("GET", "/connections");
    EXPECT_EQ(pass(tick), PassOutcome::Continue);
    EXPECT_EQ(delivered_types(), want[tick]);
    if (clash.count("GET", "/connections") > before) scans.push_back(tick);
  }
  EXPECT_EQ(scans, (std::vector<std::size_t>{0, 3, 6}));
  // Four UDP checks, each one delay test of the UDP member; every region on UDP.
  EXPECT_EQ(clash.delay_tests(), (std::vector<std::string>(4, "relay-sg-udp")));
  for (const auto& m : delivered_of("transport")) EXPECT_EQ(base::dump_json(m), R"({"tcp":[],"type":"transport"})");
}

TEST_F(Monitor, RelaysThatCannotBePingedShowNullEveryPass) {
  pass(1);
  pass(1);
  const auto pings = delivered_of("ping");
  ASSERT_EQ(pings.size(), 2u);
  for (const auto& m : pings)
    EXPECT_EQ(base::dump_json(m), R"({"ms":{"relay-host":null,"relay-jp":null,"relay-sg":42},"type":"ping"})");
  // Only the IPv4 servers were pinged, one echo each per pass, with the relay time-out.
  const auto calls = icmp->calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_EQ(c.timeout, tarnwick::ICMP_TIMEOUT);
  EXPECT_EQ(icmp->count(ip("203.0.113.1")), 2u);
  EXPECT_EQ(icmp->count(ip("203.0.113.2")), 2u);
  with_state([](LauncherState& s) {
    using Samples = std::vector<std::optional<std::uint64_t>>;
    EXPECT_EQ(s.report->ping_samples["relay-host"], (Samples{std::nullopt, std::nullopt}));
    EXPECT_EQ(s.report->ping_samples["relay-sg"], (Samples{42, 42}));
    EXPECT_EQ(s.relay_pings.size(), 3u);
    EXPECT_EQ(s.relay_pings["relay-sg"], 42u);
  });
  // Without a report period the table is still kept and sent.
  with_state([](LauncherState& s) { s.report.reset(); });
  pass(1);
  EXPECT_EQ(delivered_of("ping").size(), 3u);
}

TEST_F(Monitor, NoTransportsNoUdpCheck) {
  digest.transports.clear();
  running();
  for (std::uint64_t tick = 0; tick < 3; ++tick) pass(tick);
  EXPECT_TRUE(delivered_of("transport").empty());
  EXPECT_TRUE(clash.delay_tests().empty());
  EXPECT_EQ(clash.count("GET", "/proxies/relay-sg"), 0u);
}

TEST_F(Monitor, ARegionAlreadyOnTcpIsListedWithoutAProbe) {
  clash.set_selector("relay-sg", "relay-sg-tcp", {"relay-sg-udp", "relay-sg-tcp"});
  with_state([](LauncherState& s) { s.tcp_regions["relay-sg"] = 1; });
  pass(0);
  EXPECT_TRUE(clash.delay_tests().empty());
  EXPECT_EQ(count_of("relay-sg"), 1);
  const auto t = delivered_of("transport");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(base::dump_json(t[0]["tcp"]), R"(["relay-sg"])");
  with_state([](LauncherState& s) { EXPECT_EQ(s.report->tcp_fallback, std::set<std::string>{"relay-sg"}); });
}

TEST_F(Monitor, UdpFailuresInARowMoveARegionToTcp) {
  struct Step {
    bool udp_ok, tcp_ok;
    std::uint8_t count;                // afterwards
    bool tcp_probe;                    // the TCP member was probed in this check
    std::vector<std::string> listed;   // "transport"
    std::optional<std::string> line;
  };
  const std::string switched = "relay-sg: UDP stopped answering, switched to TCP for this session";
  const std::string both_down = "relay-sg: UDP stopped answering; TCP didn't answer either (internet down?)";
  struct Scenario {
    const char* name;
    bool refuse_switch;
    std::vector<Step> steps;
  };
  const Scenario scenarios[] = {
      {"fail, success, fail: never TCP", false,
       {{false, true, 1, false, {}, {}}, {true, true, 0, false, {}, {}}, {false, true, 1, false, {}, {}}}},
      {"two failures in a row: TCP, then found on TCP", false,
       {{false, true, 1, false, {}, {}},
        {false, true, 0, true, {"relay-sg"}, switched},
        {false, true, 0, false, {"relay-sg"}, {}}}},
      {"TCP down too: tried again on every failure", false,
       {{false, false, 1, false, {}, {}}, {false, false, 2, true, {}, both_down}, {false, false, 3, true, {}, both_down}}},
      {"the switch refused", true, {{false, true, 1, false, {}, {}}, {false, true, 2, true, {}, both_down}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    FakeClash fake(kSecret);
    fake.set_selector("relay-sg", "relay-sg-udp", {"relay-sg-udp", "relay-sg-tcp"});
    if (sc.refuse_switch) fake.refuse_switch("relay-sg");
    digest.controller = fake.controller();
    running();
    with_state([](LauncherState& s) { s.tcp_regions.clear(); });
    (void)log_texts();

    std::uint64_t tick = 0;
    for (const auto& step : sc.steps) {
      SCOPED_TRACE(tick);
      frame->clear_records();
      fake.set_delay_ok("relay-sg-udp", step.udp_ok);
      fake.set_delay_ok("relay-sg-tcp", step.tcp_ok);
      const auto probes_before = fake.delay_tests();
      pass(tick);
      tick += 2;

      EXPECT_EQ(count_of("relay-sg"), step.count);
      const auto probes = fake.delay_tests();
      const bool tcp_probe = std::count(probes.begin() + static_cast<std::ptrdiff_t>(probes_before.size()),
                                        probes.end(), "relay-sg-tcp") > 0;
      EXPECT_EQ(tcp_probe, step.tcp_probe);
      const auto t = delivered_of("transport");
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0]["tcp"].get<std::vector<std::string>>(), step.listed);
      EXPECT_EQ(log_texts(), step.line ? std::vector<std::string>{*step.line} : std::vector<std::string>{});
      with_state([&](LauncherState& s) {
        EXPECT_EQ(s.report->tcp_fallback, std::set<std::string>(step.listed.begin(), step.listed.end()));
      });
    }
  }
}

TEST_F(Monitor, TheCountStopsAt255) {
  with_state([](LauncherState& s) { s.tcp_regions["relay-sg"] = 255; });
  clash.set_delay_ok("relay-sg-udp", false);
  pass(0);
  EXPECT_EQ(count_of("relay-sg"), 255);
  clash.set_delay_ok("relay-sg-udp", true);
  pass(2);
  EXPECT_EQ(count_of("relay-sg"), 0);
}

TEST_F(Monitor, GameMeasurement) {
  monitor_test::FakeRelayPing sg(R"({"ms":20})");
  digest.ping_addresses = {{"relay-sg", sg.address()}};
  running();
  clash.set_connections(R"({"connections":[{"chains":["relay-sg-udp","relay-sg","Dota"],
      "metadata":{"destinationIP":"198.51.100.7"},"upload":5,"download":5}]})");
  pass(0);
  auto g = delivered_of("gameping");
  ASSERT_EQ(g.size(), 1u);
  // No echo answer from the game server; through relay-sg: 20 reported plus 42 to the relay.
  EXPECT_EQ(base::dump_json(g[0]),
            R"({"games":{"Dota":{"regions":{"relay-sg":62},"with":62,"without":null}},"type":"gameping"})");
  with_state([](LauncherState& s) {
    EXPECT_EQ(s.report->game_results["Dota"], (tarnwick::GameResult{std::nullopt, "relay-sg", 62}));
  });

  // The connection list cannot be read: an empty message, and the period keeps its results.
  frame->clear_records();
  clash.set_connections("not json");
  pass(3);
  g = delivered_of("gameping");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(base::dump_json(g[0]), R"({"games":{},"type":"gameping"})");
  with_state([](LauncherState& s) { EXPECT_EQ(s.report->game_results.count("Dota"), 1u); });
}

TEST_F(Monitor, APassWhosePeriodIsDueEndsBySendingTheReport) {
  tools::HttpTestServer api{[](const tools::RecordedRequest&) { return tools::Reply::json(200, "{}"); }};
  launcher->settings.api_bases = {api.base_url()};
  const auto started = std::chrono::steady_clock::now() - 61s;
  with_state([&](LauncherState& s) {
    s.saved_login = tarnwick::SavedLogin{"a@example.com", "user", "secret"};
    s.report->started = started;
  });
  pass(1);
  ASSERT_TRUE(launcher_test::wait_until([&] { return api.request_count() == 1; }));
  const auto post = api.requests()[0];
  EXPECT_EQ(post.header("Authorization"), "Bearer user:secret");
  // The report carries this pass's own pings, and a new period has begun.
  auto body = base::parse_json(post.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(base::dump_json((*body)["regions"][2]["pingAvgMs"]), "42.0");
  with_state([&](LauncherState& s) {
    EXPECT_GT(s.report->started, started);
    EXPECT_TRUE(s.report->ping_samples.empty());
  });
}

TEST_F(Monitor, ASingBoxThatExitedEndsTheSessionWithAnError) {
  // A stand-in for sing-box that prints a few lines and ends with code 3.
  start_scripted_singbox("exits", "echo 'first line'\necho ''\necho 'last line'\nexit 3\n");
  if (HasFatalFailure()) return;
  monitor_test::StatsClient mp{{"relay-sg"}};
  ASSERT_TRUE(run->keep_multipath(mp.client(), std::nullopt));

  // Passes go on while it runs; the first one after its exit stops.
  PassOutcome outcome = PassOutcome::Continue;
  ASSERT_TRUE(launcher_test::wait_until([&] {
    frame->clear_records();
    return (outcome = pass(1)) == PassOutcome::Stop;
  }));
  // That pass only told the page the new state.
  EXPECT_EQ(delivered_types(), std::vector<std::string>{"state"});
  with_state([](LauncherState& s) {
    EXPECT_FALSE(s.boost_wanted);
    EXPECT_EQ(s.status, StatusWord::Error);
    EXPECT_EQ(s.detail, "sing-box stopped (exit code 3).\nfirst line\nlast line");
  });
  EXPECT_EQ(frame->navigations().back(), tarnwick::LOCAL_PAGE_URL);
  // The multipath transport does not outlive sing-box: shut down, and the run's slot empty.
  EXPECT_EQ(run->multipath_client(), nullptr);
  EXPECT_TRUE(mp.client()->relays().empty());
  // The next pass stops at once.
  frame->clear_records();
  icmp->clear();
  EXPECT_EQ(pass(2), PassOutcome::Stop);
  EXPECT_TRUE(frame->delivered().empty());
  EXPECT_TRUE(icmp->calls().empty());
}

TEST_F(Monitor, AStopWhileTheLastOutputIsAwaitedHasTheLastWord) {
  // sing-box ends with code 3, but a program it started holds its output open a while longer,
  // so the pass waits for the last lines; the user turns boosting off meanwhile, and may have
  // turned it on again before the lines come.
  struct Case {
    const char* name;
    bool newer_start;
  };
  const Case cases[] = {{"a stop", false}, {"a stop and a newer start", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run = std::make_shared<tarnwick::BoostRun>(app);
    running();
    start_scripted_singbox("exits-late", "echo 'first line'\n(sleep 1.5; echo 'helper last') &\nexit 3\n");
    if (HasFatalFailure()) return;
    with_state([](LauncherState& s) { s.saved_login = tarnwick::SavedLogin{"a@example.com", "user", "secret"}; });

    auto done = std::make_shared<std::atomic<bool>>(false);
    auto passes = [](std::shared_ptr<tarnwick::BoostRun> r,
                     std::shared_ptr<std::atomic<bool>> d) -> platform::Task<void> {
      while (co_await tarnwick::monitor_pass(r, 1) == PassOutcome::Continue) co_await platform::sleep_for(20ms);
      *d = true;
    };
    platform::spawn(rt.executor(), passes(run, done));
    // The pass has taken the exit (the run has no child any more) and waits for the helper's line.
    ASSERT_TRUE(launcher_test::wait_until([&] { return !run->singbox().pid().has_value(); }));
    ASSERT_FALSE(done->load());
    // Until then the session stands: the page still shows "on", and the switch means "off".
    with_state([](LauncherState& s) {
      EXPECT_TRUE(s.boost_wanted);
      EXPECT_EQ(s.status, StatusWord::On);
    });
    tarnwick::stop_boost(app);
    auto newer = std::make_shared<tarnwick::BoostRun>(app);
    monitor_test::StatsClient mp{{"relay-sg"}};
    if (c.newer_start) {
      ASSERT_TRUE(newer->keep_multipath(mp.client(), std::nullopt));
      with_state([&](LauncherState& s) {
        s.run = newer;
        s.boost_wanted = true;
        s.status = StatusWord::On;
      });
    }
    ASSERT_TRUE(launcher_test::wait_until([&] { return done->load(); }, 10s));
    with_state([&](LauncherState& s) {
      EXPECT_EQ(s.boost_wanted, c.newer_start);
      EXPECT_EQ(s.status, c.newer_start ? StatusWord::On : StatusWord::Off) << s.detail;
      EXPECT_EQ(s.detail, "");
    });
    if (c.newer_start) {
      // The older run's exit ended its own multipath transport only.
      EXPECT_EQ(newer->multipath_client(), mp.client());
      EXPECT_FALSE(mp.client()->relays().empty());
    }
  }
}

TEST_F(Monitor, APassStopsAtOnceWhenTheSessionIsNotRunning) {
  struct Case {
    const char* name;
    std::function<void(LauncherState&)> change;
  };
  auto newer = std::make_shared<tarnwick::BoostRun>(app);
  const Case cases[] = {
      {"boosting not wanted", [](LauncherState& s) { s.boost_wanted = false; }},
      {"status not on", [](LauncherState& s) { s.status = StatusWord::Starting; }},
      {"no digest", [](LauncherState& s) { s.digest.reset(); }},
      {"a newer run is current", [&](LauncherState& s) { s.run = newer; }},
      {"no run is current", [](LauncherState& s) { s.run.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    running();
    frame->clear_records();
    with_state(c.change);
    EXPECT_EQ(pass(0), PassOutcome::Stop);
    EXPECT_TRUE(frame->delivered().empty());
  }
  EXPECT_TRUE(icmp->calls().empty());
  EXPECT_TRUE(clash.requests().empty());
}

TEST_F(Monitor, AStopDuringAPassLetsItFinishThenEndsTheLoop) {
  // The stop comes while the relays are being pinged.
  tarnwick::Launcher* l = launcher.get();  // not owned: the launcher holds this fake
  icmp->set_answer([l](Ipv4, std::size_t) -> std::optional<std::uint64_t> {
    l->inner.with([](LauncherState& s) {
      s.boost_wanted = false;
      s.status = StatusWord::Off;
    });
    return 9;
  });
  rt.block_on(tarnwick::session_monitor_loop(run));
  EXPECT_EQ(delivered_types(), (std::vector<std::string>{"ping", "gameping", "transport"}));
  EXPECT_EQ(clash.delay_tests().size(), 1u);
}

TEST_F(Monitor, AnOlderRunsMonitorEndsOnceANewerRunIsCurrent) {
  // A stop and a new start come while this run's monitor is in its first pass: the newer run
  // is current, and boosting is wanted again.
  auto newer = std::make_shared<tarnwick::BoostRun>(app);
  tarnwick::Launcher* l = launcher.get();          // not owned: the launcher holds this fake
  std::weak_ptr<tarnwick::BoostRun> next = newer;  // nor the newer run, for the same reason
  icmp->set_answer([l, next](Ipv4, std::size_t) -> std::optional<std::uint64_t> {
    l->inner.with([&](LauncherState& s) { s.run = next.lock(); });
    return 9;
  });
  rt.block_on(tarnwick::session_monitor_loop(run));
  EXPECT_EQ(delivered_of("ping").size(), 1u);
  // The older monitor left the newer run's session as it found it.
  with_state([&](LauncherState& s) {
    EXPECT_TRUE(s.boost_wanted);
    EXPECT_EQ(s.status, StatusWord::On);
    EXPECT_EQ(s.run, newer);
  });
  EXPECT_FALSE(newer->stopped());
}

}  // namespace
