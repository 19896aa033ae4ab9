// Relay sessions against the relay stand-in on loopback: the handshake with and without a
// cookie, the queue before Accept, refusal, silence, dead paths, and the receive rule.
#include <gtest/gtest.h>

#include "mpath/client/constants.h"
#include "mpath/proto/message.h"
#include "mpath_test_support.h"

namespace {

using namespace mpath_test;
using namespace std::chrono_literals;
namespace client = mpath::client;
namespace proto = mpath::proto;
using tools::relay::RelayStandIn;

constexpr std::string_view TOKEN = "player:hunter2";

// One relay session with its three paths, pointed at `addr`, whose task is started on demand.
// On the test clock, the test runs every tick itself (tick), and whatever the relay sends in
// between arrives at that tick's time.
struct SessionRig {
  std::shared_ptr<client::RelayRecord> record = std::make_shared<client::RelayRecord>();
  TestClock clock;
  std::shared_ptr<client::SessionLoop> loop;
  std::optional<platform::WatchSender<bool>> stop{std::in_place, false};

  enum class Time { real, test };
  SessionRig(boost::asio::ip::udp::endpoint addr, const proto::PublicKey& key, std::string_view token,
             Time time = Time::real) {
    record->addr = addr;
    record->server_key = key;
    loop = client::SessionLoop::start(record, base::to_bytes(token), std::make_shared<int>(0),
                                      time == Time::test ? clock.loop_time() : client::LoopTime{})
               .value();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(loop->add_path().ok());
  }
  void start() { loop->start_session_task(stop->subscribe()); }
  // The tick `at` after the start of the test clock.
  void tick(std::chrono::milliseconds at) {
    clock.set(TestClock::START + at);
    on_loop(*loop, [this] { loop->run_tick(loop->now()); });
  }
  template <class F>
  auto with_session(F f) {
    return on_loop(*loop, [&] { return f(loop->session()); });
  }
  template <class F>
  auto with_state(F f) {
    return with_session([&](client::RelaySession& s) { return f(s.state()); });
  }
  bool established() {
    return with_state([](auto& s) { return s.established; });
  }
  client::RelayStats stats() const { return record->stats_copy(); }
  // Every path has heard the relay: its answers to the last hellos are all in.
  bool all_paths_heard() {
    return with_state([](auto& s) {
      return std::all_of(s.paths.begin(), s.paths.end(), [](auto& p) { return p.last_rx.has_value(); });
    });
  }
  std::uint8_t lowest_index() {
    return with_state([](auto& s) {
      std::uint8_t low = 255;
      for (auto& p : s.paths) low = std::min(low, p.index);
      return low;
    });
  }
  ~SessionRig() {
    stop.reset();  // a running session task ends and closes its paths
    wait_until([this] { return loop.use_count() == 1; }, 10s);
  }
};

std::unique_ptr<RelayStandIn> start_relay(tools::relay::RelayOptions o) {
  auto r = RelayStandIn::start(std::move(o));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
  return std::move(r).value();
}

Bytes data_message(std::uint32_t seq, std::string_view payload) {
  return proto::encode_message(proto::Data{seq, proto::SocketAddr::v4({127, 0, 0, 1}, 9), base::as_bytes(payload)});
}

TEST(MpathSession, CookieThenHelloThenAccept) {
  auto relay = start_relay(relay_options({std::string(TOKEN)}, /*cookie_first=*/true));
  SessionRig rig(relay->endpoint(), relay->public_key(), TOKEN);
  rig.start();
  ASSERT_TRUE(wait_until([&] { return rig.established(); }));
  const auto c = relay->counters();
  EXPECT_GE(c.cookies_sent, 1u);
  EXPECT_GE(c.accepts_sent, 1u);
  EXPECT_EQ(c.refuses_sent, 0u);
  EXPECT_EQ(c.sessions, 1u);
  EXPECT_NE(rig.with_session([](auto& s) { return s.cookie(); }), proto::Cookie{});
  const auto stats = rig.stats();
  EXPECT_TRUE(stats.last_rx);
  EXPECT_FALSE(stats.refused);
  // Established paths are pinged and the relay's Pongs give a round trip.
  ASSERT_TRUE(wait_until([&] { return rig.stats().pongs >= 3; }));
  EXPECT_TRUE(rig.stats().rtt_ms);
  EXPECT_GE(rig.stats().pings_sent, 3u);
  EXPECT_EQ(relay->counters().ping_paths, (std::set<std::uint8_t>{1, 2, 3}));
}

// Two local runs side by side: the second relay finds the port taken on 127.0.0.1 and moves to
// the next loopback address, where a session reaches it.
TEST(MpathSession, RelayAtATakenPortMovesToTheNextLoopbackAddress) {
  auto first = start_relay(relay_options({std::string(TOKEN)}));
  auto options = relay_options({std::string(TOKEN)});
  options.listen = first->endpoint();
  ASSERT_EQ(first->endpoint().address().to_string(), "127.0.0.1");
  auto second = RelayStandIn::start_on_free_loopback(options);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ((*second)->endpoint().port(), first->endpoint().port());
  EXPECT_EQ((*second)->endpoint().address().to_string(), "127.0.0.2");
  SessionRig rig((*second)->endpoint(), (*second)->public_key(), TOKEN);
  rig.start();
  ASSERT_TRUE(wait_until([&] { return rig.established(); }));
  EXPECT_EQ(first->counters().hellos, 0u);
}

TEST(MpathSession, QueueOfSixtyFourGoesOutInOrderAfterAccept) {
  auto relay = start_relay(relay_options({std::string(TOKEN)}));
  SessionRig rig(relay->endpoint(), relay->public_key(), TOKEN);
  rig.with_session([](client::RelaySession& s) {
    for (std::uint32_t seq = 1; seq <= 65; ++seq) s.session_send(data_message(seq, "q"));
  });
  EXPECT_EQ(rig.with_state([](auto& s) { return s.pending.size(); }), client::PENDING_LIMIT);
  rig.start();
  ASSERT_TRUE(wait_until([&] { return relay->received().size() >= 64; }));
  std::this_thread::sleep_for(200ms);  // anything more would have arrived by now
  const auto got = relay->received();
  ASSERT_EQ(got.size(), 64u);
  for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(got[i].seq, i + 1);
  // Each went out with a counter of its own, or the relay's replay window would have dropped some.
  EXPECT_TRUE(rig.with_state([](auto& s) { return s.pending.empty(); }));
}

// On the test clock: a Refuse silences the session for REFUSE_BACKOFF, then a new session
// begins, uncounted.
TEST(MpathSession, RefusedSessionSendsNothingAndDropsMessages) {
  auto relay = start_relay(relay_options({"someone-else:pw"}));
  SessionRig rig(relay->endpoint(), relay->public_key(), TOKEN, SessionRig::Time::test);
  rig.start();
  rig.tick(0ms);
  // The first tick's hello goes out on all three paths; each is refused, at 0 s.
  ASSERT_TRUE(wait_until([&] { return rig.stats().refused && relay->counters().refuses_sent >= 3; }));
  ASSERT_TRUE(wait_until([&] { return rig.all_paths_heard(); }));
  EXPECT_TRUE(rig.with_state([](auto& s) { return s.refused_at.has_value(); }));
  rig.with_session([](client::RelaySession& s) { s.session_send(data_message(1, "dropped")); });
  EXPECT_TRUE(rig.with_state([](auto& s) { return s.pending.empty(); }));
  const auto hellos = relay->counters().hellos;
  for (int ms = 250; ms < 30000; ms += 250) rig.tick(std::chrono::milliseconds(ms));
  std::this_thread::sleep_for(100ms);  // anything sent would have arrived by now
  EXPECT_EQ(relay->counters().hellos, hellos);
  EXPECT_EQ(rig.stats().restarts, 0u);
  EXPECT_EQ(rig.stats().pings_sent, 0u);
  // The refusal arrived at 0 s: at 30 s a new session sends its hello at once.
  rig.tick(30s);
  ASSERT_TRUE(wait_until([&] { return relay->session_ids().size() == 2; }));
  EXPECT_EQ(rig.stats().restarts, 0u);
}

// On the test clock: the relay falls silent once the session is established.
TEST(MpathSession, SilenceReplacesPathsThenRestartsTheSession) {
  auto relay = start_relay(relay_options({std::string(TOKEN)}));
  SessionRig rig(relay->endpoint(), relay->public_key(), TOKEN, SessionRig::Time::test);
  rig.start();
  rig.tick(0ms);
  ASSERT_TRUE(wait_until([&] { return rig.established() && rig.all_paths_heard(); }));  // at 0 s
  const auto first_id = rig.with_state([](auto& s) { return s.session_id; });
  relay->set_silent(true);
  // Paths die 3 s after their last packet and come back with fresh indexes.
  for (int ms = 250; ms <= 3000; ms += 250) rig.tick(std::chrono::milliseconds(ms));
  ASSERT_GE(rig.lowest_index(), 4);
  EXPECT_EQ(rig.stats().restarts, 0u);
  // 8 s after the last packet the session restarts, once.
  for (int ms = 3250; ms <= 8000; ms += 250) rig.tick(std::chrono::milliseconds(ms));
  ASSERT_GE(rig.stats().restarts, 1u);
  EXPECT_EQ(rig.stats().restarts, 1u);
  EXPECT_GE(rig.stats().paths_replaced, 3u);
  EXPECT_NE(rig.with_state([](auto& s) { return s.session_id; }), first_id);
  relay->set_silent(false);
  rig.tick(8250ms);
  rig.tick(8500ms);  // the first hello after the restart's own, which the silent relay dropped
  ASSERT_TRUE(wait_until([&] { return rig.established(); }));
  EXPECT_EQ(relay->session_ids().size(), 2u);
  EXPECT_EQ(rig.stats().restarts, 1u);
  // The new paths carry on counting: their Pings name indexes above 3.
  rig.tick(8750ms);
  ASSERT_TRUE(wait_until([&] {
    const auto seen = relay->counters().ping_paths;
    return !seen.empty() && *seen.rbegin() >= 4;
  }));
}

// On the test clock: the relay drops everything of the first path it hears from.
TEST(MpathSession, APathWhoseTrafficIsDroppedIsReplacedWithIndexFour) {
  auto relay = start_relay(relay_options({std::string(TOKEN)}));
  relay->set_drop_client(0);  // the first client address it hears from: path 1, whose hello goes first
  SessionRig rig(relay->endpoint(), relay->public_key(), TOKEN, SessionRig::Time::test);
  rig.start();
  rig.tick(0ms);
  ASSERT_TRUE(wait_until([&] { return rig.established(); }));
  // A round of Pings every second; the two other paths' Pongs keep them alive.
  std::uint64_t pongs = 0;
  for (int ms = 250; ms <= 3000; ms += 250) {
    rig.tick(std::chrono::milliseconds(ms));
    if (ms % 1000 != 250) continue;
    pongs += 2;
    ASSERT_TRUE(wait_until([&] { return rig.stats().pongs >= pongs; })) << ms;
  }
  rig.tick(3250ms);  // the new path's first Ping
  ASSERT_TRUE(wait_until([&] { return relay->counters().ping_paths.contains(4); }));
  EXPECT_GE(rig.stats().paths_replaced, 1u);
  EXPECT_EQ(rig.stats().restarts, 0u);
  const auto indexes = rig.with_state([](auto& s) {
    std::vector<std::uint8_t> out;
    for (auto& p : s.paths) out.push_back(p.index);
    return out;
  });
  EXPECT_EQ(indexes.size(), 3u);
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), 4), indexes.end());
}

