#include "src/state/boost.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "base/encoding.h"
#include "base/random.h"
#include "base/url.h"
#include "mpath/client/multipath.h"
#include "platform/firewall/firewall.h"
#include "platform/fs/file.h"
#include "platform/http/http.h"
#include "platform/runtime/watch.h"
#include "src/channel/clash.h"
#include "src/channel/controller.h"
#include "src/constants.h"
#include "src/report/report.h"
#include "src/runtime/digest.h"
#include "src/runtime/relay_table.h"
#include "src/runtime/run_config.h"
#include "src/singbox/singbox.h"
#include "src/state/actions.h"
#include "src/state/state.h"

namespace tarnwick {
namespace {

namespace http = platform::http;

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
  http::ClientOptions options;
  options.timeout = REGION_SWITCH_TIMEOUT;
  auto client = http::Client::build(options);
  if (!client) co_return;
  for (const auto& [region, pair] : digest.transports) {
    (void)co_await select_proxy(*client, digest.controller, secret, region, to_tcp ? pair.tcp : pair.udp);
  }
}

// Starts the multipath transport for the relays of the profile; none when it may not or
// cannot run (the reasons that matter are logged). The client goes into the slot only while no
// newer start has taken it; otherwise it is ended at once.
platform::Task<std::optional<MultipathInfo>> start_multipath_for(App app, std::string profile_text, SavedLogin login,
                                                                 std::uint64_t generation) {
  Launcher& launcher = app.launcher();
  if (exists_readable(launcher.base_dir / NO_MULTIPATH_FILE)) {
    log_line(launcher.singbox, NO_MULTIPATH_LINE);
    co_return std::nullopt;
  }
  auto configs = relay_configs(multipath_relays_from_profile(profile_text));
  if (configs.empty()) co_return std::nullopt;
  std::set<std::string> served;
  for (const auto& [name, config] : configs) served.insert(name);
  auto random = base::random_bytes(SECRET_RANDOM_BYTES);
  if (!random) co_return std::nullopt;
  std::string password = base::base64url_encode(*random);

  auto started = co_await mpath::client::start_multipath(std::move(configs), login.login_token(), password);
  if (!started) {
    log_line(launcher.singbox, "multipath: could not start (" + started.message() + "); games use Hysteria");
    co_return std::nullopt;
  }
  auto client = std::make_shared<mpath::client::MultipathClient>(std::move(*started));
  const std::uint16_t port = client->socks_port();
  {
    auto slot = launcher.multipath.lock();
    if (launcher.multipath_owner > generation) {
      slot.unlock();
      client->shutdown();
      co_return std::nullopt;
    }
    shutdown_multipath_client(*slot);
    *slot = std::move(client);
    launcher.multipath_owner = generation;
  }
  launcher.multipath_since.with([](auto& since) { since = std::chrono::steady_clock::now(); });
  co_return MultipathInfo{std::move(password), std::move(served), port};
}

// The body of the task that startup_task spawns: the first update check, then the signal that
// it has ended.
platform::Task<void> startup_update_task(App app, platform::WatchSender<bool> done) {
  co_await app.actions().check_updates(app);
  done.send(true);
}

// Under the slot's lock, for a start that begins: whatever client runs is ended and the slot
// emptied and taken. False when a newer start has taken it already.
bool take_multipath_slot(Launcher& launcher, std::uint64_t generation) {
  auto slot = launcher.multipath.lock();
  if (launcher.multipath_owner > generation) return false;
  shutdown_multipath_client(*slot);
  slot->reset();
  launcher.multipath_owner = generation;
  return true;
}

// sing-box and the multipath transport of every start up to `up_to` ended.
void end_tunnel(Launcher& launcher, std::uint64_t up_to) {
  stop_singbox(launcher.singbox, up_to);
  end_multipath_client(launcher, up_to);
}

// Every stop: the wish to boost cleared and the new status set in one section (with none, "off"
// or, without a saved login, "login"), then the tunnel ended, the state pushed and the local
// page shown again. With `start`, only while boosting is still wanted by that start; otherwise
// only that start's own tunnel is ended (false). A start that begins meanwhile keeps what it
// runs.
bool end_boost(const App& app, std::optional<StatusWord> status, std::string_view detail,
               std::optional<std::uint64_t> start = std::nullopt) {
  Launcher& launcher = app.launcher();
  std::uint64_t up_to = 0;
  const bool ended = launcher.inner.with([&](LauncherState& s) {
    up_to = start.value_or(s.boost_generation);
    if (start && !s.wanted_by(*start)) return false;
    s.boost_wanted = false;
    s.status = status ? *status : s.saved_login ? StatusWord::Off : StatusWord::Login;
    s.detail = std::string(detail);
    // It holds secrets, and nothing reads it once the start it served is over; a later start
    // writes its own.
    remove_quietly(launcher.data_dir / RUN_CONFIG_FILE);
    return true;
  });
  end_tunnel(launcher, up_to);
  if (!ended) return false;
  push_state(app);
  reload_page(app);
  return true;
}

// One run of start_boost: its number and the checks and endings that go with it.
class StartRun {
 public:
  StartRun(App app, std::uint64_t generation)
      : app_(std::move(app)),
        generation_(generation),
        config_path_(app_.launcher().data_dir / RUN_CONFIG_FILE) {}

