#include "src/state/monitor.h"

#include <vector>

#include "base/encoding.h"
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

namespace {

// One region of the UDP health check: whether it is on TCP after the check.
platform::Task<bool> check_region(std::shared_ptr<BoostRun> run, ClashClient clash, std::string region,
                                  UdpTcpPair pair) {
  Launcher& launcher = run->launcher();
  const std::string& probe_url = launcher.settings.probe_url;
  // Already on TCP (this session's fallback, or the start's): nothing to probe.
  const auto now = co_await selector_now(clash, region);
  if (now && *now == pair.tcp) co_return true;

  const bool udp_ok = co_await probe_outbound_delay(clash, pair.udp, probe_url);
  const bool try_tcp = launcher.inner.with([&](LauncherState& s) {
    auto& count = s.tcp_regions[region];
    count = next_udp_fail_count(count, udp_ok);
    return !udp_ok && udp_fails_reach_tcp(count);
  });
  if (!try_tcp) co_return false;

  const bool tcp_ok = co_await probe_outbound_delay(clash, pair.tcp, probe_url);
  bool switched = false;
  if (tcp_ok) switched = co_await select_proxy(clash, region, pair.tcp);
  if (!switched) {
    // The count stays, so every later failed UDP probe tries TCP again.
    run->log_line(region + ": UDP stopped answering; TCP didn't answer either (internet down?)");
    co_return false;
  }
  run->log_line(region + ": UDP stopped answering, switched to TCP for this session");
  launcher.inner.with([&](LauncherState& s) { s.tcp_regions[region] = 0; });
  co_return true;
}

// sing-box has exited: the multipath transport goes (nothing uses it any more, and it would go
// on pinging the relays with the login token), then "error" with the exit text while the
// session is still the run's. The log stays open until the next start or stop.
platform::Task<void> handle_singbox_exit(std::shared_ptr<BoostRun> run, SingBoxExit exit) {
  run->end_multipath();
  const std::int32_t code = exit.code;
  // The detail holds the child's last lines, so its readers finish first. Until then the
  // session stands as it was: a stop meanwhile is an ordinary stop and has the last word.
  co_await settle_singbox_output(std::move(exit));
  const std::string detail = singbox_exit_detail(code, log_tail(run->launcher().singbox.log_path));
  if (run->end_by_itself(StatusWord::Error, detail)) {
    push_state(run->app());
    reload_page(run->app());
  }
}

// The relay pings of every pass, into the state and the page.
platform::Task<RelayPingTable> ping_stage(std::shared_ptr<BoostRun> run, ProfileDigest snapshot) {
  Launcher& launcher = run->launcher();
  RelayPingTable table = co_await ping_relays(launcher.icmp, snapshot.relays);
  launcher.inner.with([&](LauncherState& s) {
    s.relay_pings = table;
    if (s.report) append_ping_samples(*s.report, table);
  });
  send_ping_table(run->app());
  co_return table;
}

// The game measurement of every third pass, into the report and the page.
platform::Task<void> games_stage(std::shared_ptr<BoostRun> run, ProfileDigest snapshot, RelayPingTable table) {
  Launcher& launcher = run->launcher();
  const auto results = co_await measure_games(launcher.icmp, snapshot, std::move(table), launcher.ui_secret);
  launcher.inner.with([&](LauncherState& s) {
    if (s.report) record_game_results(*s.report, results);
  });
  deliver_to_page(run->app(), gameping_message(results));
}

}  // namespace

platform::Task<void> udp_health_check(std::shared_ptr<BoostRun> run, ProfileDigest snapshot) {
  if (snapshot.transports.empty()) co_return;
  auto clash = ClashClient::build(snapshot.controller, run->launcher().ui_secret, UDP_CHECK_TIMEOUT);
  if (!clash) co_return;

  std::vector<std::string> tcp_list;
  for (const auto& [region, pair] : snapshot.transports)
    if (co_await check_region(run, *clash, region, pair)) tcp_list.push_back(region);

  run->launcher().inner.with([&](LauncherState& s) {
    if (s.report) s.report->tcp_fallback = std::set<std::string>(tcp_list.begin(), tcp_list.end());
  });
  deliver_to_page(run->app(), transport_message(tcp_list));
}

platform::Task<PassOutcome> monitor_pass(std::shared_ptr<BoostRun> run, std::uint64_t tick) {
  // The status is read here only: a stop later in the pass does not shorten it.
  std::optional<ProfileDigest> digest;
  const bool running = run->launcher().inner.with([&](LauncherState& s) {
    digest = s.digest;
    return run->wanted_in(s) && s.status == StatusWord::On;
  });
  if (!digest || !running) co_return PassOutcome::Stop;
  const ProfileDigest& snapshot = *digest;

  if (auto exit = run->singbox().take_exit()) {
    co_await handle_singbox_exit(run, std::move(*exit));
    co_return PassOutcome::Stop;
  }

  RelayPingTable table = co_await ping_stage(run, snapshot);
  const PassStages stages = pass_stages(tick);
  if (stages.games) co_await games_stage(run, snapshot, std::move(table));
  if (stages.udp_check) co_await udp_health_check(run, snapshot);

  co_await sync_multipath(run, snapshot);
  report_if_due(*run);
  co_return PassOutcome::Continue;
}

void report_if_due(BoostRun& run, std::chrono::steady_clock::time_point now) {
  Launcher& launcher = run.launcher();
  const RelayStatsSnapshot snapshot = run.multipath_stats();
  std::optional<base::Json> document;
  std::optional<std::string> token;
  launcher.inner.with([&](LauncherState& s) {
    // Once a newer run is current the period is that run's: this run's client has gone, so
    // its report would lack the multipath figures and the next period would count from none.
    if (!s.report || (s.run && s.run.get() != &run)) return;
    document = take_due_report(*s.report, snapshot, launcher.singbox, now);
    if (document && s.saved_login) token = s.saved_login->login_token();
  });
  // Without a saved login there is no one to report for: the period has still begun anew.
  if (!document || !token) return;
  platform::spawn(run.app().executor(),
                  send_report_task(launcher.settings, std::move(*token), std::move(*document)), "send_report_task");
}

platform::Task<void> session_monitor_loop(std::shared_ptr<BoostRun> run) {
  for (std::uint64_t tick = 0;; ++tick) {
    if (co_await monitor_pass(run, tick) == PassOutcome::Stop) co_return;
    co_await platform::sleep_for(std::chrono::seconds(MONITOR_TICK_SECS));
  }
}

}  // namespace tarnwick
