#include "mpath/client/socks.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <cstring>

#include "mpath/client/constants.h"

namespace mpath::client {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using base::ByteView;
using base::Bytes;

UdpAssociation::~UdpAssociation() {
  if (send_fd >= 0) ::close(send_fd);
}

std::optional<udp::endpoint> UdpAssociation::client_addr() const {
  std::lock_guard lock(mutex_);
  return client_addr_;
}

bool UdpAssociation::accept_source(const udp::endpoint& from) {
  std::lock_guard lock(mutex_);
  if (!client_addr_) client_addr_ = from;
  return *client_addr_ == from;
}

// ---- accept loop ----------------------------------------------------------------------------

platform::Task<void> socks_accept_loop(tcp::acceptor listener, std::shared_ptr<SocksShared> shared) {
  using namespace asio::experimental::awaitable_operators;
  auto shutdown = shared->shutdown_receiver;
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
    // Each connection gets a strand: its two halves (control stream, datagrams) never run at
    // the same time.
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

platform::Task<void> relay_datagrams(udp::socket& socket, std::shared_ptr<UdpAssociation> association,
                                     std::shared_ptr<RelaySession> session) {
  Bytes buf(ASSOCIATION_BUFFER);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::connection_refused) continue;
      co_return;
    }
    if (!from.address().is_loopback()) continue;
    if (!association->accept_source(from)) continue;
    auto datagram = parse_socks_udp_header(ByteView(buf.data(), n));
    if (!datagram) continue;
    flow_send(*session, association, datagram->dest, datagram->payload);
  }
}

}  // namespace

platform::Task<void> socks_connection(tcp::socket stream, std::shared_ptr<SocksShared> shared) {
  using namespace asio::experimental::awaitable_operators;
  Bytes received;
  std::size_t written = 0;
  std::array<std::uint8_t, 512> chunk{};
  const SocksAuthorizer authorize = [&shared](std::string_view user, std::string_view password) {
    return shared->sessions.find(std::string(user)) != shared->sessions.end() &&
           same_secret(password, shared->socks_password);
  };
  std::shared_ptr<RelaySession> session;
  for (;;) {
    SocksHandshake step = socks_handshake(received, authorize);
    if (step.reply.size() > written) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(step.reply.data() + written, step.reply.size() - written),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      written += n;
    }
    if (step.next == SocksHandshake::Next::close) co_return;
    if (step.next == SocksHandshake::Next::associate) {
      session = shared->sessions.at(step.user);
      break;
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // early end of stream or a read error: no answer
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }

  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  const auto local = ec ? udp::endpoint() : socket.local_endpoint(ec);
  if (ec) co_return;
  const int send_fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (send_fd < 0) co_return;
  auto association = std::make_shared<UdpAssociation>(send_fd);
  const Bytes grant = socks_associate_reply(local.port());
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(grant), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;

  co_await (watch_control(stream, shared->shutdown_receiver) || relay_datagrams(socket, association, session));
}

// ---- both directions ------------------------------------------------------------------------

void flow_send(RelaySession& s, const std::shared_ptr<UdpAssociation>& association, const proto::SocketAddr& dest,
               ByteView payload) {
  const Instant now = Clock::now();
  {
    std::lock_guard lock(s.flows_mutex);
    s.flows.record(dest, association, now);
  }
  std::uint32_t seq = 0;
  {
    std::lock_guard lock(s.mutex);
    seq = ++s.state.data_seq;
  }
  {
    std::lock_guard lock(s.record->stats_mutex);
    ++s.record->stats.up_packets;
  }
  thread_local Bytes message;
  message.clear();
  proto::encode_message_into(proto::Data{seq, dest, payload}, message);
  session_send(s, message);
}

platform::Task<void> deliver_data(RelaySession& s, const proto::Data& data, Bytes& scratch) {
  std::shared_ptr<UdpAssociation> association;
  {
    std::lock_guard lock(s.flows_mutex);
    association = s.flows.find(data.addr);
  }
  if (!association) co_return;
  const auto client = association->client_addr();
  if (!client) co_return;
  scratch.resize(22 + data.payload.size());
  const std::size_t header = encode_socks_udp_header_into(data.addr, scratch.data());
  if (!data.payload.empty()) std::memcpy(scratch.data() + header, data.payload.data(), data.payload.size());
  const std::size_t len = header + data.payload.size();
  auto try_send = [&] {
    return ::sendto(association->send_fd, scratch.data(), len, MSG_DONTWAIT | MSG_NOSIGNAL, client->data(),
                    static_cast<socklen_t>(client->size()));
  };
  if (try_send() >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return;
  // The socket is full: wait until it can take the datagram (rare; a descriptor of our own
  // to wait on keeps the association's socket to its own task).
  const int fd = ::fcntl(association->send_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return;
  udp::socket waiter(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  waiter.assign(udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  for (;;) {
    auto [wec] = co_await waiter.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    if (try_send() >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return;
  }
}

}  // namespace mpath::client
