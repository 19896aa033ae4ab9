#include "src/runtime/run_config.h"

#include <map>

#include "base/digest.h"
#include "base/encoding.h"
#include "src/constants.h"
#include "src/runtime/digest.h"

namespace tarnwick {
namespace {

using base::Json;

// Where the rewrite descends, the value must be an object (or absent, then it is created).
base::Status require_object(const Json& parent, std::string_view key, std::string_view where) {
  const auto* v = base::json_find(parent, key);
  if (v != nullptr && !v->is_object())
    return base::error("the profile's " + std::string(where) + " is not a JSON object");
  return {};
}

bool is_integer_443(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 443;
  if (v.is_number_integer()) return v.get<std::int64_t>() == 443;
  return false;
}

// The first rule that sends port 443 "direct"; games routed by process name before it keep
// their traffic off multipath.
std::set<std::string> excluded_outbounds(const Json::array_t* rules) {
  std::set<std::string> before;
  if (rules == nullptr) return {};
  for (const auto& rule : *rules) {
    const auto* outbound = base::json_string(rule, "outbound");
    const auto* ports = base::json_array(rule, "port");
    if (outbound != nullptr && *outbound == DIRECT_OUTBOUND && ports != nullptr) {
      for (const auto& p : *ports)
        if (is_integer_443(p)) return before;
    }
    if (outbound != nullptr && rule.contains("process_name")) before.insert(*outbound);
  }
  return {};
}

void add_multipath(Json& doc, const MultipathInfo& mp) {
  const ProfileDigest digest = digest_profile_json(doc);
  Json* route = doc.contains("route") ? &doc["route"] : nullptr;
  Json* rules = route != nullptr && route->contains("rules") && (*route)["rules"].is_array() ? &(*route)["rules"]
                                                                                            : nullptr;
  const auto excluded = excluded_outbounds(rules ? rules->get_ptr<const Json::array_t*>() : nullptr);

  auto it = doc.find("outbounds");
  if (it == doc.end() || !it->is_array()) return;
  Json& outbounds = *it;

  for (const auto& tag : mp.relay_tags) {
    outbounds.push_back(Json{{"type", "socks"},
                             {"tag", multipath_outbound_tag(tag)},
                             {"version", "5"},
                             {"server", "127.0.0.1"},
                             {"server_port", mp.socks_port},
                             {"username", tag},
                             {"password", mp.socks_password},
                             {"network", "udp"}});
  }

  std::map<std::string, std::string> selector_of;  // game tag to its multipath selector
  for (const auto& game : digest.games) {
    if (excluded.count(game.tag) > 0) continue;
    std::vector<std::string> members;
    for (const auto& o : game.options)
      if (mp.relay_tags.count(o) > 0) members.push_back(multipath_outbound_tag(o));
    if (members.empty()) continue;
    members.insert(members.end(), game.options.begin(), game.options.end());
    const std::string mp_default = multipath_outbound_tag(game.default_);
    bool listed = false;
    for (const auto& m : members) listed = listed || m == mp_default;
    const std::string selector = multipath_selector_tag(game.tag);
    outbounds.push_back(Json{{"type", "selector"},
                             {"tag", selector},
                             {"outbounds", json_string_array(members)},
                             {"default", listed ? mp_default : game.default_},
                             {"interrupt_exist_connections", true}});
    selector_of[game.tag] = selector;
  }

  if (rules == nullptr || selector_of.empty()) return;
  Json rebuilt = Json::array();
  for (auto& rule : *rules) {
    const auto* outbound = base::json_string(rule, "outbound");
    auto sel = outbound != nullptr ? selector_of.find(*outbound) : selector_of.end();
    if (sel == selector_of.end()) {
      rebuilt.push_back(std::move(rule));
      continue;
    }
    if (const auto* network = base::json_find(rule, "network")) {
      if (network->is_string() && network->get_ref<const std::string&>() == "udp") rule["outbound"] = sel->second;
      rebuilt.push_back(std::move(rule));
      continue;
    }
    Json udp_copy = rule;
    udp_copy["network"] = "udp";
    udp_copy["outbound"] = sel->second;
    rebuilt.push_back(std::move(udp_copy));
    rebuilt.push_back(std::move(rule));
  }
  *rules = std::move(rebuilt);
}

base::Status fill_logins(Json& doc, const std::optional<SavedLogin>& login, std::string_view tcp_login_prefix) {
  auto it = doc.find("outbounds");
  if (it == doc.end() || !it->is_array()) return {};
  for (auto& ob : *it) {
    const auto* type = base::json_string(ob, "type");
    if (type == nullptr) continue;
    const char* field = *type == "hysteria2" ? "password" : *type == "vless" ? "uuid" : nullptr;
    if (field == nullptr) continue;
    const auto* value = base::json_string(ob, field);
    const std::string_view placeholder = *type == "hysteria2" ? LOGIN_PLACEHOLDER : TCP_LOGIN_PLACEHOLDER;
    if (value == nullptr || *value != placeholder) continue;
    if (!login) return base::error("not signed in");
    ob[field] = *type == "hysteria2" ? login->login_token() : tcp_login_text(login->login_secret, tcp_login_prefix);
  }
  return {};
}

}  // namespace

std::string tcp_login_text(std::string_view login_secret, std::string_view tcp_login_prefix) {
  const std::string hex1 = base::sha256_hex(login_secret);
  auto h2 = base::sha256(std::string(tcp_login_prefix) + hex1);
  h2[6] = static_cast<std::uint8_t>((h2[6] & 0x0F) | 0x40);
  h2[8] = static_cast<std::uint8_t>((h2[8] & 0x3F) | 0x80);
  const std::string hex = base::hex_lower(base::ByteView(h2.data(), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

base::Result<std::string> build_run_config(std::string_view profile_text,
                                           const std::optional<SavedLogin>& saved_login,
                                           std::string_view ui_secret,
                                           const std::filesystem::path& ui_dir,
                                           const std::filesystem::path& cache_path,
                                           const std::optional<MultipathInfo>& multipath,
                                           std::string_view tcp_login_prefix) {
  // sing-box reads what is written here: a number the document model would have to change
  // (an integer outside 64 bits becoming a double) refuses the profile instead.
  auto parsed = base::read_json(profile_text, {.exact_numbers = true});
  if (!parsed) return parsed.error();
  Json doc = std::move(parsed).value();
  if (!doc.is_object()) return base::error("the profile is not a JSON object");
  if (auto st = require_object(doc, "route", "\"route\""); !st) return st.error();
  if (auto st = require_object(doc, "experimental", "\"experimental\""); !st) return st.error();
  if (const auto* exp = base::json_object(doc, "experimental")) {
    if (auto st = require_object(*exp, "clash_api", "\"experimental\" / \"clash_api\""); !st) return st.error();
    if (auto st = require_object(*exp, "cache_file", "\"experimental\" / \"cache_file\""); !st) return st.error();
  }

  if (multipath) add_multipath(doc, *multipath);
  if (auto st = fill_logins(doc, saved_login, tcp_login_prefix); !st) return st.error();

  Json& experimental = doc["experimental"];
  experimental["clash_api"]["secret"] = std::string(ui_secret);
  experimental["clash_api"]["external_ui"] = ui_dir.string();
  experimental["cache_file"]["path"] = cache_path.string();
  return base::dump_json(doc);
}

base::Json json_string_array(const std::vector<std::string>& texts) {
  base::Json a = base::Json::array();
  for (const auto& t : texts) a.push_back(t);
  return a;
}

std::string multipath_outbound_tag(std::string_view relay_tag) {
  return std::string(relay_tag) + std::string(MULTIPATH_OUTBOUND_SUFFIX);
}

std::string multipath_selector_tag(std::string_view game_tag) {
  return std::string(game_tag) + std::string(MULTIPATH_SELECTOR_SUFFIX);
}

}  // namespace tarnwick
