// The boost start and stop against the sing-box stand-in process and the recording frame.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "mpath/client/multipath.h"
#include "src/lib/commands.h"
#include "tests/engine_start_support.h"
#include "tools/relay/relay_stand_in.h"

namespace {

using namespace engine_test;
using tarnwick::StatusWord;
namespace fs = std::filesystem;

// The stand-in's process of a recorded run is gone: killed and reaped, not a zombie.
bool process_gone(const base::Json& run) { return !fs::exists("/proc/" + std::to_string(run.value("pid", -1))); }

class BoostStart : public EngineFixture {};

// A profile whose relays are the stand-in.
ProfileOptions served_by(ProfileOptions o, const tools::relay::RelayStandIn& relay) {
  o.relay_ip = relay.endpoint().address().to_string();
  o.certificate = relay.public_key_pem();
  return o;
}

TEST_F(BoostStart, StartsThroughEveryStepAndStops) {
  sign_in();
  install_profile(profile());
  frame->set_url(std::string(tarnwick::LOCAL_PAGE_URL));
  run_start();

  EXPECT_EQ(status(), StatusWord::On);
  EXPECT_EQ(detail(), "");
  EXPECT_EQ(pushed_states(), (std::vector<std::string>{"starting", "on"}));
  EXPECT_FALSE(run_config_exists());

  // sing-box was started as sing-box is: "run -c <data>/run-config.json" in the base folder,
  // with a configuration only its owner may read.
  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["args"], base::Json({"run", "-c", (launcher->data_dir / "run-config.json").string()}));
  EXPECT_EQ(r[0]["cwd"], launcher->base_dir.string());
  EXPECT_EQ(r[0]["mode"], 0600);
  EXPECT_EQ(r[0]["config"]["experimental"]["clash_api"]["secret"], launcher->ui_secret);
  EXPECT_EQ(r[0]["config"]["experimental"]["clash_api"]["external_ui"], launcher->ui_dir.string());

  // The region is back on its UDP member (the profile's default was TCP).
  EXPECT_EQ(clash_get("/proxies/relay-sg")["now"], "relay-sg-udp");
  // The dashboard copy of the page, served by sing-box.
  const std::string dashboard = "http://" + controller + "/ui/?v=1.1.8#secret=" + launcher->ui_secret;
  EXPECT_EQ(frame->navigations(), (std::vector<std::string>{dashboard}));
  // One rule: the start went once through the step of the region switch, the multipath sync
  // (which asks nothing of sing-box without a multipath client) and the rule.
  EXPECT_EQ(firewall->calls(), (std::vector<platform::firewall::FakeFirewall::Call>{{"Tarnwick-Tunnel", "Tarnwick"}}));
  // The session monitor runs: its first pass sends the relay pings at once.
  ASSERT_TRUE(wait_until([&] { return delivered_of("ping").size() == 1; }));
  EXPECT_EQ(stored_credential(), login_credential());
  EXPECT_TRUE(with_state([](tarnwick::LauncherState& s) { return s.report.has_value(); }));
  EXPECT_TRUE(wanted());

  const auto run = current_run();
  ASSERT_NE(run, nullptr);
  tarnwick::stop_boost(app);
  EXPECT_EQ(status(), StatusWord::Off);
  EXPECT_FALSE(wanted());
  EXPECT_EQ(frame->navigations().back(), tarnwick::LOCAL_PAGE_URL);
  EXPECT_EQ(current_run(), nullptr);
  EXPECT_EQ(run->singbox().pid(), std::nullopt);
  EXPECT_TRUE(process_gone(r[0]));
  // The log is closed: the program's lines reach only the event list now.
  const std::string log = read_file(launcher->singbox.log_path).value_or("");
  run->log_line("after the stop");
  EXPECT_EQ(read_file(launcher->singbox.log_path).value_or(""), log);
}

