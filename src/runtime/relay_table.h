// The multipath relay table: for every relay the profile lets the multipath transport serve, its
// UDP endpoint (an IP literal and the fixed port) and its P-256 public key, read from the PEM
// text of its Hysteria2 outbounds.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tarnwick {

// An uncompressed P-256 point: 0x04, then X and Y, 32 bytes each, big-endian. Only points that
// lie on the curve are ever stored.
using P256Point = std::array<std::uint8_t, 65>;

// One relay of the table; the multipath client's RelayConfig is made from it (address and port
// give `addr`, the point gives `server_key`).
struct RelayEntry {
  std::string ip;          // the IP literal in canonical text form
  bool ipv6 = false;       // IPv6 endpoints carry flow information 0 and scope 0
  std::uint16_t port = 0;  // RELAY_UDP_PORT
  P256Point server_key{};

  bool operator==(const RelayEntry&) const = default;
};

using RelayTable = std::map<std::string, RelayEntry>;
// Server text, exactly as written in the profile, to that server's key.
using RelayKeyMap = std::unordered_map<std::string, P256Point>;

// Empty when the text is not JSON.
RelayTable multipath_relays_from_profile(std::string_view profile_text);
// Nothing for a server text that is not an IP literal or has no key.
std::optional<std::pair<std::string, RelayEntry>> make_relay_config(const RelayKeyMap& keys,
                                                                    std::string_view relay_tag,
                                                                    std::string_view server);

// The key in a PEM text (a bare public key or a whole certificate): the first P-256
// SubjectPublicKeyInfo header in the decoded bytes and the point after it. None when the text
// does not decode, holds no such header, or the point is not on the curve.
std::optional<P256Point> p256_key_from_pem(std::string_view pem);

}  // namespace tarnwick
