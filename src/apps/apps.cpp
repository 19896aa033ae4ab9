#include "src/apps/apps.h"

#include <system_error>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/fs/file.h"
#include "src/apps/icon_cache.h"
#include "src/state/messages.h"
#include "src/state/state.h"

namespace tarnwick {
namespace {

// Replaced in one step, so that the cache never holds half an image (a broken file would be
// loaded at every start and never scanned again). A failure only leaves the cache without it.
void write_cache_file(const std::filesystem::path& dir, const std::string& file, const base::Bytes& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  (void)platform::fs::write_file_atomic(dir / file, base::as_text(bytes));
}

}  // namespace

ProcessNamesByGame route_rule_process_names(const std::optional<std::string>& profile_text) {
  ProcessNamesByGame out;
  if (!profile_text) return out;
  auto profile = base::parse_json(*profile_text);
  if (!profile || !profile->is_object()) return out;
  const auto* route = base::json_object(*profile, "route");
  const auto* rules = route != nullptr ? base::json_array(*route, "rules") : nullptr;
  if (rules == nullptr) return out;
  for (const auto& rule : *rules) {
    const auto* outbound = base::json_string(rule, "outbound");
    const auto* names = base::json_array(rule, "process_name");
    if (outbound == nullptr || names == nullptr) continue;
    auto& list = out[*outbound];
    for (const auto& name : *names)
      if (name.is_string()) list.push_back(name.get<std::string>());
  }
  return out;
}

void names_without_icon(const std::vector<std::string>& names, const LauncherState& state,
                        std::set<std::string>& wanted) {
  for (const auto& name : names) {
    std::string lowered = lower_text(name);
    if (!state.icons.contains(lowered)) wanted.insert(std::move(lowered));
  }
}

std::map<std::string, std::string> icons_by_game(const ProcessNamesByGame& names,
                                                 const std::map<std::string, std::string>& icons) {
  std::map<std::string, std::string> out;
  for (const auto& [tag, list] : names) {
    for (const auto& name : list) {
      if (auto it = icons.find(lower_text(name)); it != icons.end()) {
        out.emplace(tag, it->second);
        break;
      }
    }
  }
  return out;
}

void store_found_icons(LauncherState& state, const std::filesystem::path& base_dir,
                       const std::vector<RunningApp>& found) {
  for (const auto& app : found) {
    const auto comma = app.icon.find(',');
    const auto file = icon_file_name(app.name);
    if (comma != std::string::npos && file) {
      if (auto bytes = base::base64_decode(std::string_view(app.icon).substr(comma + 1)))
        write_cache_file(base_dir / ICONS_DIR, *file, *bytes);
    }
    state.icons[app.name] = app.icon;
  }
}

void send_apps(const App& app) {
  auto launcher = app.find_launcher();
  if (!launcher) return;
  // Held until the message is handed to the window.
  auto state = launcher->inner.lock();
  const auto names = route_rule_process_names(state->profile_text);
  deliver_to_page(app, apps_message(icons_by_game(names, state->icons)));
}

platform::Task<void> ready_task(App app) {
  ScanJob scan = [](const std::set<std::string>& wanted) { return scan_running_apps(wanted); };
  co_await ready_task(std::move(app), std::move(scan));
}

platform::Task<void> ready_task(App app, ScanJob scan) {
  auto launcher = app.find_launcher();
  if (!launcher) co_return;

  std::set<std::string> wanted;
  launcher->inner.with([&](LauncherState& state) {
    for (const auto& [tag, names] : route_rule_process_names(state.profile_text))
      names_without_icon(names, state, wanted);
  });
  if (wanted.empty()) co_return;

  // Enumeration and extraction never run on a runtime thread.
  auto job = [scan = std::move(scan), wanted = std::move(wanted)] { return scan(wanted); };
  auto found = co_await platform::run_blocking(std::move(job));
  if (!found.ok() || found->empty()) co_return;

  launcher->inner.with([&](LauncherState& state) { store_found_icons(state, launcher->base_dir, *found); });
  send_apps(app);
}

}  // namespace tarnwick