TEST_F(BoostStart, SecondToggleDuringTheStartStopsItWithoutAnError) {
  sign_in();
  install_profile(profile());
  script({{"apiDelayMs", 60000}});
  std::atomic<bool> ended{false};
  auto start = [](tarnwick::App a, std::atomic<bool>* done) -> platform::Task<void> {
    co_await tarnwick::toggle_boost(a);
    *done = true;
  };
  platform::spawn(rt.executor(), start(app, &ended));
  ASSERT_TRUE(wait_until([&] { return runs().size() == 1; }));

  // A direct second start while the first runs changes nothing.
  run_start();
  EXPECT_EQ(runs().size(), 1u);

  rt.block_on(tarnwick::toggle_boost(app));
  ASSERT_TRUE(wait_until([&] { return ended.load(); }));
  // One start and one stop: one "starting" and one "off" (below), the local page shown once,
  // and the one sing-box ended.
  EXPECT_EQ(frame->navigations(), (std::vector<std::string>{std::string(tarnwick::LOCAL_PAGE_URL)}));
  EXPECT_TRUE(process_gone(runs().at(0)));
  EXPECT_EQ(status(), StatusWord::Off);
  EXPECT_EQ(detail(), "");
  EXPECT_EQ(pushed_states(), (std::vector<std::string>{"starting", "off"}));
  EXPECT_FALSE(run_config_exists());
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(BoostStart, StopBeforeSingBoxStartedLeavesNothingRunning) {
  auto relay = tools::relay::RelayStandIn::start_on_random_loopback({.tokens = {login.login_token()}});
  ASSERT_TRUE(relay.ok()) << relay.message();
  sign_in();
  // The user turns boosting off while the start's own update check runs; the check brings a
  // profile all the same.
  const std::string pending = profile_text(served_by(profile(), **relay));
  std::shared_ptr<tarnwick::BoostRun> started;
  updates->effect = [&](const tarnwick::App& a) {
    a.launcher().inner.with([&](tarnwick::LauncherState& s) {
      s.pending_profile = pending;
      started = s.run;
    });
    tarnwick::stop_boost(a);
  };
  run_start();

  EXPECT_EQ(status(), StatusWord::Off);
  EXPECT_EQ(pushed_states(), (std::vector<std::string>{"starting", "off"}));
  EXPECT_FALSE(wanted());
  EXPECT_FALSE(run_config_exists());
  // Neither sing-box nor the multipath transport runs on behind the "off".
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(current_run(), nullptr);
  EXPECT_TRUE(started->stopped());
  EXPECT_EQ(started->singbox().pid(), std::nullopt);
  EXPECT_EQ(started->multipath_client(), nullptr);
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ((*relay)->counters().hellos, 0u);
}

TEST_F(BoostStart, WithoutProfileOrNetworkEndsInAnErrorAndTheLocalPage) {
  sign_in();
  frame->set_url("http://" + controller + "/ui/");
  run_start();
  EXPECT_EQ(updates->started(), 1);
  EXPECT_EQ(status(), StatusWord::Error);
  EXPECT_EQ(detail(), "Can't reach Tarnwick to get the server list. Check your internet, then try again.");
  EXPECT_EQ(pushed_states(), (std::vector<std::string>{"starting", "error"}));
  EXPECT_EQ(frame->navigations(), (std::vector<std::string>{std::string(tarnwick::LOCAL_PAGE_URL)}));
  EXPECT_FALSE(wanted());
  EXPECT_TRUE(runs().empty());
}

TEST_F(BoostStart, PendingProfileIsInstalledFirst) {
  struct Case {
    std::string name;
    bool from_check;  // the start's own update check parks it
    bool damaged;
  };
  // The check parks the profile of the case under way, when the case says so.
  const Case* current = nullptr;
  std::string pending;
  updates->effect = [&](const tarnwick::App& a) {
    if (current->from_check) a.launcher().inner.with([&](tarnwick::LauncherState& s) { s.pending_profile = pending; });
  };
  for (const Case& c : std::vector<Case>{{"parked earlier", false, false},
                                          {"parked by the start's check", true, false},
                                          {"damaged", false, true}}) {
    SCOPED_TRACE(c.name);
    current = &c;
    ProfileOptions o = profile();
    o.needs_login = false;
    pending = c.damaged ? "{not json" : profile_text(o);
    with_state([&](tarnwick::LauncherState& s) {
      s.profile_text = c.from_check ? std::nullopt : std::optional<std::string>("{}");
      s.digest = tarnwick::parse_profile_digest(s.profile_text);
      s.pending_profile = c.from_check ? std::nullopt : std::optional<std::string>(pending);
    });
    run_start();
    with_state([&](tarnwick::LauncherState& s) {
      EXPECT_FALSE(s.pending_profile.has_value());
      EXPECT_EQ(s.profile_text, pending);
      EXPECT_EQ(s.digest.has_value(), !c.damaged);
    });
    if (c.damaged) {
      EXPECT_EQ(status(), StatusWord::Error);
      EXPECT_EQ(detail(), "The server list is damaged. Restart Tarnwick.");
    } else {
      EXPECT_EQ(status(), StatusWord::On);
    }
    tarnwick::stop_boost(app);
  }
}

TEST_F(BoostStart, ProfileNeedingALoginWithoutOneEndsInLogin) {
  install_profile(profile());
  frame->set_url("http://" + controller + "/ui/");
  run_start();
  EXPECT_EQ(status(), StatusWord::Login);
  EXPECT_EQ(detail(), "");
  EXPECT_FALSE(wanted());
  EXPECT_TRUE(frame->navigations().empty());  // nothing stopped, nothing reloaded
  EXPECT_TRUE(runs().empty());
}

TEST_F(BoostStart, WithoutSignInNoMultipathNoProbeAndNothingStored) {
  auto relay = tools::relay::RelayStandIn::start_on_random_loopback({});
  ASSERT_TRUE(relay.ok()) << relay.message();
  ProfileOptions o = served_by(profile(), **relay);
  o.needs_login = false;
  install_profile(o);
  // A probe would meet the refusal and end in "login".
  script({{"delay", {{"relay-sg-udp", 503}}}});
  // Another sign-in's credential in the store: a store would replace it, a deletion remove it.
  const std::string other = tarnwick::credential_text({"b@example.com", "user2", "secret:2"});
  put_credential(other);
  run_start();
  EXPECT_EQ(status(), StatusWord::On);
  EXPECT_EQ(stored_credential(), other);
  const auto run = current_run();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->multipath_client(), nullptr);
}

