// The sing-box stand-in answers what the launcher relies on: its Clash API in-process, and the
// program's start-up checks as a process.
#include <unistd.h>

#include "platform/process/child.h"
#include "tests/engine_start_support.h"
#include "tools/singbox/stand_in.h"

namespace {

using engine_test::read_file;
using engine_test::TempDir;
using engine_test::write_file;
using tools::RecordedRequest;
using tools::singbox::ClashApi;

const base::Json kConfig = {
    {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", "s3cret"}}}}},
    {"outbounds",
     {{{"type", "direct"}, {"tag", "direct"}},
      {{"type", "hysteria2"}, {"tag", "relay-sg-udp"}},
      {{"type", "vless"}, {"tag", "relay-sg-tcp"}},
      {{"type", "selector"}, {"tag", "relay-sg"}, {"outbounds", {"relay-sg-udp", "relay-sg-tcp"}}},
      {{"type", "selector"}, {"tag", "Game A (multipath)"}, {"outbounds", {"relay-sg", "direct"}}, {"default", "direct"}}}},
};

class StandInApi : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are initialised in declaration order, so dir already exists when script takes its path
  // inside it. Tests may write this file after the API is built, and the replies that follow
  // answer by it.
  std::filesystem::path script = dir.path() / "script.json";

  // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros only compile in functions
  // that return void.
  ClashApi api(base::Json config = kConfig) {
    auto read = tools::singbox::read_run_config(config);
    EXPECT_TRUE(read.ok()) << read.message();
    return ClashApi(std::move(*read), script);
  }
  // An empty secret sends no Authorization header at all; any other value goes as a Bearer token.
  // The default matches the secret in kConfig.
  static tools::Reply call(ClashApi& api, std::string method, std::string target, std::string body = "",
                           std::string secret = "s3cret") {
    RecordedRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (!secret.empty()) r.headers.push_back({"Authorization", "Bearer " + secret});
    r.body = std::move(body);
    return api.handle(r);
  }
  // A body that is not JSON gives an empty Json, so the test's comparison fails rather than the
  // parse.
  static base::Json body(const tools::Reply& r) { return base::parse_json(r.body).value_or(base::Json()); }
};

// The dashboard is served from external_ui under /ui/ without the secret, and its query string is
// ignored; every other path needs the exact secret.
TEST_F(StandInApi, AsksForTheSecretExceptForTheDashboard) {
  base::Json config = kConfig;
  config["experimental"]["clash_api"]["external_ui"] = dir.path().string();
  write_file(dir.path() / "index.html", "<p>page</p>");
  auto a = api(config);
  EXPECT_EQ(call(a, "GET", "/version", "", "").status, 401);
  EXPECT_EQ(call(a, "GET", "/version", "", "wrong").status, 401);
  EXPECT_EQ(call(a, "GET", "/version").status, 200);
  auto page = call(a, "GET", "/ui/?v=1.1.8", "", "");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>page</p>");
  // A path leaving the dashboard directory gets 404, whether the dots are written plainly or
  // percent-encoded.
  EXPECT_EQ(call(a, "GET", "/ui/../script.json", "", "").status, 404);
  EXPECT_EQ(call(a, "GET", "/ui/%2e%2e/script.json", "", "").status, 404);

  // With no secret configured, a request without an Authorization header is answered.
  config["experimental"]["clash_api"].erase("secret");
  auto open = api(config);
  EXPECT_EQ(call(open, "GET", "/version", "", "").status, 200);
}

TEST_F(StandInApi, ListsOutboundsAndSwitchesSelectors) {
  auto a = api();
  // Proxies are keyed by outbound tag, and the config's lower-case types come back in Clash's
  // spelling.
  const auto proxies = body(call(a, "GET", "/proxies"))["proxies"];
  EXPECT_EQ(proxies["relay-sg"]["type"], "Selector");
  EXPECT_EQ(proxies["relay-sg"]["all"], base::Json({"relay-sg-udp", "relay-sg-tcp"}));
  EXPECT_EQ(proxies["relay-sg"]["now"], "relay-sg-udp");
  EXPECT_EQ(proxies["relay-sg-udp"]["type"], "Hysteria2");
  EXPECT_EQ(proxies["relay-sg-tcp"]["type"], "VLESS");
  EXPECT_EQ(proxies["direct"]["type"], "Direct");

  struct Case {
    std::string target;
    std::string body;
    int status;
  };
  // Only a member of a selector may be chosen. A PUT on a non-selector is 400, an unknown tag is
  // 404, and a body that is not JSON is 400. The encoded target decodes to "Game A (multipath)".
  for (const Case& c : std::vector<Case>{
           {"/proxies/relay-sg", R"({"name":"relay-sg-tcp"})", 204},
           {"/proxies/relay-sg", R"({"name":"direct"})", 400},       // not a member
           {"/proxies/relay-sg-udp", R"({"name":"direct"})", 400},   // not a selector
           {"/proxies/nothing", R"({"name":"direct"})", 404},
           {"/proxies/relay-sg", "not json", 400},
           {"/proxies/Game%20A%20%28multipath%29", R"({"name":"relay-sg"})", 204},
       }) {
    EXPECT_EQ(call(a, "PUT", c.target, c.body).status, c.status) << c.target << " " << c.body;
  }
  // The rejected PUTs left relay-sg on the member the first case chose.
  EXPECT_EQ(body(call(a, "GET", "/proxies/relay-sg"))["now"], "relay-sg-tcp");
  EXPECT_EQ(body(call(a, "GET", "/proxies/Game%20A%20%28multipath%29"))["now"], "relay-sg");
}

// A selector's delay is answered as scripted for its current member. An outbound with no script
// entry answers 200.
TEST_F(StandInApi, DelayTestsAnswerAsScriptedThroughTheCurrentMember) {
  auto a = api();
  const std::string query = "/delay?timeout=4000&url=https%3A%2F%2Fprobe.invalid%2Fgenerate_204";
  EXPECT_EQ(call(a, "GET", "/proxies/relay-sg" + query).status, 200);

  // A script value is either a bare status or an object with a status and a delay in milliseconds.
  write_file(script, R"({"delay":{"relay-sg-udp":503,"relay-sg-tcp":{"status":504,"delayMs":5}}})");
  // relay-sg still points at relay-sg-udp, so that entry's 503 answers.
  EXPECT_EQ(call(a, "GET", "/proxies/relay-sg" + query).status, 503);
  ASSERT_EQ(call(a, "PUT", "/proxies/relay-sg", R"({"name":"relay-sg-tcp"})").status, 204);
  auto late = call(a, "GET", "/proxies/relay-sg" + query);
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.delay, std::chrono::milliseconds(5));
  EXPECT_EQ(call(a, "GET", "/proxies/direct" + query).status, 200);
  EXPECT_EQ(call(a, "GET", "/proxies/nothing" + query).status, 404);
  // A request without timeout is refused with 400.
  EXPECT_EQ(call(a, "GET", "/proxies/relay-sg/delay?url=x").status, 400);
}

