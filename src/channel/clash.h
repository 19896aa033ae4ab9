// The small client of sing-box's Clash-compatible HTTP API. `ClashClient` is one value: the
// controller's address, the dashboard secret that every request carries as its bearer token
// (added here and nowhere else), and an HTTP client with the time-out its builder chose. The
// operations take it by value, so a copy lives in every coroutine frame that uses it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"
#include "src/runtime/digest.h"

namespace tarnwick {

using base::percent_encode;

class ClashClient {
 public:
  // An HTTP client with this request time-out; fails only when none can be built.
  static base::Result<ClashClient> build(std::string controller, std::string secret,
                                         std::chrono::milliseconds timeout);
  ClashClient(platform::http::Client http, std::string controller, std::string secret)
      : http_(std::move(http)), controller_(std::move(controller)), secret_(std::move(secret)) {}

  // "<controller><path>" with the bearer secret, taking an answer of up to CLASH_ANSWER_LIMIT.
  platform::http::Request request(platform::http::Method method, std::string_view path) const;
  platform::Task<base::Result<platform::http::Response>> send(platform::http::Request request) const {
    return http_.send(std::move(request));
  }
  const std::string& controller() const { return controller_; }

 private:
  platform::http::Client http_;
  std::string controller_;
  std::string secret_;
};

// Outcome of the boost-path probe.
enum class BoostPath { Reachable, Refused, NoAnswer };

std::string_view boost_path_text(BoostPath verdict);

// GET <controller><path>: the whole body parsed as JSON; the status is not looked at.
platform::Task<base::Result<base::Json>> get_json(ClashClient clash, std::string path);

// PUT <controller>/proxies/<selector> with {"name": member}: true for a 2xx answer.
platform::Task<bool> select_proxy(ClashClient clash, std::string selector, std::string member);

// GET <controller>/proxies/<tag>/delay?timeout=4000&url=<probe>: true for a 2xx answer.
platform::Task<bool> probe_outbound_delay(ClashClient clash, std::string tag, std::string probe_url);

// GET <controller>/proxies/<selector>: its "now", or none for any failure (the status is not
// looked at).
platform::Task<std::optional<std::string>> selector_now(ClashClient clash, std::string selector);

// The delay test through the first relay of the digest, at most twice, with a client of its own
// (12 s): 2xx is reachable, 503 refused (no second try), anything else tried again, then no
// answer. No relays: no answer without a request.
platform::Task<BoostPath> probe_boost_path(ProfileDigest digest, std::string secret, std::string probe_url);

// The delay-test path for an outbound ("/proxies/<tag>/delay?timeout=..&url=..").
std::string delay_test_path(std::string_view tag, int timeout_ms, std::string_view probe_url);

// The whole body parsed as JSON; the status is not looked at.
platform::Task<base::Result<base::Json>> response_json(platform::http::Response& response);

}  // namespace tarnwick
