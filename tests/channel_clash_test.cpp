#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/http.h"
#include "src/channel/clash.h"
#include "tools/common/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using platform::Task;
using platform::http::Client;
using platform::http::ClientOptions;
using tarnwick::BoostPath;
using tools::HttpTestServer;
using tools::RecordedRequest;
using tools::Reply;

constexpr const char* kProbe = "https://www.gstatic.com/generate_204";

class Clash : public ::testing::Test {
 protected:
  platform::Runtime rt{2};

  static Client client(std::chrono::milliseconds timeout = 5s) {
    ClientOptions o;
    o.timeout = timeout;
    return Client::build(o).value();
  }
  static tarnwick::ClashClient clash(std::string controller, std::string secret) {
    return tarnwick::ClashClient(client(), std::move(controller), std::move(secret));
  }

  static tarnwick::ProfileDigest digest_at(const std::string& controller) {
    tarnwick::ProfileDigest d;
    d.controller = controller;
    d.relays = {{"relay-b", "203.0.113.2"}, {"relay-a (x)", "203.0.113.1"}};
    return d;
  }
};

TEST_F(Clash, SelectProxyEncodesTheSelectorAndSendsTheMember) {
  HttpTestServer server([](const RecordedRequest& r) {
    return Reply::text(r.body == R"({"name":"relay-sg-mp"})" ? 204 : 400, "");
  });
  const bool ok =
      rt.block_on(tarnwick::select_proxy(clash(server.base_url(), "sec"), "Valorant (multipath)", "relay-sg-mp"));
  EXPECT_TRUE(ok);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/proxies/Valorant%20%28multipath%29");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sec");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // sing-box refuses a member the selector does not have.
  EXPECT_FALSE(rt.block_on(tarnwick::select_proxy(clash(server.base_url(), "sec"), "G", "nope")));
}

TEST_F(Clash, SelectProxyFailsWithoutAnAnswer) {
  // A port nobody listens on.
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  EXPECT_FALSE(rt.block_on(tarnwick::select_proxy(clash("http://127.0.0.1:" + std::to_string(port), "s"), "G", "m")));
}

TEST_F(Clash, OutboundDelayTest) {
  HttpTestServer server([](const RecordedRequest& r) {
    return Reply::text(r.path() == "/proxies/relay-sg-udp/delay" ? 200 : 503, R"({"delay":42})");
  });
  EXPECT_TRUE(rt.block_on(tarnwick::probe_outbound_delay(clash(server.base_url(), "sec"), "relay-sg-udp", kProbe)));
  EXPECT_FALSE(rt.block_on(tarnwick::probe_outbound_delay(clash(server.base_url(), "sec"), "relay-jp-udp", kProbe)));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target,
            "/proxies/relay-sg-udp/delay?timeout=4000&url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sec");
}

TEST_F(Clash, BoostPathVerdicts) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // per try
    BoostPath verdict;
    std::size_t requests;
  };
  const Case cases[] = {
      {"204 at once", {204}, BoostPath::Reachable, 1},
      {"500 then 204", {500, 204}, BoostPath::Reachable, 2},
      {"503 is refused at once", {503, 204}, BoostPath::Refused, 1},
      {"500 then 503", {500, 503}, BoostPath::Refused, 2},
      {"two failures", {500, 404}, BoostPath::NoAnswer, 2},
  };
  for (const auto& c : cases) {
    std::atomic<std::size_t> n{0};
    HttpTestServer server([&](const RecordedRequest&) {
      return Reply::text(c.statuses.at(std::min(n.fetch_add(1), c.statuses.size() - 1)), "");
    });
    auto verdict = rt.block_on(tarnwick::probe_boost_path(digest_at(server.base_url()), "sec", kProbe));
    EXPECT_EQ(verdict, c.verdict) << c.name;
    EXPECT_EQ(server.request_count(), c.requests) << c.name;
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    // The first relay in key order, its name encoded, sing-box's own limit 6000 ms.
    EXPECT_EQ(reqs[0].target,
              "/proxies/relay-a%20%28x%29/delay?timeout=6000&url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204")
        << c.name;
    for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Bearer sec");
  }
}

// Accepts connections, reads the request head and closes without an answer.
class ClosingServer {
 public:
  ClosingServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClosingServer() {
    io_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::size_t requests() const { return requests_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      auto s = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
      auto buf = std::make_shared<boost::asio::streambuf>();
      boost::asio::async_read_until(*s, *buf, "\r\n\r\n", [this, s, buf](boost::system::error_code e, std::size_t) {
        if (!e) ++requests_;
        boost::system::error_code ignored;
        s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        s->close(ignored);
      });
      accept();
    });
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<std::size_t> requests_{0};
};

TEST_F(Clash, BoostPathWithoutAnswersTriesTwice) {
  ClosingServer server;
  auto verdict = rt.block_on(tarnwick::probe_boost_path(digest_at(server.base_url()), "sec", kProbe));
  EXPECT_EQ(verdict, BoostPath::NoAnswer);
  EXPECT_EQ(server.requests(), 2u);
}

TEST_F(Clash, BoostPathWithoutRelaysAsksNothing) {
  HttpTestServer server([](const RecordedRequest&) { return Reply::text(204, ""); });
  auto d = digest_at(server.base_url());
  d.relays.clear();
  EXPECT_EQ(rt.block_on(tarnwick::probe_boost_path(d, "sec", kProbe)), BoostPath::NoAnswer);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Clash, ResponseJsonIgnoresTheStatus) {
  HttpTestServer server([](const RecordedRequest& r) {
    if (r.path() == "/proxies") return Reply::json(404, R"({"proxies":{"G":{"now":"relay-a"}}})");
    if (r.path() == "/deep") return Reply::json(200, std::string(66000, '[') + std::string(66000, ']'));
    return Reply::text(200, "<html>");
  });
  auto read = [](tarnwick::ClashClient c, std::string path) -> Task<base::Result<base::Json>> {
    auto request = c.request(platform::http::Method::Get, path);
    auto resp = co_await c.send(std::move(request));
    if (!resp) co_return resp.error();
    co_return co_await tarnwick::response_json(*resp);
  };
  const auto api = clash(server.base_url(), "sec");
  auto ok = rt.block_on(read(api, "/proxies"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["proxies"]["G"]["now"], "relay-a");
  EXPECT_FALSE(rt.block_on(read(api, "/version")).ok());
  // An answer nested far too deep is refused, not taken apart level by level.
  auto deep = rt.block_on(read(api, "/deep"));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.message().find("nested deeper than 512 levels"), std::string::npos) << deep.message();
  // The path goes after the controller as it is, and every request carries the secret.
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/proxies");
  EXPECT_EQ(reqs[1].target, "/version");
  for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Bearer sec");
}

TEST(PercentEncode, PathSegments) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b", "a%2Fb"},
      {"G (multipath)", "G%20%28multipath%29"},
      {"é", "%C3%A9"},
      {"100%", "100%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnwick::percent_encode(c.in), c.out) << c.in;
}

}  // namespace
