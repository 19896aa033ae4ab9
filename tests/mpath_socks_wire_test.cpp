// The SOCKS5 bytes of the local front: UDP headers, the handshake judged from the bytes the
// client sent, and the flow table behind the relay's answers.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "mpath/client/flows.h"
#include "mpath/client/socks_wire.h"

namespace {

using namespace std::chrono_literals;
using base::ByteView;
using base::Bytes;
using mpath::client::SocksHandshake;
using mpath::proto::SocketAddr;

// ---- UDP header ------------------------------------------------------------------------------

// RSV RSV FRAG ATYP, then the address bytes, the port and the payload.
Bytes udp_datagram(std::uint8_t frag, std::uint8_t atyp, Bytes addr, std::uint16_t port, std::string payload) {
  // The two reserved bytes are zero, then FRAG and ATYP. The port is appended high byte first, in
  // network order.
  Bytes b = {0, 0, frag, atyp};
  b.insert(b.end(), addr.begin(), addr.end());
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// An IPv4 header is 4 + 4 + 2 = 10 bytes, so 9 are too few; IPv6 needs 4 + 16 + 2 = 22, so 21 are
// too few. Nonzero FRAG, domain names and unknown address types are rejected, while reserved bytes
// are not checked.
TEST(MpathSocksUdp, HeaderCases) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<std::string> dest;
    std::string payload;
  };
  Bytes v6(16, 0);
  v6[15] = 1;
  Bytes ten = udp_datagram(0, 1, {1, 2, 3, 4}, 53, "");
  Bytes rsv = udp_datagram(0, 1, {1, 2, 3, 4}, 53, "x");
  // Setting both reserved bytes to 0xFF shows the parser ignores them rather than requiring zeros.
  rsv[0] = rsv[1] = 0xFF;
  const std::vector<Case> cases = {
      {"ipv4", udp_datagram(0, 1, {1, 2, 3, 4}, 53, "hi"), "1.2.3.4:53", "hi"},
      {"ipv4 exactly 10 bytes", ten, "1.2.3.4:53", ""},
      {"ipv4 9 bytes", Bytes(ten.begin(), ten.end() - 1), std::nullopt, ""},
      {"ipv6", udp_datagram(0, 4, v6, 443, "abc"), "[0:0:0:0:0:0:0:1]:443", "abc"},
      {"ipv6 21 bytes", Bytes(21, 0), std::nullopt, ""},
      {"any rsv", rsv, "1.2.3.4:53", "x"},
      {"fragment", udp_datagram(1, 1, {1, 2, 3, 4}, 53, "hi"), std::nullopt, ""},
      {"domain name", udp_datagram(0, 3, {3, 'a', 'b', 'c'}, 53, "hi"), std::nullopt, ""},
      {"unknown type", udp_datagram(0, 2, {1, 2, 3, 4}, 53, "hi"), std::nullopt, ""},
      {"three bytes", Bytes{0, 0, 0}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto d = mpath::client::parse_socks_udp_header(c.datagram);
    ASSERT_EQ(d.has_value(), c.dest.has_value()) << c.name;
    if (!d) continue;
    // An IPv6 destination prints in full, uncompressed, inside brackets with the port after them.
    EXPECT_EQ(d->dest.to_string(), *c.dest) << c.name;
    EXPECT_EQ(base::to_string(d->payload), c.payload) << c.name;
  }
}

TEST(MpathSocksUdp, EncodedHeaderParsesBack) {
  const auto v4 = SocketAddr::v4({9, 8, 7, 6}, 0xABCD);
  // The expected bytes are two reserved zeros, FRAG 0, ATYP 1, the four address bytes and the port
  // 0xABCD in network order.
  EXPECT_EQ(base::hex_lower(mpath::client::encode_socks_udp_header(v4)), "0000000109080706abcd");
  std::array<std::uint8_t, 16> a{};
  a[0] = 0x20;
  a[15] = 9;
  const auto v6 = SocketAddr::v6(a, 7);
  const Bytes h = mpath::client::encode_socks_udp_header(v6);
  // The IPv6 header is 4 + 16 + 2 = 22 bytes, and parsing it must give back the same address and
  // port.
  ASSERT_EQ(h.size(), 22u);
  EXPECT_EQ(mpath::client::parse_socks_udp_header(h)->dest, v6);
}

// ---- handshake -------------------------------------------------------------------------------

Bytes greeting(std::initializer_list<std::uint8_t> methods, std::uint8_t ver = 5) {
  // A greeting is the version, the count of methods and the method codes themselves.
  Bytes b = {ver, static_cast<std::uint8_t>(methods.size())};
  b.insert(b.end(), methods);
  return b;
}
Bytes login(std::string_view user, std::string_view password) {
  // The login is subnegotiation version 1, then a length-prefixed user and a length-prefixed
  // password, each length fitting in one byte.
  Bytes b = {1, static_cast<std::uint8_t>(user.size())};
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<std::uint8_t>(password.size()));
  b.insert(b.end(), password.begin(), password.end());
  return b;
}
Bytes request(std::uint8_t cmd, std::uint8_t atyp, Bytes dest) {
  // A request is version 5, the command, a reserved zero and ATYP, followed by the destination
  // bytes.
  Bytes b = {5, cmd, 0, atyp};
  b.insert(b.end(), dest.begin(), dest.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Only one user is accepted. The password goes through same_secret rather than ==.
bool authorize(std::string_view user, std::string_view password) {
  return user == "relay-hk" && mpath::client::same_secret(password, "s3cret");
}

SocksHandshake run(const Bytes& bytes) { return mpath::client::socks_handshake(bytes, authorize); }

TEST(MpathSocksHandshake, Cases) {
  const Bytes ipv4_dest = {0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes input;
    SocksHandshake::Next next;
    std::string reply_hex;
  };
  // The expected replies accumulate across steps. "05ff" refuses every offered method, because
  // only method 2 (login) is accepted; "0502" selects it. "0101" and "0100" are login failure and
  // success, and "0507…" refuses a command other than UDP associate. A successful associate adds
  // nothing here: its grant is built separately by socks_associate_reply.
  const std::vector<Case> cases = {
      {"nothing yet", {}, SocksHandshake::Next::read_more, ""},
      {"only method 00", greeting({0}), SocksHandshake::Next::close, "05ff"},
      {"version 4", greeting({2}, 4), SocksHandshake::Next::close, "05ff"},
      {"no methods", greeting({}), SocksHandshake::Next::close, "05ff"},
      {"login offered among others", greeting({0, 1, 2}), SocksHandshake::Next::read_more, "0502"},
      {"unknown user", cat({greeting({2}), login("relay-xx", "s3cret")}), SocksHandshake::Next::close, "05020101"},
      {"wrong password", cat({greeting({2}), login("relay-hk", "s3cre")}), SocksHandshake::Next::close, "05020101"},
      {"login accepted", cat({greeting({2}), login("relay-hk", "s3cret")}), SocksHandshake::Next::read_more,
       "05020100"},
      {"connect refused", cat({greeting({2}), login("relay-hk", "s3cret"), request(1, 1, ipv4_dest)}),
       SocksHandshake::Next::close, "05020100" "05070001000000000000"},
      {"bind refused", cat({greeting({2}), login("relay-hk", "s3cret"), request(2, 4, Bytes(18, 0))}),
       SocksHandshake::Next::close, "05020100" "05070001000000000000"},
      {"udp associate ipv4", cat({greeting({2}), login("relay-hk", "s3cret"), request(3, 1, ipv4_dest)}),
       SocksHandshake::Next::associate, "05020100"},
      {"udp associate ipv6", cat({greeting({2}), login("relay-hk", "s3cret"), request(3, 4, Bytes(18, 0))}),
       SocksHandshake::Next::associate, "05020100"},
      {"address type 5", cat({greeting({2}), login("relay-hk", "s3cret"), request(3, 5, ipv4_dest)}),
       SocksHandshake::Next::close, "05020100"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.input);
    EXPECT_EQ(r.next, c.next) << c.name;
    EXPECT_EQ(base::hex_lower(r.reply), c.reply_hex) << c.name;
  }
  // A bad address type closes the connection with no reply beyond the login, so only the error
  // string tells why.
  const auto bad_type = run(cat({greeting({2}), login("relay-hk", "s3cret"), request(3, 5, ipv4_dest)}));
  EXPECT_EQ(bad_type.error, "socks address type");
  // The user that logged in is recorded for the association.
  EXPECT_EQ(run(cat({greeting({2}), login("relay-hk", "s3cret"), request(3, 1, ipv4_dest)})).user, "relay-hk");
}

TEST(MpathSocksHandshake, DomainNameRequestReadsExactlyItsLengthPlusPort) {
  // ATYP 3 with a 10-byte name: the length byte, 10 bytes and 2 port bytes, 13 in all.
  Bytes dest = {10};
  // resize fills the 10 name bytes and both port bytes with 'a', behind the length byte 10.
  dest.resize(1 + 10 + 2, 'a');
  const Bytes full = cat({greeting({2}), login("relay-hk", "s3cret"), request(1, 3, dest)});
  // One byte short of the port, the request is incomplete and must not be judged yet.
  EXPECT_EQ(run(Bytes(full.begin(), full.end() - 1)).next, SocksHandshake::Next::read_more);
  EXPECT_EQ(run(full).next, SocksHandshake::Next::close);
  EXPECT_EQ(base::hex_lower(run(full).reply), "05020100" "05070001000000000000");
}

TEST(MpathSocksHandshake, APrefixNeverDecidesMoreThanTheWhole) {
  const Bytes full = cat({greeting({1, 2}), login("relay-hk", "s3cret"), request(3, 1, {127, 0, 0, 1, 0, 0})});
  const auto whole = run(full);
  ASSERT_EQ(whole.next, SocksHandshake::Next::associate);
  // Every strict prefix must ask for more bytes. Its reply must also be a prefix of the whole
  // input's reply, so anything already sent is never contradicted once the rest arrives.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const auto part = run(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(part.next, SocksHandshake::Next::read_more) << n;
    ASSERT_LE(part.reply.size(), whole.reply.size());
    EXPECT_TRUE(std::equal(part.reply.begin(), part.reply.end(), whole.reply.begin())) << n;
  }
  // Bytes after the request change nothing.
  Bytes more = full;
  more.push_back(0x42);
  EXPECT_EQ(run(more).next, SocksHandshake::Next::associate);
}

TEST(MpathSocksHandshake, InvalidUtf8InNamesIsReplaced) {
  struct Case {
    Bytes in;
    std::string out;
  };
  // A truncated sequence becomes one replacement character. Bytes that can never form valid UTF-8
  // are replaced one each: an overlong lead (two), a surrogate (three), or a value past the
  // Unicode range (four). Valid sequences pass unchanged.
  const std::vector<Case> cases = {
      {{'a', 0xFF, 'b'}, "a\xEF\xBF\xBD" "b"},
      {{0xE2, 0x82}, "\xEF\xBF\xBD"},
      {{0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
      {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{0xF0, 0x9F, 0x98, 0x80, 'x'}, "\xF0\x9F\x98\x80x"},
      {{0xF4, 0x90, 0x80, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(mpath::client::utf8_lossy(c.in), c.out);
  std::string seen;
  auto auth = [&seen](std::string_view user, std::string_view) {
    seen = std::string(user);
    return false;
  };
  // The login here is version 1, user length 3 with an invalid byte inside the name, and password
  // length 0. The callback sees the name already repaired.
  const Bytes bytes = cat({greeting({2}), Bytes{1, 3, 'r', 0xFF, 'x', 0}});
  mpath::client::socks_handshake(bytes, auth);
  EXPECT_EQ(seen, "r\xEF\xBF\xBDx");
}

TEST(MpathSocksHandshake, TheRequestNamesTheSourceItWillSendFrom) {
  const Bytes head = cat({greeting({2}), login("relay-hk", "s3cret")});
  Bytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 127;
  mapped[15] = 1;
  mapped.insert(mapped.end(), {0x12, 0x34});
  Bytes name = {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x12, 0x34};
  const auto here = SocketAddr::v4({127, 0, 0, 1}, 0x1234);
  const auto other_port = SocketAddr::v4({127, 0, 0, 1}, 0x1235);
  const auto other_address = SocketAddr::v4({127, 0, 0, 2}, 0x1234);
  struct Case {
    const char* name;
    Bytes request;
    std::vector<std::pair<SocketAddr, bool>> sources;  // each with whether it may send
  };
  // Zeros in the address or port leave that part open to any local sender. A domain name or a
  // public address restricts nothing, while a local address or port restricts its part.
  const std::vector<Case> cases = {
      {"zeros: anyone local", request(3, 1, {0, 0, 0, 0, 0, 0}),
       {{here, true}, {other_port, true}, {other_address, true}}},
      {"address and port", request(3, 1, {127, 0, 0, 1, 0x12, 0x34}),
       {{here, true}, {other_port, false}, {other_address, false}}},
      {"port only", request(3, 1, {0, 0, 0, 0, 0x12, 0x34}), {{here, true}, {other_port, false}, {other_address, true}}},
      {"address only", request(3, 1, {127, 0, 0, 1, 0, 0}), {{here, true}, {other_port, true}, {other_address, false}}},
      {"an IPv4-mapped IPv6 address", request(3, 4, mapped),
       {{here, true}, {other_port, false}, {other_address, false}}},
      // Not where a local client sends from: a client may name its flow's destination there.
      {"a domain name: anyone local", request(3, 3, name), {{here, true}, {other_port, true}, {other_address, true}}},
      {"a public address: anyone local", request(3, 1, {8, 8, 8, 8, 0x12, 0x34}),
       {{here, true}, {other_port, true}, {other_address, true}}},
  };
  for (const auto& c : cases) {
    const auto r = run(cat({head, c.request}));
    ASSERT_EQ(r.next, SocksHandshake::Next::associate) << c.name;
    for (const auto& [from, allowed] : c.sources) EXPECT_EQ(r.source.allows(from), allowed) << c.name << " " << from.to_string();
  }
}

TEST(MpathSocksHandshake, AssociateGrantCarriesThePort) {
  EXPECT_EQ(base::hex_lower(mpath::client::socks_associate_reply(0x1234)), "050000017f0000011234");
}

// ---- flow table ------------------------------------------------------------------------------

using Table = mpath::client::BasicFlowTable<int>;

// The low 24 bits of n go into the last three octets, so every n below 2^24 gives a distinct
// destination, all with port 9000.
SocketAddr dest(std::uint32_t n) {
  return SocketAddr::v4({10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                         static_cast<std::uint8_t>(n)},
                        9000);
}

// dest(i) is recorded at t0 + i ms. The oldest entry is therefore dest(0) and each later one is 1
// ms newer, up to FLOW_LIMIT entries.
struct FullTable {
  Table table;
  std::shared_ptr<int> assoc = std::make_shared<int>(1);
  mpath::client::Instant t0 = mpath::client::Instant() + 1000h;
  FullTable() {
    for (std::uint32_t i = 0; i < mpath::client::FLOW_LIMIT; ++i)
      table.record(dest(i), assoc, t0 + std::chrono::milliseconds(i));
  }
};

TEST(MpathFlows, NewDestinationInAFullTableEvictsTheLeastRecentlyUsed) {
  FullTable f;
  // FLOW_LIMIT is 4096 here, so the table is exactly full.
  ASSERT_EQ(f.table.size(), 4096u);
  f.table.record(dest(0), f.assoc, f.t0 + 10s);  // 0 is now the most recent; 1 the oldest
  EXPECT_EQ(f.table.size(), 4096u);
  // A new destination in a full table evicts one entry: dest(1), after dest(0) was refreshed
  // above.
  f.table.record(dest(99999), f.assoc, f.t0 + 11s);
  EXPECT_EQ(f.table.size(), 4096u);
  EXPECT_TRUE(f.table.contains(dest(0)));
  EXPECT_FALSE(f.table.contains(dest(1)));
  EXPECT_TRUE(f.table.contains(dest(2)));
  EXPECT_TRUE(f.table.contains(dest(99999)));
}

// The table does not keep an association alive. Once its last shared_ptr is gone, its entries
// count as ended.
TEST(MpathFlows, SweepRemovesEndedAssociationsAndIdleEntries) {
  FullTable f;
  auto other = std::make_shared<int>(2);
  f.table.record(dest(5), other, f.t0 + 1s);
  f.table.record(dest(6), other, f.t0 + 1s);
  other.reset();  // that association ended
  f.table.record(dest(50000), f.assoc, f.t0 + 2s);
  // Recording a new destination sweeps the two ended entries (5 and 6), then adds one, giving 4095
  // rather than an eviction.
  EXPECT_EQ(f.table.size(), 4096u - 2 + 1);
  EXPECT_FALSE(f.table.contains(dest(5)));
  EXPECT_TRUE(f.table.contains(dest(7)));

  FullTable idle;
  // 300 s after the first 100 entries were last used, they are swept together.
  idle.table.record(dest(60000), idle.assoc, idle.t0 + 300s + 99ms);
  EXPECT_EQ(idle.table.size(), 4096u - 100 + 1);
  EXPECT_FALSE(idle.table.contains(dest(99)));
  EXPECT_TRUE(idle.table.contains(dest(100)));
}

TEST(MpathFlows, TheAssociationThatSentLastGetsTheAnswers) {
  Table t;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  const auto now = mpath::client::Instant() + 1h;
  t.record(dest(1), a, now);
  // find returns the association as a shared_ptr, here the same object as a.
  EXPECT_EQ(t.find(dest(1)), a);
  t.record(dest(1), b, now + 1s);
  // Recording the same destination again moves it to the association that sent most recently.
  EXPECT_EQ(t.find(dest(1)), b);
  b.reset();
  EXPECT_EQ(t.find(dest(1)), nullptr);  // ended: the entry leads nowhere
  EXPECT_EQ(t.find(dest(2)), nullptr);
}

}  // namespace