TEST(MpathSession, RefusedPortIsNotTheEndOfAPath) {
  // Let the hellos bounce off a closed port (ECONNREFUSED on the paths), then start the relay
  // there: the original paths still hear it. The port is 30000 on a random 127.x.y.z, where
  // nothing of another test can be listening (a freed port of 127.0.0.1 could be reused by
  // one, which would then receive our hellos).
  auto opts = relay_options({std::string(TOKEN)});
  opts.listen.port(client::RELAY_UDP_PORT);
  auto first = RelayStandIn::start_on_random_loopback(opts);
  ASSERT_TRUE(first.ok());
  opts.listen = (*first)->endpoint();
  opts.key = (*first)->key_pair();
  first->reset();
  SessionRig rig(opts.listen, opts.key->public_key, TOKEN, SessionRig::Time::test);
  rig.start();
  rig.tick(0ms);  // two rounds of hellos refused by the closed port
  rig.tick(500ms);
  std::this_thread::sleep_for(50ms);  // for the loop to meet the refusals
  auto relay = start_relay(opts);
  rig.tick(1000ms);
  ASSERT_TRUE(wait_until([&] { return rig.established(); }));
  const bool first_paths_heard = rig.with_state([](auto& s) {
    for (auto& p : s.paths)
      if (p.index <= 3 && p.last_rx) return true;
    return false;
  });
  EXPECT_TRUE(first_paths_heard);
}

