// The game probes: which connection stands for each game, the relay "/ping" figure, and a whole
// measurement against a fake Clash API, fake relay endpoints and a fake ICMP layer.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/json.h"
#include "src/gameping/gameping.h"
#include "tests/engine_monitor_support.h"

namespace {

using namespace std::chrono_literals;
using monitor_test::FakeClash;
using monitor_test::FakeRelayPing;
using platform::net::FakeIcmp;
using platform::net::Ipv4;
using tarnwick::GameTarget;
using tarnwick::ProfileDigest;

// Parses the dotted text of a test address; every literal in this file is a valid IPv4 address, so
// the value is always present.
Ipv4 ip(const char* text) { return platform::net::parse_ipv4(text).value(); }

TEST(GameScan, ExcludedDestinations) {
  const char* excluded[] = {"0.0.0.0",     "224.0.0.1",       "239.1.1.1",       "255.255.255.255",
                            "10.1.2.3",    "127.0.0.1",       "169.254.10.10",   "172.16.0.1",
                            "172.31.255.255", "192.168.1.1",  "100.64.0.1",      "100.127.255.255",
                            "192.0.2.55"};
  const char* passing[] = {"0.0.0.1",     "0.255.255.255", "198.51.100.7", "203.0.113.9", "172.32.0.1",
                           "172.15.255.255", "100.63.255.255", "100.128.0.0", "192.0.3.1",  "223.255.255.255",
                           "169.253.1.1", "8.8.8.8"};
  for (const char* a : excluded) EXPECT_TRUE(tarnwick::is_excluded_destination(ip(a))) << a;
  for (const char* a : passing) EXPECT_FALSE(tarnwick::is_excluded_destination(ip(a))) << a;
}

// Two relays and two game selectors. Dota's default is "direct", so rule 3 takes its first relay
// option, relay-sg. CS's default is the relay relay-sg, which wins over its first option relay-jp.
ProfileDigest scan_digest() {
  ProfileDigest d;
  d.relays = {{"relay-sg", "203.0.113.1"}, {"relay-jp", "203.0.113.2"}};
  d.games = {{"Dota", {"direct", "relay-sg", "relay-jp"}, "direct"},
             {"CS", {"relay-jp", "relay-sg"}, "relay-sg"}};
  return d;
}

// Builds one element of a Clash /connections list. The byte counts are Json values so cases can
// pass fractions, negatives or leave them out.
base::Json connection(std::vector<base::Json> chains, base::Json destination, base::Json upload = 0,
                      base::Json download = 0) {
  return base::Json{{"chains", chains},
                    {"metadata", {{"destinationIP", destination}}},
                    {"upload", upload},
                    {"download", download}};
}

base::Json list(std::vector<base::Json> connections) { return base::Json{{"connections", connections}}; }

// The last chain entry names the game selector and the entries before it are searched for a relay.
// An "-mp" outbound maps to its relay and to the selector without the " (multipath)" suffix. The
// case "relay-xx-mp" shows an unknown relay there falls through to the next rule.
TEST(GameScan, RulesForTheRelayOfAConnection) {
  struct Case {
    const char* name;
    base::Json element;
    std::map<std::string, std::string> want;  // game to relay
  };
  // A one-entry chain has no game tag, so it gives nothing. Non-string entries are dropped from
  // the chain, which leaves it one entry long. Private, shared-address, IPv6 and non-string
  // destinations drop the connection.
  const Case cases[] = {
      {"rule 1: a multipath outbound", connection({"relay-sg-mp", "Dota (multipath)"}, "198.51.100.7"),
       {{"Dota", "relay-sg"}}},
      {"rule 1 needs the relay: falls to rule 2", connection({"relay-xx-mp", "relay-jp", "Dota"}, "198.51.100.7"),
       {{"Dota", "relay-jp"}}},
      {"rule 2: the first relay in the chain", connection({"relay-sg-udp", "relay-sg", "Dota"}, "198.51.100.7"),
       {{"Dota", "relay-sg"}}},
      {"rule 3: direct, the selector's first relay option", connection({"direct", "Dota"}, "198.51.100.7"),
       {{"Dota", "relay-sg"}}},
      {"rule 3: direct, the selector's default relay", connection({"direct", "CS"}, "198.51.100.7"),
       {{"CS", "relay-sg"}}},
      {"rule 3: direct for a tag no selector has", connection({"direct", "Quake"}, "198.51.100.7"), {}},
      {"no relay at all", connection({"block", "Dota"}, "198.51.100.7"), {}},
      {"a single chain", connection({"relay-sg"}, "198.51.100.7"), {}},
      {"non-strings are left out of the chain", connection({"relay-sg", 5, nullptr}, "198.51.100.7"), {}},
      {"private destination", connection({"relay-sg", "Dota"}, "192.168.4.4"), {}},
      {"shared-address destination", connection({"relay-sg", "Dota"}, "100.64.3.3"), {}},
      {"IPv6 destination", connection({"relay-sg", "Dota"}, "2001:db8::7"), {}},
      {"destination not a string", connection({"relay-sg", "Dota"}, 42), {}},
      {"0.1.2.3 passes", connection({"relay-sg", "Dota"}, "0.1.2.3"), {{"Dota", "relay-sg"}}},
      {"not an object", base::Json::array({"relay-sg", "Dota"}), {}},
  };
  const ProfileDigest d = scan_digest();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = tarnwick::game_targets(list({c.element}), d);
    std::map<std::string, std::string> relays;
    for (const auto& [game, t] : found) relays[game] = t.relay;
    EXPECT_EQ(relays, c.want);
  }
  // A "connections" value that is not an array, or a top level that is not an object, yields no
  // targets.
  EXPECT_TRUE(tarnwick::game_targets(base::Json{{"connections", "none"}}, d).empty());
  EXPECT_TRUE(tarnwick::game_targets(base::Json::array(), d).empty());
}

