#include "mpath/client/session.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <thread>

#include "mpath/client/constants.h"
#include "mpath/client/session_tick.h"
#include "mpath/client/socket_buffers.h"
#include "mpath/client/socks.h"

namespace mpath::client {

namespace asio = boost::asio;
using asio::ip::udp;
using base::ByteView;
using base::Bytes;

// ---- relay records --------------------------------------------------------------------------

RelayTable build_relay_table(const std::map<std::string, RelayConfig>& relays) {
  RelayTable table;
  for (const auto& [name, config] : relays) {
    auto record = std::make_shared<RelayRecord>();
    record->addr = config.addr;
    record->server_key = config.server_key;
    table.emplace(name, std::move(record));
  }
  return table;
}

proto::Cookie read_cookie(const RelayRecord& record) {
  std::lock_guard lock(record.cookie_mutex);
  return record.cookie;
}

// ---- the loop ---------------------------------------------------------------------------------

std::shared_ptr<SessionLoop> SessionLoop::start(std::shared_ptr<void> lifetime) {
  std::shared_ptr<SessionLoop> loop(new SessionLoop());
  loop->keep_.emplace(loop->io_.get_executor());
  // Detached: the thread holds the loop and ends by itself, wherever the last reference to the
  // session goes (often on this very thread).
  std::thread([loop, lifetime = std::move(lifetime)] {
    pthread_setname_np(pthread_self(), "mpath-session");
    loop->io_.run();
  }).detach();
  return loop;
}

void SessionLoop::release() { keep_.reset(); }

// ---- sessions and paths ---------------------------------------------------------------------

PathSocket::~PathSocket() {
  if (fd >= 0) ::close(fd);
}

void PathSocket::send(ByteView datagram) const noexcept {
  // Errors, a full socket buffer included, lose the datagram on this path only.
  (void)::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

SessionBatches::SessionBatches()
    : received(DATAGRAM_BATCH, RECEIVE_BUFFER),
      // A sealed Data message: its header and payload, the packet header and the tag.
      sealed(DATAGRAM_BATCH, ASSOCIATION_BUFFER + 64),
      replies(DATAGRAM_BATCH, RECEIVE_BUFFER) {
  reply_to.resize(DATAGRAM_BATCH);
  paths.reserve(8);
  picks.resize(DATAGRAM_BATCH);
  plain.reserve(RECEIVE_BUFFER);
}

RelaySession::~RelaySession() {
  if (loop) loop->release();
}

base::Result<SessionState> new_session_state(const RelayRecord& record, ByteView token) {
  auto secrets = proto::new_session_secrets(record.server_key, token,
                                            proto::hello_timestamp(std::chrono::system_clock::now()),
                                            proto::os_random());
  if (!secrets) return base::error("could not create session keys (random source or relay key failed)");
  return fresh_session_state(std::move(*secrets));
}

base::Result<std::shared_ptr<RelaySession>> make_relay_session(std::shared_ptr<RelayRecord> record, Bytes token,
                                                               std::shared_ptr<void> lifetime) {
  auto state = new_session_state(*record, token);
  if (!state) return state.error();
  auto s = std::make_shared<RelaySession>();
  s->state = std::move(*state);
  s->created = Clock::now();
  s->record = std::move(record);
  s->token = std::move(token);
  s->lifetime = lifetime;
  s->batches = std::make_unique<SessionBatches>();
  s->owners.emplace(SocketKind::udp);
  s->questions.emplace(SESSION_QUESTIONS_PER_SECOND, SESSION_QUESTIONS_BURST);
  s->loop = SessionLoop::start(std::move(lifetime));
  return s;
}

base::Result<PathEntry> build_path(const std::shared_ptr<RelaySession>& session) {
  RelaySession& s = *session;
  LoopSocket socket(s.loop->executor());
  boost::system::error_code ec;
  auto fail = [&](const char* what) {
    return base::error(std::string("could not ") + what + " a path socket for " + s.record->addr.address().to_string() +
                       ": " + ec.message());
  };
  if (socket.open(udp::v4(), ec); ec) return fail("open");
  if (socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec); ec) return fail("bind");
  if (socket.connect(s.record->addr, ec); ec) return fail("connect");
  if (socket.non_blocking(true, ec); ec) return fail("set up");
  (void)size_for_bursts(socket.native_handle());
  const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return fail("duplicate");
  }
  PathEntry entry;
  entry.socket = std::make_shared<PathSocket>(fd);
  {
    std::lock_guard lock(s.mutex);
    entry.index = take_path_index(s.state);
  }
  entry.task = std::make_shared<PathReceiver>(std::move(socket), session, entry.index);
  entry.task->start();
  entry.created = Clock::now();
  return entry;
}

