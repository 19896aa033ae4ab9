#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/http/http.h"
#include "tests/test_common.h"
#include "tools/common/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using platform::Task;
using platform::http::Client;
using platform::http::ClientOptions;
using platform::http::Method;
using platform::http::Request;
using tools::HttpTestServer;
using tools::RecordedRequest;
using tools::Reply;

class Http : public ::testing::Test {
 protected:
  platform::Runtime rt{2};

  struct Outcome {
    int status = 0;
    std::string reason;
    std::optional<std::uint64_t> length;
    std::vector<std::string> chunks;
    std::string error;  // a failure of the request or of the body
  };

  Outcome fetch(Request req, ClientOptions opts = {}) {
    return rt.block_on([](Request request, ClientOptions options) -> Task<Outcome> {
      Outcome out;
      auto client = Client::build(options);
      if (!client) co_return Outcome{.error = client.message()};
      auto resp = co_await client->send(std::move(request));
      if (!resp) {
        out.error = resp.message();
        co_return out;
      }
      out.status = resp->status();
      out.reason = std::string(resp->reason());
      out.length = resp->content_length();
      for (;;) {
        auto chunk = co_await resp->next_chunk();
        if (!chunk) {
          out.error = chunk.message();
          break;
        }
        if (!*chunk) break;
        out.chunks.push_back(**chunk);
      }
      co_return out;
    }(std::move(req), std::move(opts)));
  }

  Outcome get(std::string url, ClientOptions opts = {}) {
    return fetch(Request{Method::Get, std::move(url), {}, {}}, std::move(opts));
  }

  static std::string joined(const Outcome& o) {
    std::string s;
    for (auto& c : o.chunks) s += c;
    return s;
  }
};

