#include <gtest/gtest.h>


#include "base/json.h"
#include "src/runtime/digest.h"
#include "src/runtime/run_config.h"

namespace {

using base::Json;
using tarnwick::build_run_config;
using tarnwick::MultipathInfo;
using tarnwick::SavedLogin;

constexpr std::string_view kPrefix = "tarnwick-tcp-id:";
const SavedLogin kLogin{"ann@example.com", "user1", "s3cret"};

// Outbounds: A and C over Hysteria2, B over VLESS; games Game (A, B, direct) and Other (B).
constexpr const char* kProfile = R"({
  "outbounds": [
    {"type": "hysteria2", "tag": "relay-a", "server": "203.0.113.1", "password": "{{login}}"},
    {"type": "vless", "tag": "relay-b", "server": "203.0.113.2", "uuid": "{{tcp-login}}"},
    {"type": "hysteria2", "tag": "relay-c", "server": "203.0.113.3", "password": "{{login}}x"},
    {"type": "direct", "tag": "direct"},
    {"type": "selector", "tag": "Game", "outbounds": ["relay-a", "relay-b", "direct"], "default": "relay-a"},
    {"type": "selector", "tag": "Other", "outbounds": ["relay-b", "direct"], "default": "relay-b"}
  ],
  "route": {"rules": [
    {"process_name": ["game.exe"], "outbound": "Game"},
    {"port": [443], "outbound": "direct"},
    {"process_name": ["other.exe"], "outbound": "Other"}
  ]},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "old"}}
})";

Json build(std::string_view profile, const std::optional<MultipathInfo>& mp,
           const std::optional<SavedLogin>& login = kLogin) {
  auto out = build_run_config(profile, login, "dash-secret", "/opt/tarnwick/ui", "/opt/tarnwick/data/cache.db", mp,
                              kPrefix);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.message());
  if (!out) return Json();
  // Compact, with every object's keys in byte order.
  auto parsed = base::parse_json(*out);
  EXPECT_TRUE(parsed.ok());
  EXPECT_EQ(base::dump_json(*parsed), *out);
  return parsed ? *parsed : Json();
}

MultipathInfo serving(std::set<std::string> tags) { return MultipathInfo{"pw-24-characters-long-xx", tags, 40123}; }

std::vector<std::string> tags_of(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& ob : doc["outbounds"]) out.push_back(ob.value("tag", ""));
  return out;
}

TEST(RunConfig, WithoutMultipathOnlyLoginsAndClashSettingsChange) {
  const Json doc = build(kProfile, std::nullopt);
  Json expected = base::parse_json(kProfile).value();
  expected["outbounds"][0]["password"] = "user1:s3cret";
  expected["outbounds"][1]["uuid"] = "51895330-c8ea-427e-b3c1-b5407fa7ca46";
  expected["experimental"]["clash_api"]["secret"] = "dash-secret";
  expected["experimental"]["clash_api"]["external_ui"] = "/opt/tarnwick/ui";
  expected["experimental"]["cache_file"]["path"] = "/opt/tarnwick/data/cache.db";
  EXPECT_EQ(doc, expected);
  // A placeholder inside a longer text is not one.
  EXPECT_EQ(doc["outbounds"][2]["password"], "{{login}}x");
}

TEST(RunConfig, LoginPlaceholdersNeedASavedLogin) {
  auto out = build_run_config(kProfile, std::nullopt, "s", "ui", "c", std::nullopt, kPrefix);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.message(), "not signed in");
  auto vless_only = build_run_config(R"({"outbounds":[{"type":"vless","uuid":"{{tcp-login}}"}]})", std::nullopt, "s",
                                     "ui", "c", std::nullopt, kPrefix);
  ASSERT_FALSE(vless_only.ok());
  EXPECT_EQ(vless_only.message(), "not signed in");
  // Without placeholders no login is needed, and missing objects are created.
  const Json doc = build(R"({"outbounds":[{"type":"hysteria2","password":"fixed"}]})", std::nullopt, std::nullopt);
  EXPECT_EQ(doc["outbounds"][0]["password"], "fixed");
  EXPECT_EQ(doc["experimental"]["clash_api"], (Json{{"external_ui", "/opt/tarnwick/ui"}, {"secret", "dash-secret"}}));
}

