/*
 * Checks how digest_profile reads a JSON profile into a digest: the controller URL, relays with
 * their servers, UDP/TCP member pairs of regions, game selectors with their options and default,
 * and ping addresses taken from route rules. parse_profile_digest is the optional form, giving
 * nothing where digest_profile fails. Each case feeds one literal document and compares whole maps
 * or lists, so an extra or missing entry fails the test.
 */
#include <gtest/gtest.h>

#include "src/runtime/digest.h"

namespace {

using tarnwick::digest_profile;
using tarnwick::GameSelector;
using tarnwick::parse_profile_digest;
using tarnwick::ProfileDigest;
using tarnwick::UdpTcpPair;

// A failed read is reported here, and an empty digest is returned so that the caller's later
// expectations still run.
ProfileDigest digest(const char* text) {
  auto d = digest_profile(text);
  EXPECT_TRUE(d.ok()) << text;
  return d ? *d : ProfileDigest{};
}

TEST(Digest, NotJsonFailsWithTheReadersMessage) {
  auto d = digest_profile("{\"outbounds\": [");
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(d.message().empty());
  EXPECT_FALSE(parse_profile_digest(std::string("{\"outbounds\": [")).has_value());
  EXPECT_FALSE(parse_profile_digest(std::nullopt).has_value());
  // A second profile after a NUL: neither is read.
  const std::string two = std::string(R"({"outbounds": []})") + '\0' + R"({"outbounds": [{"tag": "x"}]})";
  // The first document, {"outbounds": []}, is 17 characters long, so the NUL sits at zero-based
  // offset 17; the read fails there rather than taking only the text before it.
  EXPECT_EQ(digest_profile(two).message(), "a NUL byte at offset 17");
  EXPECT_FALSE(parse_profile_digest(two).has_value());
}

TEST(Digest, EmptyDocumentsGiveTheDefaultController) {
  for (const char* text : {"[]", "{}", "7", R"({"outbounds": {}, "route": []})",
                           R"({"experimental": {"clash_api": {"external_controller": 9090}}})"}) {
    const auto d = digest(text);
    EXPECT_EQ(d.controller, "http://127.0.0.1:9090") << text;
    EXPECT_TRUE(d.games.empty() && d.relays.empty() && d.transports.empty() && d.ping_addresses.empty()) << text;
  }
  EXPECT_EQ(digest(R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:19090"}}})").controller,
            "http://127.0.0.1:19090");
}

// A selector whose options are a -udp and a -tcp relay becomes a region: the pair is recorded, the
// region takes its first member's server, and neither member is listed as a relay of its own.
TEST(Digest, RegionOverUdpAndTcpMembers) {
  const auto d = digest(R"({"outbounds": [
    {"type": "hysteria2", "tag": "relay-a-udp", "server": "198.51.100.1"},
    {"type": "vless", "tag": "relay-a-tcp", "server": "198.51.100.2"},
    {"type": "selector", "tag": "relay-a", "outbounds": ["relay-a-udp", "relay-a-tcp"]}
  ]})");
  EXPECT_EQ(d.relays, (std::map<std::string, std::string>{{"relay-a", "198.51.100.1"}}));
  EXPECT_EQ(d.transports, (std::map<std::string, UdpTcpPair>{{"relay-a", {"relay-a-udp", "relay-a-tcp"}}}));
  EXPECT_TRUE(d.games.empty());
}