// The session's steps on crafted datagrams, with no socket and no clock: time is what the test
// says it is.
struct Crafted {
  static constexpr client::Instant T0 = TestClock::START;
  std::shared_ptr<client::RelayRecord> record = std::make_shared<client::RelayRecord>();
  std::optional<client::RelaySession> session;
  std::uint64_t id = 0;
  proto::SessionKeys keys;

  Crafted() {
    record->server_key = proto::StaticKeyPair::generate(proto::os_random()).value().public_key;
    session.emplace(record, base::to_bytes(TOKEN), client::new_session_state(*record, base::to_bytes(TOKEN)).value(),
                    T0);
    for (int i = 0; i < 3; ++i) session->add_path(T0);
    id = state().session_id;
    keys = state().keys;
  }
  const client::SessionState& state() const { return session->state(); }
  Bytes down(std::uint64_t counter, const proto::Message& m) const {
    Bytes out;
    proto::seal_data_packet_into(keys.down_key, keys.header_key, id, counter, proto::encode_message(m), out);
    return out;
  }
  // Received a second after the session began.
  void receive(std::uint8_t path, const Bytes& d) { session->on_path_datagram(T0 + 1s, path, d); }
  client::RelayStats stats() const { return record->stats_copy(); }
  // The cookie that the last hello for every path in the outbox carries.
  std::optional<proto::Cookie> hello_cookie() const {
    const auto& control = session->outbox().control;
    for (auto it = control.rbegin(); it != control.rend(); ++it) {
      if (it->slot || it->bytes.size() < 16) continue;
      proto::Cookie c{};
      std::memcpy(c.data(), it->bytes.data(), c.size());
      return c;
    }
    return std::nullopt;
  }
};

