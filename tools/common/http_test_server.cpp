/*
 * Runs a loopback HTTP/1.1 server on a single io_context thread. start binds the acceptor, spawns
 * accept_loop and runs the context on its own thread. Each accepted socket gets its own coroutine;
 * with TLS it first handshakes under kTlsHandshakeLimit, then goes through serve_stream.
 * serve_stream reads one request at a time under an idle timer, appends a copy to the log under
 * the mutex, awaits the handler and passes the Reply to write_reply. The log, the accept error
 * count and the idle limit are the only state shared with the caller's thread.
 */
#include "tools/common/http_test_server.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>

#include "base/encoding.h"
#include "base/text.h"
#include "platform/http/http.h"

namespace tools {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The wait after a failed accept, so a lasting failure such as no free descriptors does not make
// the loop spin at full speed.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// Lowercase hex without a prefix, as chunk sizes need: 26 gives "1a".
std::string to_hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  // Headers are scanned in the order they were received, so a repeated header yields its first
  // value.
  for (const auto& h : headers)
    if (base::iequals_ascii(h.name, name)) return h.value;
  return {};
}

// Without a "?", find gives npos and substr keeps the whole target: "/a?b=1" gives "/a".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  // Everything after the first "?", so "/a?b=1?c" gives "b=1?c".
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// The loop runs while start <= size, so a trailing empty pair is visited too, and an empty query
// yields one empty pair that drops out for its empty key. Example "a=1&&b=2": "a" and "b" are kept
// and the empty middle pair is skipped.
std::map<std::string, std::string> query_values(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    auto key = base::percent_decode(pair.substr(0, eq));
    auto value = base::percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value && !key->empty()) out[*key] = *value;
    // At the last pair end equals size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return out;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  // Only Content-Type is set here; write_reply adds Content-Length or chunking when the reply is
  // sent.
  r.headers.push_back({"Content-Type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

// Held by both the server object and the io thread's lambda, so Impl lives until both let go.
// idle_limit_ms is atomic because set_idle_limit writes it from the caller's thread while
// serve_stream reads it on the io thread.
struct HttpTestServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  Handler handler;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> log;
  std::size_t accept_errors = 0;
  std::atomic<std::chrono::milliseconds::rep> idle_limit_ms{std::chrono::milliseconds(kIdleLimit).count()};
  std::thread thread;

  // Each connection runs as its own detached coroutine, so a slow client never holds up accepting.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: the client waits in the backlog; pause, then go on.
        {
          std::lock_guard lock(mutex);
          ++accept_errors;
        }
        if (!co_await pause_for(kAcceptPause)) co_return;
        continue;
      }
      if (tls)
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      else
        asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
    }
  }

  // The stream lives in a shared Handshake. The timer's handler holds only a weak_ptr, so it
  // closes the socket only while the handshake is pending and the frame still exists.
  asio::awaitable<void> serve_tls(tcp::socket socket) {
    // A client that connects and never completes the handshake is closed after the limit.
    struct Handshake {
      asio::ssl::stream<tcp::socket> stream;
      bool done = false;
    };
    auto shake = std::make_shared<Handshake>(Handshake{asio::ssl::stream<tcp::socket>(std::move(socket), *tls)});
    asio::steady_timer limit(io, kTlsHandshakeLimit);
    limit.async_wait([weak = std::weak_ptr<Handshake>(shake)](boost::system::error_code ec) {
      auto s = weak.lock();
      if (ec || !s || s->done) return;
      boost::system::error_code ignored;
      s->stream.lowest_layer().close(ignored);
    });
    auto [ec] =
        co_await shake->stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // done is set before cancel, so a timer completion already queued with success finds done and
    // leaves the socket open.
    shake->done = true;
    limit.cancel();
    if (ec) co_return;
    co_await serve_stream(shake->stream);
  }

  asio::awaitable<void> serve_plain(tcp::socket socket) { co_await serve_stream(socket); }

  // Closes the connection when a request is awaited for longer than the idle limit. The timer's
  // handler may run after the connection's task ended, so it reaches the socket only through
  // `Watch`, which the task holds.
  struct Watch {
    tcp::socket* socket;
    bool awaiting = false;
  };

  // expires_after cancels any pending wait, whose handler then gets an error and returns.
  static void arm(asio::steady_timer& idle, const std::shared_ptr<Watch>& watch, std::chrono::milliseconds limit) {
    watch->awaiting = true;
    idle.expires_after(limit);
    idle.async_wait([weak = std::weak_ptr<Watch>(watch)](boost::system::error_code ec) {
      auto w = weak.lock();
      if (ec || !w || !w->awaiting) return;
      boost::system::error_code ignored;
      w->socket->close(ignored);
    });
  }

  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& socket) {
    beast::flat_buffer buffer;
    asio::steady_timer idle(io);
    auto watch = std::make_shared<Watch>(Watch{&beast::get_lowest_layer(socket)});
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      // A body over 64 MiB makes async_read fail, which ends the connection.
      parser.body_limit(64 * 1024 * 1024);
      // The limit is read for each request, so set_idle_limit applies from the next wait onward.
      arm(idle, watch, std::chrono::milliseconds(idle_limit_ms.load()));
      auto [ec, n] = co_await beast::http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // awaiting is cleared before cancel, so an expiry already queued leaves the socket open
      // while the reply is handled.
      watch->awaiting = false;
      idle.cancel();
      // Any read error ends the connection, including a close by the idle timer.
      if (ec) co_return;
      auto& msg = parser.get();
      RecordedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      req.body = msg.body();
      boost::system::error_code pec;
      auto peer = beast::get_lowest_layer(socket).remote_endpoint(pec);
      if (!pec) req.peer = peer.address().to_string();
      // keep_alive is taken before req is moved into the handler.
      const bool keep_alive = msg.keep_alive();
      {
        std::lock_guard lock(mutex);
        // The request is logged before the handler runs, so a test sees it even while its reply is
        // delayed or stalls.
        log.push_back(req);
      }
      Reply reply = co_await handler(std::move(req));
      if (!co_await write_reply(socket, reply)) co_return;
      if (reply.stall) {
        // Hold the connection open, sending nothing, until the server stops.
        asio::steady_timer forever(io, std::chrono::hours(24));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (!keep_alive) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<bool> write_all(Stream& socket, std::string data) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  asio::awaitable<bool> pause_for(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return true;
    asio::steady_timer t(io, d);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  template <class Stream>
  asio::awaitable<bool> write_reply(Stream& socket, const Reply& r) {
    if (!co_await pause_for(r.delay)) co_return false;
    // endless alone also counts as streamed. Example: pieces {"ab","cde"} without announce_length
    // sends "2\r\nab\r\n", then "3\r\ncde\r\n", then "0\r\n\r\n".
    const bool streamed = !r.pieces.empty() || !r.endless.empty();
    const bool chunked = streamed && !r.announce_length;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       std::string(platform::http::reason_phrase(r.status)) + "\r\n";
    for (const auto& h : r.headers) head += h.name + ": " + h.value + "\r\n";
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // When a length is announced, its value is sent as given, with no check against the bytes of
      // the pieces.
      const std::uint64_t len = streamed ? *r.announce_length : r.body.size();
      head += "Content-Length: " + std::to_string(len) + "\r\n";
    }
    head += "\r\n";
    if (!streamed) co_return co_await write_all(socket, head + r.body);
    if (!co_await write_all(socket, std::move(head))) co_return false;
    for (const auto& piece : r.pieces) {
      if (!co_await pause_for(r.pause)) co_return false;
      std::string out = chunked ? to_hex(piece.size()) + "\r\n" + piece + "\r\n" : piece;
      if (!co_await write_all(socket, std::move(out))) co_return false;
    }
    if (!r.endless.empty()) {
      const std::string out = chunked ? to_hex(r.endless.size()) + "\r\n" + r.endless + "\r\n" : r.endless;
      // This loop returns only when a write fails, such as once the client closes.
      for (;;)
        if (!co_await write_all(socket, out)) co_return false;
    }
    // A stalling reply leaves the chunked body unterminated, so the client keeps waiting for more.
    if (chunked && !r.stall) co_return co_await write_all(socket, "0\r\n\r\n");
    co_return true;
  }
};

HttpTestServer::HttpTestServer(SyncHandler handler, std::string address, std::uint16_t port)
    : HttpTestServer(Handler([h = std::move(handler)](RecordedRequest r) -> asio::awaitable<Reply> {
                       co_return h(r);
                     }),
                     std::move(address), port) {}

HttpTestServer::HttpTestServer(SyncHandler handler, TlsFiles tls, std::string address, std::uint16_t port)
    : HttpTestServer(Handler([h = std::move(handler)](RecordedRequest r) -> asio::awaitable<Reply> {
                       co_return h(r);
                     }),
                     std::move(tls), std::move(address), port) {}

HttpTestServer::HttpTestServer(Handler handler, std::string address, std::uint16_t port)
    : impl_(std::make_shared<Impl>()), address_(std::move(address)) {
  start(std::move(handler), port);
}

HttpTestServer::HttpTestServer(Handler handler, TlsFiles tls, std::string address, std::uint16_t port)
    : impl_(std::make_shared<Impl>()), address_(std::move(address)), tls_(true) {
  // Loading either file throws on failure, before start binds anything.
  auto& ctx = impl_->tls.emplace(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3);
  ctx.use_certificate_chain_file(tls.certificate_chain_file);
  ctx.use_private_key_file(tls.private_key_file, asio::ssl::context::pem);
  start(std::move(handler), port);
}

// With port 0 the system picks a port, and port_ reads back the real one. The acceptor calls throw
// on failure before any thread starts. The thread captures impl_ by shared_ptr.
void HttpTestServer::start(Handler handler, std::uint16_t port) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address(address_), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

void HttpTestServer::stop() {
  // A second stop, or the destructor after stop, finds the thread no longer joinable and returns.
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->io.stop();
  impl_->thread.join();
}

std::string HttpTestServer::base_url() const {
  return std::string(tls_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  // Returns a copy, so the caller can read it while the server keeps appending.
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t HttpTestServer::accept_failures() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accept_errors;
}

// Connections already waiting keep the limit they were armed with.
void HttpTestServer::set_idle_limit(std::chrono::milliseconds limit) { impl_->idle_limit_ms = limit.count(); }

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

}  // namespace tools
