// Test support for the boost engine: the sing-box stand-in and its script, profiles that point
// at it, actions that record what the start reached elsewhere, and a fixture with a launcher
// over the recording frame.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/firewall/fake_firewall.h"
#include "platform/frame/fake_frame.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"
#include "src/constants.h"
#include "src/singbox/singbox.h"
#include "src/state/actions.h"
#include "src/state/app.h"
#include "src/state/boost.h"
#include "src/state/launcher.h"
#include "src/state/state.h"
#include "tests/launcher_support.h"

namespace engine_test {

using test_common::read_file;
using test_common::TempDir;
using test_common::wait_until;
using test_common::write_file;

// The stand-in reads its script from a file named in its environment. The variable is set once,
// before any thread of the test program runs; each test writes the file it names.
class StandInScript {
 public:
  static StandInScript& get() {
    static StandInScript* script = new StandInScript();
    return *script;
  }
  void write(const base::Json& script) const { write_file(path_, base::dump_json(script)); }
  const std::filesystem::path& path() const { return path_; }

 private:
  StandInScript() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-script-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ / "script.json";
    write_file(path_, "{}");
    setenv("TARNWICK_SINGBOX_SCRIPT", path_.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(get().dir_, ec);
    });
  }
  std::filesystem::path dir_;
  std::filesystem::path path_;
};
inline const bool script_env_ready = (StandInScript::get(), true);

inline std::filesystem::path stand_in_path() { return TW_SINGBOX_STAND_IN; }

// A loopback address of its own for every test (127.0.0.0/8 is all loopback), so stand-ins of
// tests that run side by side never meet on the controller port.
inline std::string random_loopback() {
  std::random_device rd;
  std::uniform_int_distribution<int> part(1, 254);
  return "127." + std::to_string(part(rd)) + "." + std::to_string(part(rd)) + "." + std::to_string(part(rd));
}

struct ProfileOptions {
  std::string controller;          // host:port of the Clash API
  bool needs_login = true;         // "{{login}}" and "{{tcp-login}}" placeholders
  std::string relay_ip = "127.0.0.1";
  std::optional<std::string> certificate;  // the relay key (PEM): the multipath transport may serve it
  bool with_tcp = true;            // the region has a TCP member
  std::string region_default = "relay-sg-tcp";
};

// One region "relay-sg" (a Hysteria2 UDP member and a VLESS TCP member) and one game.
inline std::string profile_text(const ProfileOptions& o) {
  base::Json udp{{"type", "hysteria2"},
                 {"tag", "relay-sg-udp"},
                 {"server", o.relay_ip},
                 {"server_port", 443},
                 {"password", o.needs_login ? "{{login}}" : "guest"}};
  if (o.certificate) udp["tls"] = {{"enabled", true}, {"certificate", *o.certificate}};
  base::Json tcp{{"type", "vless"},
                 {"tag", "relay-sg-tcp"},
                 {"server", o.relay_ip},
                 {"server_port", 443},
                 {"uuid", o.needs_login ? "{{tcp-login}}" : "00000000-0000-4000-8000-000000000000"}};
  base::Json members = o.with_tcp ? base::Json{"relay-sg-udp", "relay-sg-tcp"} : base::Json{"relay-sg-udp"};
  base::Json outbounds = {
      {{"type", "direct"}, {"tag", "direct"}},
      udp,
  };
  if (o.with_tcp) outbounds.push_back(tcp);
  outbounds.push_back({{"type", "selector"},
                       {"tag", "relay-sg"},
                       {"outbounds", members},
                       {"default", o.with_tcp ? o.region_default : "relay-sg-udp"}});
  outbounds.push_back(
      {{"type", "selector"}, {"tag", "Game A"}, {"outbounds", {"relay-sg", "direct"}}, {"default", "relay-sg"}});
  base::Json profile{
      {"experimental", {{"clash_api", {{"external_controller", o.controller}}}}},
      {"outbounds", outbounds},
      {"route", {{"rules", {{{"process_name", {"game.exe"}}, {"outbound", "Game A"}}}}}},
  };
  return base::dump_json(profile);
}

