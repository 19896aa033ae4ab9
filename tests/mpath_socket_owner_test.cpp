// Who made a connection or sent a datagram, asked of the kernel about that one socket: the
// kernel's answers for real sockets of this process and of another user (IPv4, IPv6, mapped),
// the question budget, and the refusal where the kernel cannot answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "mpath/client/socket_owner.h"
#include "mpath_test_support.h"

namespace {

namespace asio = boost::asio;
using mpath::client::PeerOwners;
using mpath::client::QuestionBudget;
using platform::net::SocketDiag;
using platform::net::SocketEnds;
using platform::net::SocketKind;
using platform::net::SocketOwner;
using mpath_test::AsNobody;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// The port a socket of `family` is bound to.
std::uint16_t bound_port(int fd) {
  // A sockaddr_in6 is large enough for either family, so one buffer serves IPv4 and IPv6 sockets
  // alike. The result of getsockname is not checked: if it fails, the zeroed buffer yields port 0.
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);  // at the same place in sockaddr_in
}

// A socket of `type` bound to `address` (port 0: any), IPv6-only when asked; -1 on failure.
int bound(int type, const char* address, std::uint16_t port = 0, bool v6_only = false) {
  const auto a = ip(address);
  // The socket's family follows the parsed address, so "::" and "::1" give IPv6 sockets and dotted
  // text gives IPv4 ones.
  const int fd = ::socket(a.is_v4() ? AF_INET : AF_INET6, type, 0);
  if (fd < 0) return -1;
  const int on = v6_only ? 1 : 0;
  // IPV6_V6ONLY is set explicitly either way, so a socket on "::" is dual-stack unless asked
  // otherwise, whatever the system's default for new IPv6 sockets is.
  if (a.is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a listener's port again at once
  int r = -1;
  if (a.is_v4()) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    const auto b = a.to_v4().to_bytes();
    // The address bytes are already in network order, so they are copied as they are; only the
    // port needs htons.
    std::memcpy(&s.sin_addr, b.data(), 4);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  } else {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    const auto b = a.to_v6().to_bytes();
    std::memcpy(&s.sin6_addr, b.data(), 16);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  }
  // On a failed bind the descriptor is closed here, so callers only ever hold -1 or a bound
  // socket.
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects `fd` to `address`:`port`; 0 on success.
int connect_to(int fd, const char* address, std::uint16_t port) {
  const auto a = ip(address);
  if (a.is_v4()) {
    // IPv4 addresses are built by the test support's helper; IPv6 ones are built below the same
    // way as in bound.
    auto s = mpath_test::loopback(port, address);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  }
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  const auto b = a.to_v6().to_bytes();
  std::memcpy(&s.sin6_addr, b.data(), 16);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
}

// A failed question fails the test, but it still returns nullopt. The callers' expected nullopt
// therefore means the kernel answered "no such socket", never that the kernel could not be asked.
std::optional<uid_t> owner_uid(SocketDiag& diag, SocketKind kind, const SocketEnds& ends) {
  auto answer = diag.owner(kind, ends);
  EXPECT_TRUE(answer) << (answer ? "" : answer.message());
  if (!answer || !*answer) return std::nullopt;
  return (*answer)->uid;
}

TEST(MpathSocketOwner, TheKernelNamesTheOneSocketThatCanHaveSentFromAnAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "sockets of another user need root";
  auto diag = SocketDiag::open();
  ASSERT_TRUE(diag) << diag.message();
  ASSERT_TRUE(diag->able(SocketKind::udp));
  const uid_t me = ::geteuid(), nobody = AsNobody::UID;
  // The association's end the datagrams go to.
  const std::uint16_t to = 40000;
  // The other user's sockets, their ports written back.
  mpath_test::SharedArray<std::uint16_t, 8> port;
  // The lambda runs as the other user, and its sockets stay open until release. The return value
  // is its status, where 4 and 5 mark which setup step failed. Ports come back through the shared
  // array because the sockets are made in the child.
  AsNobody other([&] {
    const int v4 = bound(SOCK_DGRAM, "127.0.0.1");
    const int v6 = bound(SOCK_DGRAM, "::1");
    const int v6_only = bound(SOCK_DGRAM, "::", 0, true);
    const int elsewhere = bound(SOCK_DGRAM, "127.0.0.1");
    const int dual = bound(SOCK_DGRAM, "::");
    if (v4 < 0 || v6 < 0 || v6_only < 0 || elsewhere < 0 || dual < 0) return 4;
    // Connecting a UDP socket to port 9 fixes its remote end without needing a listener there.
    // From then on it can only exchange datagrams with that end, not with the association's port
    // `to`.
    if (connect_to(elsewhere, "127.0.0.1", 9) != 0) return 5;
    port[0] = bound_port(v4), port[1] = bound_port(v6), port[2] = bound_port(v6_only);
    port[3] = bound_port(elsewhere), port[4] = bound_port(dual);
    return 0;
  });
  ASSERT_TRUE(other.acted());
  const int mine = bound(SOCK_DGRAM, "127.0.0.1");
  const int mine_dual = bound(SOCK_DGRAM, "::");
  const int mine_connected = bound(SOCK_DGRAM, "127.0.0.1");
  ASSERT_GE(mine, 0);
  ASSERT_GE(mine_dual, 0);
  // This socket is connected to exactly the association's end, so its fixed remote end matches the
  // question and it may still answer for it.
  ASSERT_EQ(connect_to(mine_connected, "127.0.0.1", to), 0);
  struct Case {
    const char* name;
    const char* source;
    std::uint16_t port;
    const char* dest;
    std::optional<uid_t> owner;
  };
  // Each case asks which socket, bound at source:port, could have sent to dest:`to`. For example,
  // the "two families" case pairs an IPv4 source with an IPv6 destination, so no socket can match
  // and the answer is nullopt.
  const std::vector<Case> cases = {
      {"another user's IPv4 socket", "127.0.0.1", port[0], "127.0.0.1", nobody},
      {"the same, mapped", "::ffff:127.0.0.1", port[0], "::ffff:127.0.0.1", nobody},
      {"another user's IPv6 socket", "::1", port[1], "::1", nobody},
      {"an IPv6-only socket cannot send from an IPv4 address", "127.0.0.1", port[2], "127.0.0.1", std::nullopt},
      {"...but it can from ::1", "::1", port[2], "::1", nobody},
      {"a socket connected elsewhere cannot send here", "127.0.0.1", port[3], "127.0.0.1", std::nullopt},
      {"another user's dual-stack socket sends from IPv4 too", "127.0.0.1", port[4], "127.0.0.1", nobody},
      {"our IPv4 socket", "127.0.0.1", bound_port(mine), "127.0.0.1", me},
      {"our dual-stack socket", "127.0.0.1", bound_port(mine_dual), "127.0.0.1", me},
      {"our socket connected to the association", "127.0.0.1", bound_port(mine_connected), "127.0.0.1", me},
      {"our IPv4 socket, from the wrong address", "127.0.0.2", bound_port(mine), "127.0.0.1", std::nullopt},
      {"two families in one question", "127.0.0.1", bound_port(mine), "::1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(owner_uid(*diag, SocketKind::udp, {ip(c.source), c.port, ip(c.dest), to}), c.owner) << c.name;
  // The child's status is 0 only if setup succeeded. Once it has been released, its sockets are
  // gone, which the next question checks.
  EXPECT_EQ(other.release(), 0);
  // Gone with the child.
  EXPECT_EQ(owner_uid(*diag, SocketKind::udp, {ip("127.0.0.1"), port[0], ip("127.0.0.1"), to}), std::nullopt);
  for (int fd : {mine, mine_dual, mine_connected}) ::close(fd);
}

TEST(MpathSocketOwner, TheKernelNamesTheConnectingSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "sockets of another user need root";
  auto diag = SocketDiag::open();
  ASSERT_TRUE(diag) << diag.message();
  ASSERT_TRUE(diag->able(SocketKind::tcp));
  const uid_t me = ::geteuid(), nobody = AsNobody::UID;
  // The listeners belong to this process (root). The questions are about the connecting sockets,
  // so the owner expected is the user who connected, not the listener's.
  const int v4 = bound(SOCK_STREAM, "127.0.0.1"), v6 = bound(SOCK_STREAM, "::1"), dual = bound(SOCK_STREAM, "::");
  // A backlog of 16 lets the connections complete without accept. Each connection's ends then
  // exist in the kernel for the questions below.
  for (int fd : {v4, v6, dual}) ASSERT_EQ(::listen(fd, 16), 0);
  const std::uint16_t v4_port = bound_port(v4), v6_port = bound_port(v6), dual_port = bound_port(dual);
  mpath_test::SharedArray<std::uint16_t, 4> port;
  AsNobody other([&] {
    // Socket c is IPv4 but reaches the dual-stack listener. The listener side sees its ends as
    // IPv4-mapped IPv6 addresses, which is why its case is asked in mapped form.
    const int a = ::socket(AF_INET, SOCK_STREAM, 0), b = ::socket(AF_INET6, SOCK_STREAM, 0),
              c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (connect_to(a, "127.0.0.1", v4_port) != 0 || connect_to(b, "::1", v6_port) != 0 ||
        connect_to(c, "127.0.0.1", dual_port) != 0)
      return 4;
    port[0] = bound_port(a), port[1] = bound_port(b), port[2] = bound_port(c);
    return 0;
  });
  ASSERT_TRUE(other.acted());
  const int ours = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect_to(ours, "127.0.0.1", v4_port), 0);
  struct Case {
    const char* name;
    const char* peer;
    std::uint16_t peer_port;
    const char* here;
    std::uint16_t here_port;
    std::optional<uid_t> owner;
  };
  // Each case gives the connecting end (peer) and the listening end (here). The last case names a
  // listener's own port with a wildcard address and port 0, and it must not count as a connection.
  const std::vector<Case> cases = {
      {"another user's IPv4 connection", "127.0.0.1", port[0], "127.0.0.1", v4_port, nobody},
      {"another user's IPv6 connection", "::1", port[1], "::1", v6_port, nobody},
      // As a dual-stack listener's accepted socket holds the ends.
      {"another user's IPv4 connection to a dual-stack listener", "::ffff:127.0.0.1", port[2], "::ffff:127.0.0.1",
       dual_port, nobody},
      {"our connection", "127.0.0.1", bound_port(ours), "127.0.0.1", v4_port, me},
      {"a connection to another listener", "127.0.0.1", bound_port(ours), "127.0.0.1", dual_port, std::nullopt},
      {"a listener is no connection", "127.0.0.1", v4_port, "0.0.0.0", 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(owner_uid(*diag, SocketKind::tcp, {ip(c.peer), c.peer_port, ip(c.here), c.here_port}), c.owner)
        << c.name;
  // Closed first by the connecting side, what is left of it is no socket, let alone ours.
  const std::uint16_t closed = bound_port(ours);
  ::close(ours);
  // The same four-tuple that named us before the close must now give nullopt.
  EXPECT_EQ(owner_uid(*diag, SocketKind::tcp, {ip("127.0.0.1"), closed, ip("127.0.0.1"), v4_port}), std::nullopt);
  EXPECT_EQ(other.release(), 0);
  for (int fd : {v4, v6, dual}) ::close(fd);
}

// PeerOwners is built here with the kernel as its source, run as whoever runs the test, and only
// this user's sockets count.
TEST(MpathSocketOwner, PeersOfTheProgramsUserAreFoundWithoutRoot) {
  PeerOwners udp_owners(SocketKind::udp);
  const udp::endpoint association(ip("127.0.0.1"), 40000);
  mpath_test::UdpSocket mine;
  EXPECT_TRUE(udp_owners.sent({ip("127.0.0.1"), mine.port()}, association));
  // The IPv4-mapped form of the same source must find the same socket, as a dual-stack front would
  // report it.
  EXPECT_TRUE(udp_owners.sent({ip("::ffff:127.0.0.1"), mine.port()}, association));
  const std::uint16_t gone = mine.port();
  mine.close();
  EXPECT_FALSE(udp_owners.sent({ip("127.0.0.1"), gone}, association));

  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(ip("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  PeerOwners tcp_owners(SocketKind::tcp);
  // The accepted socket's remote end is the client's local end, so this asks who owns the
  // connecting client socket.
  EXPECT_TRUE(tcp_owners.connected(accepted.remote_endpoint(), accepted.local_endpoint()));
}

// The kernel is replaced by two injected functions: one returns the answer and the other says
// whether the kernel can answer at all. The uid 1000 is only the user PeerOwners treats as its
// own.
TEST(MpathSocketOwner, OnlyTheUsersOwnSocketsCountAndAKernelThatCannotSayRefusesAll) {
  const uid_t me = 1000;
  using Answer = base::Result<std::optional<SocketOwner>>;
  struct Case {
    const char* name;
    std::function<Answer()> answer;
    bool able;  // whether "no such socket" can be believed
    bool ours;
    std::size_t lines;  // after two questions
  };
  // Only an answer with the user's own uid counts. When the kernel is unable, every question is
  // refused, and this is logged once even though two questions are asked. When the kernel is able,
  // "no such socket" is believed and logs nothing.
  const std::vector<Case> cases = {
      {"ours", [] { return Answer(SocketOwner{me, 7}); }, true, true, 0},
      {"another user's", [] { return Answer(SocketOwner{me + 1, 7}); }, true, false, 0},
      {"no such socket", [] { return Answer(std::optional<SocketOwner>()); }, true, false, 0},
      {"no diagnostics for the protocol", [] { return Answer(std::optional<SocketOwner>()); }, false, false, 1},
      {"no diagnostics at all", [] { return Answer(base::error("no socket diagnostics")); }, false, false, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    base::set_diagnostic_sink([&lines](std::string_view l) { lines.emplace_back(l); });
    int probes = 0;
    PeerOwners owners([&](const SocketEnds&) { return c.answer(); },
                      [&] {
                        ++probes;
                        return c.able;
                      },
                      me);
    const udp::endpoint from(ip("127.0.0.1"), 5000), to(ip("127.0.0.1"), 6000);
    EXPECT_EQ(owners.sent(from, to), c.ours) << c.name;
    // The question is asked a second time so that repeated log lines or repeated ability probes
    // would show up in the counts below.
    EXPECT_EQ(owners.sent(from, to), c.ours) << c.name;
    base::set_diagnostic_sink({});
    EXPECT_EQ(lines.size(), c.lines) << c.name;
    EXPECT_LE(probes, 1) << c.name;  // the kernel's ability is found out once
  }
}

TEST(MpathSocketOwner, TheBudgetRefillsWithTimeUpToItsBurst) {
  using namespace std::chrono_literals;
  // The fixed starting point is an hour past the clock's epoch, so each step's time is exact and
  // independent of the real clock.
  const auto t0 = QuestionBudget::Clock::time_point{} + 1h;
  QuestionBudget budget(100, 3);  // one question per 10 ms, three at once
  struct Step {
    const char* name;
    std::chrono::milliseconds at;
    int asked;
    int granted;
  };
  // The steps are traced at 100 per second with a burst of 3. At 0 ms, five asks get three. Still
  // at 0 ms nothing has refilled. At 10 ms, 100 × 0.01 gives one back, so two asks get one. At 10
  // s the refill of 999 is capped at 3. At 9 s, earlier than 10 s, nothing is added and the bucket
  // is empty.
  const std::vector<Step> steps = {
      {"a full bucket at first", 0ms, 5, 3},
      {"nothing within the same moment", 0ms, 1, 0},
      {"one back after 10 ms", 10ms, 2, 1},
      {"never more than the burst, however long the quiet", 10s, 5, 3},
      {"time that goes backwards gives nothing", 9s, 1, 0},
  };
  for (const auto& s : steps) {
    int granted = 0;
    for (int i = 0; i < s.asked; ++i) granted += budget.take(t0 + s.at) ? 1 : 0;
    EXPECT_EQ(granted, s.granted) << s.name;
  }
  // Both or neither: an empty bucket costs the other one nothing.
  QuestionBudget full(100, 1), empty(100, 1);
  ASSERT_TRUE(empty.take(t0));
  // take_both must find a token in both buckets before it takes any. Because `empty` has none,
  // `full` must keep its only token, which the next line takes.
  EXPECT_FALSE(mpath::client::take_both(full, empty, t0));
  EXPECT_TRUE(full.take(t0));
}

}  // namespace
