#include "tools/relay/relay_stand_in.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/digest.h"
#include "base/encoding.h"
#include "mpath/proto/replay.h"

namespace tools::relay {

namespace asio = boost::asio;
namespace proto = mpath::proto;
using asio::ip::udp;
using base::ByteView;
using base::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

// Down traffic goes to client addresses heard from this recently.
constexpr auto CLIENT_FRESH = std::chrono::seconds(5);

struct Session {
  std::uint64_t id = 0;
  proto::SessionKeys keys;
  bool accepted = false;
  proto::u128 window = 0;
  std::uint64_t highest = 0;
  std::uint64_t up_received = 0;
  std::uint64_t up_expected = 0;
  std::uint64_t highest_up_seq = 0;
  std::uint64_t down_counter = 1;
  std::uint32_t down_seq = 0;
  std::map<udp::endpoint, Clock::time_point> clients;
  std::unique_ptr<udp::socket> upstream;  // forward mode
};

proto::SocketAddr to_addr(const udp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v4()) return proto::SocketAddr::v4(a.to_v4().to_bytes(), e.port());
  return proto::SocketAddr::v6(a.to_v6().to_bytes(), e.port());
}

udp::endpoint to_endpoint(const proto::SocketAddr& a) {
  if (a.is_v4()) {
    asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), a.ip.data(), 4);
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), a.ip.data(), 16);
  return {asio::ip::address_v6(b), a.port};
}

}  // namespace

struct RelayStandIn::Impl {
  asio::io_context io;
  udp::socket socket{io};
  std::thread thread;
  RelayOptions options;
  proto::StaticKeyPair keys;
  proto::Key cookie_secret{};

  std::atomic<bool> silent{false};
  std::atomic<bool> refuse{false};
  std::atomic<long> drop_nth{-1};

  mutable std::mutex mutex;  // the fields below
  RelayCounters counters;
  std::vector<ReceivedData> received;
  std::vector<std::uint64_t> session_ids;
  std::vector<udp::endpoint> client_order;

  // Only on the relay's own thread.
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  Bytes plain;
  Bytes packet;

  bool is_dropped(const udp::endpoint& e) {
    const long n = drop_nth.load();
    std::lock_guard lock(mutex);
    return n >= 0 && static_cast<std::size_t>(n) < client_order.size() && client_order[static_cast<std::size_t>(n)] == e;
  }

  void note_client(const udp::endpoint& e) {
    std::lock_guard lock(mutex);
    if (std::find(client_order.begin(), client_order.end(), e) == client_order.end()) client_order.push_back(e);
  }

  void send_to(ByteView datagram, const udp::endpoint& to) {
    if (silent || is_dropped(to)) return;
    boost::system::error_code ec;
    socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  }

  proto::Cookie cookie_for(const proto::EphemeralX& x) const {
    const auto mac = base::hmac_sha256(cookie_secret, x);
    proto::Cookie c{};
    std::memcpy(c.data(), mac.data(), c.size());
    return c;
  }

  // Seals one message for the session; `only` limits it to one client address.
  void send_down(Session& s, const proto::Message& m, const udp::endpoint* only = nullptr) {
    const Bytes msg = proto::encode_message(m);
    proto::seal_data_packet_into(s.keys.down_key, s.keys.header_key, s.id, s.down_counter++, msg, packet);
    if (only) {
      send_to(packet, *only);
      return;
    }
    const auto now = Clock::now();
    for (const auto& [addr, seen] : s.clients)
      if (now - seen < CLIENT_FRESH) send_to(packet, addr);
  }

  void on_datagram(ByteView d, const udp::endpoint& from) {
    if (d.size() >= proto::MIN_DATA_PACKET_LEN) {
      auto it = sessions.find(proto::get_u64(d.data()));
      if (it != sessions.end()) {
        Session& s = *it->second;
        if (auto counter = proto::open_data_packet(s.keys.up_key, s.keys.header_key, s.id, d, plain)) {
          on_packet(it->second, *counter, from);
          return;
        }
      }
    }
    on_hello(d, from);
  }