// Game's default 5 is not a string, so its first option, "two-udp", becomes the default.
// "not-a-relay" is missing from the relays because its type is capitalized. Selectors with a
// non-relay option such as "direct" are games.
TEST(Digest, SelectorKinds) {
  const auto d = digest(R"({"outbounds": [
    {"type": "hysteria2", "tag": "relay-a-udp", "server": "198.51.100.1"},
    {"type": "hysteria2", "tag": "relay-a2-udp", "server": "198.51.100.3"},
    {"type": "vless", "tag": "relay-b", "server": "198.51.100.4"},
    {"type": "hysteria2", "tag": "relay-c"},
    {"type": "Hysteria2", "tag": "not-a-relay", "server": "x"},
    {"type": "direct", "tag": "direct"},
    {"type": "selector", "tag": "two-udp", "outbounds": ["relay-a-udp", "relay-a2-udp"]},
    {"type": "selector", "tag": "Game", "outbounds": ["two-udp", "relay-b", "direct"], "default": 5},
    {"type": "selector", "tag": "WithDirect", "outbounds": ["relay-b", "direct"], "default": "relay-b"},
    {"type": "selector", "tag": "NoOptions"},
    {"type": "selector", "tag": "EmptyOptions", "outbounds": [], "default": "x"},
    {"type": "selector", "tag": "NonStrings", "outbounds": [1, "relay-b", null]}
  ]})");
  // A region needs every option to be a relay; "two-udp" has no TCP member, so no pair.
  // "NonStrings" keeps only its string option, a relay, so it is a region too and takes
  // "relay-b" in as a member; "relay-c" has no server.
  EXPECT_EQ(d.relays, (std::map<std::string, std::string>{{"NonStrings", "198.51.100.4"},
                                                          {"relay-c", ""},
                                                          {"two-udp", "198.51.100.1"}}));
  EXPECT_TRUE(d.transports.empty());
  EXPECT_EQ(d.games, (std::vector<GameSelector>{
                         {"Game", {"two-udp", "relay-b", "direct"}, "two-udp"},
                         {"WithDirect", {"relay-b", "direct"}, "relay-b"},
                         {"NoOptions", {}, ""},
                         {"EmptyOptions", {}, "x"},
                     }));
}

// r1 pairs the first -udp option and the first -tcp option, and the bare "-udp" counts as one. r1
// takes s3 from its first option, "x-tcp". r2 has no -tcp member, so it gets no pair.
TEST(Digest, MemberSuffixRules) {
  const auto d = digest(R"({"outbounds": [
    {"type": "hysteria2", "tag": "-udp", "server": "s1"},
    {"type": "hysteria2", "tag": "x-udp", "server": "s2"},
    {"type": "vless", "tag": "x-tcp", "server": "s3"},
    {"type": "vless", "tag": "y-tcp", "server": "s4"},
    {"type": "selector", "tag": "r1", "outbounds": ["x-tcp", "-udp", "x-udp", "y-tcp"]},
    {"type": "selector", "tag": "r2", "outbounds": ["x-udp"]}
  ]})");
  EXPECT_EQ(d.transports, (std::map<std::string, UdpTcpPair>{{"r1", {"-udp", "x-tcp"}}}));
  // The region maps to the server of its first member; members are not relays of their own.
  EXPECT_EQ(d.relays, (std::map<std::string, std::string>{{"r1", "s3"}, {"r2", "s2"}}));
}

// "m" is a member of m2, so it is not listed on its own; "solo", which belongs to no selector, is.
TEST(Digest, RelayOutsideRegionsAndTagClashes) {
  const auto d = digest(R"({"outbounds": [
    {"type": "vless", "tag": "solo", "server": "s1"},
    {"type": "vless", "tag": "solo", "server": "s2"},
    {"type": "vless", "tag": "m", "server": "s3"},
    {"type": "selector", "tag": "m2", "outbounds": ["m"]}
  ]})");
  // A later outbound with the same tag replaces the server.
  EXPECT_EQ(d.relays, (std::map<std::string, std::string>{{"m2", "s3"}, {"solo", "s2"}}));
}

// Only object rules with a numeric override_port, a string outbound and an array ip_cidr whose
// first entry is a string count. relay-f's first entry is 5, so it is skipped. Any "/prefix" is
// cut off, and the address is not checked: relay-b's first rule has a null port, so its later
// "not-an-address/8" is kept.
TEST(Digest, PingAddresses) {
  const auto d = digest(R"({"route": {"rules": [
    {"override_port": 80, "outbound": "relay-a", "ip_cidr": ["203.0.113.7/32", "x"]},
    {"override_port": null, "outbound": "relay-b", "ip_cidr": ["203.0.113.8"]},
    {"override_port": 80, "outbound": "relay-c", "ip_cidr": "203.0.113.9/32"},
    {"override_port": 80, "outbound": "relay-d", "ip_cidr": []},
    {"outbound": "relay-e", "ip_cidr": ["203.0.113.10/32"]},
    {"override_port": 80, "outbound": "relay-f", "ip_cidr": [5, "203.0.113.11"]},
    {"override_port": 80, "outbound": 3, "ip_cidr": ["203.0.113.12"]},
    {"override_port": 80, "outbound": "relay-b", "ip_cidr": ["not-an-address/8"]},
    "rule"
  ]}})");
  EXPECT_EQ(d.ping_addresses,
            (std::map<std::string, std::string>{{"relay-a", "203.0.113.7"}, {"relay-b", "not-an-address"}}));
}

}  // namespace
