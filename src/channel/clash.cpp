#include "src/channel/clash.h"

namespace tarnwick {

std::string_view boost_path_text(BoostPath verdict) {
  switch (verdict) {
    case BoostPath::Reachable: return "reachable";
    case BoostPath::Refused: return "refused";
    case BoostPath::NoAnswer: return "no answer";
  }
  return "no answer";
}

platform::http::Request clash_request(platform::http::Method method, std::string url) {
  return platform::http::Request{method, std::move(url), {}, {}};
}

platform::http::Request with_secret_header(platform::http::Request request, std::string_view secret) {
  request.header("Authorization", "Bearer " + std::string(secret));
  return request;
}

platform::Task<bool> select_proxy(platform::http::Client, std::string, std::string, std::string, std::string) {
  co_return false;
}

platform::Task<bool> probe_outbound_delay(platform::http::Client, std::string, std::string, std::string,
                                          std::string) {
  co_return false;
}

platform::Task<BoostPath> probe_boost_path(ProfileDigest, std::string, std::string) { co_return BoostPath::NoAnswer; }

std::string delay_test_url(std::string_view, std::string_view, int, std::string_view) { return {}; }

platform::Task<base::Result<base::Json>> response_json(platform::http::Response&) {
  co_return base::error("not built yet");
}

}  // namespace tarnwick
