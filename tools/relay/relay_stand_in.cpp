#include "tools/relay/relay_stand_in.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/text.h"
#include "mpath/client/constants.h"
#include "mpath/client/datagram_batch.h"
#include "mpath/client/socket_buffers.h"
#include "mpath/proto/replay.h"
#include "platform/fs/file.h"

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
// Datagrams per recvmmsg or sendmmsg, and the largest datagram.
constexpr std::size_t BATCH = 32;
constexpr std::size_t MAX_DATAGRAM = 65536;
// Anyone can make a session (the key is public) and send from any address: both are kept
// only up to a bound, the longest unheard going first.
constexpr std::size_t SESSION_LIMIT = 1024;
constexpr std::size_t ADDRESS_LIMIT = 4096;

// Entries by key, the least recently touched going first once `limit` are kept.
template <class K, class V>
class Recent {
 public:
  explicit Recent(std::size_t limit) : limit_(limit) {}

  // The entry, or none; `touch` makes it the most recent.
  V* find(const K& key, bool touch) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    if (touch) order_.splice(order_.end(), order_, it->second);
    return &it->second->second;
  }
  // A new entry (replacing the key's own), the most recent; gives the one that made room.
  std::optional<V> put(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    std::optional<V> evicted;
    if (index_.size() >= limit_) {
      evicted = std::move(order_.front().second);
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    order_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(order_.end()));
    return evicted;
  }
  void clear() {
    index_.clear();
    order_.clear();
  }
  auto begin() { return order_.begin(); }
  auto end() { return order_.end(); }

 private:
  std::size_t limit_;
  std::list<std::pair<K, V>> order_;  // least recent first
  std::map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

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
  // Where this session's authentic, new packets came from lately (its paths).
  std::map<udp::endpoint, Clock::time_point> clients;
  std::unique_ptr<udp::socket> upstream;  // forward mode

  // Called only for a packet that passed the tag and the replay window: a copy replayed from
  // anywhere else never makes down traffic go there. Addresses gone quiet are let go.
  void heard_from(const udp::endpoint& from, Clock::time_point now) {
    auto [it, added] = clients.insert_or_assign(from, now);
    if (!added) return;
    std::erase_if(clients, [&](const auto& c) { return now - c.second >= CLIENT_FRESH; });
  }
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
  asio::io_context io{1};
  udp::socket socket{io};
  std::thread thread;
  std::atomic<int> thread_id{0};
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

  // Only on the relay's own thread.
  Recent<std::uint64_t, std::shared_ptr<Session>> sessions{SESSION_LIMIT};
  // Each address heard from, numbered in order of first appearance (for the drop rule).
  Recent<udp::endpoint, std::uint64_t> addresses{ADDRESS_LIMIT};
  std::uint64_t next_address = 0;
  Bytes plain;
  Bytes message;
  mpath::client::DatagramBatch in{BATCH, MAX_DATAGRAM};
  mpath::client::DatagramBatch out{BATCH, MAX_DATAGRAM};

  bool is_dropped(const udp::endpoint& e) {
    const long n = drop_nth.load();
    if (n < 0) return false;
    const std::uint64_t* number = addresses.find(e, false);
    return number && *number == static_cast<std::uint64_t>(n);
  }

  void note_address(const udp::endpoint& e) {
    if (!addresses.find(e, true)) (void)addresses.put(e, next_address++);
  }

  // Queues a datagram; flush() sends what is queued.
  void send_to(ByteView datagram, const udp::endpoint& to) {
    if (silent || is_dropped(to) || datagram.size() > out.slot_size()) return;
    if (out.full()) flush();
    std::memcpy(out.next_slot(), datagram.data(), datagram.size());
    out.push(datagram.size(), to.data(), static_cast<socklen_t>(to.size()));
  }

  void flush() {
    if (out.empty()) return;
    out.send(socket.native_handle());  // what the socket cannot take now is lost, as on a wire
    out.clear();
  }

  // Bound to the sender's address (not its port: a client's paths share one cookie), so a
  // cookie got once is no use from anywhere else.
  proto::Cookie cookie_for(const proto::EphemeralX& x, const udp::endpoint& from) const {
    Bytes input(x.begin(), x.end());
    const auto a = from.address();
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      input.insert(input.end(), b.begin(), b.end());
    } else {
      const auto b = a.to_v6().to_bytes();
      input.insert(input.end(), b.begin(), b.end());
    }
    const auto mac = base::hmac_sha256(cookie_secret, input);
    proto::Cookie c{};
    std::memcpy(c.data(), mac.data(), c.size());
    return c;
  }

  // Seals one message for the session; `only` limits it to one client address.
  void send_down(Session& s, const proto::Message& m, const udp::endpoint* only = nullptr) {
    message.clear();
    proto::encode_message_into(m, message);
    thread_local Bytes packet;
    proto::seal_data_packet_into(s.keys.down_key, s.keys.header_key, s.id, s.down_counter++, message, packet);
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
      if (auto* found = sessions.find(proto::get_u64(d.data()), false)) {
        const std::shared_ptr<Session> sp = *found;
        Session& s = *sp;
        if (is_replayed(s, d)) return;
        if (auto counter = proto::open_data_packet(s.keys.up_key, s.keys.header_key, s.id, d, plain)) {
          (void)sessions.find(s.id, true);
          on_packet(sp, *counter, from);
          return;
        }
      }
    }
    on_hello(d, from);
  }

  // A copy of a packet this session has already accepted (the same packet on another path, or
  // one replayed from anywhere): its counter, unmasked, is enough to drop it unopened.
  bool is_replayed(Session& s, ByteView d) {
    auto view = proto::parse_data_packet(d);
    if (!view) return false;
    const auto mask = proto::header_mask(s.keys.header_key, view->sealed);
    std::uint64_t counter = 0;
    for (int i = 0; i < 8; ++i) counter = (counter << 8) | (view->masked_counter[i] ^ mask[i]);
    proto::u128 window = s.window;
    std::uint64_t highest = s.highest;
    if (counter == 0 || proto::replay_accept(window, highest, counter)) return false;
    std::lock_guard lock(mutex);
    ++counters.duplicates;
    return true;
  }

  // With cookies, a hello without this address's cookie costs one HMAC and gets the cookie:
  // the key agreement is done only for a sender that can receive at its address.
  bool cookie_missing(const proto::HelloView& hello, const udp::endpoint& from) {
    if (!options.cookie_first) return false;
    const auto expected = cookie_for(hello.client_eph_x, from);
    if (hello.cookie == expected) return false;
    proto::CookiePacket c;
    c.cookie = expected;
    std::memcpy(c.eph_prefix.data(), hello.client_eph_x.data(), 8);
    send_to(proto::encode_cookie_packet(c), from);
    std::lock_guard lock(mutex);
    ++counters.cookies_sent;
    return true;
  }

  void on_hello(ByteView d, const udp::endpoint& from) {
    auto hello = proto::parse_hello(d);
    if (!hello || cookie_missing(*hello, from)) return;
    {
      std::lock_guard lock(mutex);
      ++counters.key_agreements;
    }
    auto shared = keys.shared_secret_with(hello->client_eph_x);
    if (!shared) return;
    const auto session_keys = proto::derive_session_keys(*shared, hello->client_eph_x);
    auto pt = proto::open_hello(d, session_keys.hello_key);
    if (!pt || pt->size() < 16) return;
    const std::uint64_t id = proto::get_u64(pt->data());
    const std::string token(pt->begin() + 16, pt->end());
    std::shared_ptr<Session>* found = sessions.find(id, true);
    const bool is_new = !found || (*found)->keys.up_key != session_keys.up_key;
    if (is_new) {
      if (found) end_session(**found);
      auto fresh = std::make_shared<Session>();
      fresh->id = id;
      fresh->keys = session_keys;
      if (auto evicted = sessions.put(id, fresh)) end_session(**evicted);
      found = sessions.find(id, false);
    }
    Session& s = **found;
    // The hello is answered where it came from, but its sender is not taken as one of the
    // session's paths: the same hello replayed from elsewhere is as authentic as the first.
    const bool known = std::find(options.tokens.begin(), options.tokens.end(), token) != options.tokens.end();
    s.accepted = known && !refuse;
    {
      std::lock_guard lock(mutex);
      ++counters.hellos;
      if (is_new) {
        ++counters.sessions;
        if (options.keep_received) session_ids.push_back(id);
      }
      ++(s.accepted ? counters.accepts_sent : counters.refuses_sent);
    }
    if (s.accepted) {
      send_down(s, proto::Accept{}, &from);
    } else {
      send_down(s, proto::Refuse{}, &from);
    }
  }

  // A session that made room for a newer one: its forwarding socket goes with it.
  static void end_session(Session& s) {
    if (!s.upstream) return;
    boost::system::error_code ec;
    s.upstream->close(ec);
  }

  void on_packet(const std::shared_ptr<Session>& sp, std::uint64_t counter, const udp::endpoint& from) {
    Session& s = *sp;
    if (!proto::replay_accept(s.window, s.highest, counter)) {
      std::lock_guard lock(mutex);
      ++counters.duplicates;
      return;
    }
    s.heard_from(from, Clock::now());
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
        if (options.keep_received)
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
      self->flush();
      std::lock_guard lock(self->mutex);
      ++self->counters.data_sent;
    }
  }

  // Waits until the socket has datagrams, then takes them in batches until it has none, with
  // one send for what each batch produced.
  void arm() {
    socket.async_wait(udp::socket::wait_read, [this](boost::system::error_code ec) {
      if (ec) return;  // closed: waiting again would fail at once, over and over
      drain();
      arm();
    });
  }

  void drain() {
    for (;;) {
      const int n = in.receive(socket.native_handle(), /*with_sources=*/true);
      if (n <= 0) return;
      for (std::size_t i = 0; i < in.size(); ++i) on_received(in.datagram(i), in.source_endpoint(i));
      flush();
      if (static_cast<std::size_t>(n) < in.capacity()) return;
    }
  }

  void on_received(ByteView d, const udp::endpoint& from) {
    if (silent) {
      std::lock_guard lock(mutex);
      ++counters.dropped;
      return;
    }
    note_address(from);
    if (is_dropped(from)) {
      std::lock_guard lock(mutex);
      ++counters.dropped;
      return;
    }
    on_datagram(d, from);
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
  // Every datagram of a client comes once per path.
  if (!ec) (void)mpath::client::size_for_bursts(impl->socket.native_handle(),
                                                mpath::client::BURST_DATAGRAMS * mpath::client::PATHS_PER_RELAY);
  if (ec) return base::error("relay stand-in: could not listen on " + impl->options.listen.address().to_string() + ":" +
                             std::to_string(impl->options.listen.port()) + ": " + ec.message());
  Impl* raw = impl.get();
  raw->arm();
  impl->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "relay");
    raw->thread_id = static_cast<int>(::syscall(SYS_gettid));
    raw->io.run();
  });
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
    raw->flush();
  });
}

