#include "mpath/client/socks.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <utility>

#include "base/log.h"
#include "mpath/client/constants.h"
#include "mpath/client/socket_buffers.h"
#include "mpath/client/socket_owner.h"

namespace mpath::client {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using base::Bytes;

namespace {

proto::SocketAddr socket_addr_of(const udp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v4()) return proto::SocketAddr::v4(a.to_v4().to_bytes(), e.port());
  return proto::SocketAddr::v6(a.to_v6().to_bytes(), e.port());
}

// One line the first time a limit turns someone away; the counters keep the rest.
void tell_once(std::atomic<bool>& told, std::string_view line) {
  if (!told.exchange(true)) base::diagnostic(line);
}

void tell_unasked(FrontCounters& counters) {
  tell_once(counters.unasked_told, "multipath: more new local SOCKS sources than can be checked; turning the rest away");
}

// Counts one of something for as long as it lives.
class Counted {
 public:
  explicit Counted(std::atomic<std::size_t>& n) : n_(&n) {}
  Counted(Counted&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (n_) n_->fetch_sub(1);
  }

 private:
  std::atomic<std::size_t>* n_;
};

}  // namespace

FrontStats FrontCounters::snapshot() const {
  return {foreign_datagrams.load(), foreign_connections.load(),  sources_unasked.load(),
          handshakes_refused.load(), handshakes_timed_out.load(), associations_refused.load(),
          handshakes.load(),         associations.load()};
}

// ---- the association ------------------------------------------------------------------------

UdpAssociation::UdpAssociation(LoopSocket s, udp::endpoint local, std::shared_ptr<SessionPort> session,
                               AssociateSource source, std::shared_ptr<FrontCounters> counters)
    : socket_(std::move(s)),
      session_(std::move(session)),
      local_(local),
      source_(source),
      counters_(std::move(counters)) {}

bool UdpAssociation::accept_source(const udp::endpoint& from, Instant now, SourceChecks& session) {
  const auto foreign = [this] {
    counters_->foreign_datagrams.fetch_add(1, std::memory_order_relaxed);
    return false;
  };
  if (!from.address().is_loopback()) return foreign();
  if (client_addr_) return *client_addr_ == from || foreign();
  if (!source_.allows(socket_addr_of(from))) return foreign();
  if (!take_both(questions_, session.questions, now)) {
    counters_->sources_unasked.fetch_add(1, std::memory_order_relaxed);
    tell_unasked(*counters_);
    return false;
  }
  if (!session.owners.sent(from, local_)) return foreign();
  client_addr_ = from;
  return true;
}

void UdpAssociation::send_replies(DatagramBatch& replies, const std::size_t* picks, std::size_t count) {
  if (!socket_.is_open()) return;
  // A loopback socket that cannot take a reply now has a client that reads too slowly: the
  // rest are lost, as on any UDP path.
  replies.send_picked(socket_.native_handle(), picks, count);
}

void UdpAssociation::start() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->on_ready(); });
}

void UdpAssociation::close() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
}

// Drains first, then waits: readiness is reported once per change (edge-triggered), and the
// client may have sent its first datagram before the association got here.
void UdpAssociation::on_ready() {
  if (!socket_.is_open()) return;
  if (!session_->serve(shared_from_this())) {
    ended_.send(true);
    return;
  }
  socket_.async_wait(LoopSocket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->on_ready();  // an error: closed
  });
}

// ---- accept loop ----------------------------------------------------------------------------

namespace {

// Whether the connection comes from a socket of the program's own user, asked at once. Judged
// before it takes a handshake place, so that another user cannot fill them.
enum class Peer { ours, foreign, unasked };

Peer judge_peer(const tcp::socket& stream, SocksShared& shared) {
  boost::system::error_code ec1, ec2;
  const auto peer = stream.remote_endpoint(ec1);
  const auto here = stream.local_endpoint(ec2);
  if (ec1 || ec2) return Peer::foreign;  // already gone
  if (!shared.questions.take(Clock::now())) return Peer::unasked;
  return shared.owners.connected(peer, here) ? Peer::ours : Peer::foreign;
}

void refuse(tcp::socket& stream, std::atomic<std::uint64_t>& counter) {
  counter.fetch_add(1);
  boost::system::error_code ignored;
  stream.close(ignored);
}

}  // namespace

