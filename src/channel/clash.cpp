#include "src/channel/clash.h"

#include "src/constants.h"

namespace tarnwick {

namespace http = platform::http;

base::Result<ClashClient> ClashClient::build(std::string controller, std::string secret,
                                             std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  auto client = http::Client::build(options);
  if (!client) return client.error();
  return ClashClient(std::move(*client), std::move(controller), std::move(secret));
}

http::Request ClashClient::request(http::Method method, std::string_view path) const {
  http::Request r{method, controller_ + std::string(path), {}, {}, CLASH_ANSWER_LIMIT};
  r.header("Authorization", "Bearer " + secret_);
  return r;
}

std::string_view boost_path_text(BoostPath verdict) {
  switch (verdict) {
    case BoostPath::Reachable: return "reachable";
    case BoostPath::Refused: return "refused";
    case BoostPath::NoAnswer: return "no answer";
  }
  return "no answer";
}

std::string delay_test_path(std::string_view tag, int timeout_ms, std::string_view probe_url) {
  return "/proxies/" + percent_encode(tag) + "/delay?timeout=" + std::to_string(timeout_ms) +
         "&url=" + percent_encode(probe_url);
}

platform::Task<base::Result<base::Json>> get_json(ClashClient clash, std::string path) {
  auto request = clash.request(http::Method::Get, path);
  auto response = co_await clash.send(std::move(request));
  if (!response) co_return response.error();
  co_return co_await response_json(*response);
}

platform::Task<bool> select_proxy(ClashClient clash, std::string selector, std::string member) {
  auto request = clash.request(http::Method::Put, "/proxies/" + percent_encode(selector));
  request.header("Content-Type", "application/json");
  request.body = base::dump_json(base::Json{{"name", member}});
  auto response = co_await clash.send(std::move(request));
  co_return response.ok() && response->is_success();
}

platform::Task<bool> probe_outbound_delay(ClashClient clash, std::string tag, std::string probe_url) {
  auto request = clash.request(http::Method::Get, delay_test_path(tag, OUTBOUND_DELAY_TIMEOUT_MS, probe_url));
  auto response = co_await clash.send(std::move(request));
  co_return response.ok() && response->is_success();
}

platform::Task<std::optional<std::string>> selector_now(ClashClient clash, std::string selector) {
  auto body = co_await get_json(clash, "/proxies/" + percent_encode(selector));
  if (!body) co_return std::nullopt;
  const std::string* now = base::json_string(*body, "now");
  if (now == nullptr) co_return std::nullopt;
  co_return *now;
}

platform::Task<BoostPath> probe_boost_path(ProfileDigest digest, std::string secret, std::string probe_url) {
  if (digest.relays.empty()) co_return BoostPath::NoAnswer;
  auto clash = ClashClient::build(digest.controller, std::move(secret), BOOST_PATH_PROBE_TIMEOUT);
  if (!clash) co_return BoostPath::NoAnswer;
  const std::string path =
      delay_test_path(digest.relays.begin()->first, BOOST_PATH_DELAY_TIMEOUT_MS, probe_url);
  for (int attempt = 0; attempt < BOOST_PATH_TRIES; ++attempt) {
    auto request = clash->request(http::Method::Get, path);
    auto response = co_await clash->send(std::move(request));
    if (!response) continue;
    if (response->is_success()) co_return BoostPath::Reachable;
    // sing-box answers 503 when the relay turned the connection down: the sign-in has ended.
    if (response->status() == 503) co_return BoostPath::Refused;
  }
  co_return BoostPath::NoAnswer;
}

platform::Task<base::Result<base::Json>> response_json(http::Response& response) {
  auto body = co_await response.text();
  if (!body) co_return body.error();
  co_return base::parse_json(*body);
}

}  // namespace tarnwick