TEST_F(BoostStart, TunFailureIsTriedThreeTimesThenShowsTheLastLogLines) {
  base::Json lines = base::Json::array();
  // All on standard error, the stream sing-box's own lines take, so their order is known.
  for (int i = 1; i <= 7; ++i) lines.push_back({{"stream", "stderr"}, {"text", "line " + std::to_string(i)}});
  script({{"tunFailures", true}, {"lines", lines}});
  ProfileOptions o = profile();
  o.needs_login = false;
  install_profile(o);
  const auto before = std::chrono::steady_clock::now();
  run_start();
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2 * tarnwick::SINGBOX_RESPAWN_PAUSE);
  EXPECT_EQ(runs().size(), 3u);
  EXPECT_EQ(status(), StatusWord::Error);
  // The tail is the last six lines with text, colour sequences gone.
  const std::string expected_tail =
      "line 4\nline 5\nline 6\nline 7\nINFO[0000] router: updated default interface\n"
      "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: operation not permitted";
  EXPECT_EQ(detail(), "sing-box did not start.\n" + expected_tail);
  EXPECT_FALSE(run_config_exists());
}

TEST_F(BoostStart, TunFailureOnceThenTheSecondAttemptRuns) {
  script({{"tunFailures", 1}});
  ProfileOptions o = profile();
  o.needs_login = false;
  install_profile(o);
  run_start();
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(status(), StatusWord::On);
  EXPECT_EQ(pushed_states(), (std::vector<std::string>{"starting", "on"}));
}

TEST_F(BoostStart, RunConfigurationIsNeverLeftBehind) {
  struct Case {
    std::string name;
    base::Json script;
    bool exe_missing;
    std::string detail_begins;
    std::string detail_has;
    StatusWord status;
  };
  const std::vector<Case> cases = {
      {"success", base::Json::object(), false, "", "", StatusWord::On},
      {"early exit", {{"exitCode", 3}}, false, "sing-box did not start.\n", "router: updated default interface",
       StatusWord::Error},
      {"no program", base::Json::object(), true, "Could not start sing-box: could not start ",
       ": No such file or directory", StatusWord::Error},
  };
  ProfileOptions o = profile();
  o.needs_login = false;
  install_profile(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    launcher->singbox.exe = c.exe_missing ? dir.path() / "no-such-sing-box" : stand_in_path();
    const auto before = std::chrono::steady_clock::now();
    run_start();
    EXPECT_FALSE(run_config_exists());
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(detail().substr(0, c.detail_begins.size()), c.detail_begins);
    EXPECT_NE(detail().find(c.detail_has), std::string::npos) << detail();
    // An early exit ends the wait at once rather than after the API deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(tarnwick::API_WAIT_SECS));
    tarnwick::stop_boost(app);
  }
}

TEST_F(BoostStart, RunConfigurationThatCannotBeWrittenEndsTheStart) {
  ProfileOptions o = profile();
  o.needs_login = false;
  install_profile(o);
  std::filesystem::remove_all(launcher->data_dir);
  run_start();
  EXPECT_EQ(status(), StatusWord::Error);
  EXPECT_EQ(detail(), "Could not start sing-box: No such file or directory");
  EXPECT_TRUE(runs().empty());
}