TEST(GameScan, EachGameKeepsItsBusiestConnection) {
  const ProfileDigest d = scan_digest();
  struct Case {
    const char* name;
    base::Json connections;
    const char* want_ip;
    std::uint64_t want_bytes;
  };
  // Bytes are upload plus download. Only a strictly larger sum replaces the kept connection: in
  // the first case 200+300 ties 500+0, so the first stays. A fraction or a negative counts as 0,
  // so 1.5 and -7 sum to 0, which loses to 1.
  const Case cases[] = {
      {"a tie keeps the first",
       list({connection({"relay-sg", "Dota"}, "198.51.100.1", 200, 300),
             connection({"relay-jp", "Dota"}, "198.51.100.2", 500, 0)}),
       "198.51.100.1", 500},
      {"one byte more wins",
       list({connection({"relay-sg", "Dota"}, "198.51.100.1", 500, 0),
             connection({"relay-jp", "Dota"}, "198.51.100.2", 500, 1)}),
       "198.51.100.2", 501},
      {"a fraction or a negative counts 0",
       list({connection({"relay-sg", "Dota"}, "198.51.100.1", 1, 0),
             connection({"relay-jp", "Dota"}, "198.51.100.2", 1.5, -7)}),
       "198.51.100.1", 1},
      {"missing counts 0", list({base::Json{{"chains", {"relay-sg", "Dota"}},
                                            {"metadata", {{"destinationIP", "198.51.100.3"}}}}}),
       "198.51.100.3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = tarnwick::game_targets(c.connections, d);
    ASSERT_EQ(found.count("Dota"), 1u);
    EXPECT_EQ(found["Dota"].ip, ip(c.want_ip));
    EXPECT_EQ(found["Dota"].bytes, c.want_bytes);
  }
}

// kSecret is the Clash API secret; GameProbes checks it comes back as a Bearer header.
class GameProbes : public ::testing::Test {
 protected:
  platform::Runtime rt{2};
  static constexpr const char* kSecret = "s3cr3t-s3cr3t-s3cr3t-s3c";

  // Binds an ephemeral loopback port and returns its number. The acceptor closes when the function
  // returns, so nothing listens on that port afterwards.
  static std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
};

TEST_F(GameProbes, RelayPingAddsTheRoundTripToTheRelay) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> table_rtt;
    std::optional<std::uint64_t> want;
  };
  // The figure is the relay's integer "ms" plus the table's round trip to that relay: 20 + 35 =
  // 55. A missing table entry, a fractional or negative ms, a missing field, a non-object or
  // non-JSON body each give no figure.
  const Case cases[] = {
      {R"({"ms":20})", 35, 55},
      {R"({"ms":20})", std::nullopt, std::nullopt},
      {R"({"ms":20.5})", 35, std::nullopt},
      {R"({"ms":-1})", 35, std::nullopt},
      {R"({"other":1})", 35, std::nullopt},
      {R"([20])", 35, std::nullopt},
      {R"(not json)", 35, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeRelayPing relay(c.body);
    tarnwick::RelayPingTable table{{"relay-sg", c.table_rtt}};
    auto [tag, ms] = rt.block_on(tarnwick::relay_http_ping(relay.address(), "relay-sg", ip("203.0.113.9"), table));
    EXPECT_EQ(tag, "relay-sg");
    EXPECT_EQ(ms, c.want);
    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/ping?ip=203.0.113.9");
    // The relay ping is sent without any Authorization header.
    EXPECT_EQ(reqs[0].header("Authorization"), "");
  }
  // A tag with no round trip in the table, and an endpoint nobody serves.
  FakeRelayPing relay(R"({"ms":20})");
  // A tag absent from the table gives no figure, and so does an endpoint with no listener.
  EXPECT_EQ(rt.block_on(tarnwick::relay_http_ping(relay.address(), "relay-x", ip("203.0.113.9"), {})).second,
            std::nullopt);
  EXPECT_EQ(rt.block_on(tarnwick::relay_http_ping("127.0.0.1:" + std::to_string(closed_port()), "relay-sg",
                                                  ip("203.0.113.9"), {{"relay-sg", 5}}))
                .second,
            std::nullopt);
}

