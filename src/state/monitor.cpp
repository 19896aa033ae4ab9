#include "src/state/monitor.h"

#include <vector>

#include "base/encoding.h"
#include "src/channel/clash.h"
#include "src/channel/sync.h"
#include "src/constants.h"
#include "src/gameping/gameping.h"
#include "src/ping/ping.h"
#include "src/report/report.h"
#include "src/singbox/singbox.h"
#include "src/state/boost.h"
#include "src/state/messages.h"
#include "src/state/state.h"

namespace tarnwick {

namespace http = platform::http;

PassStages pass_stages(std::uint64_t tick) {
  return PassStages{tick % GAMEPING_EVERY == 0, tick % UDP_CHECK_EVERY == 0};
}

std::uint8_t next_udp_fail_count(std::uint8_t count, bool udp_ok) {
  if (udp_ok) return 0;
  return count == 255 ? count : static_cast<std::uint8_t>(count + 1);
}

bool udp_fails_reach_tcp(std::uint8_t count) { return count >= UDP_FAILS_BEFORE_TCP; }

std::string singbox_exit_detail(std::int64_t exit_code, std::string_view tail) {
  const auto signed_code = static_cast<std::int32_t>(static_cast<std::uint32_t>(exit_code));
  return "sing-box stopped (exit code " + std::to_string(signed_code) + ").\n" + std::string(tail);
}

platform::Task<std::optional<std::string>> selector_now(http::Client client, std::string controller,
                                                        std::string secret, std::string selector) {
  auto response = co_await client.send(
      with_secret_header(clash_request(http::Method::Get, controller + "/proxies/" + percent_encode(selector)), secret));
  if (!response) co_return std::nullopt;
  auto body = co_await response_json(*response);
  if (!body) co_return std::nullopt;
  const std::string* now = base::json_string(*body, "now");
  if (now == nullptr) co_return std::nullopt;
  co_return *now;
}

platform::Task<void> udp_health_check(Launcher& launcher, App app, ProfileDigest snapshot) {
  if (snapshot.transports.empty()) co_return;
  http::ClientOptions options;
  options.timeout = UDP_CHECK_TIMEOUT;
  auto client = http::Client::build(options);
  if (!client) co_return;

  const std::string& controller = snapshot.controller;
  const std::string& secret = launcher.ui_secret;
  const std::string& probe_url = launcher.settings.probe_url;
  std::vector<std::string> tcp_list;

  for (const auto& [region, pair] : snapshot.transports) {
    const auto now = co_await selector_now(*client, controller, secret, region);
    // Already on TCP (this session's fallback, or the start's): nothing to probe.
    if (now && *now == pair.tcp) {
      tcp_list.push_back(region);
      continue;
    }
    const bool udp_ok = co_await probe_outbound_delay(*client, controller, secret, pair.udp, probe_url);
    const bool try_tcp = launcher.inner.with([&](LauncherState& s) {
      auto& count = s.tcp_regions[region];
      count = next_udp_fail_count(count, udp_ok);
      return !udp_ok && udp_fails_reach_tcp(count);
    });
    if (!try_tcp) continue;

    const bool tcp_ok = co_await probe_outbound_delay(*client, controller, secret, pair.tcp, probe_url);
    bool switched = false;
    if (tcp_ok) switched = co_await select_proxy(*client, controller, secret, region, pair.tcp);
    if (tcp_ok && switched) {
      log_line(launcher.singbox, region + ": UDP stopped answering, switched to TCP for this session");
      launcher.inner.with([&](LauncherState& s) { s.tcp_regions[region] = 0; });
      tcp_list.push_back(region);
    } else {
      // The count stays, so every later failed UDP probe tries TCP again.
      log_line(launcher.singbox, region + ": UDP stopped answering; TCP didn't answer either (internet down?)");
    }
  }

  launcher.inner.with([&](LauncherState& s) {
    if (s.report) s.report->tcp_fallback = std::set<std::string>(tcp_list.begin(), tcp_list.end());
  });
  deliver_to_page(app, transport_message(tcp_list));
}

platform::Task<PassOutcome> monitor_pass(Launcher& launcher, App app, std::uint64_t tick) {
  // The status is read here only: a stop later in the pass does not shorten it.
  std::optional<ProfileDigest> digest;
  std::uint64_t generation = 0;  // the boost start whose session this is
  const bool running = launcher.inner.with([&](LauncherState& s) {
    digest = s.digest;
    generation = s.boost_generation;
    return s.boost_wanted && s.status == StatusWord::On;
  });
  if (!digest || !running) co_return PassOutcome::Stop;
  const ProfileDigest& snapshot = *digest;

  if (auto exit = take_singbox_exit(launcher.singbox, generation)) {
    // Without sing-box nothing uses the multipath transport, which would otherwise go on
    // pinging the relays with the login token until the next start or stop.
    end_multipath_client(launcher, generation);
    const std::int32_t code = exit->code;
    // The detail holds the child's last lines, so its readers finish first. Until then the
    // session stands as it was: a stop meanwhile is an ordinary stop and has the last word.
    co_await settle_singbox_output(std::move(*exit));
    const std::string detail = singbox_exit_detail(code, log_tail(launcher.singbox.log_path));
    const bool ours = launcher.inner.with([&](LauncherState& s) {
      if (!s.wanted_by(generation)) return false;
      s.boost_wanted = false;
      s.status = StatusWord::Error;
      s.detail = detail;
      return true;
    });
    if (ours) {
      push_state(app);
      reload_page(app);
    }
    co_return PassOutcome::Stop;
  }

  const RelayPingTable table = co_await ping_relays(launcher.icmp, snapshot.relays);
  launcher.inner.with([&](LauncherState& s) {
    s.relay_pings = table;
    if (s.report) append_ping_samples(*s.report, table);
  });
  send_ping_table(app);

  const PassStages stages = pass_stages(tick);
  if (stages.games) {
    const auto results = co_await measure_games(launcher.icmp, snapshot, table, launcher.ui_secret);
    launcher.inner.with([&](LauncherState& s) {
      if (s.report) record_game_results(*s.report, results);
    });
    deliver_to_page(app, gameping_message(results));
  }

  if (stages.udp_check) co_await udp_health_check(launcher, app, snapshot);

  co_await sync_multipath(launcher, snapshot);
  report_if_due(app);
  co_return PassOutcome::Continue;
}

platform::Task<void> session_monitor_loop(App app) {
  auto first = app.find_launcher();
  if (!first) co_return;
  struct Identity {
    std::uint64_t session;
    std::uint64_t generation;
  };
  const Identity mine = first->inner.with([](LauncherState& s) {
    return Identity{++s.monitor_session, s.boost_generation};
  });
  first.reset();

  for (std::uint64_t tick = 0;; ++tick) {
    auto launcher = app.find_launcher();
    if (!launcher) co_return;
    // A newer monitor, or a newer start (whose own monitor follows), ends this one.
    const bool superseded = launcher->inner.with([&](LauncherState& s) {
      return s.monitor_session != mine.session || s.boost_generation != mine.generation;
    });
    if (superseded) co_return;
    if (co_await monitor_pass(*launcher, app, tick) == PassOutcome::Stop) co_return;
    co_await platform::sleep_for(std::chrono::seconds(MONITOR_TICK_SECS));
  }
}

}  // namespace tarnwick
