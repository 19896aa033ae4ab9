// The whole client: start_multipath, the SOCKS5 front over real sockets, relay stand-ins and a
// UDP echo server on loopback, and what the launcher reads back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <mutex>
#include <set>

#include "base/log.h"
#include "mpath/client/multipath.h"
#include "mpath_test_support.h"

namespace {

using namespace mpath_test;
using namespace std::chrono_literals;
namespace client = mpath::client;
using tools::relay::RelayStandIn;

constexpr std::string_view TOKEN = "player:hunter2";
constexpr std::string_view PASSWORD = "socks-pw-0123456789abcdef";

// Members are destroyed in reverse order, so the client goes before the relays and the runtime. mp
// stays empty when the start fails, which is why every test asserts on rig.mp before it uses it.
struct Rig {
  platform::Runtime rt{2};
  std::vector<std::unique_ptr<RelayStandIn>> relays;
  std::optional<client::MultipathClient> mp;

  // One relay per name, each on a random 127.x.y.z at port 30000. The `refusing` ones know no
  // login token, so they refuse the client from its first hello on.
  explicit Rig(std::vector<std::string> names, tools::relay::DataMode mode = tools::relay::DataMode::echo,
               std::set<std::string> refusing = {}) {
    std::map<std::string, client::RelayConfig> table;
    for (const auto& name : names) {
      std::vector<std::string> tokens;
      if (!refusing.contains(name)) tokens.emplace_back(TOKEN);
      auto opts = relay_options(std::move(tokens), /*cookie_first=*/true);
      // Every relay listens on the client's fixed relay port, so relays differ only by the
      // loopback address that start_on_random_loopback picks.
      opts.listen.port(client::RELAY_UDP_PORT);
      opts.mode = mode;
      auto relay = RelayStandIn::start_on_random_loopback(opts);
      EXPECT_TRUE(relay.ok()) << (relay.ok() ? "" : relay.message());
      table.emplace(name, config_for(**relay));
      relays.push_back(std::move(relay).value());
    }
    // block_on runs the asynchronous start on rt and waits for it. The client gets the
    // name-to-config table together with the token and the password its SOCKS front checks.
    auto started = rt.block_on(client::start_multipath(table, std::string(TOKEN), std::string(PASSWORD)));
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.message());
    if (started) mp.emplace(std::move(started).value());
  }
  ~Rig() {
    // A rig whose start failed has nothing to shut down.
    if (!mp) return;
    mp->shutdown();
    // The wait is bounded at 10s; a task that outlives shutdown fails whichever test used this
    // rig.
    EXPECT_TRUE(wait_until([this] { return mp->tasks_ended(); }, 10s)) << "tasks still running after shutdown";
  }
  std::uint16_t port() const { return mp->socks_port(); }
  // at() throws for a name that is not in the table, so callers pass only names the rig was built
  // with.
  client::RelayStats stats(const std::string& name) const { return mp->relay_stats().at(name); }
  // A relay counts as established once anything has been received from it. Tests wait for this
  // before sending, so that their first datagram does not go out ahead of the session.
  bool established(const std::string& name) const { return stats(name).last_rx.has_value(); }
};

// Drops the 10-byte SOCKS5 UDP header of an IPv4 reply (2 reserved bytes, 1 fragment byte, 1
// address type, 4 address bytes, 2 port bytes). The reply must be at least 10 bytes long.
std::string payload_of(const Bytes& reply) { return std::string(reply.begin() + 10, reply.end()); }

