#include "src/runtime/relay_table.h"

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <memory>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "src/constants.h"
#include "src/runtime/digest.h"

namespace tarnwick {
namespace {

// DER of a P-256 SubjectPublicKeyInfo up to its point: SEQUENCE (89 bytes) { SEQUENCE
// { OID id-ecPublicKey, OID prime256v1 }, BIT STRING (66 bytes, 0 unused bits) }.
constexpr std::uint8_t kSpkiHeader[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                          0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                          0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

bool on_p256(const P256Point& point) {
  if (point[0] != 0x04) return false;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            &EC_GROUP_free);
  if (!group) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), &EC_POINT_free);
  if (!p) return false;
  if (EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), nullptr) != 1) return false;
  return EC_POINT_is_on_curve(group.get(), p.get(), nullptr) == 1;
}

struct IpLiteral {
  std::string text;
  bool ipv6 = false;
};

// A dotted IPv4 address or a bare IPv6 address, nothing before or after it. inet_pton reads
// up to a NUL, so a text holding one would pass as the address before it.
std::optional<IpLiteral> parse_ip_literal(std::string_view server) {
  if (server.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(server);
  char canonical[INET6_ADDRSTRLEN] = {};
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, canonical, sizeof canonical) != nullptr)
    return IpLiteral{canonical, false};
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, canonical, sizeof canonical) != nullptr)
    return IpLiteral{canonical, true};
  return std::nullopt;
}

}  // namespace

std::optional<P256Point> p256_key_from_pem(std::string_view pem) {
  std::string body;
  for (auto line : base::split(pem, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) == "-----") continue;
    body += line;
  }
  auto der = base::base64_decode(base::trim(body));
  if (!der || der->size() < sizeof kSpkiHeader) return std::nullopt;
  const auto at = std::search(der->begin(), der->end(), std::begin(kSpkiHeader), std::end(kSpkiHeader));
  if (at == der->end()) return std::nullopt;
  const auto start = static_cast<std::size_t>(at - der->begin()) + sizeof kSpkiHeader;
  P256Point point;
  if (der->size() - start < point.size()) return std::nullopt;
  std::copy_n(der->begin() + static_cast<std::ptrdiff_t>(start), point.size(), point.begin());
  if (!on_p256(point)) return std::nullopt;
  return point;
}

std::optional<std::pair<std::string, RelayEntry>> make_relay_config(const RelayKeyMap& keys,
                                                                    std::string_view relay_tag,
                                                                    std::string_view server) {
  auto ip = parse_ip_literal(server);
  if (!ip) return std::nullopt;
  auto key = keys.find(std::string(server));
  if (key == keys.end()) return std::nullopt;
  return std::pair{std::string(relay_tag), RelayEntry{ip->text, ip->ipv6, RELAY_UDP_PORT, key->second}};
}

RelayTable multipath_relays_from_profile(std::string_view profile_text) {
  auto doc = base::parse_json(profile_text);
  if (!doc) return {};
  const ProfileDigest digest = digest_profile_json(*doc);

  RelayKeyMap keys;
  if (const auto* outbounds = base::json_array(*doc, "outbounds")) {
    for (const auto& ob : *outbounds) {
      const auto* type = base::json_string(ob, "type");
      const auto* server = base::json_string(ob, "server");
      const auto* tls = base::json_object(ob, "tls");
      const auto* cert = tls ? base::json_string(*tls, "certificate") : nullptr;
      if (type == nullptr || *type != "hysteria2" || server == nullptr || cert == nullptr) continue;
      if (auto key = p256_key_from_pem(*cert)) keys[*server] = *key;
    }
  }

  RelayTable table;
  for (const auto& [tag, server] : digest.relays) {
    if (auto entry = make_relay_config(keys, tag, server)) table.insert(std::move(*entry));
  }
  return table;
}

}  // namespace tarnwick
