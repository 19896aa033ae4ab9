#include "src/state/boost.h"

#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/encoding.h"
#include "base/random.h"
#include "base/url.h"
#include "mpath/client/multipath.h"
#include "platform/credentials/credential_store.h"
#include "platform/firewall/firewall.h"
#include "platform/fs/file.h"
#include "platform/runtime/watch.h"
#include "src/channel/clash.h"
#include "src/channel/controller.h"
#include "src/constants.h"
#include "src/credentials/credentials.h"
#include "src/runtime/relay_table.h"
#include "src/state/monitor.h"
#include "src/state/state.h"
#include "src/state/update_check.h"

namespace tarnwick {
namespace {

using Clock = mpath::client::Clock;

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool exists_readable(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

// The relay table in the form the multipath client takes.
std::map<std::string, mpath::client::RelayConfig> relay_configs(const RelayTable& table) {
  std::map<std::string, mpath::client::RelayConfig> out;
  for (const auto& [name, entry] : table) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(entry.ip, ec);
    if (ec) continue;
    auto key = mpath::proto::PublicKey::from_uncompressed(base::ByteView(entry.server_key));
    if (!key) continue;
    out.emplace(name, mpath::client::RelayConfig{boost::asio::ip::udp::endpoint(address, entry.port), *key});
  }
  return out;
}

// Every region that has a UDP and a TCP member onto one of them; results are not looked at.
platform::Task<void> switch_regions(ProfileDigest digest, std::string secret, bool to_tcp) {
  auto clash = ClashClient::build(digest.controller, std::move(secret), REGION_SWITCH_TIMEOUT);
  if (!clash) co_return;
  for (const auto& [region, pair] : digest.transports)
    (void)co_await select_proxy(*clash, region, to_tcp ? pair.tcp : pair.udp);
}

// Every stop: boosting no longer wanted, the current run swapped out, the new status set (with
// none, "off" or, without a saved login, "login") and the run configuration removed, in one
// section; then the run ended, the state pushed and the local page shown again. With `only`,
// all of it only while that run is wanted (false otherwise). A start that begins meanwhile
// keeps what it makes.
bool end_boost(const App& app, std::optional<StatusWord> status, std::string_view detail,
               const BoostRun* only = nullptr) {
  Launcher& launcher = app.launcher();
  std::shared_ptr<BoostRun> ended;
  const bool stopped = launcher.inner.with([&](LauncherState& s) {
    if (only && !only->wanted_in(s)) return false;
    s.boost_wanted = false;
    s.status = status ? *status : s.saved_login ? StatusWord::Off : StatusWord::Login;
    s.detail = std::string(detail);
    ended = std::exchange(s.run, nullptr);
    // It holds secrets, and nothing reads it once the start it served is over; a later start
    // writes its own.
    remove_quietly(launcher.data_dir / RUN_CONFIG_FILE);
    return true;
  });
  if (ended) ended->end();
  if (!stopped) return false;
  // Also the log that a run which ended by itself left open.
  launcher.singbox.left_open.with([](LogFile& f) { f.reset(); });
  push_state(app);
  reload_page(app);
  return true;
}

// Who serves the controller now, asked on the blocking pool. `child`: the run's sing-box.
platform::Task<base::Result<ControllerHolder>> ask_controller_holder(std::string controller,
                                                                     std::optional<pid_t> child) {
  auto job = [controller = std::move(controller), child] {
    return controller_holder(controller, child, API_REQUEST_TIMEOUT);
  };
  auto asked = co_await platform::run_blocking(std::move(job));
  if (!asked) co_return asked.error();
  co_return std::move(*asked);
}

// The refusal, if any, that a verdict on the controller's listener gives.
std::optional<std::string> controller_refusal(std::string_view controller, const base::Result<ControllerHolder>& holder) {
  if (!holder) return controller_unchecked_detail(controller, holder.message());
  if (*holder == ControllerHolder::Other) return controller_held_detail(controller);
  return std::nullopt;
}

// The wait's end once the run's sing-box has ended: not up, refused when another program
// holds its address (sing-box ends when its address is taken).
platform::Task<ApiWait> wait_ended(std::string controller, SingBoxExit exit) {
  // The caller reads the log's tail next: it must hold the child's last lines.
  co_await settle_singbox_output(std::move(exit));
  auto holder = co_await ask_controller_holder(controller, std::nullopt);
  std::optional<std::string> refusal;
  if (holder && *holder == ControllerHolder::Other) refusal = controller_held_detail(controller);
  co_return ApiWait{false, std::move(refusal)};
}

// The body of the task that startup_task spawns: the first update check, then the signal that
// it has ended.
platform::Task<void> startup_update_task(App app, platform::WatchSender<bool> done) {
  co_await check_for_updates(app);
  done.send(true);
}

}  // namespace

// ---- The run ----

BoostRun::BoostRun(App app)
    : app_(std::move(app)), singbox_(app_.launcher().singbox), config_path_(app_.launcher().data_dir / RUN_CONFIG_FILE) {}

bool BoostRun::wanted() const {
  return launcher().inner.with([&](LauncherState& s) { return wanted_in(s); });
}

void BoostRun::end() {
  // Set before the multipath slot is taken: a client kept after this is shut down at once.
  stopped_ = true;
  singbox_.end();
  end_multipath();
}

bool BoostRun::go_on() {
  if (wanted()) return true;
  end();
  return false;
}

template <class F>
bool BoostRun::while_wanted(F&& change) {
  return launcher().inner.with([&](LauncherState& s) {
    if (!wanted_in(s)) return false;
    change(s);
    return true;
  });
}

void BoostRun::fail(StatusWord status, std::string_view detail) {
  if (!end_boost(app_, status, detail, this)) end();
}

void BoostRun::remove_run_config() {
  // A newer run may have written its own by now: under the state lock no run begins between
  // the test and the removal.
  (void)while_wanted([&](LauncherState&) { remove_quietly(config_path_); });
}

bool BoostRun::keep_multipath(std::shared_ptr<mpath::client::MultipathClient> client,
                              std::optional<mpath::client::Instant> since) {
  {
    auto slot = multipath_.lock();
    if (!stopped_) {
      if (*slot) (*slot)->shutdown();
      *slot = std::move(client);
      client = nullptr;
    }
  }
  if (client) {
    client->shutdown();
    return false;
  }
  multipath_since_.with([&](auto& at) { at = since; });
  return true;
}

std::shared_ptr<mpath::client::MultipathClient> BoostRun::multipath_client() {
  return multipath_.with([](auto& slot) { return slot; });
}

void BoostRun::end_multipath() {
  auto slot = multipath_.lock();
  if (*slot) (*slot)->shutdown();
  slot->reset();
}

RelayStatsSnapshot BoostRun::multipath_stats() {
  auto slot = multipath_.lock();
  if (!*slot) return {};
  return (*slot)->relay_stats();
}

std::optional<AliveMap> BoostRun::multipath_alive(const std::map<std::string, std::string>& relays,
                                                  mpath::client::Instant now) {
  auto slot = multipath_.lock();
  if (!*slot) return std::nullopt;
  const bool grace = multipath_since_.with([&](auto& since) { return multipath_grace(since, now); });
  return tarnwick::multipath_alive(**slot, relays, grace, now);
}

// ---- The start's steps ----

platform::Task<void> BoostRun::start() {
  // g++ 12.2 miscompiles a coroutine without local variables whose condition holds a co_await
  // (its first resume reads the resume index from the wrong place): each answer is named.
  bool go = co_await take_profile();
  if (go) go = co_await start_multipath();
  if (go) go = write_run_config();
  if (go) go = co_await start_singbox();
  if (go) go = co_await set_up_regions();
  if (go) go = co_await prove_relays();
  if (go) turn_on();
}

// A profile, installed when one is pending, that parses and whose sign-in is there.
platform::Task<bool> BoostRun::take_profile() {
  // A profile this check downloads is parked as pending (the flag is set).
  if (launcher().inner.with([](LauncherState& s) { return !s.profile_text.has_value(); })) {
    co_await check_for_updates(app_);
    if (!go_on()) co_return false;
  }
  // A pending profile is installed before anything reads the profile.
  std::optional<std::string> profile;
  launcher().inner.with([&](LauncherState& s) {
    if (s.pending_profile) {
      std::string pending = std::move(*s.pending_profile);
      s.pending_profile.reset();
      s.digest = parse_profile_digest(pending);
      s.profile_text = std::move(pending);
    }
    profile = s.profile_text;
    login_ = s.saved_login;
  });
  if (!profile) {
    fail(StatusWord::Error, NO_PROFILE_DETAIL);
    co_return false;
  }
  profile_ = std::move(*profile);
  if (profile_.find(LOGIN_PLACEHOLDER) != std::string::npos && !login_) {
    ask_for_sign_in();
    co_return false;
  }
  const auto digest = launcher().inner.with([](LauncherState& s) { return s.digest; });
  if (!digest) {
    fail(StatusWord::Error, DAMAGED_PROFILE_DETAIL);
    co_return false;
  }
  digest_ = *digest;
  co_return true;
}

bool BoostRun::end_by_itself(StatusWord status, std::string_view detail) {
  singbox_.leave_log_open();
  const bool left = launcher().inner.with([&](LauncherState& s) {
    if (!wanted_in(s)) return false;
    s.boost_wanted = false;
    s.status = status;
    s.detail = std::string(detail);
    s.run.reset();
    return true;
  });
  end();
  return left;
}

void BoostRun::ask_for_sign_in() {
  // Nothing is stopped and the page stays as it is.
  if (end_by_itself(StatusWord::Login, "")) push_state(app_);
}

// The multipath transport for the relays of the profile, when it may and can run (the reasons
// that matter are logged); the start goes on without it otherwise. Whatever ran before went
// with the run it belonged to.
platform::Task<bool> BoostRun::start_multipath() {
  if (!login_) co_return true;
  if (exists_readable(launcher().base_dir / NO_MULTIPATH_FILE)) {
    log_line(NO_MULTIPATH_LINE);
    co_return true;
  }
  auto configs = relay_configs(multipath_relays_from_profile(profile_));
  if (configs.empty()) co_return true;
  std::set<std::string> served;
  for (const auto& entry : configs) served.insert(entry.first);
  auto random = base::random_bytes(SECRET_RANDOM_BYTES);
  if (!random) co_return true;
  std::string password = base::base64url_encode(*random);

  auto started = co_await mpath::client::start_multipath(std::move(configs), login_->login_token(), password);
  if (!started) {
    log_line("multipath: could not start (" + started.message() + "); games use Hysteria");
    co_return go_on();
  }
  auto client = std::make_shared<mpath::client::MultipathClient>(std::move(*started));
  const std::uint16_t port = client->socks_port();
  if (!keep_multipath(std::move(client), Clock::now())) co_return go_on();
  multipath_info_ = MultipathInfo{std::move(password), std::move(served), port};
  co_return go_on();
}

// The run configuration; it exists only while sing-box reads it at start. It carries the login
// token, the dashboard secret and the SOCKS password: readable by its owner only.
bool BoostRun::write_run_config() {
  const Launcher& l = launcher();
  auto config = build_run_config(profile_, login_, l.ui_secret, l.ui_dir, l.data_dir / CACHE_FILE, multipath_info_,
                                 l.settings.tcp_login_prefix);
  if (!config) {
    fail(StatusWord::Error, "Could not start sing-box: " + config.message());
    return false;
  }
  auto staged = platform::fs::StagedFile::stage(config_path_, *config, platform::fs::Access::OwnerOnly);
  if (!staged) {
    fail(StatusWord::Error, "Could not start sing-box: " + staged.message());
    return false;
  }
  // Written and flushed first; it replaces the file only while this run is wanted, so a run
  // that a stop overtook never puts its file where a newer one reads.
  base::Status committed;
  if (!while_wanted([&](LauncherState&) { committed = staged->commit(); })) {
    end();
    return false;
  }
  if (!committed) {
    fail(StatusWord::Error, "Could not start sing-box: " + committed.message());
    return false;
  }
  return true;
}

// sing-box, tried again when its tunnel adapter could not be set up, until its Clash API
// answers.
platform::Task<bool> BoostRun::start_singbox() {
  const Launcher& l = launcher();
  bool up = false;
  for (int attempt = 1; attempt <= SINGBOX_ATTEMPTS; ++attempt) {
    if (auto started = singbox_.start(config_path_); !started) {
      fail(StatusWord::Error, "Could not start sing-box: " + started.message());
      co_return false;
    }
    ApiWait wait = co_await wait_for_clash_api(digest_.controller, l.ui_secret, shared_from_this());
    if (!go_on()) co_return false;
    if (wait.refusal) {
      fail(StatusWord::Error, *wait.refusal);
      co_return false;
    }
    up = wait.up;
    const bool retry =
        !up && log_tail(l.singbox.log_path).find(TUN_FAILURE_TEXT) != std::string::npos && attempt < SINGBOX_ATTEMPTS;
    if (!retry) break;
    singbox_.stop();
    co_await platform::sleep_for(SINGBOX_RESPAWN_PAUSE);
    if (!go_on()) co_return false;
  }
  remove_run_config();
  if (!up) {
    fail(StatusWord::Error, "sing-box did not start.\n" + log_tail(l.singbox.log_path));
    co_return false;
  }
  co_return true;
}

// Every region on UDP, the multipath selectors, the firewall.
platform::Task<bool> BoostRun::set_up_regions() {
  if (!while_wanted([](LauncherState& s) { s.tcp_regions.clear(); })) {
    end();
    co_return false;
  }
  co_await switch_regions(digest_, launcher().ui_secret, false);
  if (!go_on()) co_return false;
  co_await sync_multipath(shared_from_this(), digest_);
  if (!go_on()) co_return false;
  if (auto firewall = launcher().firewall) {
    auto job = [firewall] { add_tunnel_firewall_rule(*firewall); };
    (void)co_await platform::run_blocking(std::move(job));
    if (!go_on()) co_return false;
  }
  co_return true;
}

// With a sign-in: the relays can be reached, over TCP when UDP does not get through. A stop
// meanwhile ends sing-box, so the probe fails: its verdict then means nothing.
platform::Task<bool> BoostRun::prove_relays() {
  if (!login_) co_return true;
  const Launcher& l = launcher();
  BoostPath verdict = co_await probe_boost_path(digest_, l.ui_secret, l.settings.probe_url);
  if (!go_on()) co_return false;
  if (verdict == BoostPath::NoAnswer && !digest_.transports.empty()) {
    log_line(TCP_FALLBACK_LINE);
    co_await switch_regions(digest_, l.ui_secret, true);
    if (!go_on()) co_return false;
    verdict = co_await probe_boost_path(digest_, l.ui_secret, l.settings.probe_url);
    if (!go_on()) co_return false;
    if (verdict == BoostPath::Reachable) log_line(TCP_CONNECTED_LINE);
  }
  if (verdict == BoostPath::Refused) {
    forget_login();
    fail(StatusWord::Login, SIGNIN_ENDED_DETAIL);
    co_return false;
  }
  if (verdict == BoostPath::NoAnswer) {
    fail(StatusWord::Error, NO_RELAY_DETAIL);
    co_return false;
  }
  store_login();
  co_return true;
}

void BoostRun::forget_login() {
  if (auto store = launcher().credentials) delete_saved_login(*store);
  launcher().inner.with([](LauncherState& s) { s.saved_login.reset(); });
}

void BoostRun::store_login() {
  // Only while this run is wanted and its sign-in still the saved one, and with no sign-out
  // between that check and the store: a sign-out waits for the store and then deletes it.
  const std::lock_guard<std::mutex> turn(launcher().credential_lock);
  bool save = false;
  (void)while_wanted([&](LauncherState& s) { save = s.remember && s.saved_login == login_; });
  if (auto store = launcher().credentials; save && store) save_login(*store, *login_);
}

// The dashboard, a fresh report period, "on", and the session monitor.
void BoostRun::turn_on() {
  if (!go_on()) return;
  // The window shows the dashboard copy of the page while the tunnel runs.
  const std::string dashboard = dashboard_url(digest_.controller, launcher().ui_secret);
  if (base::url_origin(dashboard)) (void)navigate_webview(app_, dashboard);

  // Lines of the start itself are not reported.
  (void)take_events(launcher().singbox);

  // A fresh report period, and "on", in one section with the last check.
  ReportBaseline baseline = new_report_baseline(multipath_stats(), std::chrono::steady_clock::now());
  const bool on = while_wanted([&](LauncherState& s) {
    s.report = std::move(baseline);
    s.status = StatusWord::On;
    s.detail.clear();
  });
  if (!on) {
    // A stop came after the navigation: the local page again, as after every stop.
    end();
    reload_page(app_);
    return;
  }
  push_state(app_);
  platform::spawn(app_.executor(), session_monitor_loop(shared_from_this()), "session_monitor_loop");
}

// ---- Start and stop ----

platform::Task<void> start_boost(App app) {
  auto run = std::make_shared<BoostRun>(app);
  // The test-and-set that keeps a second start out; "starting" comes with it, so that a stop
  // right after it has the last word.
  const bool begun = app.launcher().inner.with([&](LauncherState& s) {
    if (s.boost_wanted) return false;
    s.boost_wanted = true;
    s.status = StatusWord::Starting;
    s.detail.clear();
    s.run = run;
    return true;
  });
  if (!begun) co_return;
  // A run that ended by itself left its log open: this run's lines go on into it until its own
  // sing-box starts.
  run->singbox().take_over_log();
  push_state(app);
  co_await run->start();
}

void stop_boost(const App& app) { (void)end_boost(app, std::nullopt, ""); }

void abort_boost(const App& app, StatusWord status, std::string_view detail) { (void)end_boost(app, status, detail); }

platform::Task<void> startup_task(App app) {
  platform::WatchSender<bool> done(false);
  auto finished = done.subscribe();
  platform::spawn(app.executor(), startup_update_task(app, std::move(done)), "startup_update_task");
  // Only the wait is given up when the check takes longer; the check itself goes on.
  (void)co_await platform::with_timeout(STARTUP_UPDATE_WAIT, finished.changed());
  const bool signed_in = app.launcher().inner.with([](LauncherState& s) { return s.saved_login.has_value(); });
  if (signed_in) co_await start_boost(app);
}

platform::Task<void> sync_multipath(std::shared_ptr<BoostRun> run, ProfileDigest digest) {
  auto alive = run->multipath_alive(digest.relays, Clock::now());
  if (!alive) co_return;
  auto clash = ClashClient::build(digest.controller, run->launcher().ui_secret, REGION_SWITCH_TIMEOUT);
  if (!clash) co_return;
  Launcher* launcher = &run->launcher();
  SyncNotes notes;
  notes.route = [launcher](const std::string& game, const std::string& member) {
    launcher->inner.with([&](LauncherState& s) {
      if (s.report) s.report->udp_routes[game] = member;
    });
  };
  notes.log = [run](const std::string& line) { run->log_line(line); };
  co_await sync_selectors(std::move(*clash), std::move(*alive), std::move(notes));
}

// ---- The Clash API wait ----

platform::Task<ApiWait> wait_for_clash_api(std::string controller, std::string secret, std::shared_ptr<BoostRun> run) {
  auto clash = ClashClient::build(controller, std::move(secret), API_REQUEST_TIMEOUT);
  if (!clash) co_return ApiWait{};
  const auto deadline = platform::Clock::now() + std::chrono::seconds(API_WAIT_SECS);
  for (;;) {
    if (platform::Clock::now() >= deadline) co_return ApiWait{};
    if (!run->wanted()) co_return ApiWait{};
    if (auto exit = run->singbox().take_exit()) co_return co_await wait_ended(controller, std::move(*exit));
    // Nothing carries the secret before the listener is proven to be this run's sing-box.
    auto holder = co_await ask_controller_holder(controller, run->singbox().pid());
    if (auto refusal = controller_refusal(controller, holder)) co_return ApiWait{false, std::move(refusal)};
    if (*holder == ControllerHolder::Child) {
      auto request = clash->request(platform::http::Method::Get, "/version");
      auto response = co_await clash->send(std::move(request));
      if (response.ok() && response->is_success()) co_return ApiWait{true, std::nullopt};
    }
    co_await platform::sleep_for(API_POLL_PAUSE);
  }
}

std::string controller_held_detail(std::string_view controller) {
  return "Another program holds the controller address " + controller_address_text(controller) +
         ". Close that program, then try again.";
}

std::string controller_unchecked_detail(std::string_view controller, std::string_view why) {
  return "Tarnwick could not check which program holds the controller address " +
         controller_address_text(controller) + ": " + std::string(why);
}

void add_tunnel_firewall_rule(platform::firewall::Firewall& firewall) {
  firewall.allow_inbound(TUNNEL_FIREWALL_RULE, TUNNEL_INTERFACE);
}

std::string dashboard_url(std::string_view controller, std::string_view secret) {
  return std::string(controller) + "/ui/?v=" + std::string(PROGRAM_VERSION) + "#secret=" + std::string(secret);
}

}  // namespace tarnwick