// A game's burst, back to back: it fits in every socket on the way (the association, the three
// paths, the relay's one socket that takes each datagram three times), however late the
// threads that drain them get there, so all of it comes back.
TEST(MpathClient, ABurstComesBackWhole) {
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  SocksUdpClient socks(rig.port(), "relay-a", PASSWORD);
  ASSERT_TRUE(socks.ok());
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  // The test's own socket stands for sing-box's, which is not ours to size.
  const int room = 8 << 20;
  // SO_RCVBUFFORCE goes past the system's receive-buffer ceiling, so the test's own socket is not
  // where a burst gets lost; 8 << 20 is 8 MiB.
  ASSERT_EQ(::setsockopt(socks.udp().fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
  std::set<std::string> back;
  constexpr int BURSTS = 4;
  for (int burst = 0; burst < BURSTS; ++burst) {
    for (std::size_t i = 0; i < client::BURST_DATAGRAMS; ++i) {
      // Each payload is unique, so the set counts distinct datagrams. For example, burst 2,
      // datagram 7 gives "2/7 ", which resize pads with 'g' to 200 bytes.
      std::string payload = std::to_string(burst) + "/" + std::to_string(i) + " ";
      payload.resize(200, 'g');
      socks.send(4242, payload);
    }
    while (auto reply = socks.receive(1s)) back.insert(payload_of(*reply));
  }
  // The set would hide any duplicates, so this checks that nothing was lost, not that nothing was
  // duplicated.
  EXPECT_EQ(back.size(), BURSTS * client::BURST_DATAGRAMS);
}

TEST(MpathClient, EchoComesBackThroughTheRelay) {
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  SocksUdpClient socks(rig.port(), "relay-a", PASSWORD);
  ASSERT_TRUE(socks.ok());
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  for (int i = 0; i < 20; ++i) {
    const std::string msg = "ping-" + std::to_string(i);
    socks.send(4242, msg);
    auto reply = socks.receive();
    ASSERT_TRUE(reply) << i;
    // The answer carries the destination as its source, behind a SOCKS header.
    ASSERT_GE(reply->size(), 10u);
    // socks_datagram(4242, "") is the bare header for destination port 4242, so this checks that
    // the reply's source equals the destination the datagram was sent to.
    EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 10), socks_datagram(4242, ""));
    EXPECT_EQ(payload_of(*reply), msg);
  }
  const auto s = rig.stats("relay-a");
  // Each ping is counted once going up, with no resends.
  EXPECT_EQ(s.up_packets, 20u);
  EXPECT_EQ(s.down_packets, 20u);  // each echo arrived on three paths and counted once
  EXPECT_EQ(s.down_expected, 20u);
  EXPECT_FALSE(s.refused);
  const auto got = rig.relays[0]->received();
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front().seq, 1u);  // the first Data of a session is number 1
  EXPECT_EQ(got.back().seq, 20u);
  // Pongs carry the relay's up counts back.
  ASSERT_TRUE(wait_until([&] { return rig.stats("relay-a").relay_up_received >= 20; }));
  EXPECT_EQ(rig.stats("relay-a").relay_up_expected, 20u);
  // The second argument matters only once ALIVE_WINDOW has passed, as RelayAliveAndStats shows; a
  // fresh echo keeps the relay alive either way.
  EXPECT_TRUE(rig.mp->relay_alive("relay-a", false));
}

TEST(MpathClient, ForwardedToAUdpServerAndEveryAnswerReturnsWithOnePathDropped) {
  UdpEchoServer echo;
  // In forward mode the relay sends the payload on to the destination port, here the echo
  // server's, instead of echoing it itself.
  Rig rig({"relay-a"}, tools::relay::DataMode::forward);
  ASSERT_TRUE(rig.mp);
  rig.relays[0]->set_drop_client(0);  // one path's traffic is lost both ways
  SocksUdpClient socks(rig.port(), "relay-a", PASSWORD);
  ASSERT_TRUE(socks.ok());
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  std::set<std::string> answers;
  // All 50 are sent before any reply is read, so they overlap on the paths.
  for (int i = 0; i < 50; ++i) socks.send(echo.port(), "m" + std::to_string(i));
  while (answers.size() < 50) {
    auto reply = socks.receive(5s);
    // Five seconds of silence ends the loop, so a missing answer fails the count below instead of
    // hanging the test.
    if (!reply) break;
    answers.insert(payload_of(*reply));
  }
  EXPECT_EQ(answers.size(), 50u);
  EXPECT_EQ(echo.echoed.load(), 50);
  // One path dropped in both directions still leaves exactly one counted packet per datagram each
  // way.
  EXPECT_EQ(rig.stats("relay-a").down_packets, 50u);
  EXPECT_EQ(rig.stats("relay-a").up_packets, 50u);
}

TEST(MpathClient, SeveralRelaysAtPort30000KeepTheirTrafficApart) {
  Rig rig({"relay-a", "relay-b"});
  ASSERT_TRUE(rig.mp);
  SocksUdpClient a(rig.port(), "relay-a", PASSWORD);
  SocksUdpClient b(rig.port(), "relay-b", PASSWORD);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a") && rig.established("relay-b"); }));
  a.send(1000, "to-a");
  b.send(1000, "to-b");
  ASSERT_TRUE(a.receive());
  ASSERT_TRUE(b.receive());
  // Both relays share the port, so only their addresses can keep the traffic apart.
  EXPECT_EQ(rig.relays[0]->endpoint().port(), client::RELAY_UDP_PORT);
  EXPECT_EQ(rig.relays[1]->endpoint().port(), client::RELAY_UDP_PORT);
  ASSERT_EQ(rig.relays[0]->received().size(), 1u);
  ASSERT_EQ(rig.relays[1]->received().size(), 1u);
  // The SOCKS user name picks the relay, so each relay must see only the payload sent under its
  // own name.
  EXPECT_EQ(base::to_string(rig.relays[0]->received()[0].payload), "to-a");
  EXPECT_EQ(base::to_string(rig.relays[1]->received()[0].payload), "to-b");
  EXPECT_EQ(rig.mp->relay_stats().size(), 2u);
}