TEST_F(StandInApi, ListsTheScriptedConnections) {
  auto a = api();
  // With no script file, the connection list is empty.
  EXPECT_EQ(body(call(a, "GET", "/connections"))["connections"], base::Json::array());
  const base::Json conn = {{"chains", {"relay-sg-udp", "relay-sg", "Game A (multipath)"}},
                           {"metadata", {{"destinationIP", "203.0.113.7"}, {"destinationPort", "7000"},
                                         {"host", ""}, {"network", "udp"}, {"process", "game.exe"},
                                         {"processPath", "C:\\Games\\game.exe"}}},
                           {"upload", 10},
                           {"download", 32}};
  // The totals add up all listed connections: two uploads of 10 give 20, and two downloads of 32
  // give 64.
  write_file(script, base::dump_json({{"connections", {conn, conn}}}));
  const auto listed = body(call(a, "GET", "/connections"));
  EXPECT_EQ(listed["connections"], base::Json({conn, conn}));
  EXPECT_EQ(listed["uploadTotal"], 20);
  EXPECT_EQ(listed["downloadTotal"], 64);
}

// A connection listed without chains goes the way the route's rules and the selectors send it,
// and follows a selector switch.
TEST_F(StandInApi, RoutesAConnectionWithoutChainsByTheRules) {
  // Rules are tried in order and the first that holds picks the outbound; final catches the rest.
  // Rule three gives process_name as a single string, not a list.
  base::Json config = kConfig;
  config["route"] = {
      {"rules",
       {{{"ip_cidr", {"127.0.0.2:30000/32"}}, {"override_port", 30000}, {"outbound", "relay-sg"}},
        {{"process_name", {"game.exe"}}, {"network", "udp"}, {"outbound", "Game A (multipath)"}},
        {{"process_name", "game.exe"}, {"outbound", "relay-sg-tcp"}},
        {{"port", {443}}, {"outbound", "direct"}}}},
      {"final", "relay-sg"}};
  auto a = api(config);
  auto chains = [&](base::Json metadata) {
    write_file(script, base::dump_json({{"connections", {{{"metadata", metadata}}}}}));
    return body(call(a, "GET", "/connections"))["connections"][0]["chains"];
  };
  struct Case {
    base::Json metadata;
    base::Json chains;
  };
  // Chains run from the leaf outward to the rule's outbound. For example, game.exe over UDP
  // matches rule two, and that selector's default direct gives {"direct", "Game A (multipath)"}.
  // Over TCP, rule two fails on the network and rule three names the leaf alone.
  for (const Case& c : std::vector<Case>{
           {{{"process", "game.exe"}, {"network", "udp"}}, {"direct", "Game A (multipath)"}},
           {{{"process", "game.exe"}, {"network", "tcp"}}, {"relay-sg-tcp"}},
           {{{"process", "other.exe"}, {"network", "tcp"}, {"destinationPort", "443"}}, {"direct"}},
           // No rule holds (the address rule has a matcher the stand-in does not read): the final.
           {{{"process", "other.exe"}, {"destinationIP", "127.0.0.2"}}, {"relay-sg-udp", "relay-sg"}},
       }) {
    EXPECT_EQ(chains(c.metadata), c.chains) << c.metadata;
  }
  // After the switch, the chain runs through relay-sg and on to relay-sg's own current member,
  // relay-sg-udp.
  ASSERT_EQ(call(a, "PUT", "/proxies/Game%20A%20%28multipath%29", R"({"name":"relay-sg"})").status, 204);
  EXPECT_EQ(chains({{"process", "game.exe"}, {"network", "udp"}}),
            base::Json({"relay-sg-udp", "relay-sg", "Game A (multipath)"}));
}