TEST(MpathReceive, SamePacketOnThreePathsCountsOnceAndRefreshesAll) {
  Crafted c;
  c.receive(1, c.down(1, proto::Accept{}));
  const Bytes d = c.down(2, proto::Data{1, proto::SocketAddr::v4({1, 1, 1, 1}, 53), base::as_bytes("x")});
  for (std::uint8_t path = 1; path <= 3; ++path) c.receive(path, d);
  EXPECT_EQ(c.stats().down_packets, 1u);
  EXPECT_EQ(c.stats().down_expected, 1u);
  for (auto& p : c.state().paths) EXPECT_TRUE(p.last_rx) << int(p.index);
}

TEST(MpathReceive, CounterZeroRefreshesLivenessButNotStatistics) {
  Crafted c;
  c.receive(2, c.down(0, proto::Keepalive{}));
  EXPECT_TRUE(c.state().last_rx);
  EXPECT_TRUE(c.state().paths[1].last_rx);
  EXPECT_FALSE(c.state().paths[0].last_rx);
  EXPECT_FALSE(c.stats().last_rx);
  // Unauthentic or foreign datagrams change nothing at all.
  Crafted d;
  Bytes bad = d.down(1, proto::Accept{});
  bad.back() ^= 1;
  d.receive(1, bad);
  d.receive(1, Bytes(32, 0));
  EXPECT_FALSE(d.state().last_rx);
  EXPECT_FALSE(d.state().established);
}