TEST_F(GameProbes, MeasureGamesFiguresWithAndWithoutTheRelays) {
  FakeClash clash(kSecret);
  FakeRelayPing sg(R"({"ms":20})");
  FakeRelayPing jp(R"({"ms":70})");
  FakeRelayPing other(R"({"ms":1})");
  // Only two games are measured: the Local connection goes to a private address and is dropped.
  clash.set_connections(base::dump_json(list({
      connection({"relay-sg-mp", "Dota (multipath)"}, "198.51.100.7", 10, 10),
      connection({"relay-jp", "CS"}, "198.51.100.8", 1, 1),
      connection({"relay-jp", "Local"}, "192.168.0.5", 1, 1),
  })));
  ProfileDigest d = scan_digest();
  d.controller = clash.controller();
  // relay-x has a ping address but is no relay: never a round trip, so never a figure.
  d.ping_addresses = {{"relay-sg", sg.address()}, {"relay-jp", jp.address()}, {"relay-x", other.address()}};
  tarnwick::RelayPingTable table{{"relay-sg", 30}, {"relay-jp", std::nullopt}};

  // The fake ICMP layer answers only for Dota's destination, with 90, 89 and 88 on probes 0, 1 and
  // 2. The figure without the relay is the smallest answer, 88.
  auto icmp = std::make_shared<FakeIcmp>([](Ipv4 a, std::size_t nth) -> std::optional<std::uint64_t> {
    if (a == ip("198.51.100.7")) return 90 - nth;  // 90, 89, 88
    return std::nullopt;
  });
  auto games = rt.block_on(tarnwick::measure_games(icmp, d, table, kSecret));
  ASSERT_EQ(games.size(), 2u);

  const auto& dota = games.at("Dota");
  EXPECT_EQ(dota.relay, "relay-sg");
  EXPECT_EQ(dota.without, 88u);
  // Each region's figure is that relay's /ping answer plus its table round trip: relay-sg gives 20
  // + 30 = 50. relay-jp has no round trip this pass and relay-x is not in the table, so both give
  // none. The figure with the relay is the region of the game's own relay, 50.
  const std::map<std::string, std::optional<std::uint64_t>> dota_regions{
      {"relay-jp", std::nullopt}, {"relay-sg", 50}, {"relay-x", std::nullopt}};
  EXPECT_EQ(dota.regions, dota_regions);
  EXPECT_EQ(dota.with, 50u);

  const auto& cs = games.at("CS");
  EXPECT_EQ(cs.relay, "relay-jp");
  EXPECT_EQ(cs.without, std::nullopt);
  EXPECT_EQ(cs.with, std::nullopt);  // relay-jp's own round trip is absent this pass
  EXPECT_EQ(cs.regions.size(), 3u);

  // Each game gets three ICMP probes, six in all. Each ping address is asked once per game, which
  // is why relay-sg sees two requests. The connection list is fetched only once.
  EXPECT_EQ(icmp->count(ip("198.51.100.7")), 3u);
  EXPECT_EQ(icmp->count(ip("198.51.100.8")), 3u);
  EXPECT_EQ(icmp->calls().size(), 6u);
  EXPECT_EQ(sg.requests().size(), 2u);
  EXPECT_EQ(clash.count("GET", "/connections"), 1u);
  EXPECT_EQ(clash.requests()[0].header("Authorization"), std::string("Bearer ") + kSecret);
}

TEST_F(GameProbes, NoGameMeansNoProbe) {
  FakeRelayPing sg(R"({"ms":20})");
  auto icmp = std::make_shared<FakeIcmp>([](Ipv4, std::size_t) { return std::uint64_t{5}; });
  // An empty list, a non-JSON body and an object in place of the array all yield no game. In those
  // cases no ICMP probe or relay ping is sent.
  for (const char* body : {R"({"connections":[]})", "garbage", R"({"connections":{}})"}) {
    SCOPED_TRACE(body);
    FakeClash clash(kSecret);
    clash.set_connections(body);
    ProfileDigest d = scan_digest();
    d.controller = clash.controller();
    d.ping_addresses = {{"relay-sg", sg.address()}};
    EXPECT_TRUE(rt.block_on(tarnwick::measure_games(icmp, d, {}, kSecret)).empty());
  }
  // Nobody at the controller at all.
  ProfileDigest d = scan_digest();
  d.controller = "http://127.0.0.1:" + std::to_string(closed_port());
  // With no listener at the controller, the scan returns empty rather than failing.
  EXPECT_TRUE(rt.block_on(tarnwick::scan_connections(d, kSecret)).empty());
  EXPECT_TRUE(icmp->calls().empty());
  EXPECT_TRUE(sg.requests().empty());
}

}  // namespace