base::Status add_path(const std::shared_ptr<RelaySession>& session) {
  auto entry = build_path(session);
  if (!entry) return entry.error();
  std::lock_guard lock(session->mutex);
  session->state.paths.push_back(std::move(*entry));
  return {};
}

void stop_paths(RelaySession& s) {
  std::vector<PathEntry> paths;
  {
    std::lock_guard lock(s.mutex);
    paths = std::move(s.state.paths);
    s.state.paths.clear();
  }
  for (auto& p : paths)
    if (p.task) p.task->abort();
}

std::vector<std::shared_ptr<PathSocket>> collect_path_sockets(const std::vector<PathEntry>& paths) {
  std::vector<std::shared_ptr<PathSocket>> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(p.socket);
  return out;
}

Bytes seal_hello(const SessionState& state, const proto::Cookie& cookie) {
  return proto::seal_hello(state.client_eph_x, state.keys.hello_key, state.hello_plaintext, cookie);
}

// ---- the timer task -------------------------------------------------------------------------

namespace {

std::uint64_t micros_since(Instant from, Instant now) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - from).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

void replace_path(const std::shared_ptr<RelaySession>& session, std::uint8_t dead_index) {
  RelaySession& s = *session;
  auto built = build_path(session);
  if (!built) return;  // the dead path stays; the next tick counts it and tries again
  PathEntry old;
  bool replaced = false;
  {
    std::lock_guard lock(s.mutex);
    if (!s.state.established) built->socket->send(seal_hello(s.state, read_cookie(*s.record)));
    for (auto& p : s.state.paths) {
      if (p.index == dead_index) {
        old = std::move(p);
        p = std::move(*built);
        replaced = true;
        break;
      }
    }
  }
  if (!replaced && built->task) built->task->abort();
  if (old.task) old.task->abort();
}

}  // namespace

void run_session_tick(const std::shared_ptr<RelaySession>& session, Instant now) {
  RelaySession& s = *session;
  TickPlan plan;
  std::optional<Bytes> hello;
  std::vector<std::shared_ptr<PathSocket>> hello_sockets;
  std::vector<std::pair<std::uint8_t, std::shared_ptr<PathSocket>>> pings;
  {
    std::lock_guard lock(s.mutex);
    plan = decide_tick(s.state, now);
    if (plan.backing_off) return;
    if (plan.restart) {
      auto fresh = new_session_state(*s.record, s.token);
      if (!fresh) return;  // the random source failed; the next tick tries again
      reset_session(s.state, std::move(*fresh));
    }
    apply_tick(s.state, plan, now);
    if (plan.hello) {
      hello = seal_hello(s.state, read_cookie(*s.record));
      hello_sockets = collect_path_sockets(s.state.paths);
    }
    for (const auto& ref : plan.pings) pings.emplace_back(ref.index, s.state.paths[ref.slot].socket);
  }
  if (plan.count_restart || !pings.empty() || !plan.dead.empty()) {
    std::lock_guard lock(s.record->stats_mutex);
    if (plan.count_restart) ++s.record->stats.restarts;
    s.record->stats.pings_sent += pings.size();
    s.record->stats.paths_replaced += plan.dead.size();
  }
  if (hello)
    for (const auto& sock : hello_sockets) sock->send(*hello);
  for (const auto& [index, sock] : pings) {
    std::uint64_t id = 0, counter = 0;
    proto::SessionKeys keys;
    {
      std::lock_guard lock(s.mutex);
      id = s.state.session_id;
      keys = s.state.keys;
      counter = s.state.send_counter++;
    }
    const Bytes msg = proto::encode_message(proto::Ping{index, micros_since(s.created, Clock::now())});
    sock->send(proto::seal_data_packet(keys, id, counter, msg));
  }
  for (const auto& ref : plan.dead) replace_path(session, ref.index);
}

void start_session_task(const std::shared_ptr<RelaySession>& session, platform::WatchReceiver<bool> shutdown) {
  platform::spawn(session->loop->executor(), session_task(session, std::move(shutdown)), "multipath session");
}

