#include "src/gameping/gameping.h"

#include <limits>
#include <mutex>
#include <vector>

#include "platform/http/http.h"
#include "platform/runtime/pending.h"
#include "src/channel/clash.h"
#include "src/constants.h"

namespace tarnwick {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::net::Ipv4;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool in_range(Ipv4 ip, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (ip.value() & mask) == network;
}

std::uint32_t net(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4{{a, b, c, d}}.value();
}

// The relay a connection uses: its multipath outbound's relay, else the first relay in its
// chain, else (a game's selector on "direct") the relay the game would use.
std::optional<std::string> connection_relay(const std::vector<std::string>& chains, const std::string& game,
                                            const ProfileDigest& snapshot) {
  const auto is_relay = [&](const std::string& tag) { return snapshot.relays.count(tag) > 0; };
  const std::string& first = chains.front();
  if (first.ends_with(MULTIPATH_OUTBOUND_SUFFIX)) {
    std::string relay = first.substr(0, first.size() - MULTIPATH_OUTBOUND_SUFFIX.size());
    if (is_relay(relay)) return relay;
  }
  for (const auto& tag : chains)
    if (is_relay(tag)) return tag;
  if (first == DIRECT_OUTBOUND) {
    for (const auto& selector : snapshot.games) {
      if (selector.tag != game) continue;
      if (is_relay(selector.default_)) return selector.default_;
      for (const auto& option : selector.options)
        if (is_relay(option)) return option;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Every task at once on the caller's executor; resumes the caller once all have ended. In place
// of Asio's ranged parallel group, which (Boost 1.81) reads its range after starting the last
// operation, when a quick group on a multi-threaded runtime may already have resumed and freed
// its caller. This join keeps nothing in the caller's frame.
platform::Task<void> join_all(std::vector<platform::Task<void>> tasks) {
  if (tasks.empty()) co_return;
  struct Join {
    std::mutex mutex;
    std::size_t left = 0;
    std::optional<platform::Pending<void()>> waiter;
  };
  auto initiate = [](auto handler, std::vector<platform::Task<void>> jobs, platform::Executor ex) {
    auto join = std::make_shared<Join>();
    join->left = jobs.size();
    join->waiter.emplace(std::move(handler));
    for (auto& job : jobs) {
      asio::co_spawn(ex, std::move(job), [join](std::exception_ptr) {
        std::optional<platform::Pending<void()>> done;
        {
          std::lock_guard lock(join->mutex);
          if (--join->left == 0) done = std::move(join->waiter);
        }
        if (done) std::move(*done).complete();
      });
    }
  };
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable,
                                                                      std::move(tasks), ex);
}

template <class T>
platform::Task<void> store_into(platform::Task<T> task, std::shared_ptr<std::vector<T>> out, std::size_t index) {
  (*out)[index] = co_await std::move(task);
}

// Every task at once; their values in the order of `tasks`. A task that throws leaves its value
// default-made (an absent figure).
template <class T>
platform::Task<std::vector<T>> all_of(std::vector<platform::Task<T>> tasks) {
  auto out = std::make_shared<std::vector<T>>(tasks.size());
  std::vector<platform::Task<void>> jobs;
  jobs.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) jobs.push_back(store_into(std::move(tasks[i]), out, i));
  co_await join_all(std::move(jobs));
  co_return std::move(*out);
}

}  // namespace

bool is_excluded_destination(Ipv4 ip) {
  if (ip.value() == 0) return true;
  if (ip.octets[0] >= 224) return true;  // multicast, reserved, broadcast
  return in_range(ip, net(10, 0, 0, 0), 8) || in_range(ip, net(127, 0, 0, 0), 8) ||
         in_range(ip, net(169, 254, 0, 0), 16) || in_range(ip, net(172, 16, 0, 0), 12) ||
         in_range(ip, net(192, 168, 0, 0), 16) || in_range(ip, net(100, 64, 0, 0), 10) ||
         in_range(ip, net(192, 0, 2, 0), 24);
}

std::map<std::string, GameTarget> game_targets(const base::Json& connections, const ProfileDigest& snapshot) {
  std::map<std::string, GameTarget> out;
  const auto* list = base::json_array(connections, "connections");
  if (list == nullptr) return out;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    const auto* chain_list = base::json_array(element, "chains");
    if (chain_list == nullptr) continue;
    std::vector<std::string> chains;
    for (const auto& link : *chain_list)
      if (link.is_string()) chains.push_back(link.get<std::string>());
    if (chains.size() < 2) continue;

    std::string game = chains.back();
    if (game.ends_with(MULTIPATH_SELECTOR_SUFFIX)) game.resize(game.size() - MULTIPATH_SELECTOR_SUFFIX.size());

    auto relay = connection_relay(chains, game, snapshot);
    if (!relay) continue;

    const auto* metadata = base::json_object(element, "metadata");
    const auto* destination = metadata != nullptr ? base::json_string(*metadata, "destinationIP") : nullptr;
    if (destination == nullptr) continue;
    auto ip = platform::net::parse_ipv4(*destination);
    if (!ip || is_excluded_destination(*ip)) continue;

    const std::uint64_t bytes =
        saturating_add(base::json_u64(element, "upload").value_or(0), base::json_u64(element, "download").value_or(0));

    auto held = out.find(game);
    if (held != out.end() && held->second.bytes >= bytes) continue;
    out[game] = GameTarget{std::move(*relay), *ip, bytes};
  }
  return out;
}

