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

bool boost_wanted(Launcher& launcher) {
  return launcher.inner.with([](LauncherState& s) { return s.boost_wanted; });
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
// cannot run (the reasons that matter are logged).
platform::Task<std::optional<MultipathInfo>> start_multipath_for(App app, std::string profile_text,
                                                                 SavedLogin login) {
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
    shutdown_multipath_client(*slot);
    *slot = std::move(client);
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

// The multipath transport ended and its slot emptied, under the one lock.
void end_multipath(Launcher& launcher) {
  auto slot = launcher.multipath.lock();
  shutdown_multipath_client(*slot);
  slot->reset();
}

// sing-box and the multipath transport ended.
void end_tunnel(Launcher& launcher) {
  stop_singbox(launcher.singbox);
  end_multipath(launcher);
}

// What every stop does first: the wish to boost cleared, sing-box and the multipath transport
// ended.
void stop_engine(const App& app) {
  Launcher& launcher = app.launcher();
  launcher.inner.with([](LauncherState& s) { s.boost_wanted = false; });
  end_tunnel(launcher);
}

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

void stop_boost(const App& app) {
  stop_engine(app);
  const bool signed_in = app.launcher().inner.with([](LauncherState& s) { return s.saved_login.has_value(); });
  set_state(app, signed_in ? StatusWord::Off : StatusWord::Login, "");
  reload_page(app);
}

void abort_boost(const App& app, StatusWord status, std::string_view detail) {
  stop_engine(app);
  set_state(app, status, detail);
  reload_page(app);
}

platform::Task<bool> wait_for_clash_api(std::string controller, std::string secret, App app) {
  Launcher& launcher = app.launcher();
  http::ClientOptions options;
  options.timeout = API_REQUEST_TIMEOUT;
  auto client = http::Client::build(options);
  if (!client) co_return false;
  const auto deadline = platform::Clock::now() + std::chrono::seconds(API_WAIT_SECS);
  const std::string url = controller + "/version";
  for (;;) {
    if (platform::Clock::now() >= deadline) co_return false;
    if (!boost_wanted(launcher)) co_return false;
    if (singbox_exit_code(launcher.singbox)) co_return false;
    auto response = co_await client->send(with_secret_header(clash_request(http::Method::Get, url), secret));
    if (response.ok() && response->is_success()) co_return true;
    co_await platform::sleep_for(API_POLL_PAUSE);
  }
}

platform::Task<void> start_boost(App app) {
  Launcher& launcher = app.launcher();

  // The test-and-set that keeps a second start out.
  const bool already = launcher.inner.with([](LauncherState& s) {
    const bool was = s.boost_wanted;
    s.boost_wanted = true;
    return was;
  });
  if (already) co_return;
  set_state(app, StatusWord::Starting, "");

  // A profile first. A profile this check downloads is parked as pending (the flag is set).
  const bool no_profile = launcher.inner.with([](LauncherState& s) { return !s.profile_text.has_value(); });
  if (no_profile) co_await app.actions().check_updates(app);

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
    abort_boost(app, StatusWord::Error, NO_PROFILE_DETAIL);
    co_return;
  }
  const std::string& profile = *copies.profile;
  if (profile.find(LOGIN_PLACEHOLDER) != std::string::npos && !login) {
    launcher.inner.with([](LauncherState& s) { s.boost_wanted = false; });
    set_state(app, StatusWord::Login, "");
    co_return;
  }
  const std::optional<ProfileDigest> digest = launcher.inner.with([](LauncherState& s) { return s.digest; });
  if (!digest) {
    abort_boost(app, StatusWord::Error, DAMAGED_PROFILE_DETAIL);
    co_return;
  }

  // The multipath transport: whatever ran before goes on every start.
  end_multipath(launcher);
  std::optional<MultipathInfo> multipath;
  if (login) multipath = co_await start_multipath_for(app, profile, *login);

  // The run configuration; it exists only while sing-box reads it at start. It carries the login
  // token, the dashboard secret and the SOCKS password: readable by its owner only.
  const std::filesystem::path config_path = launcher.data_dir / RUN_CONFIG_FILE;
  std::optional<std::string> failure;
  auto config = build_run_config(profile, login, launcher.ui_secret, launcher.ui_dir, launcher.data_dir / CACHE_FILE,
                                 multipath, launcher.settings.tcp_login_prefix);
  if (!config) {
    failure = config.message();
  } else if (auto written = platform::fs::write_file_atomic(config_path, *config, platform::fs::Access::OwnerOnly);
             !written) {
    failure = written.message();
  }

  // sing-box, tried again when its tunnel adapter could not be set up.
  bool up = false;
  for (int attempt = 1; !failure && attempt <= SINGBOX_ATTEMPTS; ++attempt) {
    if (auto started = start_singbox(launcher.singbox, config_path); !started) {
      failure = started.message();
      break;
    }
    up = co_await wait_for_clash_api(digest->controller, launcher.ui_secret, app);
    const std::string tail = log_tail(launcher.singbox.log_path);
    const bool retry = !up && tail.find(TUN_FAILURE_TEXT) != std::string::npos && attempt < SINGBOX_ATTEMPTS &&
                       boost_wanted(launcher);
    if (!retry) break;
    stop_singbox(launcher.singbox);
    co_await platform::sleep_for(SINGBOX_RESPAWN_PAUSE);
  }

  remove_quietly(config_path);
  if (failure) {
    abort_boost(app, StatusWord::Error, "Could not start sing-box: " + *failure);
    co_return;
  }
  // Stopped meanwhile: the stop has set the status already. A stop that came before sing-box
  // (or the multipath transport) was started had nothing to end; what this start began after
  // it must not run on.
  if (!boost_wanted(launcher)) {
    end_tunnel(launcher);
    co_return;
  }
  if (!up) {
    abort_boost(app, StatusWord::Error, "sing-box did not start.\n" + log_tail(launcher.singbox.log_path));
    co_return;
  }

  // Every region on UDP, the multipath selectors, the firewall.
  launcher.inner.with([](LauncherState& s) { s.tcp_regions.clear(); });
  co_await switch_regions(*digest, launcher.ui_secret, false);
  co_await app.actions().sync_multipath(app);
  if (auto firewall = launcher.firewall) {
    auto job = [firewall] { add_tunnel_firewall_rule(*firewall); };
    (void)co_await platform::run_blocking(std::move(job));
  }

  // With a sign-in: prove the relays can be reached, over TCP when UDP does not get through.
  if (login) {
    BoostPath verdict = co_await probe_boost_path(*digest, launcher.ui_secret, launcher.settings.probe_url);
    if (verdict == BoostPath::NoAnswer && !digest->transports.empty()) {
      log_line(launcher.singbox, TCP_FALLBACK_LINE);
      co_await switch_regions(*digest, launcher.ui_secret, true);
      verdict = co_await probe_boost_path(*digest, launcher.ui_secret, launcher.settings.probe_url);
      if (verdict == BoostPath::Reachable) log_line(launcher.singbox, TCP_CONNECTED_LINE);
    }
    if (verdict == BoostPath::Refused) {
      app.actions().delete_saved_login(app);
      launcher.inner.with([](LauncherState& s) { s.saved_login.reset(); });
      abort_boost(app, StatusWord::Login, SIGNIN_ENDED_DETAIL);
      co_return;
    }
    if (verdict == BoostPath::NoAnswer) {
      abort_boost(app, StatusWord::Error, NO_RELAY_DETAIL);
      co_return;
    }
    if (launcher.inner.with([](LauncherState& s) { return s.remember; })) app.actions().save_login(app, *login);
  }

  // Stopped while the relays were probed.
  if (!boost_wanted(launcher)) co_return;

  // The window shows the dashboard copy of the page while the tunnel runs.
  const std::string dashboard = dashboard_url(digest->controller, launcher.ui_secret);
  if (base::url_origin(dashboard)) (void)navigate_webview(app, dashboard);

  // Lines of the start itself are not reported.
  (void)take_events(launcher.singbox);

  // A fresh report period.
  ReportBaseline baseline = new_report_baseline(multipath_stats(launcher), std::chrono::steady_clock::now());
  launcher.inner.with([&](LauncherState& s) { s.report = std::move(baseline); });

  set_state(app, StatusWord::On, "");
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