  std::uint64_t generation() const { return generation_; }
  const std::filesystem::path& config_path() const { return config_path_; }

  // Boosting is wanted, and by this start.
  bool current(const LauncherState& s) const { return s.wanted_by(generation_); }

  // True when boosting is no longer wanted by this start (a stop, or a stop and a newer start,
  // came meanwhile). It has then ended what it started itself; the status is the stop's.
  bool no_longer_wanted() const {
    if (launcher().inner.with([&](LauncherState& s) { return current(s); })) return false;
    end_quietly();
    return true;
  }

  // Runs `change` under the state lock while this start is the wanted one; whether it ran.
  template <class F>
  bool while_current(F&& change) const {
    return launcher().inner.with([&](LauncherState& s) {
      if (!current(s)) return false;
      change(s);
      return true;
    });
  }

  // The run configuration exists only while sing-box reads it at start. A newer start may have
  // written its own by now: under the state lock no start begins between the test and the
  // removal.
  void remove_run_config() const {
    launcher().inner.with([&](LauncherState& s) { remove_run_config(s); });
  }

  // The start fails with `status` and `detail`, as an abort does, unless boosting is no longer
  // wanted by it (then it ends quietly).
  void fail(StatusWord status, std::string_view detail) const {
    remove_run_config();
    (void)end_boost(app_, status, detail, generation_);
  }

  // What a start that is no longer wanted does: it ends what it started itself.
  void end_quietly() const {
    end_tunnel(launcher(), generation_);
    remove_run_config();
  }

 private:
  Launcher& launcher() const { return app_.launcher(); }

  void remove_run_config(const LauncherState& s) const {
    if (s.boost_generation == generation_) remove_quietly(config_path_);
  }

  App app_;
  std::uint64_t generation_;
  std::filesystem::path config_path_;
};

}  // namespace

std::string dashboard_url(std::string_view controller, std::string_view secret) {
  return std::string(controller) + "/ui/?v=" + std::string(PROGRAM_VERSION) + "#secret=" + std::string(secret);
}

void shutdown_multipath_client(std::shared_ptr<mpath::client::MultipathClient>& slot) {
  if (slot) slot->shutdown();
}

void add_tunnel_firewall_rule(platform::firewall::Firewall& firewall) {
  firewall.allow_inbound(TUNNEL_FIREWALL_RULE, TUNNEL_INTERFACE);
}

void end_multipath_client(Launcher& launcher, std::uint64_t up_to) {
  auto slot = launcher.multipath.lock();
  if (launcher.multipath_owner > up_to) return;
  shutdown_multipath_client(*slot);
  slot->reset();
}

