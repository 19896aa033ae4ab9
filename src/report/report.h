// The client report: what a report period collected (the report baseline in the state), the
// report document built from it as a pure function of values, the once-a-minute decision at the
// end of every monitor pass, and the POST to the service.
//
// Locks: report_if_due takes the multipath slot alone, then the state lock, under which it
// builds the whole report (the event list's lock is taken inside it). send_report_task holds
// none.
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
#include "src/settings.h"
#include "src/state/app.h"
#include "src/state/launcher.h"
#include "src/state/messages.h"

namespace tarnwick {

using RelayStatsSnapshot = std::map<std::string, mpath::client::RelayStats>;

// ---- Figures ----

// round(x * 10) / 10 with halves away from zero; none for a value that is not finite.
std::optional<double> round_one_decimal(double x);
// Lost share in percent, one decimal, capped at 100; more received than expected is 0 % loss.
// None when nothing was expected.
std::optional<double> loss_pct(std::uint64_t expected, std::uint64_t got);

RelayCounters relay_counters_of(const mpath::client::RelayStats& stats);
std::map<std::string, RelayCounters> relay_counters_of(const RelayStatsSnapshot& snapshot);

// ---- The baseline ----

// The running multipath client's relay statistics, taken under its slot's lock (empty without
// a client).
RelayStatsSnapshot multipath_stats(Launcher& launcher);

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

// A report whose period has ended, and the bearer token to send it with (none without a
// saved login: the report is then dropped).
struct DueReport {
  base::Json document;
  std::optional<std::string> login_token;
};

// The part of report_if_due that decides and builds: when the period has lasted at least a
// minute, a new one starts (counting from the multipath statistics taken now) and the ended
// one comes back as a report, with the event list taken into it.
std::optional<DueReport> take_due_report(Launcher& launcher,
                                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// At the end of every monitor pass: when a period of at least a minute has ended, a new one
// starts (also without a saved login), and with a saved login the report is posted by a task
// of its own. Builds and spawns at most one report.
void report_if_due(const App& app, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// POSTs the report to each API base in turn until one answers 2xx; no retry, no log line.
// The token is the bearer credential and goes nowhere else.
platform::Task<void> send_report_task(Settings settings, std::string login_token, base::Json report);

}  // namespace tarnwick
