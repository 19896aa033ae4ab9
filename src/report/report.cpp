#include "src/report/report.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "mpath/client/constants.h"
#include "platform/http/http.h"
#include "src/constants.h"
#include "src/singbox/singbox.h"

namespace tarnwick {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

namespace {

base::Json number_or_null(std::optional<double> value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

base::Json integer_or_null(std::optional<std::uint64_t> value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

// Counters only grow while a client runs; a smaller figure (a new client since the period
// began) counts from 0 rather than wrapping round.
std::uint64_t delta(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : now; }

base::Json multipath_object(const mpath::client::RelayStats& stats, const RelayCounters& start, Clock::time_point now) {
  const RelayCounters c = relay_counters_of(stats);
  const bool alive = stats.last_rx && now - *stats.last_rx < ALIVE_WINDOW;
  std::optional<double> rtt;
  if (stats.rtt_ms) rtt = round_one_decimal(static_cast<double>(*stats.rtt_ms));
  return base::Json{
      {"alive", alive},
      {"refused", stats.refused},
      {"rttMs", number_or_null(rtt)},
      {"pathLossPct", number_or_null(loss_pct(delta(c.pings_sent, start.pings_sent), delta(c.pongs, start.pongs)))},
      {"upLossPct", number_or_null(loss_pct(delta(c.relay_up_expected, start.relay_up_expected),
                                            delta(c.relay_up_received, start.relay_up_received)))},
      {"downLossPct", number_or_null(loss_pct(delta(c.down_expected, start.down_expected),
                                              delta(c.down_packets, start.down_packets)))},
      {"upPackets", delta(c.up_packets, start.up_packets)},
      {"downPackets", delta(c.down_packets, start.down_packets)},
      {"pathsReplaced", delta(c.paths_replaced, start.paths_replaced)},
      {"restarts", delta(c.restarts, start.restarts)},
  };
}

base::Json region_object(const std::string& tag, const std::vector<std::optional<std::uint64_t>>& samples,
                         const ReportBaseline& period, const RelayStatsSnapshot& snapshot, Clock::time_point now) {
  double sum = 0;
  std::size_t answered = 0;
  std::optional<std::uint64_t> max;
  for (const auto& s : samples) {
    if (!s) continue;
    sum += static_cast<double>(*s);
    ++answered;
    max = max ? std::max(*max, *s) : *s;
  }
  std::optional<double> avg;
  if (answered > 0) avg = round_one_decimal(sum / static_cast<double>(answered));
  std::optional<double> loss;
  if (!samples.empty())
    loss = round_one_decimal(static_cast<double>(samples.size() - answered) * 100.0 / static_cast<double>(samples.size()));

  base::Json multipath = nullptr;
  if (auto it = snapshot.find(tag); it != snapshot.end()) {
    auto start = period.relay_counters.find(tag);
    multipath = multipath_object(it->second, start != period.relay_counters.end() ? start->second : RelayCounters{},
                                 now);
  }
  return base::Json{{"region", tag},
                    {"pingAvgMs", number_or_null(avg)},
                    {"pingMaxMs", integer_or_null(max)},
                    {"pingLossPct", number_or_null(loss)},
                    {"tcpFallback", period.tcp_fallback.count(tag) > 0},
                    {"multipath", std::move(multipath)}};
}

}  // namespace

std::optional<double> round_one_decimal(double x) {
  const double r = std::round(x * 10.0) / 10.0;
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

std::optional<double> loss_pct(std::uint64_t expected, std::uint64_t got) {
  if (expected == 0) return std::nullopt;
  const std::uint64_t lost = got >= expected ? 0 : expected - got;
  const double pct = std::min(100.0, static_cast<double>(lost) * 100.0 / static_cast<double>(expected));
  return round_one_decimal(pct);
}

RelayCounters relay_counters_of(const mpath::client::RelayStats& s) {
  return RelayCounters{s.pings_sent,    s.pongs,        s.up_packets,     s.relay_up_expected, s.relay_up_received,
                       s.down_expected, s.down_packets, s.paths_replaced, s.restarts};
}

std::map<std::string, RelayCounters> relay_counters_of(const RelayStatsSnapshot& snapshot) {
  std::map<std::string, RelayCounters> out;
  for (const auto& [name, stats] : snapshot) out.emplace(name, relay_counters_of(stats));
  return out;
}

ReportBaseline new_report_baseline(const RelayStatsSnapshot& snapshot, Clock::time_point now) {
  ReportBaseline b;
  b.relay_counters = relay_counters_of(snapshot);
  b.started = now;
  return b;
}

void append_ping_samples(ReportBaseline& baseline, const std::map<std::string, std::optional<std::uint64_t>>& pings) {
  for (const auto& [tag, ms] : pings) baseline.ping_samples[tag].push_back(ms);
}

void record_game_results(ReportBaseline& baseline, const std::map<std::string, GamePing>& results) {
  for (const auto& [game, r] : results) baseline.game_results[game] = GameResult{r.without, r.relay, r.with};
}

bool report_due(const ReportBaseline& baseline, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - baseline.started).count() >= REPORT_PERIOD_SECS;
}

std::string_view udp_route_kind(std::string_view member) {
  if (member == DIRECT_OUTBOUND) return "direct";
  if (member.ends_with(MULTIPATH_OUTBOUND_SUFFIX)) return "multipath";
  return "hysteria";
}

base::Json build_report(const ReportBaseline& period, const RelayStatsSnapshot& snapshot,
                        const std::vector<EventEntry>& events, Clock::time_point now) {
  base::Json regions = base::Json::array();
  for (const auto& [tag, samples] : period.ping_samples)
    regions.push_back(region_object(tag, samples, period, snapshot, now));

  base::Json games = base::Json::array();
  for (const auto& [game, result] : period.game_results) {
    base::Json udp = nullptr;
    if (auto it = period.udp_routes.find(game); it != period.udp_routes.end()) udp = udp_route_kind(it->second);
    games.push_back(base::Json{{"game", game},
                               {"region", result.relay},
                               {"udp", std::move(udp)},
                               {"directMs", integer_or_null(result.without)},
                               {"boostMs", integer_or_null(result.with)}});
  }

  base::Json event_list = base::Json::array();
  for (const auto& e : events) event_list.push_back(base::Json{{"at", e.at}, {"text", e.text}});

  const auto period_secs = std::chrono::duration_cast<std::chrono::seconds>(now - period.started).count();
  return base::Json{{"version", PROGRAM_VERSION},
                    {"os", REPORT_OS},
                    {"periodSec", std::max<std::int64_t>(period_secs, 0)},
                    {"regions", std::move(regions)},
                    {"games", std::move(games)},
                    {"events", std::move(event_list)}};
}

std::optional<base::Json> take_due_report(ReportBaseline& period, const RelayStatsSnapshot& snapshot,
                                          SingBox& singbox, Clock::time_point now) {
  if (!report_due(period, now)) return std::nullopt;
  // The new period begins here, whether or not this report goes anywhere.
  ReportBaseline ended = std::exchange(period, new_report_baseline(snapshot, now));
  return build_report(ended, snapshot, take_events(singbox), now);
}

platform::Task<void> send_report_task(Settings settings, std::string login_token, base::Json report) {
  http::ClientOptions options;
  options.timeout = REPORT_TIMEOUT;
  options.ca_file = settings.ca_file;
  auto client = http::Client::build(options);
  if (!client) co_return;
  const std::string body = base::dump_json(report);
  for (const auto& base : settings.api_bases) {
    http::Request request{http::Method::Post, base + std::string(REPORT_PATH), {}, body, REPORT_ANSWER_LIMIT};
    request.header("Authorization", "Bearer " + login_token);
    request.header("Content-Type", "application/json");
    auto response = co_await client->send(std::move(request));
    if (response && response->is_success()) co_return;
  }
}

}  // namespace tarnwick
