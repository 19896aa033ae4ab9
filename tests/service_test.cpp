// The service stand-in itself: real HTTPS with the run's own authority, and the report log.
#include <gtest/gtest.h>

#include "platform/http/http.h"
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

}  // namespace
