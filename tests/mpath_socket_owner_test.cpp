// Who sent a datagram or made a connection, from the kernel's socket tables: the rows read from
// their text, the owner decisions on a table of rows, the cache's reading of the tables, and the
// look-up on real sockets of this process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>

#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "mpath/client/socket_owner.h"
#include "mpath_test_support.h"

namespace {

namespace asio = boost::asio;
using mpath::client::SocketOwners;
using mpath::client::SocketRow;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

udp::endpoint at(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

SocketRow row(const char* ip, std::uint16_t port, uid_t uid, const char* remote = "0.0.0.0", std::uint16_t remote_port = 0) {
  return {asio::ip::make_address(ip), port, asio::ip::make_address(remote), remote_port, uid};
}

TEST(MpathSocketOwner, TableRowsAreRead) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "sample rows are little-endian";
  const std::string v4 =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
      "pointer drops\n"
      "  101: 0100007F:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 4242 2 "
      "0000000000000000 0\n"
      "  102: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 4243 2 "
      "0000000000000000 0\n"
      "  104: 0100007F:A1B2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 4244 2 "
      "0000000000000000 0\n"
      "  105: 0100007F:A1B3 0100007F:1F90 06 00000000:00000000 03:00000000 00000000     0        0 0 3 "
      "0000000000000000 0\n"
      "  103: 0100007F:ZZZZ 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1 2 0 0\n"
      "  garbage\n";
  const auto rows = mpath::client::parse_socket_table(v4, false);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].local, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(rows[0].port, 8080);
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_EQ(rows[1].local, asio::ip::make_address("0.0.0.0"));
  EXPECT_EQ(rows[1].port, 53);
  EXPECT_EQ(rows[1].uid, 0u);
  EXPECT_EQ(rows[2].port, 0xA1B2);
  EXPECT_EQ(rows[2].remote, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(rows[2].remote_port, 8080);  // and the closed connection after it is none

  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "   7: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000  1000        0 99 2 0000000000000000 0\n"
      "   8: 0000000000000000FFFF00000100007F:1F92 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000    33        0 98 2 0000000000000000 0\n";
  const auto rows6 = mpath::client::parse_socket_table(v6, true);
  ASSERT_EQ(rows6.size(), 2u);
  EXPECT_EQ(rows6[0].local, asio::ip::make_address("::1"));
  EXPECT_EQ(rows6[0].port, 8081);
  EXPECT_EQ(rows6[1].local, asio::ip::make_address("::ffff:127.0.0.1"));
  EXPECT_EQ(rows6[1].uid, 33u);
  // A v4 table line read as v6 (and the other way round) is no row.
  EXPECT_TRUE(mpath::client::parse_socket_table(v4, true).empty());
  EXPECT_TRUE(mpath::client::parse_socket_table(v6, false).empty());
}

TEST(MpathSocketOwner, OnlyAPortHeldByTheUserAloneCounts) {
  const uid_t me = 1000, other = 2000;
  const std::vector<SocketRow> rows = {
      row("127.0.0.1", 5000, me),
      row("127.0.0.2", 5001, me),
      row("0.0.0.0", 6000, me),
      // Another user's socket on the same port as one of ours: it could be the sender.
      row("127.0.0.1", 7000, me),
      row("0.0.0.0", 7000, other),
      row("::ffff:127.0.0.1", 8000, me),
      row("::", 9000, me),
      row("::1", 9100, other),
      row("0.0.0.0", 9200, me),
  };
  struct Case {
    const char* name;
    udp::endpoint source;
    uid_t uid;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"its own bound address", at("127.0.0.1", 5000), me, true},
      {"someone else asking", at("127.0.0.1", 5000), other, false},
      {"no socket on that port", at("127.0.0.1", 5999), me, false},
      {"a socket bound to another address", at("127.0.0.1", 5001), me, false},
      {"a wildcard socket", at("127.0.0.9", 6000), me, true},
      {"the port shared with another user", at("127.0.0.1", 7000), me, false},
      {"an IPv6 socket bound to the mapped address", at("127.0.0.1", 8000), me, true},
      {"a dual-stack wildcard socket", at("127.0.0.1", 9000), me, true},
      {"another user's IPv6 socket", at("::1", 9100), me, false},
      {"an IPv4 wildcard cannot send from ::1", at("::1", 9200), me, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mpath::client::sent_by(rows, c.source, c.uid), c.sent) << c.name;
}

TEST(MpathSocketOwner, AConnectionIsTheRowOfItsOwnEnd) {
  const uid_t me = 1000, other = 2000;
  const tcp::endpoint front(asio::ip::make_address("127.0.0.1"), 1080);
  const std::vector<SocketRow> rows = {
      row("0.0.0.0", 1080, me),                      // the front's listener
      row("127.0.0.1", 1080, me, "127.0.0.1", 40000),  // its end of the first connection
      row("127.0.0.1", 40000, me, "127.0.0.1", 1080),
      row("127.0.0.1", 40001, other, "127.0.0.1", 1080),
      row("127.0.0.1", 40002, me, "127.0.0.1", 9999),  // the same port, connected elsewhere
      row("::ffff:127.0.0.1", 40003, me, "::ffff:127.0.0.1", 1080),
  };
  struct Case {
    const char* name;
    std::uint16_t peer_port;
    uid_t uid;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"its own connection", 40000, me, true},
      {"another user's connection", 40001, me, false},
      {"a socket connected elsewhere", 40002, me, false},
      {"an IPv6 socket to the mapped address", 40003, me, true},
      {"no such connection", 40004, me, false},
      {"asked for someone else", 40000, other, false},
  };
  for (const auto& c : cases) {
    const tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), c.peer_port);
    EXPECT_EQ(mpath::client::connected_by(rows, peer, front, c.uid), c.ours) << c.name;
  }
}