platform::Task<void> session_task(std::shared_ptr<RelaySession> session, platform::WatchReceiver<bool> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Instant next = Clock::now();
  for (;;) {
    // The value is checked too: a change that lands while the timer wins is not seen again.
    if (shutdown.borrow() || shutdown.sender_gone()) break;
    timer.expires_at(next);
    auto woke = co_await (shutdown.changed() || timer.async_wait(asio::use_awaitable));
    if (woke.index() == 0) break;
    run_session_tick(session, next);
    next += SESSION_TICK;
  }
  stop_paths(*session);
}

// ---- receiving ------------------------------------------------------------------------------

namespace {

void handle_cookie(RelaySession& s, ByteView datagram) {
  auto cookie = proto::parse_cookie_packet(datagram);
  if (!cookie) return;
  Bytes hello;
  std::vector<std::shared_ptr<PathSocket>> sockets;
  {
    std::lock_guard lock(s.mutex);
    if (s.state.established) return;
    if (std::memcmp(cookie->eph_prefix.data(), s.state.client_eph_x.data(), 8) != 0) return;
    {
      std::lock_guard cookie_lock(s.record->cookie_mutex);
      s.record->cookie = cookie->cookie;
    }
    s.state.last_hello = Clock::now();
    hello = seal_hello(s.state, cookie->cookie);
    sockets = collect_path_sockets(s.state.paths);
  }
  for (const auto& sock : sockets) sock->send(hello);
}

}  // namespace

float smoothed_rtt(std::optional<float> rtt_ms, float sample) {
  // Two products, not 1 - RTT_KEEP: that differs from 0.2 in the last bit.
  return rtt_ms ? RTT_KEEP * *rtt_ms + RTT_NEW * sample : sample;
}

std::optional<proto::Data> handle_relay_datagram(RelaySession& s, std::uint8_t index, ByteView datagram, Bytes& plain) {
  if (datagram.size() == proto::COOKIE_PACKET_LEN) {
    handle_cookie(s, datagram);
    return std::nullopt;
  }
  std::uint64_t id = 0;
  proto::SessionKeys keys;
  {
    std::lock_guard lock(s.mutex);
    id = s.state.session_id;
    keys = s.state.keys;
  }
  const auto counter = proto::open_relay_packet(keys, id, datagram, plain);
  if (!counter) return std::nullopt;
  const auto message = proto::decode_message(plain);
  if (!message) return std::nullopt;

  const Instant now = Clock::now();
  std::uint64_t down_step = 0, up_received_inc = 0, up_expected_inc = 0;
  std::optional<std::deque<Bytes>> flush;  // built only by the Accept that establishes
  {
    std::lock_guard lock(s.mutex);
    SessionState& st = s.state;
    if (st.session_id != id) return std::nullopt;  // restarted meanwhile
    // Liveness before the replay check: the copies on the other paths keep them alive.
    st.last_rx = now;
    for (auto& p : st.paths) {
      if (p.index == index) {
        p.last_rx = now;
        break;
      }
    }
    if (!proto::replay_accept(st.replay_window, st.highest_counter, *counter)) return std::nullopt;
    if (const auto* d = std::get_if<proto::Data>(&*message)) {
      if (d->seq > st.highest_down_seq) {
        down_step = d->seq - st.highest_down_seq;
        st.highest_down_seq = d->seq;
      }
    } else if (std::holds_alternative<proto::Accept>(*message)) {
      if (!st.established) {
        st.established = true;
        flush.emplace(std::move(st.pending));
        st.pending.clear();
      }
    } else if (std::holds_alternative<proto::Refuse>(*message)) {
      st.refused_at = now;
    } else if (const auto* p = std::get_if<proto::Pong>(&*message)) {
      if (p->relay_up_received >= st.relay_up_received_last && p->relay_up_expected >= st.relay_up_expected_last) {
        up_received_inc = p->relay_up_received - st.relay_up_received_last;
        up_expected_inc = p->relay_up_expected - st.relay_up_expected_last;
        st.relay_up_received_last = p->relay_up_received;
        st.relay_up_expected_last = p->relay_up_expected;
      }
    }
  }
  {
    std::lock_guard lock(s.record->stats_mutex);
    RelayStats& stats = s.record->stats;
    stats.last_rx = now;
    switch (proto::message_type(*message)) {
      case proto::MessageType::data:
        stats.down_expected += down_step;
        ++stats.down_packets;
        break;
      case proto::MessageType::accept: stats.refused = false; break;
      case proto::MessageType::refuse: stats.refused = true; break;
      case proto::MessageType::pong: {
        const auto& p = std::get<proto::Pong>(*message);
        ++stats.pongs;
        stats.relay_up_received += up_received_inc;
        stats.relay_up_expected += up_expected_inc;
        const std::uint64_t now_us = micros_since(s.created, now);
        const float sample = p.time_us > now_us ? 0.0f : static_cast<float>(now_us - p.time_us) / 1000.0f;
        stats.rtt_ms = smoothed_rtt(stats.rtt_ms, sample);
        break;
      }
      default: break;
    }
  }
  if (flush)
    for (const auto& m : *flush) session_send(s, m);
  if (const auto* d = std::get_if<proto::Data>(&*message)) return *d;
  return std::nullopt;
}

