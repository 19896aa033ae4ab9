// The client report: what a report period collected (the report baseline the state keeps),
// the report document built from it as a pure function of values, the once-a-minute decision
// at the end of every monitor pass, and the POST to the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mpath/client/stats.h"
#include "platform/runtime/runtime.h"
#include "src/gameping/gameping.h"
#include "src/settings.h"
#include "src/singbox/singbox.h"

namespace tarnwick {

using RelayStatsSnapshot = std::map<std::string, mpath::client::RelayStats>;

// The nine multipath counters a report period starts from, named as in the relay statistics.
struct RelayCounters {
  std::uint64_t pings_sent = 0;
  std::uint64_t pongs = 0;
  std::uint64_t up_packets = 0;
  std::uint64_t relay_up_expected = 0;
  std::uint64_t relay_up_received = 0;
  std::uint64_t down_expected = 0;
  std::uint64_t down_packets = 0;
  std::uint64_t paths_replaced = 0;
  std::uint64_t restarts = 0;

  bool operator==(const RelayCounters&) const = default;
};

// The latest latency measure of one game in a report period.
struct GameResult {
  std::optional<std::uint64_t> without;  // ms straight to the game server
  std::string relay;                     // the relay the game uses
  std::optional<std::uint64_t> with;     // ms through that relay

  bool operator==(const GameResult&) const = default;
};

// What a report period has collected so far.
struct ReportBaseline {
  std::map<std::string, std::vector<std::optional<std::uint64_t>>> ping_samples;
  std::map<std::string, GameResult> game_results;
  std::map<std::string, std::string> udp_routes;
  std::set<std::string> tcp_fallback;
  std::map<std::string, RelayCounters> relay_counters;
  std::chrono::steady_clock::time_point started{};
};

// ---- Figures ----

// round(x * 10) / 10 with halves away from zero; none for a value that is not finite.
std::optional<double> round_one_decimal(double x);
// Lost share in percent, one decimal, capped at 100; more received than expected is 0 % loss.
// None when nothing was expected.
std::optional<double> loss_pct(std::uint64_t expected, std::uint64_t got);

RelayCounters relay_counters_of(const mpath::client::RelayStats& stats);
std::map<std::string, RelayCounters> relay_counters_of(const RelayStatsSnapshot& snapshot);

// ---- The baseline ----

// A fresh period: nothing collected, counting from `snapshot` and `now`.
ReportBaseline new_report_baseline(const RelayStatsSnapshot& snapshot, std::chrono::steady_clock::time_point now);

// One sample per relay of this pass's ping table (absent ones too).
void append_ping_samples(ReportBaseline& baseline, const std::map<std::string, std::optional<std::uint64_t>>& pings);
// The newest measure of every game measured; the others keep theirs.
void record_game_results(ReportBaseline& baseline, const std::map<std::string, GamePing>& results);

// At least REPORT_PERIOD_SECS whole seconds since the period started.
bool report_due(const ReportBaseline& baseline, std::chrono::steady_clock::time_point now);

// ---- The document ----

// "multipath" | "direct" | "hysteria" for the member a game's UDP was last sent to.
std::string_view udp_route_kind(std::string_view member);

// The report of the period `period` ended at `now`, with the multipath statistics taken then
// and the event list. Keys come out in ascending order when dumped.
base::Json build_report(const ReportBaseline& period, const RelayStatsSnapshot& snapshot,
                        const std::vector<EventEntry>& events, std::chrono::steady_clock::time_point now);

// ---- The report's round ----

// When `period` has lasted at least a minute: a new period starts in its place (counting from
// `snapshot`, the multipath statistics taken now) and the ended one comes back as a report
// carrying the event list, which is taken from `singbox`. Nothing changes otherwise.
std::optional<base::Json> take_due_report(ReportBaseline& period, const RelayStatsSnapshot& snapshot,
                                          SingBox& singbox, std::chrono::steady_clock::time_point now);

// POSTs the report to each API base in turn until one answers 2xx; no retry, no log line.
// The token is the bearer credential and goes nowhere else.
platform::Task<void> send_report_task(Settings settings, std::string login_token, base::Json report);

}  // namespace tarnwick
