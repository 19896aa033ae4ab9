// The small client of sing-box's Clash-compatible HTTP API: request building with the dashboard
// secret as bearer token, switching a selector, and the delay tests that tell whether a relay
// path works. The caller supplies the HTTP client (and with it the time-out), except for the
// boost-path probe, which builds its own.
#pragma once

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

// Outcome of the boost-path probe.
enum class BoostPath { Reachable, Refused, NoAnswer };

std::string_view boost_path_text(BoostPath verdict);

// A request of that method for the URL, taking an answer of up to CLASH_ANSWER_LIMIT; an
// unparsable URL fails when it is sent.
platform::http::Request clash_request(platform::http::Method method, std::string url);
// Adds "Authorization: Bearer <secret>".
platform::http::Request with_secret_header(platform::http::Request request, std::string_view secret);

// PUT <controller>/proxies/<selector> with {"name": member}: true for a 2xx answer.
platform::Task<bool> select_proxy(platform::http::Client client, std::string controller, std::string secret,
                                  std::string selector, std::string member);

// GET <controller>/proxies/<tag>/delay?timeout=4000&url=<probe>: true for a 2xx answer.
platform::Task<bool> probe_outbound_delay(platform::http::Client client, std::string controller,
                                          std::string secret, std::string tag, std::string probe_url);

// The delay test through the first relay of the digest, at most twice, with a client of its own
// (12 s): 2xx is reachable, 503 refused (no second try), anything else tried again, then no
// answer. No relays: no answer without a request.
platform::Task<BoostPath> probe_boost_path(ProfileDigest digest, std::string secret, std::string probe_url);

// The delay-test address for an outbound ("<controller>/proxies/<tag>/delay?timeout=..&url=..").
std::string delay_test_url(std::string_view controller, std::string_view tag, int timeout_ms,
                           std::string_view probe_url);

// The whole body parsed as JSON; the status is not looked at.
platform::Task<base::Result<base::Json>> response_json(platform::http::Response& response);

}  // namespace tarnwick
