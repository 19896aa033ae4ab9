// The run configuration: the installed profile turned into the configuration sing-box runs
// with. A pure function of its inputs; it touches no file and no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "src/credentials/saved_login.h"

namespace tarnwick {

// What the run configuration learns about the running multipath client.
struct MultipathInfo {
  std::string socks_password;          // per start, for the local SOCKS5 endpoint
  std::set<std::string> relay_tags;    // relays the client serves
  std::uint16_t socks_port = 0;        // on 127.0.0.1
};

// Compact JSON, every object's keys in byte order. Errors: the JSON reader's message, "not
// signed in" for a login placeholder without a saved login, or a text naming the part of the
// profile that is not a JSON object.
base::Result<std::string> build_run_config(std::string_view profile_text,
                                           const std::optional<SavedLogin>& saved_login,
                                           std::string_view ui_secret,
                                           const std::filesystem::path& ui_dir,
                                           const std::filesystem::path& cache_path,
                                           const std::optional<MultipathInfo>& multipath,
                                           std::string_view tcp_login_prefix);

// The VLESS user id derived from the login secret: a version-4, variant-1 UUID text.
std::string tcp_login_text(std::string_view login_secret, std::string_view tcp_login_prefix);

// The JSON array of the texts, in order.
base::Json json_string_array(const std::vector<std::string>& texts);

// "<relay tag>-mp" and "<game tag> (multipath)".
std::string multipath_outbound_tag(std::string_view relay_tag);
std::string multipath_selector_tag(std::string_view game_tag);

}  // namespace tarnwick