TEST_F(Http, StatusReasonAndBody) {
  HttpTestServer server([](const RecordedRequest& r) {
    if (r.path() == "/missing") return Reply::text(404, "nope");
    if (r.path() == "/odd") return Reply::text(599, "");
    return Reply::text(200, "hello");
  });
  auto ok = get(server.url("/"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.reason, "OK");
  EXPECT_EQ(ok.length, 5u);
  EXPECT_EQ(joined(ok), "hello");

  auto missing = get(server.url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
  EXPECT_EQ(joined(missing), "nope");
  EXPECT_EQ(platform::http::status_failure_text("https://x/update/manifest.json", 404),
            "https://x/update/manifest.json: HTTP 404 Not Found");

  auto odd = get(server.url("/odd"));
  EXPECT_EQ(odd.status, 599);
  EXPECT_EQ(odd.reason, "<unknown status code>");
}

TEST_F(Http, WholeRequestTimeoutFires) {
  HttpTestServer server([](const RecordedRequest&) {
    Reply r = Reply::text(200, "late");
    r.delay = 3s;
    return r;
  });
  auto started = std::chrono::steady_clock::now();
  auto out = get(server.url("/"), {.timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.error.find("timed out"), std::string::npos) << out.error;
  EXPECT_NE(out.error.find(server.url("/")), std::string::npos) << out.error;
}

TEST_F(Http, TenRedirectsPassAndTheEleventhFails) {
  // /hop/<n> redirects to /hop/<n-1>; /hop/0 answers.
  HttpTestServer server([](const RecordedRequest& r) {
    const int n = std::stoi(r.path().substr(5));
    if (n == 0) return Reply::text(200, "arrived");
    return Reply::redirect(n % 2 ? 302 : 301, "/hop/" + std::to_string(n - 1));
  });
  auto ten = get(server.url("/hop/10"));
  EXPECT_EQ(ten.status, 200) << ten.error;
  EXPECT_EQ(joined(ten), "arrived");

  auto eleven = get(server.url("/hop/11"));
  EXPECT_EQ(eleven.status, 0);
  EXPECT_NE(eleven.error.find("edirect"), std::string::npos) << eleven.error;

  // Not following at all hands the redirect itself back.
  auto raw = get(server.url("/hop/1"), {.max_redirects = 0});
  EXPECT_EQ(raw.status, 302);
}

TEST_F(Http, BodyArrivesInSeveralChunks) {
  HttpTestServer server([](const RecordedRequest& r) {
    Reply reply;
    reply.pieces = {"first-", "second-", "third"};
    reply.pause = 40ms;
    if (r.path() == "/sized") reply.announce_length = 18;
    return reply;
  });
  auto chunked = get(server.url("/chunked"));
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.length, std::nullopt);
  EXPECT_GE(chunked.chunks.size(), 3u);
  EXPECT_EQ(joined(chunked), "first-second-third");

  auto sized = get(server.url("/sized"));
  EXPECT_EQ(sized.length, 18u);
  EXPECT_GE(sized.chunks.size(), 3u);
  EXPECT_EQ(joined(sized), "first-second-third");
}

TEST_F(Http, ALargeBodyIsReadWhole) {
  std::string big(3 * 1024 * 1024, 'a');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  HttpTestServer server([&](const RecordedRequest&) { return Reply::text(200, big); });
  auto got = rt.block_on([](std::string url) -> Task<base::Result<std::string>> {
    auto client = Client::build();
    auto resp = co_await client->get(url);
    if (!resp) co_return resp.error();
    co_return co_await resp->text();
  }(server.url("/")));
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(*got, big);
}

// The longest body a request takes: up to it whole, one byte more is refused, however it comes.
TEST_F(Http, ABodyUpToItsLimitIsTakenAndOneByteMoreIsRefused) {
  HttpTestServer server([](const RecordedRequest& r) {
    Reply reply;
    reply.pieces = {std::string(1000, 'a'), std::string(24, 'b')};  // 1,024 bytes
    if (r.path() == "/sized") reply.announce_length = 1024;
    return reply;
  });
  struct Case {
    std::string path;
    std::uint64_t limit;
    bool taken;
  };
  const Case cases[] = {{"/chunked", 1024, true}, {"/chunked", 1023, false}, {"/sized", 1024, true},
                        {"/sized", 1023, false},  {"/sized", 999, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    auto got = fetch(Request{Method::Get, server.url(c.path), {}, {}, c.limit});
    EXPECT_EQ(got.status, 200);
    if (c.taken) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(joined(got).size(), 1024u);
    } else {
      EXPECT_EQ(got.error, server.url(c.path) + ": the answer is longer than " + std::to_string(c.limit) + " bytes");
      EXPECT_LE(joined(got).size(), c.limit);
    }
  }
}

// curl would read the URL only up to the NUL and ask the host before it.
TEST_F(Http, AUrlHoldingANulIsRefusedUnsent) {
  HttpTestServer server([](const RecordedRequest&) { return Reply::text(200, "reached"); });
  const std::string url = server.url("/") + std::string("\0.evil.example/", 15);
  auto got = get(url);
  EXPECT_EQ(got.error, server.url("/") + ": the URL holds a NUL byte at offset " + std::to_string(server.url("/").size()));
  EXPECT_EQ(server.request_count(), 0u);
}

std::uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// An answer without end, read whole: the request ends at its limit, and the process's peak
// memory stays far below what reading on until the time-out would have taken.
TEST_F(Http, AnEndlessAnswerEndsAtTheLimitAndMemoryStaysFlat) {
  HttpTestServer server([](const RecordedRequest&) {
    Reply reply;
    reply.endless = std::string(64 * 1024, 'e');
    return reply;
  });
  constexpr std::uint64_t kLimit = 1024 * 1024;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const std::uint64_t before = status_kib("VmRSS");
  auto got = rt.block_on([](std::string url, std::uint64_t limit) -> Task<base::Result<std::string>> {
    auto client = Client::build({.timeout = 30s});
    Request request{Method::Get, std::move(url), {}, {}, limit};  // named: see CONTRIBUTING.md
    auto resp = co_await client->send(std::move(request));
    if (!resp) co_return resp.error();
    co_return co_await resp->text();
  }(server.url("/"), kLimit));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), server.url("/") + ": the answer is longer than 1048576 bytes");
  // The sanitizer's allocator keeps freed blocks a while, hence the room.
  const std::uint64_t peak = status_kib("VmHWM");
  EXPECT_LT(peak - std::min(peak, before), 32u * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
}

TEST(HttpRuntime, ARuntimeMayEndAsSoonAsAnAnswerResumedIt) {
  HttpTestServer server([](const RecordedRequest&) { return Reply::text(200, "ok"); });
  for (int i = 0; i < 50; ++i) {
    platform::Runtime rt(2);
    auto status = rt.block_on([](std::string url) -> Task<int> {
      auto client = *Client::build();
      auto r = co_await client.get(url);
      co_return r ? r->status() : 0;
    }(server.url("/")));
    ASSERT_EQ(status, 200);
  }
}

TEST_F(Http, PutAndPostCarryHeadersAndBodies) {
  HttpTestServer server([](const RecordedRequest&) { return Reply::text(204, ""); });
  auto put = fetch(Request{Method::Put, server.url("/proxies/x"), {}, R"({"name":"y"})"}
                       .header("Authorization", "Bearer s3cret")
                       .header("Content-Type", "application/json"),
                   {.user_agent = "Tarnwick/1.1.8"});
  EXPECT_EQ(put.status, 204) << put.error;
  auto post = fetch(Request{Method::Post, server.url("/api/launcher/login"), {}, "{}"}.header("X-Test", "1"));
  EXPECT_EQ(post.status, 204) << post.error;

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/proxies/x");
  EXPECT_EQ(reqs[0].body, R"({"name":"y"})");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer s3cret");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("user-agent"), "Tarnwick/1.1.8");
  EXPECT_EQ(reqs[0].header("expect"), "");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].header("x-test"), "1");
  // No form content type that nobody asked for.
  EXPECT_EQ(reqs[1].header("content-type"), "");
}