// In the messages, a missing member or default names the selector by tag. A duplicate names the
// outbound by its zero-based index, so [1] is the second one.
TEST(StandInConfig, RefusesWhatSingBoxRefuses) {
  struct Case {
    std::string name;
    base::Json outbounds;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown member",
       {{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"relay-x-mp"}}}},
       "initialize outbound[g]: outbound not found: relay-x-mp"},
      {"tag twice",
       {{{"type", "direct"}, {"tag", "d"}}, {{"type", "direct"}, {"tag", "d"}}},
       "initialize outbound[1]: duplicate outbound tag: d"},
      {"default not a member",
       {{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"direct"}}, {"default", "x"}}},
       "initialize outbound[g]: default outbound not found: x"},
  };
  for (const auto& c : cases) {
    auto r = tools::singbox::read_run_config({{"outbounds", c.outbounds}});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.error) << c.name;
  }
}

TEST(StandInProgram, EndsWithAFatalLineOnABadConfiguration) {
  TempDir dir;
  const auto config = dir.path() / "run-config.json";
  // The selector names a member x that no outbound has, so the run must fail.
  write_file(config, base::dump_json({{"outbounds", {{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"x"}}}}}}));
  auto child = platform::process::Child::spawn(
      {.program = engine_test::stand_in_path(), .args = {"run", "-c", config.string()}});
  ASSERT_TRUE(child.ok()) << child.message();
  std::string err;
  auto fd = child->take_stderr();
  char buf[512];
  // Stderr is read to end of file before waiting, so every line the program wrote is collected. A
  // read of 0 (end of file) or -1 (error) ends the loop.
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(*child->wait(), 1);
  EXPECT_NE(err.find("FATAL"), std::string::npos) << err;
  EXPECT_NE(err.find("outbound not found: x"), std::string::npos) << err;

  // The check command given no arguments exits with status 2.
  auto usage = platform::process::Child::spawn({.program = engine_test::stand_in_path(), .args = {"check"}});
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(*usage->wait(), 2);
}

}  // namespace