TEST(RunConfig, TcpLoginText) {
  EXPECT_EQ(tarnwick::tcp_login_text("s3cret", kPrefix), "51895330-c8ea-427e-b3c1-b5407fa7ca46");
  // An empty secret still gives a well-formed version-4 UUID.
  const auto empty = tarnwick::tcp_login_text("", kPrefix);
  EXPECT_EQ(empty, "2a6ddaf3-c275-45a9-ab25-e88dd1efb0d2");
  ASSERT_EQ(empty.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(empty[i], '-');
  EXPECT_EQ(empty[14], '4');                                       // version 4
  EXPECT_NE(std::string("89ab").find(empty[19]), std::string::npos);  // variant 1
}

TEST(RunConfig, ProfileShapesThatCannotBeRewritten) {
  struct Case {
    const char* profile;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "the profile is not a JSON object"},
      {R"("text")", "the profile is not a JSON object"},
      {R"({"route": []})", "the profile's \"route\" is not a JSON object"},
      {R"({"experimental": "x"})", "the profile's \"experimental\" is not a JSON object"},
      {R"({"experimental": {"clash_api": null}})", "the profile's \"experimental\" / \"clash_api\" is not a JSON object"},
      {R"({"experimental": {"cache_file": 1}})", "the profile's \"experimental\" / \"cache_file\" is not a JSON object"},
  };
  for (const auto& c : cases) {
    for (const auto& mp : {std::optional<MultipathInfo>(), std::optional<MultipathInfo>(serving({"relay-a"}))}) {
      auto out = build_run_config(c.profile, kLogin, "s", "ui", "c", mp, kPrefix);
      ASSERT_FALSE(out.ok()) << c.profile;
      EXPECT_EQ(out.message(), c.error);
    }
  }
  auto not_json = build_run_config("{", kLogin, "s", "ui", "c", std::nullopt, kPrefix);
  ASSERT_FALSE(not_json.ok());
  EXPECT_FALSE(not_json.message().empty());
}

TEST(RunConfig, MultipathOutboundsAndSelectors) {
  // Game's process rule stands before the 443 rule: Game is excluded; Other is not.
  const Json doc = build(kProfile, serving({"relay-b", "relay-a"}));
  EXPECT_EQ(tags_of(doc), (std::vector<std::string>{"relay-a", "relay-b", "relay-c", "direct", "Game", "Other",
                                                     "relay-a-mp", "relay-b-mp", "Other (multipath)"}));
  EXPECT_EQ(doc["outbounds"][6], (Json{{"type", "socks"},
                                       {"tag", "relay-a-mp"},
                                       {"version", "5"},
                                       {"server", "127.0.0.1"},
                                       {"server_port", 40123},
                                       {"username", "relay-a"},
                                       {"password", "pw-24-characters-long-xx"},
                                       {"network", "udp"}}));
  EXPECT_EQ(doc["outbounds"][8], (Json{{"type", "selector"},
                                       {"tag", "Other (multipath)"},
                                       {"outbounds", {"relay-b-mp", "relay-b", "direct"}},
                                       {"default", "relay-b-mp"},
                                       {"interrupt_exist_connections", true}}));
}

TEST(RunConfig, MembersAndDefaultOfAMultipathSelector) {
  struct Case {
    const char* default_;
    const char* expected_default;
  };
  for (const auto& c : {Case{"relay-a", "relay-a-mp"}, Case{"relay-b", "relay-b"}, Case{"direct", "direct"}}) {
    std::string profile = R"({"outbounds": [
      {"type": "hysteria2", "tag": "relay-a", "server": "s"},
      {"type": "hysteria2", "tag": "relay-b", "server": "s"},
      {"type": "selector", "tag": "G", "outbounds": ["relay-a", "relay-b", "direct"], "default": ")" +
                          std::string(c.default_) + R"("}]})";
    const Json doc = build(profile, serving({"relay-a"}));
    const Json& sel = doc["outbounds"].back();
    EXPECT_EQ(sel["tag"], "G (multipath)");
    EXPECT_EQ(sel["outbounds"], (Json{"relay-a-mp", "relay-a", "relay-b", "direct"}));
    EXPECT_EQ(sel["default"], c.expected_default) << c.default_;
  }
}

