#include "src/channel/sync.h"

// g++ 12 reports a false -Wmismatched-new-delete on some coroutine frames here (Asio's frame
// allocator pairs its own operator new and delete). Remove with the move to a newer compiler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mpath/client/multipath.h"
#include "src/constants.h"
#include "src/runtime/run_config.h"

namespace tarnwick {

using Clock = std::chrono::steady_clock;

bool multipath_grace(std::optional<Clock::time_point> since, Clock::time_point now) {
  return since && now - *since < MULTIPATH_GRACE;
}

AliveMap multipath_alive(const mpath::client::MultipathClient& client, const std::map<std::string, std::string>& relays,
                         bool grace, mpath::client::Instant now) {
  AliveMap alive;
  for (const auto& entry : relays) alive[entry.first] = client.relay_alive(entry.first, grace, now);
  return alive;
}

std::string multipath_target(const std::string& game_now, const std::vector<std::string>& members,
                             const AliveMap& alive) {
  auto it = alive.find(game_now);
  if (it != alive.end() && it->second) {
    const std::string mp = multipath_outbound_tag(game_now);
    for (const auto& m : members)
      if (m == mp) return mp;
  }
  return game_now;
}

std::optional<std::string> multipath_switch_line(std::string_view game, std::string_view before,
                                                 std::string_view target) {
  const bool before_mp = before.ends_with(MULTIPATH_OUTBOUND_SUFFIX);
  const bool target_mp = target.ends_with(MULTIPATH_OUTBOUND_SUFFIX);
  if (before_mp && !target_mp)
    return std::string(game) + ": multipath stopped answering, its UDP is on " + std::string(target) +
           " until it's back";
  if (target_mp && !before.empty() && before != DIRECT_OUTBOUND)
    return std::string(game) + ": UDP back on multipath (" + std::string(target) + ")";
  return std::nullopt;
}

namespace {

std::vector<std::string> string_members(const base::Json& selector) {
  std::vector<std::string> members;
  if (const auto* all = base::json_array(selector, "all"))
    for (const auto& m : *all)
      if (m.is_string()) members.push_back(m.get<std::string>());
  return members;
}

}  // namespace

platform::Task<void> sync_selectors(ClashClient clash, AliveMap alive, SyncNotes notes) {
  auto body = co_await get_json(clash, "/proxies");
  if (!body) co_return;
  const base::Json* proxies = base::json_object(*body, "proxies");
  if (proxies == nullptr) co_return;

  for (const auto& [name, selector] : proxies->items()) {
    if (!name.ends_with(MULTIPATH_SELECTOR_SUFFIX)) continue;
    const std::string game = name.substr(0, name.size() - MULTIPATH_SELECTOR_SUFFIX.size());
    const base::Json* own = base::json_object(*proxies, game);
    const std::string* game_now = own != nullptr ? base::json_string(*own, "now") : nullptr;
    if (game_now == nullptr) continue;

    const std::string target = multipath_target(*game_now, string_members(selector), alive);
    if (notes.route) notes.route(game, target);

    const std::string* before_text = base::json_string(selector, "now");
    const std::string before = before_text != nullptr ? *before_text : std::string();
    if (before == target) continue;

    if (!co_await select_proxy(clash, name, target)) continue;
    if (auto line = multipath_switch_line(game, before, target); line && notes.log) notes.log(*line);
  }
}

}  // namespace tarnwick
