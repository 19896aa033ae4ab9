#include "src/apps/apps.h"

#include <system_error>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/fs/file.h"
#include "src/apps/icon_cache.h"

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

void names_without_icon(const std::vector<std::string>& names, const IconMap& icons, std::set<std::string>& wanted) {
  for (const auto& name : names) {
    std::string lowered = lower_text(name);
    if (!icons.contains(lowered)) wanted.insert(std::move(lowered));
  }
}

std::map<std::string, std::string> icons_by_game(const ProcessNamesByGame& names, const IconMap& icons) {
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

void store_found_icons(IconMap& icons, const std::filesystem::path& base_dir, const std::vector<RunningApp>& found) {
  for (const auto& app : found) {
    const auto comma = app.icon.find(',');
    const auto file = icon_file_name(app.name);
    if (comma != std::string::npos && file) {
      if (auto bytes = base::base64_decode(std::string_view(app.icon).substr(comma + 1)))
        write_cache_file(base_dir / ICONS_DIR, *file, *bytes);
    }
    icons[app.name] = app.icon;
  }
}

ScanJob machine_scan() {
  return [](const std::set<std::string>& wanted) { return scan_running_apps(wanted); };
}

}  // namespace tarnwick