TEST(RunConfig, GamesWithoutServedRelaysAreLeftAlone) {
  const char* profile = R"({"outbounds": [
      {"type": "hysteria2", "tag": "relay-a", "server": "s"},
      {"type": "selector", "tag": "G", "outbounds": ["relay-a", "direct"]}],
    "route": {"rules": [{"outbound": "G", "process_name": ["g.exe"]}]}})";
  const Json doc = build(profile, serving({"relay-z"}));
  EXPECT_EQ(tags_of(doc), (std::vector<std::string>{"relay-a", "G", "relay-z-mp"}));
  EXPECT_EQ(doc["route"], base::parse_json(R"({"rules": [{"outbound": "G", "process_name": ["g.exe"]}]})").value());
}

TEST(RunConfig, ExclusionRule) {
  struct Case {
    const char* name;
    const char* rules;
    bool excluded;
  };
  const Case cases[] = {
      {"process rule before the 443 rule", R"([{"process_name": "g.exe", "outbound": "G"},
                                              {"port": [80, 443], "outbound": "direct"}])", true},
      {"process rule after it", R"([{"port": [443], "outbound": "direct"},
                                    {"process_name": ["g.exe"], "outbound": "G"}])", false},
      {"no 443 rule", R"([{"process_name": ["g.exe"], "outbound": "G"}])", false},
      {"443.0 does not count", R"([{"process_name": ["g.exe"], "outbound": "G"},
                                   {"port": [443.0], "outbound": "direct"}])", false},
      {"\"443\" does not count", R"([{"process_name": ["g.exe"], "outbound": "G"},
                                     {"port": ["443"], "outbound": "direct"}])", false},
      {"443 to another outbound", R"([{"process_name": ["g.exe"], "outbound": "G"},
                                      {"port": [443], "outbound": "block"}])", false},
      {"rule without process_name", R"([{"ip_cidr": ["1.2.3.4"], "outbound": "G"},
                                        {"port": [443], "outbound": "direct"}])", false},
      {"first 443 rule decides", R"([{"port": [443], "outbound": "direct"},
                                     {"process_name": [], "outbound": "G"},
                                     {"port": [443], "outbound": "direct"}])", false},
  };
  for (const auto& c : cases) {
    std::string profile = R"({"outbounds": [
        {"type": "hysteria2", "tag": "relay-a", "server": "s"},
        {"type": "selector", "tag": "G", "outbounds": ["relay-a", "direct"]}],
      "route": {"rules": )" + std::string(c.rules) + "}}";
    const Json doc = build(profile, serving({"relay-a"}));
    const bool has_selector = tags_of(doc).back() == "G (multipath)";
    EXPECT_EQ(has_selector, !c.excluded) << c.name;
  }
}

TEST(RunConfig, RouteRulesOfRememberedGames) {
  const char* profile = R"({"outbounds": [
      {"type": "hysteria2", "tag": "relay-a", "server": "s"},
      {"type": "selector", "tag": "G", "outbounds": ["relay-a", "direct"]}],
    "route": {"rules": [
      {"process_name": ["g.exe"], "outbound": "G", "network": "udp"},
      {"process_name": ["g.exe"], "outbound": "G", "network": "tcp"},
      {"process_name": ["g.exe"], "outbound": "G", "network": ["udp"]},
      {"process_name": ["g.exe"], "outbound": "G"},
      {"process_name": ["h.exe"], "outbound": "H"},
      "not an object",
      {"outbound": 5}
    ]}})";
  const Json doc = build(profile, serving({"relay-a"}));
  EXPECT_EQ(doc["route"]["rules"], base::parse_json(R"J([
      {"process_name": ["g.exe"], "outbound": "G (multipath)", "network": "udp"},
      {"process_name": ["g.exe"], "outbound": "G", "network": "tcp"},
      {"process_name": ["g.exe"], "outbound": "G", "network": ["udp"]},
      {"process_name": ["g.exe"], "outbound": "G (multipath)", "network": "udp"},
      {"process_name": ["g.exe"], "outbound": "G"},
      {"process_name": ["h.exe"], "outbound": "H"},
      "not an object",
      {"outbound": 5}
    ])J").value());
}

TEST(RunConfig, OutboundsThatAreNotAListGetNoMultipath) {
  const Json doc = build(R"({"outbounds": {"a": 1}, "route": {"rules": [{"outbound": "G"}]}})", serving({"relay-a"}));
  EXPECT_EQ(doc["outbounds"], (Json{{"a", 1}}));
  EXPECT_EQ(doc["route"]["rules"], (Json{{{"outbound", "G"}}}));
}

