#include "src/settings.h"

#include <cstdlib>

#include "base/json.h"
#include "platform/fs/file.h"
#include "src/constants.h"

namespace tarnwick {

Settings Settings::defaults() {
  Settings s;
  s.api_bases = {"https://tarnwick.app", "https://api.tarnwick.app"};
  s.update_base = "https://update.tarnwick.app/update/";
  s.manifest_key =
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEc5qaeyD+w7Ae+ZmF3xN9Va3x+NzClIsyjq1/9kb8tugv329eEx1j0J83CHRZIaAUurVMPjbihb+"
      "xS6KnrBKCSQ==";
  s.device_id_prefix = "tarnwick-device:";
  s.tcp_login_prefix = "tarnwick-tcp-id:";
  s.probe_url = "https://www.gstatic.com/generate_204";
  s.login_dat_entropy = "quillmere-login-1";
  return s;
}

base::Result<Settings> Settings::from_json(std::string_view text, Settings base) {
  auto doc = base::parse_json_strict(text);
  if (!doc) return base::error("settings: " + doc.message());
  if (!doc->is_object()) return base::error("settings: not a JSON object");
  for (const auto& [key, value] : doc->items()) {
    auto want_string = [&](std::string& out) -> base::Status {
      if (!value.is_string()) return base::error("settings: \"" + key + "\" is not a string");
      out = value.get<std::string>();
      return {};
    };
    base::Status st;
    if (key == "apiBases") {
      if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string())
        return base::error("settings: \"apiBases\" is not an array of two strings");
      base.api_bases = {value[0].get<std::string>(), value[1].get<std::string>()};
    } else if (key == "updateBase") {
      st = want_string(base.update_base);
    } else if (key == "manifestKey") {
      st = want_string(base.manifest_key);
    } else if (key == "probeUrl") {
      st = want_string(base.probe_url);
    } else if (key == "caFile") {
      std::string ca;
      st = want_string(ca);
      if (st) base.ca_file = std::move(ca);
    } else {
      return base::error("settings: unknown key \"" + key + "\"");
    }
    if (!st) return st.error();
  }
  return base;
}

base::Result<Settings> Settings::load() {
  const char* name = std::getenv(std::string(SETTINGS_ENV).c_str());
  if (name == nullptr || *name == '\0') return defaults();
  const auto text = platform::fs::read_file(name);
  if (!text) return base::error(std::string("settings: cannot read ") + name);
  auto s = from_json(*text);
  if (!s) return base::error(s.message() + " (" + name + ")");
  return s;
}

}  // namespace tarnwick
