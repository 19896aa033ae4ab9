// The profile digest: the summary of a relay profile (a sing-box configuration with
// placeholders) that the rest of the program works from. A pure function of the profile text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarnwick {

// A selector the user steers: its tag, its members in profile order and its default member.
struct GameSelector {
  std::string tag;
  std::vector<std::string> options;
  // The "default" text when it is a string, else the first option, else empty. ("default" is a
  // keyword.)
  std::string default_;

  bool operator==(const GameSelector&) const = default;
};

// The UDP and TCP members of a region selector.
struct UdpTcpPair {
  std::string udp;
  std::string tcp;

  bool operator==(const UdpTcpPair&) const = default;
};

struct ProfileDigest {
  // "http://" followed by the Clash API address ("127.0.0.1:9090" by default).
  std::string controller;
  // Game selectors, in profile order.
  std::vector<GameSelector> games;
  // Region selector tag to the server of its first member, and every relay outbound outside the
  // regions to its own server.
  std::map<std::string, std::string> relays;
  // Regions that have both a UDP and a TCP member.
  std::map<std::string, UdpTcpPair> transports;
  // Outbound tag to the address of the relay-side ping endpoint reached through it.
  std::map<std::string, std::string> ping_addresses;

  bool operator==(const ProfileDigest&) const = default;
};

// Fails only for text that is not JSON (with the reader's message).
base::Result<ProfileDigest> digest_profile(std::string_view profile_text);
// The same over a parsed document.
ProfileDigest digest_profile_json(const base::Json& profile);
// None without a text or when it is not JSON.
std::optional<ProfileDigest> parse_profile_digest(const std::optional<std::string>& profile_text);

}  // namespace tarnwick
