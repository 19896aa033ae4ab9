// The monitor and the selector sync against the sing-box stand-in's Clash API, run in-process
// with the run configuration built from a profile: the selector names and answers are then
// the ones the real program meets.
#include <gtest/gtest.h>

#include <fstream>

#include "src/channel/sync.h"
#include "src/runtime/digest.h"
#include "src/runtime/run_config.h"
#include "src/singbox/singbox.h"
#include "src/state/monitor.h"
#include "tests/engine_monitor_support.h"
#include "tests/launcher_support.h"
#include "tools/singbox/stand_in.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick::LauncherState;
using tarnwick::StatusWord;

// The two relay transports sit under the "relay-sg" selector, and the "Dota" selector, which
// dota2.exe traffic is routed to, picks between that relay and direct.
constexpr const char* kProfile = R"({
  "outbounds": [
    {"type": "hysteria2", "tag": "relay-sg-udp", "server": "203.0.113.1", "password": "{{login}}"},
    {"type": "vless", "tag": "relay-sg-tcp", "server": "203.0.113.1", "uuid": "{{tcp-login}}"},
    {"type": "selector", "tag": "relay-sg", "outbounds": ["relay-sg-udp", "relay-sg-tcp"]},
    {"type": "direct", "tag": "direct"},
    {"type": "selector", "tag": "Dota", "outbounds": ["relay-sg", "direct"], "default": "relay-sg"}
  ],
  "route": {"rules": [{"process_name": ["dota2.exe"], "outbound": "Dota"}]},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090"}}
})";

class MonitorWithStandIn : public monitor_test::RunFixture {
 protected:
  std::filesystem::path script = dir.path() / "script.json";
  std::unique_ptr<tools::singbox::ClashApi> api;
  std::unique_ptr<tools::HttpTestServer> server;
  // The multipath client whose "relay-sg" statistics the test writes; the run keeps it below.
  monitor_test::StatsClient mp{{"relay-sg"}};

  MonitorWithStandIn() {
    launcher->icmp = std::make_shared<platform::net::FakeIcmp>();
    const tarnwick::SavedLogin login{"a@example.com", "user", "secret"};
    // The selectors the test reads, "Dota (multipath)" and "relay-sg-mp", do not appear in
    // kProfile: they come from this run configuration, built with multipath for "relay-sg".
    auto run_config = tarnwick::build_run_config(kProfile, login, kSecret, dir.path() / "ui", dir.path() / "cache.db",
                                                 tarnwick::MultipathInfo{"pw", {"relay-sg"}, 40000},
                                                 launcher->settings.tcp_login_prefix);
    EXPECT_TRUE(run_config.ok());
    auto config = tools::singbox::read_run_config(base::parse_json(*run_config).value());
    EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.message());
    api = std::make_unique<tools::singbox::ClashApi>(*config, script);
    // `server` is declared after `api` and so destroyed first: no request reaches a destroyed api.
    server = std::make_unique<tools::HttpTestServer>(
        [this](const tools::RecordedRequest& r) { return api->handle(r); });

    auto digest = tarnwick::digest_profile(kProfile).value();
    digest.controller = server->base_url();
    // The run holds the stats client, so each monitor pass sees what mp.edit writes.
    EXPECT_TRUE(run->keep_multipath(mp.client(), Clock::now() - 1min));
    with_state([&](LauncherState& s) {
      s.run = run;
      s.status = StatusWord::On;
      s.boost_wanted = true;
      s.saved_login = login;
      s.digest = digest;
      s.report = tarnwick::ReportBaseline{};
      s.report->started = Clock::now();
    });
  }

  void write_script(const std::string& json) { test_common::write_file(script, json); }
  // Runs one monitor pass to completion on this thread.
  void pass(std::uint64_t tick) { rt.block_on(tarnwick::monitor_pass(run, tick)); }
  std::optional<std::string> now_of(const std::string& selector) {
    tarnwick::ClashClient clash(platform::http::Client::build().value(), server->base_url(), kSecret);
    return rt.block_on(tarnwick::selector_now(clash, selector));
  }
};

TEST_F(MonitorWithStandIn, DeadUdpMovesToTcpAndMultipathFollowsTheRelay) {
  // The relay's multipath session is silent and its UDP member does not get through.
  write_script(R"({"delay": {"relay-sg-udp": 504, "relay-sg-tcp": 200}})");
  EXPECT_EQ(now_of("Dota (multipath)"), "relay-sg-mp");

  // First pass: the silent multipath session moves "Dota (multipath)" onto the relay itself, while
  // the relay still uses UDP.
  pass(0);
  EXPECT_EQ(now_of("relay-sg"), "relay-sg-udp");
  EXPECT_EQ(now_of("Dota (multipath)"), "relay-sg");
  EXPECT_EQ(log_texts(),
            std::vector<std::string>{"Dota: multipath stopped answering, its UDP is on relay-sg until it's back"});

  // A later pass finds UDP dead and switches the relay to TCP, telling the page which relays now
  // run on TCP.
  pass(2);
  EXPECT_EQ(now_of("relay-sg"), "relay-sg-tcp");
  EXPECT_EQ(log_texts(), std::vector<std::string>{"relay-sg: UDP stopped answering, switched to TCP for this session"});
  const auto messages = delivered();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(base::dump_json(messages.back()), R"({"tcp":["relay-sg"],"type":"transport"})");

  // The multipath session answers again.
  mp.edit("relay-sg", [](mpath::client::RelayStats& s) { s.last_rx = Clock::now(); });
  pass(3);
  EXPECT_EQ(now_of("Dota (multipath)"), "relay-sg-mp");
  EXPECT_EQ(log_texts(), std::vector<std::string>{"Dota: UDP back on multipath (relay-sg-mp)"});
  // The report remembers both Dota's final UDP route and the relay's fall back to TCP.
  with_state([](LauncherState& s) {
    EXPECT_EQ(s.report->udp_routes.at("Dota"), "relay-sg-mp");
    EXPECT_EQ(s.report->tcp_fallback, std::set<std::string>{"relay-sg"});
    EXPECT_EQ(s.tcp_regions.at("relay-sg"), 0);
  });
}

}  // namespace
