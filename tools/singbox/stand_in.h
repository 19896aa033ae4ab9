// The sing-box stand-in: what the launcher passes to sing-box and relies on, and nothing more.
// It reads the run configuration, serves the Clash API (bearer secret, "/version", "/proxies",
// selector switches, delay tests, "/connections") and the external UI folder under "/ui/".
//
// Behaviours a test needs come from a script, a JSON file named by TARNWICK_SINGBOX_SCRIPT:
//   "record":      a file; every run appends one JSON line {"args", "cwd", "config", "mode",
//                  "pid"} ("mode": the configuration file's permission bits)
//   "readConfigAfter": a path; the configuration is read only once it exists
//   "lines":       [{"stream": "stdout"|"stderr", "text": ...}] printed at start
//   "tunFailures": true, or the number of runs (counted in "record") whose tunnel adapter
//                  cannot be set up: "configure tun interface" is logged, the API never
//                  comes up and the run ends with code 1
//   "apiDelayMs":  wait before the API listens
//   "apiSilent":   true: the API address listens but never answers a request
//   "exitCode", "exitAfterMs": end by itself with that code that long after the start
//   "finalText":   printed to standard output without a line end just before that exit
//   "delay":       outbound tag to the answer of its delay test: a status, or
//                  {"status": n, "delayMs": m} (answered m ms late); a selector is tested
//                  through its current member unless it has an answer of its own; the
//                  default is 200
//   "connections", "uploadTotal", "downloadTotal": what "/connections" lists; a connection
//                  without "chains" is routed as sing-box routes it: the first route rule
//                  whose matchers all hold for its "metadata" ("process", "network",
//                  "destinationPort"; a rule with any other matcher never holds), else the
//                  route's "final", then through each selector's current member
// "delay" and the connections are read again for every request, so a test can change them
// while the stand-in runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tools/common/http_test_server.h"

namespace tools::singbox {

inline constexpr std::string_view SCRIPT_ENV = "TARNWICK_SINGBOX_SCRIPT";
inline constexpr std::string_view DEFAULT_CONTROLLER = "127.0.0.1:9090";

struct Outbound {
  std::string type;                  // as in the configuration ("selector", "direct", ...)
  std::vector<std::string> members;  // selectors only
  std::string now;                   // selectors only
};

// A route rule as far as the stand-in matches connections with it.
struct RouteRule {
  std::vector<std::string> process_names;  // empty: not a matcher of this rule
  std::optional<std::string> network;
  std::vector<std::int64_t> ports;  // empty: not a matcher of this rule
  bool other_matchers = false;      // a matcher the stand-in does not read: never holds
  std::string outbound;
};

// What the stand-in takes from the run configuration.
struct RunConfig {
  std::string controller = std::string(DEFAULT_CONTROLLER);  // host:port
  std::string secret;                                        // empty: no authorisation asked
  std::optional<std::filesystem::path> external_ui;
  std::vector<std::string> order;  // outbound tags in configuration order
  std::map<std::string, Outbound> outbounds;
  std::vector<RouteRule> rules;
  std::string final_outbound;  // empty: the first outbound, as with sing-box
};

// Errors in sing-box's manner: a selector member that no outbound has, a tag given twice.
base::Result<RunConfig> read_run_config(const base::Json& config);

// The Clash API type name of an outbound type ("selector" is "Selector", "vless" "VLESS").
std::string clash_type(std::string_view type);

// The Clash API and the UI folder. Thread-safe; selector choices live here.
class ClashApi {
 public:
  // `script_path` is read again for every delay test and connection list (empty: no script).
  ClashApi(RunConfig config, std::filesystem::path script_path);

  Reply handle(const RecordedRequest& request);

 private:
  Reply proxies();
  Reply proxy(const std::string& name);
  Reply select(const std::string& name, const std::string& body);
  Reply delay(const std::string& name, const std::string& query);
  Reply connections();
  Reply ui_file(std::string_view rest);
  base::Json proxy_json(const std::string& name) const;
  base::Json chains_of(const base::Json& metadata) const;
  base::Json script() const;

  RunConfig config_;
  std::filesystem::path script_path_;
  mutable std::mutex mutex_;
};

}  // namespace tools::singbox