TEST(MpathClient, RepliesGoToTheAssociationThatSentLast) {
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  SocksUdpClient first(rig.port(), "relay-a", PASSWORD);
  SocksUdpClient second(rig.port(), "relay-a", PASSWORD);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  first.send(7000, "one");
  ASSERT_TRUE(first.receive());
  second.send(7000, "two");
  auto reply = second.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(payload_of(*reply), "two");
  // After the second association sends, replies to port 7000 go to it alone; the first gets
  // nothing within 300ms.
  EXPECT_FALSE(first.receive(300ms));
  // Once the second association ends, the first takes the destination back by sending to it.
  second.control().close();
  first.send(7000, "three");
  reply = first.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(payload_of(*reply), "three");
}

TEST(MpathClient, AssociationTakesOnlyItsFirstLoopbackSourceAndWellFormedDatagrams) {
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  SocksUdpClient socks(rig.port(), "relay-a", PASSWORD);
  ASSERT_TRUE(socks.ok());
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  socks.send(5000, "first");
  ASSERT_TRUE(socks.receive());
  UdpSocket intruder;  // another local port: ignored, even well formed
  intruder.send_to(socks_datagram(5000, "intruder"), socks.association_port());
  Bytes frag = socks_datagram(5000, "frag");
  // Byte 2 is the fragment number; a non-zero value must keep the datagram from reaching the
  // relay.
  frag[2] = 1;
  socks.send_raw(frag);
  // Address type 3 carries a length-prefixed name ("abc") and port 80 in place of an IPv4 address;
  // it must not reach the relay either.
  Bytes domain = {0, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80, 'x'};
  socks.send_raw(domain);
  socks.send_raw(socks_datagram(5000, ""));  // exactly 10 bytes: empty payload
  auto reply = socks.receive();
  ASSERT_TRUE(reply);
  // The echo of an empty payload is the 10-byte header and nothing more.
  EXPECT_EQ(reply->size(), 10u);
  EXPECT_FALSE(intruder.receive(200ms));
  const auto got = rig.relays[0]->received();
  // Only "first" and the empty payload got through; the intruder's datagram, the fragment and the
  // name-addressed one were all dropped.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(base::to_string(got[0].payload), "first");
  EXPECT_TRUE(got[1].payload.empty());
  EXPECT_EQ(rig.stats("relay-a").up_packets, 2u);
  // Only the datagram from another port counts as foreign; the malformed ones from the client's
  // own port are not counted here.
  EXPECT_EQ(rig.mp->front_stats().foreign_datagrams, 1u);  // the intruder's, counted
}

