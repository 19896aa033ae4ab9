// Boosting under real use: the switch turned off and on while a start is still under way, a stop
// during the relay probe, and sing-box dying while boosting. Against the sing-box stand-in
// process, the relay stand-in and the recording frame.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "mpath/client/multipath.h"
#include "src/lib/commands.h"
#include "src/state/monitor.h"
#include "tests/engine_start_support.h"
#include "tools/relay/relay_stand_in.h"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
using tarnwick::StatusWord;
namespace fs = std::filesystem;

// A child of ours that has ended and can be reaped; it is left waitable.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class BoostSessions : public EngineFixture {
 protected:
  // A start of its own, as the switch makes it; the flag says when it has ended.
  std::shared_ptr<std::atomic<bool>> spawn_start() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto body = [](tarnwick::App a, std::shared_ptr<std::atomic<bool>> d) -> platform::Task<void> {
      co_await tarnwick::toggle_boost(a);
      *d = true;
    };
    platform::spawn(rt.executor(), body(app, done));
    return done;
  }

  // The current run's sing-box child.
  pid_t child_pid() {
    const auto run = current_run();
    return run ? run->singbox().pid().value_or(-1) : -1;
  }

  std::size_t dashboard_visits() const {
    const std::string dashboard = "http://" + controller + "/ui/?v=1.1.8#secret=" + launcher->ui_secret;
    const auto all = frame->navigations();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), dashboard));
  }

  // The newer start has ended in "on" with its own sing-box (the second run) alive, after it
  // had read its run configuration; nothing of the older start is left.
  void expect_the_newer_start_runs() {
    EXPECT_EQ(status(), StatusWord::On) << detail();
    EXPECT_EQ(pushed_states(), (std::vector<std::string>{"starting", "off", "starting", "on"}));
    const auto r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[1]["config"].is_object());
    EXPECT_EQ(child_pid(), r[1].value("pid", -2));
    EXPECT_FALSE(has_exited(child_pid()));
    EXPECT_EQ(clash_get("/version")["version"], "sing-box stand-in");
    EXPECT_FALSE(run_config_exists());
    EXPECT_EQ(dashboard_visits(), 1u);
    // One session monitor, the newer start's: its first pass sends the relay pings at once.
    ASSERT_TRUE(wait_until([&] { return delivered_of("ping").size() == 1; }));
  }
};

TEST_F(BoostSessions, AnOlderStartStillWaitingForItsSingBoxLeavesTheNewerStartAlone) {
  sign_in();
  install_profile(profile());
  // The first sing-box never answers its API.
  script({{"apiSilent", true}});
  auto first = spawn_start();
  ASSERT_TRUE(wait_until([&] { return runs().size() == 1; }));

  // The next one reads its run configuration, and then answers, only when the test lets it.
  const auto gate = dir.path() / "gate";
  script({{"readConfigAfter", gate.string()}});
  // The user turns boosting off and on again while the first start waits.
  rt.block_on(tarnwick::toggle_boost(app));
  auto second = spawn_start();

  // The first start gives up without waiting out its deadline, and ends nothing of the second:
  // its sing-box and its run configuration are still there.
  ASSERT_TRUE(wait_until([&] { return first->load(); }, 10s));
  ASSERT_TRUE(wait_until([&] { return child_pid() > 0; }));
  EXPECT_TRUE(run_config_exists());
  EXPECT_FALSE(second->load());

  write_file(gate, "");
  ASSERT_TRUE(wait_until([&] { return second->load(); }));
  expect_the_newer_start_runs();
}

TEST_F(BoostSessions, AStopLeavesNoRunConfigurationBehind) {
  // The file holds the login token and the dashboard secret; a start that a stop overtook may
  // notice only later, or never remove it once a newer start has begun.
  sign_in();
  install_profile(profile());
  script({{"apiSilent", true}});
  auto first = spawn_start();
  ASSERT_TRUE(wait_until([&] { return runs().size() == 1; }));
  EXPECT_TRUE(run_config_exists());
  rt.block_on(tarnwick::toggle_boost(app));
  EXPECT_FALSE(run_config_exists());
  EXPECT_EQ(status(), StatusWord::Off);
  ASSERT_TRUE(wait_until([&] { return first->load(); }, 10s));
  EXPECT_EQ(status(), StatusWord::Off);
  EXPECT_EQ(pushed_states(), (std::vector<std::string>{"starting", "off"}));
}

