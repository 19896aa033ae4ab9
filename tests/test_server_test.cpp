// The loopback test server under hostile clients: it goes on serving after its process ran out
// of descriptors (a real process, so that only the server runs short), a TLS client that never
// finishes its handshake is closed, and so are clients that finish it and then say nothing.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "tests/desktop/child.h"
#include "tests/test_common.h"
#include "tools/common/http_test_server.h"
#include "tools/service/pki.h"

namespace {

using tools::HttpTestServer;
using tools::RecordedRequest;
using tools::Reply;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes, waiting at most `limit` for each piece.
std::string read_to_end(int fd, int limit_ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return out + "<no end>";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string get(int fd) {
  const std::string request = "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  return read_to_end(fd, 30000);
}

#ifndef TW_TEST_SERVER_PROBE
#error "the probe program's path is given by the build"
#endif

// The server's process runs out of descriptors while clients crowd in; once they have gone it
// serves again, also the client that waited meanwhile.
TEST(TestServer, GoesOnAfterRunningOutOfDescriptors) {
  desktop_test::Child probe({TW_TEST_SERVER_PROBE, "32"}, std::filesystem::temp_directory_path());
  ASSERT_TRUE(probe.started());
  const auto first = probe.line();
  ASSERT_TRUE(first && first->starts_with("port ")) << first.value_or("(nothing)");
  const auto port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));

  std::vector<int> crowd;
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0) crowd.push_back(fd);
  }
  ASSERT_TRUE(probe.wait_for("accept failed", std::chrono::seconds(30))) << "the server never ran out";
  const int waiting = connect_to(port);
  ASSERT_GE(waiting, 0);
  for (int fd : crowd) ::close(fd);

  EXPECT_NE(get(waiting).find("served"), std::string::npos);
  ::close(waiting);
  const int fresh = connect_to(port);
  ASSERT_GE(fresh, 0);
  EXPECT_NE(get(fresh).find("served"), std::string::npos);
  ::close(fresh);
}

TEST(TestServer, ATlsHandshakeThatNeverEndsIsClosed) {
  test_common::TempDir dir;
  const auto pki = tools::service::make_test_pki(dir.path());
  HttpTestServer server([](const RecordedRequest&) { return Reply::text(200, "served"); },
                        tools::TlsFiles{pki.cert_file.string(), pki.key_file.string()});
  // One connects and says nothing, one sends half a client hello.
  const int silent = connect_to(server.port());
  const int partial = connect_to(server.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(partial, 0);
  const unsigned char hello_start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
  ASSERT_EQ(::send(partial, hello_start, sizeof hello_start, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello_start));
  const int limit_ms = static_cast<int>(std::chrono::milliseconds(tools::kTlsHandshakeLimit).count()) * 6;
  EXPECT_EQ(read_to_end(silent, limit_ms), "");
  EXPECT_FALSE(read_to_end(partial, limit_ms).ends_with("<no end>"));
  ::close(silent);
  ::close(partial);
}

// More clients than the server's process has descriptors finish their TLS handshakes and then
// stay silent; the server closes each after its idle limit, so the others and then a real
// request are served.
TEST(TestServer, IdleTlsConnectionsAreClosedSoOthersAreServed) {
  namespace ssl = boost::asio::ssl;
  using tcp = boost::asio::ip::tcp;
  test_common::TempDir dir;
  desktop_test::Child probe({TW_TEST_SERVER_PROBE, "32", "1000", dir.path().string()}, dir.path());
  ASSERT_TRUE(probe.started());
  const auto first = probe.line();
  ASSERT_TRUE(first && first->starts_with("port ")) << first.value_or("(nothing)");
  const auto port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));

  boost::asio::io_context io;
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);
  const tcp::endpoint server(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  constexpr int kCrowd = 48;
  std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> crowd;
  std::atomic<int> shaken{0};
  for (int i = 0; i < kCrowd; ++i) {
    auto* s = crowd.emplace_back(std::make_unique<ssl::stream<tcp::socket>>(io, tls)).get();
    s->lowest_layer().async_connect(server, [s, &shaken](boost::system::error_code ec) {
      if (ec) return;
      s->async_handshake(ssl::stream_base::client, [&shaken](boost::system::error_code e) {
        if (!e) ++shaken;
      });
    });
  }
  std::thread clients([&io] { io.run(); });
  EXPECT_TRUE(probe.wait_for("accept failed", std::chrono::seconds(30))) << "the server never ran out";

  platform::Runtime rt;
  const std::string ca = (dir.path() / "ca.pem").string();
  auto answer = rt.block_on([](std::string url, std::string ca_file) -> platform::Task<std::string> {
    auto client = platform::http::Client::build({.timeout = std::chrono::seconds(60), .ca_file = ca_file});
    auto response = co_await client->get(url);
    if (!response) co_return response.message();
    auto body = co_await response->text();
    co_return body ? *body : body.message();
  }("https://127.0.0.1:" + std::to_string(port) + "/x", ca));
  EXPECT_EQ(answer, "served");
  EXPECT_TRUE(test_common::wait_until([&shaken] { return shaken.load() > 32; }))
      << "no more clients were served than the server has descriptors: " << shaken.load();

  io.stop();
  clients.join();
}

}  // namespace