PathReceiver::PathReceiver(LoopSocket socket, const std::shared_ptr<RelaySession>& session, std::uint8_t index)
    : socket_(std::move(socket)), session_(session), index_(index) {}

void PathReceiver::start() {
  auto session = session_.lock();
  if (!session) return;
  asio::post(socket_.get_executor(), [self = shared_from_this(), session = std::move(session)]() mutable {
    self->on_ready(std::move(session));
  });
}

void PathReceiver::abort() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
}

// Drains first, then waits: the socket's readiness is reported once per change (edge-triggered),
// so datagrams that came before the first wait would otherwise sit there until the next one.
void PathReceiver::on_ready(std::shared_ptr<RelaySession> session) {
  if (!socket_.is_open()) return;
  bool more = true;
  during_wake_up(*session, [&] { more = drain(*session); });
  if (!more) return;
  socket_.async_wait(LoopSocket::wait_read, [self = shared_from_this(), session = std::move(session)](
                                                boost::system::error_code ec) mutable {
    if (!ec) self->on_ready(std::move(session));  // an error: stopped
  });
}

bool PathReceiver::drain(RelaySession& s) {
  SessionBatches& b = *s.batches;
  return drain_socket(socket_.native_handle(), b.received, /*with_sources=*/false, [&](std::size_t i) {
    auto data = handle_relay_datagram(s, index_, b.received.datagram(i), b.plain);
    if (data) deliver_data(s, *data);
  });
}

// ---- sending --------------------------------------------------------------------------------

void session_send(RelaySession& s, ByteView message) {
  std::uint64_t id = 0, counter = 0;
  proto::SessionKeys keys;
  // During a wake-up the packet joins the batch; elsewhere (tests, a caller off the loop) it
  // goes out at once on the sockets taken under the lock.
  const bool batched = s.loop->on_loop_thread() && s.batches->draining;
  thread_local std::vector<std::shared_ptr<PathSocket>> sockets;
  sockets.clear();
  {
    std::lock_guard lock(s.mutex);
    if (s.state.refused_at) return;
    if (!s.state.established) {
      if (s.state.pending.size() < PENDING_LIMIT) s.state.pending.emplace_back(message.begin(), message.end());
      return;
    }
    id = s.state.session_id;
    keys = s.state.keys;
    counter = s.state.send_counter++;
    if (!batched)
      for (const auto& p : s.state.paths) sockets.push_back(p.socket);
  }
  // Sealed once; the very same bytes go out on every path.
  if (batched) {
    DatagramBatch& sealed = s.batches->sealed;
    if (sealed.full()) flush_session(s);
    sealed.push(proto::seal_data_packet_to(keys.up_key, keys.header_key, id, counter, message, sealed.next_slot()));
    return;
  }
  thread_local Bytes packet;
  proto::seal_data_packet_into(keys.up_key, keys.header_key, id, counter, message, packet);
  for (const auto& sock : sockets) sock->send(packet);
  sockets.clear();  // let go of the sockets now, not at the next send
}

void flush_session(RelaySession& s) {
  SessionBatches& b = *s.batches;
  if (!b.sealed.empty()) {
    {
      std::lock_guard lock(s.mutex);
      for (const auto& p : s.state.paths) b.paths.push_back(p.socket);
    }
    // What a path's socket cannot take now is lost on that path only.
    for (const auto& path : b.paths) b.sealed.send(path->fd);
    b.paths.clear();
    b.sealed.clear();
  }
  flush_replies(s);
}

}  // namespace mpath::client