// Records what the start reached outside the engine; the boost itself is the engine's own.
class EngineActions : public tarnwick::Actions {
 public:
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  // What a credential store would hold after the stores and deletions so far.
  bool credential_stored() const {
    std::lock_guard lock(mutex_);
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
      if (*it == "save_login") return true;
      if (*it == "delete_saved_login") return false;
    }
    return false;
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), std::string(name)));
  }
  std::vector<tarnwick::SavedLogin> saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  // The event list as it stood when the start synced the multipath selectors.
  std::vector<tarnwick::EventEntry> events_at_sync() const {
    std::lock_guard lock(mutex_);
    return events_at_sync_;
  }

  // What the update check does: nothing by default.
  std::function<void(const tarnwick::App&)> on_check;
  // A check that waits this long before it ends.
  std::chrono::milliseconds check_takes{0};

  platform::Task<void> check_updates(tarnwick::App app) const override {
    record("check_updates");
    if (check_takes.count() > 0) co_await platform::sleep_for(check_takes);
    if (on_check) on_check(app);
    record("check_updates done");
  }
  platform::Task<void> start_boost(tarnwick::App app) const override {
    record("start_boost");
    co_await Actions::start_boost(app);
  }
  void stop_boost(const tarnwick::App& app) const override {
    record("stop_boost");
    Actions::stop_boost(app);
  }
  platform::Task<void> sync_multipath(tarnwick::App app) const override {
    auto events = app.launcher().singbox.events.with([](auto& e) { return e; });
    {
      std::lock_guard lock(mutex_);
      events_at_sync_ = std::move(events);
    }
    record("sync_multipath");
    co_return;
  }
  platform::Task<void> session_monitor_loop(tarnwick::App) const override {
    record("session_monitor_loop");
    co_return;
  }
  void delete_saved_login(const tarnwick::App&) const override { record("delete_saved_login"); }
  // Runs as the start stores the sign-in, before it is recorded.
  std::function<void()> on_save;

  void save_login(const tarnwick::App&, tarnwick::SavedLogin login) const override {
    if (on_save) on_save();
    std::lock_guard lock(mutex_);
    names_.push_back("save_login");
    saved_.push_back(std::move(login));
  }

 private:
  void record(std::string name) const {
    std::lock_guard lock(mutex_);
    names_.push_back(std::move(name));
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> names_;
  mutable std::vector<tarnwick::SavedLogin> saved_;
  mutable std::vector<tarnwick::EventEntry> events_at_sync_;
};

// A launcher whose folders are temporary, whose sing-box is the stand-in and whose profile
// points at a Clash API address of the test's own.
class EngineFixture : public launcher_test::AppFixtureOf<EngineActions> {
 protected:
  std::shared_ptr<platform::firewall::FakeFirewall> firewall = std::make_shared<platform::firewall::FakeFirewall>();
  std::string host = random_loopback();
  std::string controller = host + ":9090";
  std::filesystem::path record = dir.path() / "runs.jsonl";
  const tarnwick::SavedLogin login{"a@example.com", "user1", "secret:1"};

  EngineFixture() {
    launcher->base_dir = dir.path() / "base";
    launcher->data_dir = dir.path() / "data";
    launcher->ui_dir = dir.path() / "ui";
    launcher->ui_secret = "dashboard-secret-24chars";
    launcher->singbox.exe = stand_in_path();
    launcher->singbox.dir = launcher->base_dir;
    launcher->singbox.log_path = launcher->base_dir / tarnwick::SINGBOX_LOG_FILE;
    launcher->settings.probe_url = "https://probe.invalid/generate_204";
    launcher->firewall = firewall;
    std::filesystem::create_directories(launcher->base_dir);
    std::filesystem::create_directories(launcher->data_dir);
    std::filesystem::create_directories(launcher->ui_dir);
    write_file(launcher->ui_dir / "index.html", "<!doctype html><title>dashboard</title>");
    script({});
  }

  ~EngineFixture() override {
    // No sing-box outlives its test.
    tarnwick::stop_singbox(launcher->singbox);
  }

  // The stand-in's script; every run is recorded.
  void script(base::Json s) {
    s["record"] = record.string();
    StandInScript::get().write(s);
  }

  void install_profile(const ProfileOptions& o) {
    const std::string text = profile_text(o);
    with_state([&](tarnwick::LauncherState& s) {
      s.profile_text = text;
      s.digest = tarnwick::parse_profile_digest(text);
    });
  }
  ProfileOptions profile() const {
    ProfileOptions o;
    o.controller = controller;
    return o;
  }
  void sign_in() {
    with_state([&](tarnwick::LauncherState& s) {
      s.saved_login = login;
      s.status = tarnwick::StatusWord::Off;
    });
  }

  tarnwick::StatusWord status() {
    return with_state([](tarnwick::LauncherState& s) { return s.status; });
  }
  std::string detail() {
    return with_state([](tarnwick::LauncherState& s) { return s.detail; });
  }
  bool wanted() {
    return with_state([](tarnwick::LauncherState& s) { return s.boost_wanted; });
  }

  void run_start() { rt.block_on(tarnwick::start_boost(app)); }

  // The runs the stand-in recorded, oldest first.
  std::vector<base::Json> runs() const {
    std::vector<base::Json> out;
    std::istringstream in(read_file(record).value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (auto j = base::parse_json(line)) out.push_back(*j);
    }
    return out;
  }

  // The status words the page was sent, in order.
  std::vector<std::string> pushed_states() const {
    std::vector<std::string> out;
    for (const auto& m : delivered_of("state")) out.push_back(m.value("state", ""));
    return out;
  }

  bool run_config_exists() const { return std::filesystem::exists(launcher->data_dir / tarnwick::RUN_CONFIG_FILE); }

  // A GET to the running stand-in's Clash API with the secret.
  base::Json clash_get(const std::string& path) {
    auto client = platform::http::Client::build({.timeout = std::chrono::seconds(5)});
    EXPECT_TRUE(client.ok());
    auto response = rt.block_on(client->send(
        platform::http::Request{platform::http::Method::Get, "http://" + controller + path,
                                {{"Authorization", "Bearer " + launcher->ui_secret}}, {}}));
    if (!response.ok()) return nullptr;
    auto body = rt.block_on(response->text());
    if (!body.ok()) return nullptr;
    auto j = base::parse_json(*body);
    return j.ok() ? *j : base::Json();
  }
};

}  // namespace engine_test