// The relay probe after the start: its verdicts over UDP, then over TCP.
TEST_F(BoostStart, RelayProbeAndTheTcpFallback) {
  struct Case {
    std::string name;
    base::Json delay;  // outbound to answer
    bool with_tcp;
    StatusWord status;
    std::string detail;
    bool fell_back;     // the two TCP lines
    bool now_tcp;       // the region ends on its TCP member
  };
  const std::string no_relay = "Can't reach the Tarnwick server right now. Check your internet, then try again.";
  const std::string ended = std::string(tarnwick::SIGNIN_ENDED_DETAIL);
  const std::vector<Case> cases = {
      {"udp gets through", {{"relay-sg-udp", 204}}, true, StatusWord::On, "", false, false},
      {"tcp gets through", {{"relay-sg-udp", 504}, {"relay-sg-tcp", 200}}, true, StatusWord::On, "", true, true},
      {"neither", {{"relay-sg-udp", 504}, {"relay-sg-tcp", 500}}, true, StatusWord::Error, no_relay, true, true},
      {"no regions to fall back on", {{"relay-sg-udp", 504}}, false, StatusWord::Error, no_relay, false, false},
      {"refused over udp", {{"relay-sg-udp", 503}}, true, StatusWord::Login, ended, false, false},
      {"refused over tcp", {{"relay-sg-udp", 504}, {"relay-sg-tcp", 503}}, true, StatusWord::Login, ended, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    ProfileOptions o = profile();
    o.with_tcp = c.with_tcp;
    install_profile(o);
    script({{"delay", c.delay}});
    // As an earlier start stored it: only a deletion takes it out.
    put_credential(login_credential());
    run_start();
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(detail(), c.detail);
    const std::string log = read_file(launcher->singbox.log_path).value_or("");
    EXPECT_EQ(log.find(" Tarnwick: UDP to the relays doesn't get through on this network; trying TCP\n") !=
                  std::string::npos,
              c.fell_back);
    EXPECT_EQ(log.find(" Tarnwick: connected over TCP; it stays on TCP until boost is turned off\n") !=
                  std::string::npos,
              c.fell_back && c.status == StatusWord::On);
    if (c.status == StatusWord::On) {
      EXPECT_EQ(clash_get("/proxies/relay-sg")["now"], c.now_tcp ? "relay-sg-tcp" : "relay-sg-udp");
      // The lines of the start are not in the first report, and the regions are not counted
      // as having fallen back.
      EXPECT_TRUE(tarnwick::take_events(launcher->singbox).empty());
      const auto regions = tcp_regions_at_on();
      ASSERT_TRUE(regions.has_value());
      EXPECT_TRUE(regions->empty());
    }
    const bool refused = c.status == StatusWord::Login;
    EXPECT_EQ(stored_credential().has_value(), !refused);
    EXPECT_EQ(with_state([](tarnwick::LauncherState& s) { return s.saved_login.has_value(); }), !refused);
    tarnwick::stop_boost(app);
    (void)tarnwick::take_events(launcher->singbox);
  }
}

TEST_F(BoostStart, RememberDecidesWhetherTheSignInIsStored) {
  for (bool remember : {false, true}) {
    SCOPED_TRACE(remember);
    sign_in();
    with_state([&](tarnwick::LauncherState& s) { s.remember = remember; });
    install_profile(profile());
    tarnwick::delete_saved_login(*credentials);
    run_start();
    EXPECT_EQ(status(), StatusWord::On);
    EXPECT_EQ(stored_credential(), remember ? std::optional<std::string>(login_credential()) : std::nullopt);
    tarnwick::stop_boost(app);
  }
}

// The user signs out just as the start stores the sign-in. The sign-out gets the time to run
// all the way through before the store goes on, which it has only when the store is not in
// the section that checks the start is still wanted: the credential must be gone at the end.
TEST_F(BoostStart, SignOutAsTheStartStoresTheSignInLeavesNoCredential) {
  sign_in();
  install_profile(profile());
  std::atomic<bool> signed_out{false};
  std::thread signing_out;
  auto hooked = std::make_shared<HookedCredentialStore>(credentials);
  launcher->credentials = hooked;
  hooked->before_set = [&] {
    signing_out = std::thread([&] {
      tarnwick::sign_out(app);
      signed_out = true;
    });
    (void)wait_until([&] { return signed_out.load(); }, std::chrono::milliseconds(300));
  };
  run_start();
  ASSERT_TRUE(signing_out.joinable());
  signing_out.join();
  EXPECT_FALSE(stored_credential().has_value()) << *stored_credential();
  EXPECT_FALSE(with_state([](tarnwick::LauncherState& s) { return s.saved_login.has_value(); }));
  EXPECT_EQ(status(), StatusWord::Login);
  EXPECT_FALSE(wanted());
}

TEST_F(BoostStart, NoMultipathMarkerKeepsTheTransportOff) {
  auto relay = tools::relay::RelayStandIn::start_on_random_loopback({.tokens = {login.login_token()}});
  ASSERT_TRUE(relay.ok()) << relay.message();
  sign_in();
  install_profile(served_by(profile(), **relay));
  write_file(launcher->base_dir / "no-multipath", "");
  run_start();

  EXPECT_EQ(status(), StatusWord::On);
  const auto events = firewall->events_at_rule();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().text, "multipath: off on this PC (no-multipath file)");
  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  for (const auto& ob : r[0]["config"]["outbounds"]) EXPECT_NE(ob.value("type", ""), "socks");
  const auto run = current_run();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->multipath_client(), nullptr);
  EXPECT_EQ((*relay)->counters().hellos, 0u);
}