void stop_boost(const App& app) { (void)end_boost(app, std::nullopt, ""); }

void abort_boost(const App& app, StatusWord status, std::string_view detail) { (void)end_boost(app, status, detail); }

std::string controller_held_detail(std::string_view controller) {
  return "Another program holds the controller address " + controller_address_text(controller) +
         ". Close that program, then try again.";
}

std::string controller_unchecked_detail(std::string_view controller, std::string_view why) {
  return "Tarnwick could not check which program holds the controller address " +
         controller_address_text(controller) + ": " + std::string(why);
}

namespace {

// Who serves the controller now, asked on the blocking pool. `child`: the start's sing-box.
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

}  // namespace

platform::Task<ApiWait> wait_for_clash_api(std::string controller, std::string secret, App app,
                                           std::uint64_t generation) {
  Launcher& launcher = app.launcher();
  http::ClientOptions options;
  options.timeout = API_REQUEST_TIMEOUT;
  auto client = http::Client::build(options);
  if (!client) co_return ApiWait{};
  const auto deadline = platform::Clock::now() + std::chrono::seconds(API_WAIT_SECS);
  const std::string url = controller + "/version";
  for (;;) {
    if (platform::Clock::now() >= deadline) co_return ApiWait{};
    if (!launcher.inner.with([&](LauncherState& s) { return s.wanted_by(generation); })) co_return ApiWait{};
    if (auto exit = take_singbox_exit(launcher.singbox, generation)) {
      // The caller reads the log's tail next: it must hold the child's last lines.
      co_await settle_singbox_output(std::move(*exit));
      // sing-box ends when its address is taken; whoever listens there now is another program.
      auto holder = co_await ask_controller_holder(controller, std::nullopt);
      std::optional<std::string> refusal;
      if (holder && *holder == ControllerHolder::Other) refusal = controller_held_detail(controller);
      co_return ApiWait{false, std::move(refusal)};
    }
    // Nothing carries the secret before the listener is proven to be this start's sing-box.
    auto holder = co_await ask_controller_holder(controller, singbox_pid(launcher.singbox, generation));
    if (auto refusal = controller_refusal(controller, holder)) co_return ApiWait{false, std::move(refusal)};
    if (*holder == ControllerHolder::Child) {
      auto response = co_await client->send(with_secret_header(clash_request(http::Method::Get, url), secret));
      if (response.ok() && response->is_success()) co_return ApiWait{true, std::nullopt};
    }
    co_await platform::sleep_for(API_POLL_PAUSE);
  }
}

