#include "src/channel/sync.h"

// g++ 12 reports a false -Wmismatched-new-delete on some coroutine frames here (Asio's frame
// allocator pairs its own operator new and delete). Remove with the move to a newer compiler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mpath/client/multipath.h"
#include "platform/http/http.h"
#include "src/channel/clash.h"
#include "src/constants.h"
#include "src/runtime/run_config.h"
#include "src/singbox/singbox.h"

namespace tarnwick {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

bool multipath_grace(std::optional<Clock::time_point> since, Clock::time_point now) {
  return since && now - *since < MULTIPATH_GRACE;
}

std::string multipath_target(const std::string& game_now, const std::vector<std::string>& members,
                             const std::map<std::string, bool>& alive) {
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

platform::Task<void> sync_multipath(Launcher& launcher, ProfileDigest digest) {
  // The alive map, decided under the slot lock from the client's own relay table.
  std::map<std::string, bool> alive;
  {
    auto slot = launcher.multipath.lock();
    if (!*slot) co_return;
    const auto now = Clock::now();
    const bool grace = launcher.multipath_since.with(
        [&](std::optional<Clock::time_point>& since) { return multipath_grace(since, now); });
    for (const auto& entry : digest.relays) alive[entry.first] = (*slot)->relay_alive(entry.first, grace, now);
  }

  http::ClientOptions options;
  options.timeout = REGION_SWITCH_TIMEOUT;
  auto client = http::Client::build(options);
  if (!client) co_return;

  auto response = co_await client->send(
      with_secret_header(clash_request(http::Method::Get, digest.controller + "/proxies"), launcher.ui_secret));
  if (!response) co_return;
  auto body = co_await response_json(*response);
  if (!body) co_return;
  const base::Json* proxies = base::json_object(*body, "proxies");
  if (proxies == nullptr) co_return;

  for (const auto& [name, selector] : proxies->items()) {
    if (!name.ends_with(MULTIPATH_SELECTOR_SUFFIX)) continue;
    const std::string game = name.substr(0, name.size() - MULTIPATH_SELECTOR_SUFFIX.size());
    const base::Json* own = base::json_object(*proxies, game);
    const std::string* game_now = own != nullptr ? base::json_string(*own, "now") : nullptr;
    if (game_now == nullptr) continue;

    std::vector<std::string> members;
    if (const auto* all = base::json_array(selector, "all"))
      for (const auto& m : *all)
        if (m.is_string()) members.push_back(m.get<std::string>());
    const std::string target = multipath_target(*game_now, members, alive);

    launcher.inner.with([&](LauncherState& s) {
      if (s.report) s.report->udp_routes[game] = target;
    });

    const std::string* before_text = base::json_string(selector, "now");
    const std::string before = before_text != nullptr ? *before_text : std::string();
    if (before == target) continue;

    const bool switched = co_await select_proxy(*client, digest.controller, launcher.ui_secret, name, target);
    if (!switched) continue;
    if (auto line = multipath_switch_line(game, before, target)) log_line(launcher.singbox, *line);
  }
}

platform::Task<void> sync_multipath(App app) {
  auto digest = app.launcher().inner.with([](LauncherState& s) { return s.digest; });
  if (!digest) co_return;
  co_await sync_multipath(app.launcher(), std::move(*digest));
}

}  // namespace tarnwick