TEST(MpathClient, HandshakeRefusals) {
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  {
    TcpClient c(rig.port());
    // Version 5 offering only method 0. The front answers 0xFF (no acceptable method) and closes,
    // because it needs user name and password.
    c.send(Bytes{5, 1, 0});
    EXPECT_EQ(c.read(2), (Bytes{5, 0xFF}));
    EXPECT_TRUE(c.closed_by_peer());
  }
  // An unknown relay name and a wrong password fail the same way, with method 2 accepted and then
  // subauthentication status 1.
  for (auto [user, pw] : {std::pair<std::string_view, std::string_view>{"relay-x", PASSWORD}, {"relay-a", "wrong"}}) {
    TcpClient c(rig.port());
    c.send(socks_login_bytes(user, pw));
    EXPECT_EQ(c.read(4), (Bytes{5, 2, 1, 1})) << user;
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    TcpClient c(rig.port());
    Bytes b = socks_login_bytes("relay-a", PASSWORD);
    const Bytes connect = {5, 1, 0, 1, 1, 2, 3, 4, 0, 80};
    b.insert(b.end(), connect.begin(), connect.end());
    c.send(b);
    EXPECT_EQ(c.read(4 + 10), (Bytes{5, 2, 1, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // ATYP 3 with a 10-byte name: nothing is judged before all 13 bytes are there.
    TcpClient c(rig.port());
    Bytes b = socks_login_bytes("relay-a", PASSWORD);
    // The second port byte is held back, so the request is one byte short.
    const Bytes head = {5, 1, 0, 3, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0};
    b.insert(b.end(), head.begin(), head.end());
    c.send(b);
    EXPECT_EQ(c.read(4), (Bytes{5, 2, 1, 0}));
    // Nothing is answered while one byte of the request is still missing.
    EXPECT_TRUE(c.read(1, 300ms).empty());
    c.send(Bytes{80});
    // Once complete, the request is judged: it is a CONNECT, so it gets reply 7.
    EXPECT_EQ(c.read(10), (Bytes{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
  {
    // An unknown address type ends the connection without an answer.
    TcpClient c(rig.port());
    Bytes b = socks_login_bytes("relay-a", PASSWORD);
    // Command 3 (UDP ASSOCIATE) with address type 9.
    const Bytes bad = {5, 3, 0, 9, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), bad.begin(), bad.end());
    c.send(b);
    EXPECT_EQ(c.read(4), (Bytes{5, 2, 1, 0}));
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST(MpathClient, RelayAliveAndStats) {
  // relay-r knows no token, so it refuses the client.
  Rig rig({"relay-a", "relay-r"}, tools::relay::DataMode::echo, {"relay-r"});
  ASSERT_TRUE(rig.mp);
  EXPECT_FALSE(rig.mp->relay_alive("relay-zz", true));
  // A refusal is itself a reply, so relay-r gets a last_rx as well as being marked refused.
  ASSERT_TRUE(wait_until([&] { return rig.stats("relay-r").refused && rig.established("relay-a"); }));
  EXPECT_FALSE(rig.mp->relay_alive("relay-r", true));  // refused, though just heard from
  EXPECT_TRUE(rig.stats("relay-r").last_rx);
  EXPECT_TRUE(rig.mp->relay_alive("relay-a", false));
  // One full ALIVE_WINDOW ahead, the last receive has aged out of the window.
  const auto later = client::Clock::now() + client::ALIVE_WINDOW;
  EXPECT_FALSE(rig.mp->relay_alive("relay-a", false, later));
  EXPECT_TRUE(rig.mp->relay_alive("relay-a", true, later));
  const auto names = rig.mp->relay_stats();
  // relay_stats iterates in name order, so relay-a comes first.
  EXPECT_EQ(names.begin()->first, "relay-a");
  // Being refused does not make the client restart that relay.
  EXPECT_EQ(rig.stats("relay-r").restarts, 0u);
}

TEST(MpathClient, NoRelaysGivesEmptyStatsAndShutdownEndsEveryTask) {
  platform::Runtime rt(2);
  auto started = rt.block_on(client::start_multipath({}, std::string(TOKEN), std::string(PASSWORD)));
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(started->relay_stats().empty());
  // The front listens on its own port even when the table is empty.
  EXPECT_NE(started->socks_port(), 0);
  // An association that is open at shutdown ends too.
  auto relay = RelayStandIn::start(relay_options({std::string(TOKEN)})).value();
  auto with_relay =
      rt.block_on(client::start_multipath({{"relay-a", config_for(*relay)}}, std::string(TOKEN), std::string(PASSWORD)));
  ASSERT_TRUE(with_relay.ok());
  SocksUdpClient socks(with_relay->socks_port(), "relay-a", PASSWORD);
  ASSERT_TRUE(socks.ok());
  started->shutdown();
  with_relay->shutdown();
  // Shutdown closes the control connection of an association that is still open.
  EXPECT_TRUE(socks.control().closed_by_peer(10s));
  EXPECT_TRUE(wait_until([&] { return started->tasks_ended() && with_relay->tasks_ended(); }, 10s));
  // With its tasks ended, the client reports no relays at all.
  EXPECT_TRUE(with_relay->relay_stats().empty());
}

TEST(MpathClient, AnIpv6RelayFailsTheStartWithoutSecretsInTheError) {
  platform::Runtime rt(2);
  auto key = mpath::proto::StaticKeyPair::generate(mpath::proto::os_random()).value();
  std::vector<std::string> lines;
  // Every diagnostic line goes to this vector, so the test can check that none of them carries the
  // token or the password.
  base::set_diagnostic_sink([&lines](std::string_view l) { lines.emplace_back(l); });
  std::map<std::string, client::RelayConfig> table = {
      {"relay-v6", {{boost::asio::ip::make_address_v6("::1"), client::RELAY_UDP_PORT}, key.public_key}}};
  auto started = rt.block_on(client::start_multipath(table, std::string(TOKEN), std::string(PASSWORD)));
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.message().find("relay-v6"), std::string::npos) << started.message();
  // The part of TOKEN after its colon must not appear, just as PASSWORD must not.
  EXPECT_EQ(started.message().find("hunter2"), std::string::npos);
  EXPECT_EQ(started.message().find(PASSWORD), std::string::npos);
  // Gives lines from tasks that end after the failed start time to reach the sink before it is
  // removed.
  std::this_thread::sleep_for(100ms);
  // Resetting the sink stops writes into lines, which is about to go out of scope.
  base::set_diagnostic_sink({});
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    EXPECT_EQ(l.find(PASSWORD), std::string::npos) << l;
  }
}

// ---- the front against hostile local clients ---------------------------------------------------

// The diagnostic lines written while it lives.
class LogLines {
 public:
  // Lines come from the runtime's threads as well as the test thread, so every access to lines_
  // takes the mutex.
  LogLines() {
    base::set_diagnostic_sink([this](std::string_view l) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(l);
    });
  }
  // Tests declare LogLines before their Rig, so the sink stays in place until the client is gone.
  ~LogLines() { base::set_diagnostic_sink({}); }
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

Bytes associate_bytes() {
  Bytes b = socks_login_bytes("relay-a", PASSWORD);
  const Bytes request = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), request.begin(), request.end());
  return b;
}

// Scans everything the relay has received for an exact payload match.
bool relay_got(const RelayStandIn& relay, std::string_view payload) {
  for (const auto& d : relay.received())
    if (base::to_string(d.payload) == payload) return true;
  return false;
}

TEST(MpathFront, AnAssociationThatNamesItsSourceTakesOnlyThatSource) {
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  struct Case {
    const char* name;
    const char* client_ip;
    NamedSource named;
    const char* intruder_ip;  // on a port of its own
  };
  const std::vector<Case> cases = {
      {"address and port", "127.0.0.1", NamedSource::address_and_port, "127.0.0.1"},
      {"port only", "127.0.0.1", NamedSource::port, "127.0.0.3"},
      {"address only", "127.0.0.2", NamedSource::address, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SocksUdpClient socks(rig.port(), "relay-a", PASSWORD, c.client_ip, c.named);
    ASSERT_TRUE(socks.ok()) << c.name;
    UdpSocket intruder(0, c.intruder_ip);
    // The counter is shared by all three cases on this rig, so each case checks against its own
    // starting value.
    const auto foreign = rig.mp->front_stats().foreign_datagrams;
    // The intruder is first, and of the same user: still not the named source.
    intruder.send_to(socks_datagram(6000, "hijack"), socks.association_port());
    // Waiting for the count makes sure the intruder's datagram was handled before the real client
    // sends.
    ASSERT_TRUE(wait_until([&] { return rig.mp->front_stats().foreign_datagrams == foreign + 1; })) << c.name;
    socks.send(6000, std::string("mine, ") + c.name);
    auto reply = socks.receive();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(payload_of(*reply), std::string("mine, ") + c.name);
    // An intruder that comes after the client has been seen is turned away and counted in the same
    // way.
    intruder.send_to(socks_datagram(6000, "hijack"), socks.association_port());
    ASSERT_TRUE(wait_until([&] { return rig.mp->front_stats().foreign_datagrams == foreign + 2; })) << c.name;
    EXPECT_FALSE(intruder.receive(200ms)) << c.name;
  }
  EXPECT_FALSE(relay_got(*rig.relays[0], "hijack"));
}

TEST(MpathFront, AnotherUsersSocketNeverFixesTheClient) {
  // AsNobody runs its lambda in a child as another user, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "sending from another user's socket needs root";
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  SocksUdpClient socks(rig.port(), "relay-a", PASSWORD);  // names no source, as sing-box
  ASSERT_TRUE(socks.ok());
  const Bytes hijack = socks_datagram(6000, "hijack");
  const sockaddr_in to = loopback(socks.association_port());
  AsNobody intruder([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self = loopback(0);
    // Return codes 4 and 5 say which step failed in the child; release() hands back that code, so
    // 0 means it sent.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) return 4;
    return ::sendto(fd, hijack.data(), hijack.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 ? 5 : 0;
  });
  ASSERT_TRUE(intruder.acted());
  // A datagram from another user's socket counts as foreign even though it comes first.
  EXPECT_TRUE(wait_until([&] { return rig.mp->front_stats().foreign_datagrams == 1; }));
  // The real client comes second and is the one that gets the association.
  socks.send(6000, "mine");
  auto reply = socks.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(payload_of(*reply), "mine");
  EXPECT_EQ(intruder.release(), 0);
  EXPECT_FALSE(relay_got(*rig.relays[0], "hijack"));
}

TEST(MpathFront, AnotherUsersConnectionsTakeNoHandshakePlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting from another user's socket needs root";
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  // Sixteen more connections than there are handshake places, which would fill every place if they
  // were given one.
  constexpr int HELD = static_cast<int>(client::SOCKS_HANDSHAKE_LIMIT) + 16;
  const sockaddr_in to = loopback(rig.port());
  // More connections than there are handshake places, each with one byte of a greeting.
  AsNobody intruder([&] {
    const char greeting = 5;
    for (int i = 0; i < HELD; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 4;
      // MSG_NOSIGNAL makes a closed peer an error return rather than a signal in the child.
      if (::send(fd, &greeting, 1, MSG_NOSIGNAL) != 1) return 5;
    }
    return 0;
  });
  ASSERT_TRUE(intruder.acted());
  // Every connection is counted as foreign and none is refused, so none of them took a handshake
  // place.
  EXPECT_TRUE(wait_until([&] { return rig.mp->front_stats().foreign_connections == static_cast<std::uint64_t>(HELD); }));
  EXPECT_EQ(rig.mp->front_stats().handshakes_refused, 0u);
  // With all of them still open, the real client logs in at once.
  SocksUdpClient socks(rig.port(), "relay-a", PASSWORD);
  ASSERT_TRUE(socks.ok());
  socks.send(6000, "mine");
  auto reply = socks.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(payload_of(*reply), "mine");
  EXPECT_EQ(intruder.release(), 0);
}

// One round trip of a fresh client through the front: login, first datagram, its echo.
testing::AssertionResult logs_in_and_echoes(const Rig& rig, const std::string& payload, const char* ip = "127.0.0.1",
                                            std::uint16_t udp_port = 0) {
  // udp_port 0 lets the client's UDP socket take any port; any other value asks for that exact
  // port.
  SocksUdpClient socks(rig.port(), "relay-a", PASSWORD, ip, NamedSource::none, udp_port);
  if (!socks.ok()) return testing::AssertionFailure() << "no association";
  // A requested port that could not be bound is reported on its own, apart from a failed echo.
  if (udp_port != 0 && socks.udp().port() != udp_port) return testing::AssertionFailure() << "port taken";
  socks.send(6000, payload);
  auto reply = socks.receive();
  if (!reply) return testing::AssertionFailure() << "no echo";
  if (payload_of(*reply) != payload) return testing::AssertionFailure() << "echo of " << payload_of(*reply);
  return testing::AssertionSuccess();
}

// Sockets of the other user, made in its child: system calls only.
int nobody_connect(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Returns the connected descriptor, left open so the connection stays held; on failure the
  // socket is closed and -1 is returned.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

TEST(MpathFront, AnotherUsersConnectionStormKeepsNoLoginOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting from another user's socket needs root";
  constexpr int HELD = 1100;
  // Raises the descriptor limit to cover the held connections plus 1024 for the test and the
  // client, or skips.
  if (!allow_descriptors(HELD + 1024)) GTEST_SKIP() << "too few descriptors allowed";
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  const sockaddr_in to = loopback(rig.port());
  // 1,100 connections held open, then connect-and-close about 200 times a second.
  AsNobody storm(
      [&] {
        for (int i = 0; i < HELD; ++i)
          if (nobody_connect(to) < 0) return 4;
        return 0;
      },
      [&] {
        const int fd = nobody_connect(to);
        if (fd >= 0) ::close(fd);
        // 5 ms between connect-and-close rounds, at most 200 a second.
        const timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
      });
  ASSERT_TRUE(storm.acted());
  // Three separate logins while the storm runs, each needing its echo.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(logs_in_and_echoes(rig, "mine " + std::to_string(i))) << i;
  // At least the held connections were seen as foreign.
  EXPECT_GE(rig.mp->front_stats().foreign_connections, static_cast<std::uint64_t>(HELD));
  EXPECT_EQ(storm.release(), 0);
}

TEST(MpathFront, AnIpv6OnlySquatOnTheClientsPortKeepsNothingOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding as another user needs root";
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  constexpr int SQUATS = 5;
  // The child writes the ports it bound here and the parent reads them after acted().
  SharedArray<std::uint16_t, SQUATS> port;
  AsNobody squatter([&] {
    for (int i = 0; i < SQUATS; ++i) {
      const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
      const int on = 1;
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      socklen_t len = sizeof any;
      // IPV6_V6ONLY keeps the bind to IPv6, so the same port number stays free for an IPv4 socket
      // on 127.0.0.1.
      if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len) != 0)
        return 4;
      port[i] = ntohs(any.sin6_port);
    }
    return 0;
  });
  ASSERT_TRUE(squatter.acted());
  // Our clients on the very ports the squatter holds for IPv6 only.
  for (int i = 0; i < SQUATS; ++i) EXPECT_TRUE(logs_in_and_echoes(rig, "mine", "127.0.0.1", port[i])) << i;
  // The squatter sent nothing, so nothing may be counted as foreign.
  EXPECT_EQ(rig.mp->front_stats().foreign_datagrams, 0u);
  EXPECT_EQ(squatter.release(), 0);
}

TEST(MpathFront, APortFreedBeforeItsFirstDatagramIsNotTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "sending from another user's socket needs root";
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  constexpr int TRIES = 30;
  // Each client gets its association and closes its socket before it sends anything.
  std::vector<std::unique_ptr<SocksUdpClient>> clients;
  std::vector<std::uint16_t> freed, association;
  for (int i = 0; i < TRIES; ++i) {
    clients.push_back(std::make_unique<SocksUdpClient>(rig.port(), "relay-a", PASSWORD));
    ASSERT_TRUE(clients.back()->ok()) << i;
    // Records the client's UDP port before it is closed, so the intruder can bind that very port
    // and send to that client's association.
    freed.push_back(clients.back()->udp().port());
    association.push_back(clients.back()->association_port());
    clients.back()->close_udp();
  }
  const Bytes hijack = socks_datagram(6000, "hijack");
  AsNobody intruder([&] {
    for (int i = 0; i < TRIES; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      const sockaddr_in self = loopback(freed[i]), to = loopback(association[i]);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) return 4;
      if (::sendto(fd, hijack.data(), hijack.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return 5;
    }
    return 0;
  });
  ASSERT_TRUE(intruder.acted());
  // All 30 datagrams from the freed ports count as foreign: none of the associations took them as
  // its client.
  EXPECT_TRUE(wait_until([&] { return rig.mp->front_stats().foreign_datagrams == TRIES; }));
  EXPECT_EQ(intruder.release(), 0);
  EXPECT_FALSE(relay_got(*rig.relays[0], "hijack"));
}

TEST(MpathFront, ClientsInARowKeepTheirFirstDatagram) {
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  // Each one sends once and waits: nothing resends a lost first datagram.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(logs_in_and_echoes(rig, "first of " + std::to_string(i))) << i;
  // Each fresh client's first datagram is taken as its own, never as foreign.
  EXPECT_EQ(rig.mp->front_stats().foreign_datagrams, 0u);
}

TEST(MpathFront, AFreshPortFloodAtAnIdleAssociationKeepsFlowsAndNewClientsGoing) {
  if (::geteuid() != 0) GTEST_SKIP() << "sending from another user's socket needs root";
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  SocksUdpClient flowing(rig.port(), "relay-a", PASSWORD);
  SocksUdpClient idle(rig.port(), "relay-a", PASSWORD);
  ASSERT_TRUE(flowing.ok() && idle.ok());
  flowing.send(6000, "before");
  ASSERT_TRUE(flowing.receive());
  const Bytes junk = socks_datagram(6000, "flood");
  const sockaddr_in to = loopback(idle.association_port());
  // Every datagram from a port of its own.
  AsNobody flood([] { return 0; },
                 [&] {
                   const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                   const sockaddr_in self = loopback(0);
                   if (fd < 0) return;
                   if (::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0)
                     (void)::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                   ::close(fd);
                 });
  ASSERT_TRUE(flood.acted());
  // Waits until the front's sources_unasked counter shows that the flood has reached it.
  ASSERT_TRUE(wait_until([&] { return rig.mp->front_stats().sources_unasked > 0; }));
  // The association that already has its client keeps echoing while the flood goes on.
  for (int i = 0; i < 20; ++i) {
    const std::string payload = "flowing " + std::to_string(i);
    flowing.send(6000, payload);
    auto reply = flowing.receive();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(payload_of(*reply), payload);
  }
  // A new login still gets through during the flood.
  EXPECT_TRUE(logs_in_and_echoes(rig, "new client"));
  EXPECT_EQ(flood.release(), 0);
  EXPECT_FALSE(relay_got(*rig.relays[0], "flood"));
}

TEST(MpathFront, IdleHandshakesEndAtTheirDeadlineAndKeepNoLoginOut) {
  LogLines log;
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  ASSERT_TRUE(wait_until([&] { return rig.established("relay-a"); }));
  // Each sends one byte of a greeting and waits.
  std::vector<std::unique_ptr<TcpClient>> idle;
  // Two hundred connections, each sending just the version byte of a greeting, which leaves every
  // one mid-handshake.
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<TcpClient>(rig.port()));
    idle.back()->send(Bytes{5});
  }
  // Beyond the limit they are turned away at once, with one line for them all.
  ASSERT_TRUE(wait_until([&] { return rig.mp->front_stats().handshakes_refused > 0; }));
  // The number of open handshakes never goes past the limit.
  EXPECT_LE(rig.mp->front_stats().handshakes_now, client::SOCKS_HANDSHAKE_LIMIT);
  // A real login gets in once the idle ones have had their time.
  std::unique_ptr<SocksUdpClient> socks;
  // Retried with a new client each time until one gets in, for up to 30 seconds, while the idle
  // handshakes reach their deadline.
  ASSERT_TRUE(wait_until([&] {
    socks = std::make_unique<SocksUdpClient>(rig.port(), "relay-a", PASSWORD);
    return socks->ok();
  }, 30s));
  socks->send(6000, "after the flood");
  auto reply = socks->receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(payload_of(*reply), "after the flood");
  // Every idle connection is closed by the front, whether at its deadline or at once when it was
  // over the limit.
  for (const auto& c : idle) EXPECT_TRUE(c->closed_by_peer(20s));
  EXPECT_GE(rig.mp->front_stats().handshakes_timed_out, 1u);
  // However many were refused, the front logs a single line for them.
  EXPECT_EQ(log.count("in their handshake"), 1u);
}

TEST(MpathFront, AssociationsBeyondTheLimitAreRefusedWithOneLine) {
  // Each association holds a descriptor here and two in the client.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Three descriptors per association, rounded up to four, plus 256 to spare; a limit of 100 would
  // need 656.
  const rlim_t need = 4 * client::SOCKS_ASSOCIATION_LIMIT + 256;
  if (files.rlim_cur < need) {
    if (files.rlim_max < need) GTEST_SKIP() << "too few descriptors allowed";
    // Only the soft limit is raised, and only up to the hard limit checked just above.
    rlimit raised = files;
    raised.rlim_cur = need;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  LogLines log;
  {
    Rig rig({"relay-a"});
    ASSERT_TRUE(rig.mp);
    std::vector<std::unique_ptr<TcpClient>> held;
    for (std::size_t i = 0; i < client::SOCKS_ASSOCIATION_LIMIT; ++i) {
      held.push_back(std::make_unique<TcpClient>(rig.port()));
      held.back()->send(associate_bytes());
      // Each held connection must get the full 14-byte grant.
      ASSERT_EQ(held.back()->read(14).size(), 14u) << i;
    }
    for (int extra = 0; extra < 2; ++extra) {
      TcpClient c(rig.port());
      c.send(associate_bytes());
      // Asks for 14 bytes but gets only the 4 login bytes, because the front closes without a
      // grant.
      EXPECT_EQ(c.read(14), (Bytes{5, 2, 1, 0}));  // logged in, then closed without a grant
      EXPECT_TRUE(c.closed_by_peer());
    }
    EXPECT_EQ(rig.mp->front_stats().associations_refused, 2u);
    // Two refusals give one log line.
    EXPECT_EQ(log.count("associations are open"), 1u);
    // One ends; the next is granted.
    held.pop_back();
    ASSERT_TRUE(wait_until([&] { return rig.mp->front_stats().associations_now < client::SOCKS_ASSOCIATION_LIMIT; }));
    TcpClient next(rig.port());
    next.send(associate_bytes());
    EXPECT_EQ(next.read(14).size(), 14u);
  }
  ::setrlimit(RLIMIT_NOFILE, &files);
}

TEST(MpathFront, ShutdownEndsHandshakesInProgress) {
  Rig rig({"relay-a"});
  ASSERT_TRUE(rig.mp);
  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<TcpClient>(rig.port()));
    // Version 5 and a count of one method, with the method itself held back, so each handshake
    // stays open.
    idle.back()->send(Bytes{5, 1});
  }
  ASSERT_TRUE(wait_until([&] { return rig.mp->front_stats().handshakes_now == 20; }));
  // A snapshot taken before shutdown, showing that no deadline had ended any of them by then.
  const auto front = rig.mp->front_stats();
  rig.mp->shutdown();
  for (const auto& c : idle) EXPECT_TRUE(c->closed_by_peer(20s));
  EXPECT_TRUE(wait_until([&] { return rig.mp->tasks_ended(); }, 10s));
  // Ended by the shutdown, not by their deadline.
  EXPECT_EQ(front.handshakes_timed_out, 0u);
  // After shutdown the counter is still zero, so the shutdown closed them, not their deadline.
  EXPECT_EQ(rig.mp->front_stats().handshakes_timed_out, 0u);
}

}  // namespace
