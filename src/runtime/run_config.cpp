#include "src/runtime/run_config.h"

namespace tarnwick {

base::Result<std::string> build_run_config(std::string_view, const std::optional<SavedLogin>&, std::string_view,
                                           const std::filesystem::path&, const std::filesystem::path&,
                                           const std::optional<MultipathInfo>&, std::string_view) {
  return base::error("not built yet");
}

std::string tcp_login_text(std::string_view, std::string_view) { return {}; }

base::Json json_string_array(const std::vector<std::string>& texts) {
  base::Json a = base::Json::array();
  for (const auto& t : texts) a.push_back(t);
  return a;
}

std::string multipath_outbound_tag(std::string_view relay_tag) { return std::string(relay_tag) + "-mp"; }
std::string multipath_selector_tag(std::string_view game_tag) { return std::string(game_tag) + " (multipath)"; }

}  // namespace tarnwick