TEST(RunConfig, ExactBytes) {
  // Keys sorted at every level, no blanks, the port an integer, Burmese text as UTF-8, and a
  // folder name that is not UTF-8 written with U+FFFD in its place.
  const char* profile = R"({"route": {"rules": [{"outbound": "G", "process_name": ["g.exe"]}]},
    "outbounds": [
      {"type": "hysteria2", "tag": "relay-a", "server": "s", "password": "{{login}}", "up_mbps": 10},
      {"type": "selector", "tag": "G", "outbounds": ["relay-a", "direct"], "note": "ဂိမ်း"}]})";
  auto out = build_run_config(profile, kLogin, "dash", "/ui\xff", "/data/cache.db", serving({"relay-a"}), kPrefix);
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(*out,
            R"J({"experimental":{"cache_file":{"path":"/data/cache.db"},"clash_api":{"external_ui":"/ui)J"
            "\xEF\xBF\xBD"
            R"J(","secret":"dash"}},"outbounds":[)J"
            R"J({"password":"user1:s3cret","server":"s","tag":"relay-a","type":"hysteria2","up_mbps":10},)J"
            R"J({"note":"ဂိမ်း","outbounds":["relay-a","direct"],"tag":"G","type":"selector"},)J"
            R"J({"network":"udp","password":"pw-24-characters-long-xx","server":"127.0.0.1","server_port":40123,)J"
            R"J("tag":"relay-a-mp","type":"socks","username":"relay-a","version":"5"},)J"
            R"J({"default":"relay-a-mp","interrupt_exist_connections":true,"outbounds":["relay-a-mp","relay-a","direct"],)J"
            R"J("tag":"G (multipath)","type":"selector"}],)J"
            R"J("route":{"rules":[{"network":"udp","outbound":"G (multipath)","process_name":["g.exe"]},)J"
            R"J({"outbound":"G","process_name":["g.exe"]}]}})J");
}

// sing-box reads the numbers as the profile wrote them, or the start stops with an error that
// names the key: an integer outside 64 bits is never passed on as a rounded double.
TEST(RunConfig, NumbersArePassedOnUnchangedOrRefused) {
  struct Case {
    std::string number;
    const char* refusal;  // nullptr: carried byte for byte
  };
  const Case cases[] = {
      {"18446744073709551615", nullptr},
      {"-9223372036854775808", nullptr},
      {"0.1", nullptr},
      {"1e+300", nullptr},
      {"18446744073709551616", "\"/outbounds/0/up_mbps\" does not fit in 64 bits"},
      {"-9223372036854775809", "\"/outbounds/0/up_mbps\" does not fit in 64 bits"},
      {std::string(400, '9'), "\"/outbounds/0/up_mbps\" does not fit in 64 bits"},
  };
  for (const auto& c : cases) {
    const std::string profile = R"({"outbounds":[{"tag":"relay-a","type":"hysteria2","up_mbps":)" + c.number + "}]}";
    auto out = build_run_config(profile, kLogin, "dash", "/ui", "/data/cache.db", std::nullopt, kPrefix);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(out.ok()) << c.number << ": " << out.message();
      EXPECT_NE(out->find(R"("up_mbps":)" + c.number + "}"), std::string::npos) << *out;
    } else {
      ASSERT_FALSE(out.ok()) << *out;
      EXPECT_NE(out.message().find(c.refusal), std::string::npos) << out.message();
    }
  }
}

// A profile nested far deeper than any real one is refused with a clear error; it used to run
// the writer out of stack at every boost start.
TEST(RunConfig, DeepProfilesAreRefused) {
  std::string deep = R"({"outbounds":[],"x":)";
  for (int i = 0; i < 66000; ++i) deep += "[";
  for (int i = 0; i < 66000; ++i) deep += "]";
  deep += "}";
  for (const auto& mp : {std::optional<MultipathInfo>(), std::optional<MultipathInfo>(serving({"relay-a"}))}) {
    auto out = build_run_config(deep, kLogin, "dash", "/ui", "/data/cache.db", mp, kPrefix);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.message().find("nested deeper than 512 levels"), std::string::npos) << out.message();
  }
  EXPECT_FALSE(tarnwick::digest_profile(deep).ok());
}

TEST(RunConfig, JsonStringArrayKeepsOrder) {
  EXPECT_EQ(base::dump_json(tarnwick::json_string_array({"b", "a", "b"})), R"(["b","a","b"])");
  EXPECT_EQ(base::dump_json(tarnwick::json_string_array({})), "[]");
}

}  // namespace