platform::Task<std::map<std::string, GameTarget>> scan_connections(ProfileDigest snapshot, std::string secret) {
  auto clash = ClashClient::build(snapshot.controller, std::move(secret), CONNECTIONS_TIMEOUT);
  if (!clash) co_return std::map<std::string, GameTarget>{};
  auto body = co_await get_json(std::move(*clash), "/connections");
  if (!body) co_return std::map<std::string, GameTarget>{};
  co_return game_targets(*body, snapshot);
}

platform::Task<std::optional<std::uint64_t>> icmp_ping(std::shared_ptr<platform::net::Icmp> icmp, Ipv4 ip,
                                                       std::chrono::milliseconds timeout) {
  if (!icmp) co_return std::nullopt;
  auto job = [icmp, ip, timeout] { return icmp->echo(ip, timeout, ECHO_PAYLOAD); };
  auto result = co_await platform::run_blocking(std::move(job));
  if (!result) co_return std::nullopt;
  co_return *result;
}

platform::Task<std::optional<std::uint64_t>> icmp_best_of(std::shared_ptr<platform::net::Icmp> icmp, Ipv4 ip,
                                                          int count, std::chrono::milliseconds timeout) {
  std::optional<std::uint64_t> best;
  for (int i = 0; i < count; ++i) {
    auto rtt = co_await icmp_ping(icmp, ip, timeout);
    if (rtt && (!best || *rtt < *best)) best = rtt;
  }
  co_return best;
}

platform::Task<std::pair<std::string, std::optional<std::uint64_t>>> relay_http_ping(std::string address,
                                                                                   std::string tag, Ipv4 ip,
                                                                                   RelayPingTable table) {
  using Figure = std::pair<std::string, std::optional<std::uint64_t>>;
  http::ClientOptions options;
  options.timeout = RELAY_PING_TIMEOUT;
  auto client = http::Client::build(options);
  if (!client) co_return Figure{tag, std::nullopt};
  // The address comes from the signed profile and goes into the URL as it is.
  http::Request request{http::Method::Get, "http://" + address + "/ping?ip=" + ip.text(), {}, {},
                        RELAY_PING_ANSWER_LIMIT};
  auto response = co_await client->send(std::move(request));
  std::optional<std::uint64_t> relay_ms;
  if (response) {
    auto body = co_await response_json(*response);
    if (body) relay_ms = base::json_u64(*body, "ms");
  }
  std::optional<std::uint64_t> rtt;
  if (auto it = table.find(tag); it != table.end()) rtt = it->second;
  if (!relay_ms || !rtt) co_return Figure{tag, std::nullopt};
  co_return Figure{tag, saturating_add(*relay_ms, *rtt)};
}

namespace {

platform::Task<std::map<std::string, std::optional<std::uint64_t>>> relay_figures(
    std::map<std::string, std::string> ping_addresses, Ipv4 ip, RelayPingTable table) {
  std::vector<platform::Task<std::pair<std::string, std::optional<std::uint64_t>>>> probes;
  for (const auto& [tag, address] : ping_addresses) probes.push_back(relay_http_ping(address, tag, ip, table));
  auto figures = co_await all_of(std::move(probes));
  // A probe that ended without its tag leaves none here; ping_games adds the missing entries.
  std::map<std::string, std::optional<std::uint64_t>> regions;
  for (auto& [tag, ms] : figures)
    if (ping_addresses.count(tag) > 0) regions[tag] = ms;
  co_return regions;
}

}  // namespace

platform::Task<GamePing> ping_games(std::shared_ptr<platform::net::Icmp> icmp, std::string game, std::string relay,
                                    Ipv4 ip, ProfileDigest snapshot, RelayPingTable table) {
  (void)game;
  auto without = std::make_shared<std::vector<std::optional<std::uint64_t>>>(1);
  auto regions = std::make_shared<std::vector<std::map<std::string, std::optional<std::uint64_t>>>>(1);
  std::vector<platform::Task<void>> branches;
  branches.push_back(store_into(icmp_best_of(icmp, ip, GAME_ECHOES, ICMP_TIMEOUT), without, 0));
  branches.push_back(store_into(relay_figures(snapshot.ping_addresses, ip, std::move(table)), regions, 0));
  co_await join_all(std::move(branches));
  GamePing out;
  out.without = (*without)[0];
  out.regions = std::move((*regions)[0]);
  // One entry per ping address, also where that branch ended without its figures.
  for (const auto& entry : snapshot.ping_addresses) out.regions.try_emplace(entry.first, std::nullopt);
  if (auto it = out.regions.find(relay); it != out.regions.end()) out.with = it->second;
  out.relay = std::move(relay);
  co_return out;
}

platform::Task<std::map<std::string, GamePing>> measure_games(std::shared_ptr<platform::net::Icmp> icmp,
                                                              ProfileDigest snapshot, RelayPingTable table,
                                                              std::string secret) {
  auto targets = co_await scan_connections(snapshot, std::move(secret));
  std::vector<std::string> games;
  std::vector<platform::Task<GamePing>> probes;
  for (const auto& [game, target] : targets) {
    games.push_back(game);
    probes.push_back(ping_games(icmp, game, target.relay, target.ip, snapshot, table));
  }
  auto results = co_await all_of(std::move(probes));
  std::map<std::string, GamePing> out;
  for (std::size_t i = 0; i < games.size(); ++i) {
    // A probe that failed outright still names its relay.
    if (results[i].relay.empty()) results[i].relay = targets[games[i]].relay;
    out[games[i]] = std::move(results[i]);
  }
  co_return out;
}

}  // namespace tarnwick