TEST(MpathSocketOwner, TheTablesAreReadAtMostOncePerInterval) {
  const uid_t me = 1000;
  int reads = 0;
  bool readable = true;
  std::vector<SocketRow> table = {row("127.0.0.1", 5000, me)};
  SocketOwners owners(
      [&]() -> std::optional<std::vector<SocketRow>> {
        ++reads;
        if (!readable) return std::nullopt;
        return table;
      },
      me, std::chrono::milliseconds(10));
  const auto t0 = SocketOwners::Clock::time_point{} + std::chrono::hours(1);
  const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
  struct Step {
    const char* name;
    int at_ms;
    std::uint16_t port;
    std::optional<bool> verdict;
    int reads;  // after the step
  };
  const std::vector<Step> steps = {
      {"the first asks: read", 0, 5000, true, 1},
      {"a known port, soon after: no read", 1, 5000, true, 1},
      {"an unknown port, soon after: no read, no verdict", 2, 6000, std::nullopt, 1},
      {"the interval is over: read again", 10, 6000, false, 2},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(owners.sent(at("127.0.0.1", step.port), ms(step.at_ms)), step.verdict) << step.name;
    EXPECT_EQ(reads, step.reads) << step.name;
  }
  // A flood of unknown ports costs no further reads within the interval...
  for (std::uint16_t port = 20000; port < 30000; ++port) owners.sent(at("127.0.0.1", port), ms(15));
  EXPECT_EQ(reads, 2);
  // ...and a socket opened since is found at the next read.
  table.push_back(row("127.0.0.1", 6000, me));
  EXPECT_EQ(owners.sent(at("127.0.0.1", 6000), ms(20)), true);
  EXPECT_EQ(reads, 3);

  // Tables that cannot be read refuse everyone, with one line however often it happens.
  std::vector<std::string> lines;
  base::set_diagnostic_sink([&lines](std::string_view l) { lines.emplace_back(l); });
  readable = false;
  EXPECT_EQ(owners.sent(at("127.0.0.1", 5000), ms(30)), false);
  EXPECT_EQ(owners.sent(at("127.0.0.1", 5000), ms(40)), false);
  base::set_diagnostic_sink({});
  EXPECT_EQ(lines.size(), 1u);
}

TEST(MpathSocketOwner, TheProcessOwnSocketsAreFound) {
  SocketOwners udp_owners(mpath::client::SocketKind::udp, {});
  const auto now = [] { return SocketOwners::Clock::now(); };
  mpath_test::UdpSocket bound;  // 127.0.0.1
  EXPECT_EQ(udp_owners.sent(at("127.0.0.1", bound.port()), now()), true);

  const int wildcard = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(wildcard, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  EXPECT_EQ(udp_owners.sent(at("127.0.0.1", mpath_test::local_port(wildcard)), now()), true);
  ::close(wildcard);

  const int dual = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (dual >= 0) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    if (::bind(dual, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0) {
      socklen_t len = sizeof any6;
      ::getsockname(dual, reinterpret_cast<sockaddr*>(&any6), &len);
      EXPECT_EQ(udp_owners.sent(at("127.0.0.1", ntohs(any6.sin6_port)), now()), true);
    }
    ::close(dual);
  }

  // A connection to a listener of this process, judged from the listener's side.
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  SocketOwners tcp_owners(mpath::client::SocketKind::tcp, {});
  EXPECT_EQ(tcp_owners.connected(accepted.remote_endpoint(), accepted.local_endpoint(), now()), true);
}

}  // namespace
