#include "src/channel/clash.h"

#include "src/constants.h"

namespace tarnwick {

namespace http = platform::http;

std::string_view boost_path_text(BoostPath verdict) {
  switch (verdict) {
    case BoostPath::Reachable: return "reachable";
    case BoostPath::Refused: return "refused";
    case BoostPath::NoAnswer: return "no answer";
  }
  return "no answer";
}

http::Request clash_request(http::Method method, std::string url) {
  return http::Request{method, std::move(url), {}, {}, CLASH_ANSWER_LIMIT};
}

http::Request with_secret_header(http::Request request, std::string_view secret) {
  request.header("Authorization", "Bearer " + std::string(secret));
  return request;
}

std::string delay_test_url(std::string_view controller, std::string_view tag, int timeout_ms,
                           std::string_view probe_url) {
  return std::string(controller) + "/proxies/" + percent_encode(tag) + "/delay?timeout=" +
         std::to_string(timeout_ms) + "&url=" + percent_encode(probe_url);
}

platform::Task<bool> select_proxy(http::Client client, std::string controller, std::string secret,
                                  std::string selector, std::string member) {
  auto request = with_secret_header(
      clash_request(http::Method::Put, controller + "/proxies/" + percent_encode(selector)), secret);
  request.header("Content-Type", "application/json");
  request.body = base::dump_json(base::Json{{"name", member}});
  auto response = co_await client.send(std::move(request));
  co_return response.ok() && response->is_success();
}

platform::Task<bool> probe_outbound_delay(http::Client client, std::string controller, std::string secret,
                                          std::string tag, std::string probe_url) {
  auto request = with_secret_header(
      clash_request(http::Method::Get, delay_test_url(controller, tag, OUTBOUND_DELAY_TIMEOUT_MS, probe_url)),
      secret);
  auto response = co_await client.send(std::move(request));
  co_return response.ok() && response->is_success();
}

platform::Task<BoostPath> probe_boost_path(ProfileDigest digest, std::string secret, std::string probe_url) {
  if (digest.relays.empty()) co_return BoostPath::NoAnswer;
  const std::string& first_relay = digest.relays.begin()->first;
  http::ClientOptions options;
  options.timeout = BOOST_PATH_PROBE_TIMEOUT;
  auto client = http::Client::build(options);
  if (!client) co_return BoostPath::NoAnswer;
  const std::string url = delay_test_url(digest.controller, first_relay, BOOST_PATH_DELAY_TIMEOUT_MS, probe_url);
  for (int attempt = 0; attempt < BOOST_PATH_TRIES; ++attempt) {
    auto response = co_await client->send(with_secret_header(clash_request(http::Method::Get, url), secret));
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
