// Test support for the boost engine: the sing-box stand-in and its script, profiles that point
// at it, a firewall and a credential store that let a test see what the start reached
// elsewhere, and a fixture with a launcher over the recording frame.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/credentials/credential_store.h"
#include "platform/firewall/fake_firewall.h"
#include "platform/frame/fake_frame.h"
#include "platform/http/http.h"
#include "platform/net/icmp.h"
#include "platform/runtime/runtime.h"
#include "src/constants.h"
#include "src/credentials/credentials.h"
#include "src/singbox/singbox.h"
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

// A gate a test may close: whoever passes it waits until it is open again (a minute at most, so
// that nothing hangs for good).
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
};

// Records the rules as the fake does, and keeps the event list as it stood at each one: the
// start asks for the rule right after it has synced the multipath selectors.
class EventsAtRuleFirewall : public platform::firewall::FakeFirewall {
 public:
  // Weak: the launcher holds the firewall.
  explicit EventsAtRuleFirewall(std::weak_ptr<tarnwick::Launcher> launcher) : launcher_(std::move(launcher)) {}

  void allow_inbound(std::string_view rule_name, std::string_view interface) override {
    std::vector<tarnwick::EventEntry> events;
    if (auto launcher = launcher_.lock()) events = launcher->singbox.events.with([](auto& e) { return e; });
    {
      std::lock_guard lock(mutex_);
      events_at_rule_ = std::move(events);
    }
    FakeFirewall::allow_inbound(rule_name, interface);
  }

  // The event list at the last rule.
  std::vector<tarnwick::EventEntry> events_at_rule() const {
    std::lock_guard lock(mutex_);
    return events_at_rule_;
  }

 private:
  std::weak_ptr<tarnwick::Launcher> launcher_;
  mutable std::mutex mutex_;
  std::vector<tarnwick::EventEntry> events_at_rule_;
};

// A credential store over another whose entries run `before_set` first when a secret is
// stored: a test steps in just as the start stores the sign-in.
class HookedCredentialStore : public platform::credentials::CredentialStore {
 public:
  explicit HookedCredentialStore(std::shared_ptr<platform::credentials::CredentialStore> inner)
      : inner_(std::move(inner)) {}

  std::function<void()> before_set;

  base::Result<std::unique_ptr<platform::credentials::CredentialEntry>> open_entry(std::string service,
                                                                                   std::string user) override {
    auto entry = inner_->open_entry(std::move(service), std::move(user));
    if (!entry) return entry.error();
    return std::unique_ptr<platform::credentials::CredentialEntry>(
        std::make_unique<Entry>(std::move(*entry), before_set));
  }

 private:
  class Entry : public platform::credentials::CredentialEntry {
   public:
    Entry(std::unique_ptr<platform::credentials::CredentialEntry> inner, std::function<void()> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    base::Result<std::string> get_secret() override { return inner_->get_secret(); }
    base::Status set_secret(std::string_view secret) override {
      if (hook_) hook_();
      return inner_->set_secret(secret);
    }
    base::Status delete_secret() override { return inner_->delete_secret(); }

   private:
    std::unique_ptr<platform::credentials::CredentialEntry> inner_;
    std::function<void()> hook_;
  };
  std::shared_ptr<platform::credentials::CredentialStore> inner_;
};

// A launcher whose folders are temporary, whose sing-box is the stand-in and whose profile
// points at a Clash API address of the test's own. Its echoes answer at once unless the test
// closes `echo_gate`: the monitor's pass then waits at its relay pings.
class EngineFixture : public launcher_test::AppFixture {
 protected:
  std::shared_ptr<EventsAtRuleFirewall> firewall = std::make_shared<EventsAtRuleFirewall>(launcher);
  // Shared with the echoes, which run on the blocking pool and may outlive the test.
  std::shared_ptr<Gate> echo_gate = std::make_shared<Gate>();
  std::shared_ptr<platform::net::FakeIcmp> icmp =
      std::make_shared<platform::net::FakeIcmp>([gate = echo_gate](platform::net::Ipv4, std::size_t) {
        gate->pass();
        return std::optional<std::uint64_t>(5);
      });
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
    launcher->icmp = icmp;
    std::filesystem::create_directories(launcher->base_dir);
    std::filesystem::create_directories(launcher->data_dir);
    std::filesystem::create_directories(launcher->ui_dir);
    write_file(launcher->ui_dir / "index.html", "<!doctype html><title>dashboard</title>");
    script({});
    app.set_tray_refresh([this](const tarnwick::App& a) {
      tray_refreshes.record(a);
      note_if_on();
    });
  }

  ~EngineFixture() override {
    // Tasks may still run until the runtime goes, after this fixture's members.
    app.set_tray_refresh({});
    echo_gate->open();
    // The application fixture then ends the current run, so no sing-box outlives its test.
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
  // The credential a start stores for `login`.
  std::string login_credential() const { return tarnwick::credential_text(login); }
  void put_credential(const std::string& text) {
    credentials->put(std::string(tarnwick::CREDENTIAL_SERVICE), std::string(tarnwick::CREDENTIAL_USER), text);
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
  // The newest start's run, until a stop swaps it out.
  std::shared_ptr<tarnwick::BoostRun> current_run() {
    return with_state([](tarnwick::LauncherState& s) { return s.run; });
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

  bool run_config_exists() const { return std::filesystem::exists(launcher->data_dir / tarnwick::RUN_CONFIG_FILE); }

  // The regions' failed-UDP counts as they stood when the status last turned "on": taken at the
  // tray refresh of that push, before the monitor that the start spawns next can count.
  std::optional<std::map<std::string, std::uint8_t>> tcp_regions_at_on() const {
    std::lock_guard lock(at_on_mutex_);
    return tcp_regions_at_on_;
  }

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

 private:
  // Only the first refresh of an "on" period counts.
  void note_if_on() {
    std::optional<std::map<std::string, std::uint8_t>> regions = with_state([](tarnwick::LauncherState& s) {
      return s.status == tarnwick::StatusWord::On ? std::optional(s.tcp_regions) : std::nullopt;
    });
    std::lock_guard lock(at_on_mutex_);
    if (regions && !was_on_) tcp_regions_at_on_ = std::move(regions);
    was_on_ = regions.has_value();
  }
  mutable std::mutex at_on_mutex_;
  bool was_on_ = false;
  std::optional<std::map<std::string, std::uint8_t>> tcp_regions_at_on_;
};

}  // namespace engine_test