TEST(MpathReceive, AcceptAfterRefuseClearsTheFlagButNotTheRefusal) {
  Crafted c;
  c.receive(1, c.down(1, proto::Refuse{}));
  EXPECT_TRUE(c.stats().refused);
  c.receive(1, c.down(2, proto::Accept{}));
  EXPECT_FALSE(c.stats().refused);
  EXPECT_TRUE(c.state().refused_at);
  c.session->session_send(data_message(1, "x"));
  EXPECT_TRUE(c.state().pending.empty());
  EXPECT_TRUE(c.session->outbox().sealed.empty());
}

TEST(MpathReceive, PongCountsOnlyGrowAndRttIsSmoothed) {
  Crafted c;
  c.receive(1, c.down(1, proto::Accept{}));
  c.receive(1, c.down(2, proto::Pong{1, 0, 10, 12}));
  EXPECT_EQ(c.stats().relay_up_received, 10u);
  EXPECT_EQ(c.stats().relay_up_expected, 12u);
  c.receive(1, c.down(3, proto::Pong{1, 0, 5, 20}));  // received went down: ignored
  EXPECT_EQ(c.stats().relay_up_received, 10u);
  EXPECT_EQ(c.stats().relay_up_expected, 12u);
  c.receive(1, c.down(4, proto::Pong{1, 0, 11, 20}));  // compared with 10 and 12, not 5 and 20
  EXPECT_EQ(c.stats().relay_up_received, 11u);
  EXPECT_EQ(c.stats().relay_up_expected, 20u);
  EXPECT_EQ(c.stats().pongs, 3u);
  ASSERT_TRUE(c.stats().rtt_ms);
  EXPECT_GT(*c.stats().rtt_ms, 0.0f);
  // An echoed time in the future gives a sample of 0.
  const float before = *c.stats().rtt_ms;
  c.receive(1, c.down(5, proto::Pong{1, ~0ull, 11, 20}));
  EXPECT_NEAR(*c.stats().rtt_ms, 0.8f * before, 0.01f * before + 0.001f);
}

TEST(MpathReceive, RttSmoothingTakesFourFifthsOldAndOneFifthNew) {
  EXPECT_EQ(client::smoothed_rtt(std::nullopt, 3.0f), 3.0f);
  // 1 - 0.8f is not 0.2f: the result would be off in its last bit.
  EXPECT_EQ(client::smoothed_rtt(1.0f, 3.0f), 0.8f * 1.0f + 0.2f * 3.0f);
  EXPECT_EQ(client::smoothed_rtt(25.0f, 25.0f), 25.0f);
}

TEST(MpathReceive, DataSequenceStepsCountOnlyForward) {
  Crafted c;
  c.receive(1, c.down(1, proto::Accept{}));
  const auto addr = proto::SocketAddr::v4({1, 1, 1, 1}, 53);
  c.receive(1, c.down(2, proto::Data{5, addr, {}}));
  c.receive(1, c.down(3, proto::Data{3, addr, {}}));
  c.receive(1, c.down(4, proto::Data{6, addr, {}}));
  EXPECT_EQ(c.stats().down_packets, 3u);
  EXPECT_EQ(c.stats().down_expected, 6u);
}

TEST(MpathReceive, CookieIsTakenOnlyBeforeEstablishmentAndForOurKey) {
  Crafted c;
  proto::CookiePacket cookie;
  cookie.cookie.fill(7);
  c.receive(1, proto::encode_cookie_packet(cookie));  // wrong echo of client_eph_x
  EXPECT_EQ(c.session->cookie(), proto::Cookie{});
  EXPECT_FALSE(c.hello_cookie());
  std::memcpy(cookie.eph_prefix.data(), c.state().client_eph_x.data(), 8);
  c.receive(1, proto::encode_cookie_packet(cookie));
  EXPECT_EQ(c.session->cookie(), cookie.cookie);
  EXPECT_TRUE(c.state().last_hello);
  EXPECT_EQ(c.hello_cookie(), cookie.cookie);  // a hello for every path at once, with the cookie
  c.receive(1, c.down(1, proto::Accept{}));
  const proto::Cookie taken = cookie.cookie;
  cookie.cookie.fill(9);
  c.receive(1, proto::encode_cookie_packet(cookie));
  EXPECT_NE(c.session->cookie(), cookie.cookie);
  // The cookie outlives a restart after silence: the new session's hello carries it.
  c.session->outbox().control.clear();
  c.session->tick(Crafted::T0 + 1s + client::SESSION_SILENCE_RESET);
  EXPECT_EQ(c.stats().restarts, 1u);
  EXPECT_NE(c.state().session_id, c.id);
  EXPECT_EQ(c.hello_cookie(), taken);
}