platform::Task<void> start_boost(App app) {
  Launcher& launcher = app.launcher();

  // The test-and-set that keeps a second start out; this start's number and "starting" come
  // with it, so that a stop right after it has the last word.
  const std::optional<std::uint64_t> generation = launcher.inner.with([](LauncherState& s) {
    if (s.boost_wanted) return std::optional<std::uint64_t>();
    s.boost_wanted = true;
    s.status = StatusWord::Starting;
    s.detail.clear();
    return std::optional<std::uint64_t>(++s.boost_generation);
  });
  if (!generation) co_return;
  const StartRun run(app, *generation);
  push_state(app);

  // A profile first. A profile this check downloads is parked as pending (the flag is set).
  const bool no_profile = launcher.inner.with([](LauncherState& s) { return !s.profile_text.has_value(); });
  if (no_profile) {
    co_await app.actions().check_updates(app);
    if (run.no_longer_wanted()) co_return;
  }

  // A pending profile is installed before anything reads the profile.
  struct Copies {
    std::optional<std::string> profile;
    std::optional<SavedLogin> login;
  };
  Copies copies = launcher.inner.with([](LauncherState& s) {
    if (s.pending_profile) {
      std::string pending = std::move(*s.pending_profile);
      s.pending_profile.reset();
      s.digest = parse_profile_digest(pending);
      s.profile_text = std::move(pending);
    }
    return Copies{s.profile_text, s.saved_login};
  });
  const std::optional<SavedLogin>& login = copies.login;

  if (!copies.profile) {
    run.fail(StatusWord::Error, NO_PROFILE_DETAIL);
    co_return;
  }
  const std::string& profile = *copies.profile;
  if (profile.find(LOGIN_PLACEHOLDER) != std::string::npos && !login) {
    // Nothing is stopped and the page stays as it is.
    const bool ended = run.while_current([](LauncherState& s) {
      s.boost_wanted = false;
      s.status = StatusWord::Login;
      s.detail.clear();
    });
    if (ended) {
      push_state(app);
    } else {
      run.end_quietly();
    }
    co_return;
  }
  const std::optional<ProfileDigest> digest = launcher.inner.with([](LauncherState& s) { return s.digest; });
  if (!digest) {
    run.fail(StatusWord::Error, DAMAGED_PROFILE_DETAIL);
    co_return;
  }

  // The multipath transport: whatever ran before goes on every start.
  if (!take_multipath_slot(launcher, run.generation())) {
    run.end_quietly();
    co_return;
  }
  std::optional<MultipathInfo> multipath;
  if (login) {
    multipath = co_await start_multipath_for(app, profile, *login, run.generation());
    if (run.no_longer_wanted()) co_return;
  }

  // The run configuration; it exists only while sing-box reads it at start. It carries the login
  // token, the dashboard secret and the SOCKS password: readable by its owner only.
  const std::filesystem::path& config_path = run.config_path();
  std::optional<std::string> failure;
  auto config = build_run_config(profile, login, launcher.ui_secret, launcher.ui_dir, launcher.data_dir / CACHE_FILE,
                                 multipath, launcher.settings.tcp_login_prefix);
  if (!config) {
    failure = config.message();
  } else if (auto staged = platform::fs::StagedFile::stage(config_path, *config, platform::fs::Access::OwnerOnly);
             !staged) {
    failure = staged.message();
  } else {
    // Written and flushed first; it replaces the file only while this start is the wanted one,
    // so a start that a stop overtook meanwhile never puts its file where a newer one reads.
    base::Status committed;
    if (!run.while_current([&](LauncherState&) { committed = staged->commit(); })) {
      run.end_quietly();
      co_return;
    }
    if (!committed) failure = committed.message();
  }

  // sing-box, tried again when its tunnel adapter could not be set up.
  bool up = false;
  std::optional<std::string> refusal;
  for (int attempt = 1; !failure && attempt <= SINGBOX_ATTEMPTS; ++attempt) {
    if (auto started = start_singbox(launcher.singbox, config_path, run.generation()); !started) {
      failure = started.message();
      break;
    }
    ApiWait wait = co_await wait_for_clash_api(digest->controller, launcher.ui_secret, app, run.generation());
    if (run.no_longer_wanted()) co_return;
    up = wait.up;
    refusal = std::move(wait.refusal);
    if (refusal) break;
    const std::string tail = log_tail(launcher.singbox.log_path);
    const bool retry = !up && tail.find(TUN_FAILURE_TEXT) != std::string::npos && attempt < SINGBOX_ATTEMPTS;
    if (!retry) break;
    stop_singbox(launcher.singbox, run.generation());
    co_await platform::sleep_for(SINGBOX_RESPAWN_PAUSE);
    if (run.no_longer_wanted()) co_return;
  }

  if (failure) {
    run.fail(StatusWord::Error, "Could not start sing-box: " + *failure);
    co_return;
  }
  if (refusal) {
    run.fail(StatusWord::Error, *refusal);
    co_return;
  }
  run.remove_run_config();
  if (!up) {
    run.fail(StatusWord::Error, "sing-box did not start.\n" + log_tail(launcher.singbox.log_path));
    co_return;
  }

  // Every region on UDP, the multipath selectors, the firewall.
  if (!run.while_current([](LauncherState& s) { s.tcp_regions.clear(); })) {
    run.end_quietly();
    co_return;
  }
  co_await switch_regions(*digest, launcher.ui_secret, false);
  if (run.no_longer_wanted()) co_return;
  co_await app.actions().sync_multipath(app);
  if (run.no_longer_wanted()) co_return;
  if (auto firewall = launcher.firewall) {
    auto job = [firewall] { add_tunnel_firewall_rule(*firewall); };
    (void)co_await platform::run_blocking(std::move(job));
    if (run.no_longer_wanted()) co_return;
  }

  // With a sign-in: prove the relays can be reached, over TCP when UDP does not get through. A
  // stop meanwhile ends sing-box, so the probe fails: its verdict then means nothing.
  if (login) {
    BoostPath verdict = co_await probe_boost_path(*digest, launcher.ui_secret, launcher.settings.probe_url);
    if (run.no_longer_wanted()) co_return;
    if (verdict == BoostPath::NoAnswer && !digest->transports.empty()) {
      log_line(launcher.singbox, TCP_FALLBACK_LINE);
      co_await switch_regions(*digest, launcher.ui_secret, true);
      if (run.no_longer_wanted()) co_return;
      verdict = co_await probe_boost_path(*digest, launcher.ui_secret, launcher.settings.probe_url);
      if (run.no_longer_wanted()) co_return;
      if (verdict == BoostPath::Reachable) log_line(launcher.singbox, TCP_CONNECTED_LINE);
    }
    if (verdict == BoostPath::Refused) {
      app.actions().delete_saved_login(app);
      launcher.inner.with([](LauncherState& s) { s.saved_login.reset(); });
      run.fail(StatusWord::Login, SIGNIN_ENDED_DETAIL);
      co_return;
    }
    if (verdict == BoostPath::NoAnswer) {
      run.fail(StatusWord::Error, NO_RELAY_DETAIL);
      co_return;
    }
    // Stored only while this start is still wanted and its sign-in still the saved one, and
    // with no sign-out between that check and the store: a sign-out waits for the store and
    // then deletes what it stored.
    {
      const std::lock_guard<std::mutex> turn(launcher.credential_lock);
      bool save = false;
      (void)run.while_current([&](LauncherState& s) { save = s.remember && s.saved_login == login; });
      if (save) app.actions().save_login(app, *login);
    }
  }

  if (run.no_longer_wanted()) co_return;

  // The window shows the dashboard copy of the page while the tunnel runs.
  const std::string dashboard = dashboard_url(digest->controller, launcher.ui_secret);
  if (base::url_origin(dashboard)) (void)navigate_webview(app, dashboard);

  // Lines of the start itself are not reported.
  (void)take_events(launcher.singbox);

  // A fresh report period, and "on", in one section with the last check.
  ReportBaseline baseline = new_report_baseline(multipath_stats(launcher), std::chrono::steady_clock::now());
  const bool on = run.while_current([&](LauncherState& s) {
    s.report = std::move(baseline);
    s.status = StatusWord::On;
    s.detail.clear();
  });
  if (!on) {
    // A stop came after the navigation: the local page again, as after every stop.
    run.end_quietly();
    reload_page(app);
    co_return;
  }
  push_state(app);
  platform::spawn(app.executor(), app.actions().session_monitor_loop(app), "session_monitor_loop");
}

platform::Task<void> startup_task(App app) {
  platform::WatchSender<bool> done(false);
  auto finished = done.subscribe();
  platform::spawn(app.executor(), startup_update_task(app, std::move(done)), "startup_update_task");
  // Only the wait is given up when the check takes longer; the check itself goes on.
  (void)co_await platform::with_timeout(STARTUP_UPDATE_WAIT, finished.changed());
  const bool signed_in = app.launcher().inner.with([](LauncherState& s) { return s.saved_login.has_value(); });
  if (signed_in) co_await app.actions().start_boost(app);
}

}  // namespace tarnwick
