// The service's addresses and keys, in one place. The program uses the defaults; the local run
// and the stand-in based tests name a JSON file in TARNWICK_SETTINGS whose keys replace them,
// and unit tests build their own values with Settings::defaults() and change what they need.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick {

struct Settings {
  // Tried in this order by sign-in, the report and the update check; [0] is also the web site
  // whose "/account" page the program opens. No trailing "/".
  std::vector<std::string> api_bases;
  // The update host's base; ends in "/update/".
  std::string update_base;
  // Standard Base64 of the P-256 SubjectPublicKeyInfo that verifies manifests.
  std::string manifest_key;
  // 16 ASCII characters each; the service uses the same values.
  std::string device_id_prefix;
  std::string tcp_login_prefix;
  // Public HTTPS address answering 204 that delay tests fetch through an outbound.
  std::string probe_url;
  // Certificate authorities in place of the system store (for the HTTPS service stand-in).
  std::optional<std::string> ca_file;
  // Entropy of the earlier product's protected "login.dat" (17 ASCII bytes).
  std::string login_dat_entropy;

  static Settings defaults();

  // `base` with the keys of a settings document replaced: "apiBases" (array of two strings),
  // "updateBase", "manifestKey", "probeUrl", "caFile" (strings). An unknown key or a value of
  // the wrong kind is an error, so a mistyped override never falls back to the real service.
  static base::Result<Settings> from_json(std::string_view text, Settings base);
  static base::Result<Settings> from_json(std::string_view text) { return from_json(text, defaults()); }

  // The defaults, overridden by the file named in TARNWICK_SETTINGS when that is set. An
  // unreadable or invalid file is an error naming the file.
  static base::Result<Settings> load();
};

}  // namespace tarnwick