  void on_hello(ByteView d, const udp::endpoint& from) {
    auto hello = proto::parse_hello(d);
    if (!hello) return;
    auto shared = keys.shared_secret_with(hello->client_eph_x);
    if (!shared) return;
    const auto session_keys = proto::derive_session_keys(*shared, hello->client_eph_x);
    auto pt = proto::open_hello(d, session_keys.hello_key);
    if (!pt || pt->size() < 16) return;
    if (options.cookie_first) {
      const auto expected = cookie_for(hello->client_eph_x);
      if (hello->cookie != expected) {
        proto::CookiePacket c;
        c.cookie = expected;
        std::memcpy(c.eph_prefix.data(), hello->client_eph_x.data(), 8);
        send_to(proto::encode_cookie_packet(c), from);
        std::lock_guard lock(mutex);
        ++counters.cookies_sent;
        return;
      }
    }
    const std::uint64_t id = proto::get_u64(pt->data());
    const std::string token(pt->begin() + 16, pt->end());
    auto& slot = sessions[id];
    bool is_new = false;
    if (!slot || slot->keys.up_key != session_keys.up_key) {
      slot = std::make_shared<Session>();
      slot->id = id;
      slot->keys = session_keys;
      is_new = true;
    }
    Session& s = *slot;
    s.clients[from] = Clock::now();
    const bool known = std::find(options.tokens.begin(), options.tokens.end(), token) != options.tokens.end();
    s.accepted = known && !refuse;
    {
      std::lock_guard lock(mutex);
      ++counters.hellos;
      if (is_new) {
        ++counters.sessions;
        session_ids.push_back(id);
      }
      ++(s.accepted ? counters.accepts_sent : counters.refuses_sent);
    }
    if (s.accepted) {
      send_down(s, proto::Accept{}, &from);
    } else {
      send_down(s, proto::Refuse{}, &from);
    }
  }

  void on_packet(const std::shared_ptr<Session>& sp, std::uint64_t counter, const udp::endpoint& from) {
    Session& s = *sp;
    s.clients[from] = Clock::now();
    if (!proto::replay_accept(s.window, s.highest, counter)) {
      std::lock_guard lock(mutex);
      ++counters.duplicates;
      return;
    }
    if (!s.accepted) return;
    auto message = proto::decode_message(plain);
    if (!message) return;
    if (auto* data = std::get_if<proto::Data>(&*message)) {
      ++s.up_received;
      if (data->seq > s.highest_up_seq) {
        s.up_expected += data->seq - s.highest_up_seq;
        s.highest_up_seq = data->seq;
      }
      {
        std::lock_guard lock(mutex);
        ++counters.data_received;
        received.push_back({data->seq, data->addr, Bytes(data->payload.begin(), data->payload.end())});
      }
      if (options.mode == DataMode::echo) {
        send_down(s, proto::Data{++s.down_seq, data->addr, data->payload});
        std::lock_guard lock(mutex);
        ++counters.data_sent;
      } else {
        forward(sp, *data);
      }
    } else if (auto* ping = std::get_if<proto::Ping>(&*message)) {
      {
        std::lock_guard lock(mutex);
        ++counters.pings;
        counters.ping_paths.insert(ping->path_index);
      }
      send_down(s, proto::Pong{ping->path_index, ping->time_us, s.up_received, s.up_expected}, &from);
    }
  }

  void forward(const std::shared_ptr<Session>& sp, const proto::Data& data) {
    Session& s = *sp;
    if (!s.upstream) {
      s.upstream = std::make_unique<udp::socket>(io);
      boost::system::error_code ec;
      s.upstream->open(udp::v4(), ec);
      if (!ec) s.upstream->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
      if (ec) {
        s.upstream.reset();
        return;
      }
      asio::co_spawn(io, upstream_loop(this, sp), asio::detached);
    }
    const udp::endpoint target = options.forward_target.value_or(to_endpoint(data.addr));
    boost::system::error_code ec;
    s.upstream->send_to(asio::buffer(data.payload.data(), data.payload.size()), target, 0, ec);
  }

  static asio::awaitable<void> upstream_loop(Impl* self, std::shared_ptr<Session> sp) {
    Bytes buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await sp->upstream->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      sp->down_seq++;
      self->send_down(*sp, proto::Data{sp->down_seq, to_addr(from), ByteView(buf.data(), n)});
      std::lock_guard lock(self->mutex);
      ++self->counters.data_sent;
    }
  }

  static asio::awaitable<void> receive_loop(Impl* self) {
    Bytes buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await self->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      if (self->silent) {
        std::lock_guard lock(self->mutex);
        ++self->counters.dropped;
        continue;
      }
      self->note_client(from);
      if (self->is_dropped(from)) {
        std::lock_guard lock(self->mutex);
        ++self->counters.dropped;
        continue;
      }
      self->on_datagram(ByteView(buf.data(), n), from);
    }
  }

  ~Impl() {
    io.stop();
    if (thread.joinable()) thread.join();
    sessions.clear();
    boost::system::error_code ec;
    socket.close(ec);
  }
};