TEST_F(BoostStart, MultipathTransportServesTheRelaysOfTheProfile) {
  auto relay = tools::relay::RelayStandIn::start_on_random_loopback({.tokens = {login.login_token()}});
  ASSERT_TRUE(relay.ok()) << relay.message();
  sign_in();
  install_profile(served_by(profile(), **relay));
  const auto before = mpath::client::Clock::now();
  run_start();
  ASSERT_EQ(status(), StatusWord::On) << detail();

  const auto run = current_run();
  ASSERT_NE(run, nullptr);
  const auto client = run->multipath_client();
  ASSERT_NE(client, nullptr);
  const std::uint16_t port = client->socks_port();
  ASSERT_NE(port, 0);
  // The run keeps the client's start time: at a moment when the relay's last answer is too old
  // to count, it is still alive within the grace after the start, and no longer after it.
  const auto relays = with_state([](tarnwick::LauncherState& s) { return s.digest->relays; });
  const auto in_grace = run->multipath_alive(relays, before + tarnwick::MULTIPATH_GRACE - std::chrono::milliseconds(100));
  ASSERT_TRUE(in_grace.has_value());
  EXPECT_EQ(*in_grace, (tarnwick::AliveMap{{"relay-sg", true}}));
  const auto after_grace =
      run->multipath_alive(relays, mpath::client::Clock::now() + tarnwick::MULTIPATH_GRACE + tarnwick::ALIVE_WINDOW);
  ASSERT_TRUE(after_grace.has_value());
  EXPECT_EQ(*after_grace, (tarnwick::AliveMap{{"relay-sg", false}}));
  // sing-box reaches the relay's multipath outbound on the local SOCKS port, and the game's
  // multipath selector exists.
  base::Json socks;
  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  for (const auto& ob : r[0]["config"]["outbounds"])
    if (ob.value("tag", "") == "relay-sg-mp") socks = ob;
  EXPECT_EQ(socks["type"], "socks");
  EXPECT_EQ(socks["server_port"], port);
  EXPECT_EQ(socks["username"], "relay-sg");
  EXPECT_EQ(socks["password"].get<std::string>().size(), 24u);
  EXPECT_EQ(clash_get("/proxies/Game%20A%20%28multipath%29")["type"], "Selector");
  // The report period starts from the transport's counters.
  EXPECT_EQ(with_state([](tarnwick::LauncherState& s) { return s.report->relay_counters.count("relay-sg"); }), 1u);
  // The relay hears the login token.
  EXPECT_TRUE(wait_until([&] { return (*relay)->counters().accepts_sent > 0; }));

  tarnwick::stop_boost(app);
  EXPECT_EQ(run->multipath_client(), nullptr);
}

TEST_F(BoostStart, StartupTaskWaitsForTheFirstCheckAtMostFiveSeconds) {
  sign_in();
  ProfileOptions o = profile();
  o.needs_login = false;
  install_profile(o);
  updates->takes = std::chrono::seconds(30);
  const auto before = std::chrono::steady_clock::now();
  rt.block_on(tarnwick::startup_task(app));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, tarnwick::STARTUP_UPDATE_WAIT);
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_EQ(status(), StatusWord::On);
  // The check goes on by itself.
  EXPECT_EQ(updates->finished(), 0);
  // One start: one "starting", one sing-box.
  EXPECT_EQ(pushed_states(), (std::vector<std::string>{"starting", "on"}));
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(BoostStart, StartupTaskWithoutSignInOnlyChecks) {
  rt.block_on(tarnwick::startup_task(app));
  EXPECT_EQ(updates->finished(), 1);
  // No start: nothing pushed, no sing-box.
  EXPECT_TRUE(pushed_states().empty());
  EXPECT_TRUE(runs().empty());
}

}  // namespace