RelayCounters RelayStandIn::counters() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counters;
}
int RelayStandIn::thread_id() const { return impl_->thread_id.load(); }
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

base::Result<proto::StaticKeyPair> key_pair_in_file(const std::filesystem::path& file) {
  const auto fail = [&](const std::string& why) {
    return base::error("relay stand-in: the key file " + file.string() + " " + why);
  };
  if (auto text = platform::fs::read_file(file, 256)) {
    auto scalar = base::hex_decode(base::trim(*text));
    if (!scalar || scalar->size() != sizeof(proto::Key)) return fail("does not hold a key");
    // The key pair of that scalar: it is the one "drawn" from the file's bytes.
    bool given = false;
    auto pair = proto::StaticKeyPair::generate([&](std::span<std::uint8_t> out) {
      if (given || out.size() != scalar->size()) return false;
      std::memcpy(out.data(), scalar->data(), out.size());
      given = true;
      return true;
    });
    if (!pair) return fail("does not hold a key");
    return *pair;
  }
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return fail("cannot be read");
  auto pair = proto::StaticKeyPair::generate(proto::os_random());
  if (!pair) return base::error("relay stand-in: could not draw a key pair");
  const auto written = platform::fs::write_file_atomic(file, base::hex_lower(pair->scalar) + "\n",
                                                       platform::fs::Access::OwnerOnly);
  if (!written) return fail("cannot be written: " + written.message());
  return *pair;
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
