// Who sent a datagram, from the kernel's UDP socket tables: the rows read from their text, the
// owner decision on a table of rows, and the look-up on real sockets of this process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>

#include "mpath/client/socket_owner.h"
#include "mpath_test_support.h"

namespace {

namespace asio = boost::asio;
using mpath::client::UdpSocketRow;
using udp = asio::ip::udp;

udp::endpoint at(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(MpathSocketOwner, TableRowsAreRead) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "sample rows are little-endian";
  const std::string v4 =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
      "pointer drops\n"
      "  101: 0100007F:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 4242 2 "
      "0000000000000000 0\n"
      "  102: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 4243 2 "
      "0000000000000000 0\n"
      "  103: 0100007F:ZZZZ 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1 2 0 0\n"
      "  garbage\n";
  const auto rows = mpath::client::parse_udp_table(v4, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(rows[0].port, 8080);
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_EQ(rows[1].local, asio::ip::make_address("0.0.0.0"));
  EXPECT_EQ(rows[1].port, 53);
  EXPECT_EQ(rows[1].uid, 0u);

  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "   7: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000  1000        0 99 2 0000000000000000 0\n"
      "   8: 0000000000000000FFFF00000100007F:1F92 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000    33        0 98 2 0000000000000000 0\n";
  const auto rows6 = mpath::client::parse_udp_table(v6, true);
  ASSERT_EQ(rows6.size(), 2u);
  EXPECT_EQ(rows6[0].local, asio::ip::make_address("::1"));
  EXPECT_EQ(rows6[0].port, 8081);
  EXPECT_EQ(rows6[1].local, asio::ip::make_address("::ffff:127.0.0.1"));
  EXPECT_EQ(rows6[1].uid, 33u);
  // A v4 table line read as v6 (and the other way round) is no row.
  EXPECT_TRUE(mpath::client::parse_udp_table(v4, true).empty());
  EXPECT_TRUE(mpath::client::parse_udp_table(v6, false).empty());
}

TEST(MpathSocketOwner, OnlyAPortHeldByTheUserAloneCounts) {
  const uid_t me = 1000, other = 2000;
  const std::vector<UdpSocketRow> rows = {
      {asio::ip::make_address("127.0.0.1"), 5000, me},
      {asio::ip::make_address("127.0.0.2"), 5001, me},
      {asio::ip::make_address("0.0.0.0"), 6000, me},
      // Another user's socket on the same port as one of ours: it could be the sender.
      {asio::ip::make_address("127.0.0.1"), 7000, me},
      {asio::ip::make_address("0.0.0.0"), 7000, other},
      {asio::ip::make_address("::ffff:127.0.0.1"), 8000, me},
      {asio::ip::make_address("::"), 9000, me},
      {asio::ip::make_address("::1"), 9100, other},
      {asio::ip::make_address("0.0.0.0"), 9200, me},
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

TEST(MpathSocketOwner, TheProcessOwnSocketsAreFound) {
  mpath_test::UdpSocket bound;  // 127.0.0.1
  EXPECT_TRUE(mpath::client::sent_by_this_user(at("127.0.0.1", bound.port())));

  const int wildcard = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(wildcard, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  EXPECT_TRUE(mpath::client::sent_by_this_user(at("127.0.0.1", mpath_test::local_port(wildcard))));
  ::close(wildcard);

  const int dual = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (dual >= 0) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    if (::bind(dual, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0) {
      socklen_t len = sizeof any6;
      ::getsockname(dual, reinterpret_cast<sockaddr*>(&any6), &len);
      EXPECT_TRUE(mpath::client::sent_by_this_user(at("127.0.0.1", ntohs(any6.sin6_port))));
    }
    ::close(dual);
  }
}

}  // namespace
