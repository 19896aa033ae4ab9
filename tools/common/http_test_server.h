// A loopback HTTP/1.1 server for tests and stand-ins. It listens on 127.0.0.1 (or another
// loopback address) at port 0, runs on a thread of its own, records every request and answers
// through a handler. Replies can be streamed in pieces with pauses, or stall, so clients meet
// the slow and broken servers they must survive. With TLS files it speaks HTTPS instead, so
// stand-ins can play hosts that are reached over "https://"; a client gets kTlsHandshakeLimit
// to finish its handshake, and a connection that brings no whole request within the idle limit
// (kIdleLimit unless set) is closed, so idle clients cannot hold every descriptor. Running out
// of descriptors pauses accepting briefly, never ends it.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tools {

namespace asio = boost::asio;

struct HttpHeader {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<HttpHeader> headers;
  std::string body;
  std::string peer;    // the client's address

  // First header of that name, compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  std::string path() const;   // target without the query
  std::string query() const;  // after "?", without it
};

// The pairs of a query ("a=1&b=2"), percent-decoded; a pair that does not decode, or has no
// name, is left out, and a later pair wins over an earlier one of the same name.
std::map<std::string, std::string> query_values(std::string_view query);

struct Reply {
  int status = 200;
  std::vector<HttpHeader> headers;
  std::string body;

  // Streaming: when `pieces` is not empty it is sent in place of `body`, one piece after the
  // other, with `pause` before each. The length is announced only when `announce_length`
  // is set (its value); otherwise the pieces go out chunked.
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause{0};
  std::optional<std::uint64_t> announce_length;
  // When not empty, sent over and over after the pieces, for as long as the client reads: an
  // answer without end.
  std::string endless;
  // Wait before the status line.
  std::chrono::milliseconds delay{0};
  // After everything above was sent, keep the connection open without sending more.
  bool stall = false;

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
  }
  static Reply redirect(int status, std::string location);
};

// PEM files of the server's certificate chain (leaf first) and its private key.
struct TlsFiles {
  std::string certificate_chain_file;
  std::string private_key_file;
};

inline constexpr std::chrono::seconds kTlsHandshakeLimit{5};
// From a connection's start (or its handshake's end), or the end of an answer, to the end of
// the next request.
inline constexpr std::chrono::seconds kIdleLimit{10};

class HttpTestServer {
 public:
  using Handler = std::function<asio::awaitable<Reply>(RecordedRequest)>;
  using SyncHandler = std::function<Reply(const RecordedRequest&)>;

  explicit HttpTestServer(Handler handler, std::string address = "127.0.0.1", std::uint16_t port = 0);
  explicit HttpTestServer(SyncHandler handler, std::string address = "127.0.0.1", std::uint16_t port = 0);
  // HTTPS. Throws when the files cannot be loaded.
  HttpTestServer(Handler handler, TlsFiles tls, std::string address = "127.0.0.1", std::uint16_t port = 0);
  HttpTestServer(SyncHandler handler, TlsFiles tls, std::string address = "127.0.0.1", std::uint16_t port = 0);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // "http://127.0.0.1:<port>", or "https://..." with TLS
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // How often accepting a connection failed (out of descriptors, say); the server goes on.
  std::size_t accept_failures() const;
  // Applies to the requests awaited from then on.
  void set_idle_limit(std::chrono::milliseconds limit);
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  void start(Handler handler, std::uint16_t port);
  std::string address_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace tools