TEST_F(Http, RefusedConnectionGivesTheClientsText) {
  // A port that was just free: nothing listens there.
  platform::asio::io_context io;
  platform::asio::ip::tcp::acceptor probe(io, {platform::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto out = get(url);
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.error.find("onnect"), std::string::npos) << out.error;
  EXPECT_EQ(out.error.rfind(url, 0), 0u) << out.error;
}

TEST_F(Http, AStalledBodyFailsAfterTheStallLimit) {
  HttpTestServer server([](const RecordedRequest&) {
    Reply r;
    r.pieces = {"some"};
    r.announce_length = 100;
    r.stall = true;
    return r;
  });
  auto started = std::chrono::steady_clock::now();
  auto out = get(server.url("/"), {.stall_timeout = 1s});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(joined(out), "some");
  EXPECT_FALSE(out.error.empty());
}

// A request that fails after the program's event loop has ended still posts its completion
// into the runtime; the process must stay sound until it exits.
TEST(HttpDeathTest, ARequestFailingAfterTheLoopEndedLeavesTheProcessSound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> arrived{false};
        HttpTestServer server([](const RecordedRequest&) {
          arrived = true;
          Reply r = Reply::text(200, "late");
          r.delay = 10s;
          return r;
        });
        auto& rt = platform::process_runtime(2);
        platform::spawn(rt.executor(), [](std::string url) -> Task<void> {
          auto client = Client::build({.timeout = 300ms});
          if (client) (void)co_await client->get(url);
        }(server.url("/")));
        while (!arrived) std::this_thread::sleep_for(1ms);
        rt.stop();
        std::this_thread::sleep_for(1s);  // the time-out fires meanwhile
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Http, ManyRequestsRunAtOnce) {
  // The server holds every answer until all requests are in flight together.
  constexpr int kCount = 40;
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  HttpTestServer server([&](RecordedRequest r) -> platform::asio::awaitable<Reply> {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    platform::asio::steady_timer t(co_await platform::asio::this_coro::executor);
    for (int i = 0; i < 1000 && most < kCount; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(platform::asio::use_awaitable);
    }
    co_return Reply::text(200, r.path());
  });
  auto client = *Client::build();
  std::atomic<int> ok{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kCount; ++i) {
    platform::spawn(rt.executor(), [](Client c, std::string url, std::atomic<int>& good,
                                      std::atomic<int>& ended) -> Task<void> {
      auto r = co_await c.get(url);
      if (r && r->status() == 200) ++good;
      ++ended;
    }(client, server.url("/" + std::to_string(i)), ok, finished));
  }
  test_common::wait_until([&] { return finished == kCount; }, 30s);
  EXPECT_EQ(ok, kCount);
  EXPECT_EQ(most, kCount);
}

TEST_F(Http, DroppingAResponseUnreadIsSafe) {
  HttpTestServer server([](const RecordedRequest&) {
    Reply r;
    r.pieces = std::vector<std::string>(50, std::string(64 * 1024, 'z'));
    return r;
  });
  for (int i = 0; i < 3; ++i) {
    auto status = rt.block_on([](std::string url) -> Task<int> {
      auto client = *Client::build();
      auto r = co_await client.get(url);
      co_return r ? r->status() : 0;
    }(server.url("/")));
    EXPECT_EQ(status, 200);
  }
}

}  // namespace