platform::Task<void> socks_accept_loop(tcp::acceptor listener, std::shared_ptr<SocksShared> shared) {
  using namespace asio::experimental::awaitable_operators;
  auto shutdown = *shared->shutdown_receiver;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (shutdown.borrow() || shutdown.sender_gone()) co_return;
    auto r = co_await (shutdown.changed() || listener.async_accept(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return;
    auto [ec, stream] = std::get<1>(std::move(r));
    if (ec) {
      // Out of descriptors and the like: pause briefly rather than spin on the same error.
      co_await platform::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (const Peer peer = judge_peer(stream, *shared); peer != Peer::ours) {
      if (peer == Peer::unasked) tell_unasked(*shared->counters);
      refuse(stream, peer == Peer::unasked ? shared->counters->sources_unasked : shared->counters->foreign_connections);
      continue;
    }
    if (shared->counters->handshakes.load() >= SOCKS_HANDSHAKE_LIMIT) {
      shared->counters->handshakes_refused.fetch_add(1);
      tell_once(shared->counters->handshake_limit_told,
                "multipath: " + std::to_string(SOCKS_HANDSHAKE_LIMIT) +
                    " local SOCKS connections are in their handshake; refusing more");
      boost::system::error_code ignored;
      stream.close(ignored);
      continue;
    }
    shared->counters->handshakes.fetch_add(1);
    // Each connection gets a strand: its control stream and its watches never run at once.
    platform::spawn(asio::make_strand(ex), socks_connection(std::move(stream), shared), "socks connection");
  }
}

// ---- one connection -------------------------------------------------------------------------

namespace {

// The association ends when the control stream ends or fails, or at shutdown.
platform::Task<void> watch_control(tcp::socket& stream, platform::WatchReceiver<bool> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  std::array<std::uint8_t, SOCKS_CONTROL_BUFFER> buf{};
  for (;;) {
    if (shutdown.borrow() || shutdown.sender_gone()) co_return;
    auto r = co_await (shutdown.changed() || stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return;
    auto [ec, n] = std::get<1>(r);
    (void)n;  // whatever the client writes on the control stream is ignored
    if (ec) co_return;
  }
}

// Greeting, login and request; the accepted request, or none when the connection ends
// (refused, a read or write error, an end of stream).
platform::Task<std::optional<SocksHandshake>> negotiate(tcp::socket& stream, std::shared_ptr<SocksShared> shared) {
  Bytes received;
  std::size_t written = 0;
  std::array<std::uint8_t, 512> chunk{};
  const SocksAuthorizer authorize = [&shared](std::string_view user, std::string_view password) {
    return shared->sessions.find(std::string(user)) != shared->sessions.end() &&
           same_secret(password, shared->socks_password);
  };
  for (;;) {
    SocksHandshake step = socks_handshake(received, authorize);
    if (step.reply.size() > written) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(step.reply.data() + written, step.reply.size() - written),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      written += n;
    }
    if (step.next == SocksHandshake::Next::close) co_return std::nullopt;
    if (step.next == SocksHandshake::Next::associate) co_return step;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;  // early end of stream or a read error: no answer
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// The negotiation, ended early by shutdown.
platform::Task<std::optional<SocksHandshake>> negotiate_until_shutdown(tcp::socket& stream,
                                                                        std::shared_ptr<SocksShared> shared) {
  using namespace asio::experimental::awaitable_operators;
  auto shutdown = *shared->shutdown_receiver;
  if (shutdown.borrow() || shutdown.sender_gone()) co_return std::nullopt;
  auto r = co_await (negotiate(stream, shared) || shutdown.changed());
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

platform::Task<bool> association_ended(platform::WatchReceiver<bool> ended) { co_return co_await ended.changed(); }

}  // namespace

platform::Task<void> socks_connection(tcp::socket stream, std::shared_ptr<SocksShared> shared) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Counted> in_handshake(std::in_place, shared->counters->handshakes);  // counted by the accept loop
  auto negotiated = co_await platform::with_timeout(SOCKS_HANDSHAKE_TIMEOUT, negotiate_until_shutdown(stream, shared));
  if (!negotiated) {
    shared->counters->handshakes_timed_out.fetch_add(1);
    co_return;
  }
  if (!*negotiated) co_return;
  const SocksHandshake& request = **negotiated;

  if (shared->counters->associations.fetch_add(1) >= SOCKS_ASSOCIATION_LIMIT) {
    shared->counters->associations.fetch_sub(1);
    shared->counters->associations_refused.fetch_add(1);
    tell_once(shared->counters->association_limit_told,
              "multipath: " + std::to_string(SOCKS_ASSOCIATION_LIMIT) +
                  " local SOCKS associations are open; refusing more");
    co_return;
  }
  Counted in_association(shared->counters->associations);
  auto session = shared->sessions.at(request.user);

  LoopSocket socket(session->executor());
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) (void)size_for_bursts(socket.native_handle());
  const auto local = ec ? udp::endpoint() : socket.local_endpoint(ec);
  if (ec) co_return;
  auto association =
      std::make_shared<UdpAssociation>(std::move(socket), local, session, request.source, shared->counters);
  auto ended = association->ended();
  const Bytes grant = socks_associate_reply(local.port());
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(grant), asio::as_tuple(asio::use_awaitable));
  if (wec) {
    association->close();
    co_return;
  }
  in_handshake.reset();
  association->start();
  co_await (watch_control(stream, *shared->shutdown_receiver) || association_ended(std::move(ended)));
  association->close();
}

}  // namespace mpath::client