TEST(MpathReceive, AReplacedPathTakesTheSlotAndANewIndexAndHandshakesOnItsOwn) {
  Crafted c;
  const auto later = Crafted::T0 + client::PATH_DEAD_AFTER;
  EXPECT_EQ(c.session->replace_path(later, 2), std::optional<std::size_t>(1));
  EXPECT_EQ(c.state().paths[1].index, 4);
  EXPECT_EQ(c.state().paths[1].created, later);
  ASSERT_EQ(c.session->outbox().control.size(), 1u);  // its own hello, while handshaking
  EXPECT_EQ(c.session->outbox().control[0].slot, std::optional<std::size_t>(1));
  c.session->outbox().control.clear();
  c.receive(1, c.down(1, proto::Accept{}));
  EXPECT_EQ(c.session->replace_path(later, 3), std::optional<std::size_t>(2));
  EXPECT_TRUE(c.session->outbox().control.empty());  // established: Pings will reach it
  EXPECT_FALSE(c.session->replace_path(later, 9));
  EXPECT_EQ(c.state().paths[2].index, 5);
}

// A fake association: where its replies would go.
struct FakeClient : client::ReplySink {
  std::optional<boost::asio::ip::udp::endpoint> addr;
  explicit FakeClient(std::optional<std::uint16_t> port) {
    if (port) addr.emplace(boost::asio::ip::make_address_v4("127.0.0.1"), *port);
  }
  const boost::asio::ip::udp::endpoint* client() const override { return addr ? &*addr : nullptr; }
  void send_replies(client::DatagramBatch&, const std::size_t*, std::size_t) override {}
};

TEST(MpathReceive, DataGoesToTheAssociationThatSentLastWhileItLastsAndHasItsClient) {
  Crafted c;
  c.receive(1, c.down(1, proto::Accept{}));
  auto first = std::make_shared<FakeClient>(5001);
  auto second = std::make_shared<FakeClient>(5002);
  auto unfixed = std::make_shared<FakeClient>(std::nullopt);
  const auto dns = proto::SocketAddr::v4({127, 0, 0, 1}, 53), ntp = proto::SocketAddr::v4({127, 0, 0, 1}, 123);
  const auto now = Crafted::T0 + 2s;
  c.session->on_client_datagram(now, first, socks_datagram(53, "a"));
  c.session->on_client_datagram(now, second, socks_datagram(53, "b"));
  c.session->on_client_datagram(now, unfixed, socks_datagram(123, "c"));
  Bytes fragment = socks_datagram(53, "d");
  fragment[2] = 1;
  c.session->on_client_datagram(now, first, fragment);
  EXPECT_EQ(c.session->outbox().sealed.size(), 3u);  // the fragment was dropped, uncounted
  EXPECT_EQ(c.stats().up_packets, 3u);
  auto& replies = c.session->outbox().replies;
  std::uint64_t counter = 2;
  c.receive(1, c.down(counter++, proto::Data{1, dns, base::as_bytes("to second")}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(c.session->outbox().reply_to[0], second);
  EXPECT_EQ(replies.datagram(0).size(), 10u + 9u);  // behind a SOCKS header
  c.session->outbox().reply_to[0].reset();  // as the loop's flush does
  replies.clear();
  c.receive(1, c.down(counter++, proto::Data{2, ntp, base::as_bytes("no client yet")}));
  second.reset();  // its association ended: the flow leads nowhere
  c.receive(1, c.down(counter++, proto::Data{3, dns, base::as_bytes("ended")}));
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(c.stats().down_packets, 3u);
}

}  // namespace
