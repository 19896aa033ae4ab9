#include "src/runtime/digest.h"

#include <set>

#include "src/constants.h"

namespace tarnwick {
namespace {

bool is_relay_type(const std::string* type) {
  return type != nullptr && (*type == "vless" || *type == "hysteria2");
}

}  // namespace

ProfileDigest digest_profile_json(const base::Json& profile) {
  ProfileDigest d;

  std::map<std::string, std::string> relay_servers;
  std::vector<GameSelector> candidates;
  if (const auto* outbounds = base::json_array(profile, "outbounds")) {
    for (const auto& ob : *outbounds) {
      const auto* type = base::json_string(ob, "type");
      const auto* tag = base::json_string(ob, "tag");
      if (is_relay_type(type)) {
        const auto* server = base::json_string(ob, "server");
        relay_servers[tag ? *tag : std::string()] = server ? *server : std::string();
      } else if (type != nullptr && *type == "selector") {
        GameSelector g;
        g.tag = tag ? *tag : std::string();
        if (const auto* opts = base::json_array(ob, "outbounds")) {
          for (const auto& o : *opts)
            if (o.is_string()) g.options.push_back(o.get<std::string>());
        }
        if (const auto* def = base::json_string(ob, "default")) {
          g.default_ = *def;
        } else if (!g.options.empty()) {
          g.default_ = g.options.front();
        }
        candidates.push_back(std::move(g));
      }
    }
  }

  std::set<std::string> region_members;
  for (const auto& c : candidates) {
    if (c.options.empty()) continue;
    bool all_relays = true;
    for (const auto& o : c.options) all_relays = all_relays && relay_servers.count(o) > 0;
    if (!all_relays) continue;
    d.relays[c.tag] = relay_servers.at(c.options.front());
    const std::string* udp = nullptr;
    const std::string* tcp = nullptr;
    for (const auto& o : c.options) {
      if (udp == nullptr && o.ends_with(UDP_MEMBER_SUFFIX)) udp = &o;
      if (tcp == nullptr && o.ends_with(TCP_MEMBER_SUFFIX)) tcp = &o;
    }
    if (udp != nullptr && tcp != nullptr) d.transports[c.tag] = UdpTcpPair{*udp, *tcp};
    region_members.insert(c.options.begin(), c.options.end());
  }
  for (const auto& [tag, server] : relay_servers) {
    if (region_members.count(tag) == 0) d.relays[tag] = server;
  }
  for (auto& c : candidates) {
    if (d.relays.count(c.tag) == 0) d.games.push_back(std::move(c));
  }

  if (const auto* route = base::json_object(profile, "route")) {
    if (const auto* rules = base::json_array(*route, "rules")) {
      for (const auto& rule : *rules) {
        if (!rule.is_object() || !rule.contains("override_port")) continue;
        const auto* outbound = base::json_string(rule, "outbound");
        const auto* cidrs = base::json_array(rule, "ip_cidr");
        if (outbound == nullptr || cidrs == nullptr || cidrs->empty() || !cidrs->front().is_string()) continue;
        const auto& first = cidrs->front().get_ref<const std::string&>();
        d.ping_addresses[*outbound] = first.substr(0, first.find('/'));
      }
    }
  }

  const base::Json* controller = nullptr;
  if (const auto* exp = base::json_object(profile, "experimental")) {
    if (const auto* api = base::json_object(*exp, "clash_api")) controller = base::json_find(*api, "external_controller");
  }
  d.controller = "http://" + (controller != nullptr && controller->is_string() ? controller->get<std::string>()
                                                                               : std::string(DEFAULT_CONTROLLER));
  return d;
}

base::Result<ProfileDigest> digest_profile(std::string_view profile_text) {
  auto doc = base::parse_json(profile_text);
  if (!doc) return doc.error();
  return digest_profile_json(*doc);
}

std::optional<ProfileDigest> parse_profile_digest(const std::optional<std::string>& profile_text) {
  if (!profile_text) return std::nullopt;
  auto d = digest_profile(*profile_text);
  if (!d) return std::nullopt;
  return std::move(d).value();
}

}  // namespace tarnwick