TEST_F(BoostSessions, StopDuringTheRelayProbeEndsWithoutAnError) {
  struct Case {
    std::string name;
    bool start_again;  // the user turns boosting on again at once
  };
  for (const Case& c : std::vector<Case>{{"stop", false}, {"stop and start again", true}}) {
    SCOPED_TRACE(c.name);
    frame->clear_records();
    std::filesystem::remove(record);
    sign_in();
    install_profile(profile());
    // The relay answers the probe only after a long while.
    script({{"delay", {{"relay-sg", {{"status", 204}, {"delayMs", 60000}}}}}});
    // As an earlier start stored it: only a deletion takes it out.
    put_credential(login_credential());
    const std::size_t rules = firewall->calls().size();
    auto first = spawn_start();
    // The firewall rule is the last step before the probe.
    ASSERT_TRUE(wait_until([&] { return firewall->calls().size() == rules + 1; }));
    rt.block_on(tarnwick::toggle_boost(app));
    script({});
    auto second = c.start_again ? spawn_start() : nullptr;

    ASSERT_TRUE(wait_until([&] { return first->load(); }, 10s));
    if (second) {
      ASSERT_TRUE(wait_until([&] { return second->load(); }));
      expect_the_newer_start_runs();
      // The older start did not take the region over to TCP.
      EXPECT_EQ(clash_get("/proxies/relay-sg")["now"], "relay-sg-udp");
    } else {
      EXPECT_EQ(status(), StatusWord::Off);
      EXPECT_EQ(detail(), "");
      EXPECT_EQ(pushed_states(), (std::vector<std::string>{"starting", "off"}));
      EXPECT_EQ(child_pid(), -1);
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(runs().at(0).value("pid", -1))));
      EXPECT_FALSE(run_config_exists());
    }
    const std::string log = read_file(launcher->singbox.log_path).value_or("");
    EXPECT_EQ(log.find(std::string(tarnwick::TCP_FALLBACK_LINE)), std::string::npos) << log;
    EXPECT_EQ(stored_credential(), login_credential());
    EXPECT_TRUE(with_state([](tarnwick::LauncherState& s) { return s.saved_login.has_value(); }));
    tarnwick::stop_boost(app);
  }
}

TEST_F(BoostSessions, SingBoxDyingWhileOnEndsTheMultipathTransportWithinOnePass) {
  auto relay = tools::relay::RelayStandIn::start_on_random_loopback({.tokens = {login.login_token()}});
  ASSERT_TRUE(relay.ok()) << relay.message();
  sign_in();
  ProfileOptions o = profile();
  o.relay_ip = (*relay)->endpoint().address().to_string();
  o.certificate = (*relay)->public_key_pem();
  install_profile(o);
  // The start's own monitor waits at the relay pings of its first pass, past its look at
  // sing-box: the pass under test is the one to find the exit.
  echo_gate->close();
  run_start();
  ASSERT_EQ(status(), StatusWord::On) << detail();
  const auto run = current_run();
  ASSERT_NE(run, nullptr);
  const auto client = run->multipath_client();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(wait_until([&] { return (*relay)->counters().pings > 0; }));
  ASSERT_TRUE(wait_until([&] { return !icmp->calls().empty(); }));

  const pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return has_exited(pid); }));
  EXPECT_EQ(rt.block_on(tarnwick::monitor_pass(run, 1)), tarnwick::PassOutcome::Stop);
  echo_gate->open();

  EXPECT_EQ(status(), StatusWord::Error);
  EXPECT_EQ(detail().rfind("sing-box stopped (exit code 137).\n", 0), 0u) << detail();
  EXPECT_FALSE(wanted());
  EXPECT_EQ(run->multipath_client(), nullptr);
  // The run has gone, its log stays open for the next start's first lines; a stop closes it.
  EXPECT_EQ(current_run(), nullptr);
  const auto log_open = [&] { return launcher->singbox.left_open.with([](tarnwick::LogFile& f) { return f != nullptr; }); };
  EXPECT_TRUE(log_open());
  // No Ping with the login token goes out after the client's tasks have ended.
  ASSERT_TRUE(wait_until([&] { return client->tasks_ended(); }, 10s));
  const std::uint64_t pings = (*relay)->counters().pings;
  EXPECT_FALSE(wait_until([&] { return (*relay)->counters().pings > pings; }, 1500ms));
  tarnwick::stop_boost(app);
  EXPECT_FALSE(log_open());
}

TEST_F(BoostSessions, AnEarlyExitShowsWhatItsHelperPrintedLast) {
  ProfileOptions o = profile();
  o.needs_login = false;
  install_profile(o);
  // A sing-box that ends at once while something it started still writes for a moment.
  const auto exe = dir.path() / "early-exit";
  write_file(exe, "#!/bin/sh\necho starting\n(sleep 0.3; echo 'helper: last words') &\nexit 3\n");
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  launcher->singbox.exe = exe;
  run_start();
  EXPECT_EQ(status(), StatusWord::Error);
  EXPECT_EQ(detail(), "sing-box did not start.\nstarting\nhelper: last words");
}

}  // namespace