RelayStandIn::RelayStandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayStandIn::~RelayStandIn() = default;

base::Result<std::unique_ptr<RelayStandIn>> RelayStandIn::start(RelayOptions options) {
  auto impl = std::make_unique<Impl>();
  auto keys = options.key ? options.key : proto::StaticKeyPair::generate(proto::os_random());
  if (!keys) return base::error("relay stand-in: could not draw a key pair");
  impl->keys = *keys;
  if (!proto::os_random()(impl->cookie_secret)) return base::error("relay stand-in: random source failed");
  impl->options = std::move(options);
  boost::system::error_code ec;
  impl->socket.open(impl->options.listen.protocol(), ec);
  if (!ec) impl->socket.bind(impl->options.listen, ec);
  if (!ec) impl->socket.non_blocking(true, ec);
  if (ec) return base::error("relay stand-in: could not listen on " + impl->options.listen.address().to_string() + ":" +
                             std::to_string(impl->options.listen.port()) + ": " + ec.message());
  asio::co_spawn(impl->io, Impl::receive_loop(impl.get()), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<RelayStandIn>(new RelayStandIn(std::move(impl)));
}

base::Result<std::unique_ptr<RelayStandIn>> RelayStandIn::start_on_random_loopback(RelayOptions options) {
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<int> octet(1, 254);
  base::Result<std::unique_ptr<RelayStandIn>> last = base::error("relay stand-in: no free loopback address");
  for (int attempt = 0; attempt < 32; ++attempt) {
    const asio::ip::address_v4::bytes_type b{127, static_cast<unsigned char>(octet(gen)),
                                             static_cast<unsigned char>(octet(gen)),
                                             static_cast<unsigned char>(octet(gen))};
    options.listen.address(asio::ip::address_v4(b));
    last = start(options);
    if (last) return last;
  }
  return last;
}

base::Result<std::unique_ptr<RelayStandIn>> RelayStandIn::start_on_free_loopback(RelayOptions options) {
  base::Result<std::unique_ptr<RelayStandIn>> last = base::error("relay stand-in: no free loopback address");
  for (int host = 1; host <= 254; ++host) {
    options.listen.address(asio::ip::address_v4({127, 0, 0, static_cast<unsigned char>(host)}));
    last = start(options);
    if (last) return last;
  }
  return last;
}

udp::endpoint RelayStandIn::endpoint() const {
  boost::system::error_code ec;
  return impl_->socket.local_endpoint(ec);
}
const proto::PublicKey& RelayStandIn::public_key() const { return impl_->keys.public_key; }
const proto::StaticKeyPair& RelayStandIn::key_pair() const { return impl_->keys; }
std::string RelayStandIn::public_key_pem() const { return relay::public_key_pem(impl_->keys.public_key); }
void RelayStandIn::set_silent(bool on) { impl_->silent = on; }
void RelayStandIn::set_refuse(bool on) { impl_->refuse = on; }
void RelayStandIn::set_drop_client(std::optional<std::size_t> nth) {
  impl_->drop_nth = nth ? static_cast<long>(*nth) : -1;
}

void RelayStandIn::send_keepalives() {
  Impl* raw = impl_.get();
  asio::post(raw->io, [raw] {
    for (auto& [id, s] : raw->sessions)
      if (s->accepted) raw->send_down(*s, proto::Keepalive{});
  });
}

RelayCounters RelayStandIn::counters() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counters;
}
std::vector<ReceivedData> RelayStandIn::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}
std::vector<std::uint64_t> RelayStandIn::session_ids() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->session_ids;
}
void RelayStandIn::clear_received() {
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
}

std::string public_key_pem(const proto::PublicKey& key) {
  static constexpr std::uint8_t SPKI_P256[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                                 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                                 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  Bytes der(std::begin(SPKI_P256), std::end(SPKI_P256));
  der.insert(der.end(), key.point.begin(), key.point.end());
  const std::string b64 = base::base64_encode(der);
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

}  // namespace tools::relay
