// The service stand-in itself: real HTTPS with the run's own authority, and the report log.
#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/net/ipv4.h"
#include "src/gameping/gameping.h"
#include "tests/update_support.h"

namespace {

using platform::http::Client;
using platform::http::Method;
using platform::http::Request;

class Service : public test_support::ServiceWorld {
 protected:
  struct Got {
    int status = 0;
    std::string body;
    std::string error;
  };
  Got send(Request request, std::optional<std::string> ca) {
    return rt.block_on([](Request r, std::optional<std::string> ca_file) -> platform::Task<Got> {
      auto client = Client::build({.ca_file = ca_file});
      auto resp = co_await client->send(std::move(r));
      if (!resp) co_return Got{.error = resp.message()};
      auto text = co_await resp->text();
      co_return Got{resp->status(), text ? *text : "", text ? "" : text.message()};
    }(std::move(request), std::move(ca)));
  }
};

TEST_F(Service, SpeaksHttpsWithTheRunsAuthorityOnly) {
  EXPECT_TRUE(api0.base_url().starts_with("https://127.0.0.1:"));
  auto ok = send({Method::Get, api0.base_url() + "/account", {}, {}}, pki().ca_file.string());
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("Tarnwick"), std::string::npos);
  // The system store does not know the stand-in's authority.
  auto refused = send({Method::Get, api0.base_url() + "/account", {}, {}}, std::nullopt);
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.error.empty());
}

TEST_F(Service, ReportsAreAcceptedWithAKnownTokenAndRecorded) {
  api0.add_account({.email = "p@x", .password = "pw", .login = "u-1:s"});
  auto post = [&](std::string token, std::string body) {
    Request r{Method::Post, api0.base_url() + "/api/client/report", {}, std::move(body)};
    r.header("Authorization", "Bearer " + token).header("Content-Type", "application/json");
    return send(std::move(r), pki().ca_file.string());
  };
  EXPECT_EQ(post("u-1:s", R"({"version":"1.1.8"})").status, 200);
  EXPECT_EQ(post("u-1:other", R"({"version":"1.1.8"})").status, 401);
  EXPECT_EQ(post("u-1:s", "not json").status, 400);
  EXPECT_EQ(api0.reports(), (std::vector<std::string>{R"({"version":"1.1.8"})"}));
}

TEST_F(Service, AnswersTheRelaysPingEndpoint) {
  // A relay's endpoint is reached over plain HTTP.
  tools::service::ServiceStandIn relay;
  const std::string base = relay.base_url();
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:"));
  auto get = [&](std::string target) { return send({Method::Get, base + target, {}, {}}, std::nullopt); };

  auto ok = get("/ping?ip=203.0.113.9");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ms":20})");
  relay.set_ping_ms(35);
  EXPECT_EQ(get("/ping?x=1&ip=198.51.100.7").body, R"({"ms":35})");
  for (const char* bad : {"/ping", "/ping?ip=", "/ping?ip=203.0.113", "/ping?ip=%3A%3A1", "/ping?ip=1.2.3.4:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(bad).status, 400);
  }
  EXPECT_EQ(send({Method::Post, base + "/ping?ip=203.0.113.9", {}, "{}"}, std::nullopt).status, 405);

  // The launcher's probe reads the figure and adds its own round trip to the relay.
  const std::string address = base.substr(std::string_view("http://").size());
  auto figure = rt.block_on(tarnwick::relay_http_ping(address, "relay-sg", *platform::net::parse_ipv4("203.0.113.9"),
                                                      {{"relay-sg", 5}}));
  EXPECT_EQ(figure.second, std::optional<std::uint64_t>(40));
  EXPECT_EQ(relay.requests_to("/ping").back().target, "/ping?ip=203.0.113.9");
}

}  // namespace
