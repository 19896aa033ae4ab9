// Strict IPv4 text, the ICMP echo bytes and their matching rules, the echo on the blocking pool,
// and one real echo to loopback where this machine allows ICMP sockets.
#include <gtest/gtest.h>

#include <thread>

#include "platform/net/icmp.h"
#include "platform/net/icmp_packet.h"
#include "platform/net/ipv4.h"
#include "platform/runtime/runtime.h"
#include "src/gameping/gameping.h"

namespace {

using namespace std::chrono_literals;
using platform::net::EchoAnswer;
using platform::net::EchoMatch;
using platform::net::Ipv4;
using platform::net::parse_ipv4;

// parse_ipv4 yields an optional, so value() throws std::bad_optional_access and fails the test if
// a fixed address in this file does not read.
Ipv4 ip(const char* text) { return parse_ipv4(text).value(); }

TEST(Ipv4Text, OnlyStrictDottedDecimalReads) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"203.0.113.7", true},       {"0.0.0.0", true},        {"255.255.255.255", true},
      {"0.1.2.3", true},           {"256.1.1.1", false},     {"1.2.3", false},
      {"1.2.3.4.5", false},        {"01.2.3.4", false},      {"1.2.3.04", false},
      {"1.2.3.4:80", false},       {" 1.2.3.4", false},      {"1.2.3.4 ", false},
      {"relay.example.com", false}, {"::1", false},          {"2001:db8::1", false},
      {"", false},                 {"1..3.4", false},        {"1.2.3.", false},
      {"+1.2.3.4", false},         {"1234.1.1.1", false},    {"127.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ipv4(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (parsed) {
      // Each accepted text has exactly one spelling, so printing the parsed address must give back
      // the input character for character.
      EXPECT_EQ(parsed->text(), c.text);
    }
  }
  // The first octet is the highest byte: 192, 0, 2, 1 become 0xC0, 0x00, 0x02, 0x01.
  EXPECT_EQ(ip("192.0.2.1").value(), 0xC0000201u);
}

TEST(IcmpEcho, RequestCarriesThirtyTwoLettersAndAValidChecksum) {
  // Identifier 0x1234, sequence 0x0102, a 32-byte payload.
  const auto request = platform::net::echo_request(0x1234, 0x0102, 32);
  // An 8-byte ICMP header plus 32 payload bytes makes 40.
  ASSERT_EQ(request.size(), 40u);
  // Type 8 with code 0 is an echo request; bytes 2 and 3 hold the checksum, checked below as a
  // whole instead of byte by byte.
  EXPECT_EQ(request[0], 8);
  EXPECT_EQ(request[1], 0);
  // Identifier and sequence are written high byte first.
  EXPECT_EQ(request[4], 0x12);
  EXPECT_EQ(request[5], 0x34);
  EXPECT_EQ(request[6], 0x01);
  EXPECT_EQ(request[7], 0x02);
  for (std::size_t i = 8; i < request.size(); ++i) EXPECT_EQ(request[i], 'a');
  // A correct checksum makes the sum over the whole message come out as zero.
  EXPECT_EQ(platform::net::internet_checksum(request), 0);
}

// Bytes of an IPv4 header (20 bytes) from `src` to `dst` carrying ICMP.
std::vector<std::uint8_t> ip_header(Ipv4 src, Ipv4 dst) {
  // 0x45 is version 4 with a five-word (20-byte) header, 64 the TTL and 1 the ICMP protocol
  // number; the length, identification and checksum fields stay zero, and the two addresses
  // complete the 20 bytes.
  std::vector<std::uint8_t> h = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0};
  h.insert(h.end(), src.octets.begin(), src.octets.end());
  h.insert(h.end(), dst.octets.begin(), dst.octets.end());
  return h;
}

// An 8-byte ICMP header with a zero checksum and the identifier and sequence high byte first,
// enough for the matcher, which the checksum does not concern here.
std::vector<std::uint8_t> icmp_message(std::uint8_t type, std::uint16_t id, std::uint16_t seq) {
  return {type, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
}

// `a` is taken by value, so the caller's vector is untouched and the copy is extended and
// returned.
std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(IcmpEcho, AnswersAreMatchedToTheirEcho) {
  const Ipv4 target = ip("203.0.113.7");
  const Ipv4 me = ip("192.168.1.2");
  const Ipv4 router = ip("198.51.100.1");
  // The two matches differ only in the last flag: datagram answers arrive without an IP header,
  // raw ones with it.
  const EchoMatch dgram{target, 0x1111, 7, false};
  const EchoMatch raw{target, 0x1111, 7, true};
  // What a router quotes back: the request's IP header and its first 8 ICMP bytes.
  const auto quoted_ours = cat(ip_header(me, target), icmp_message(8, 0x1111, 7));
  const auto quoted_other = cat(ip_header(me, target), icmp_message(8, 0x2222, 7));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    Ipv4 source;
    EchoMatch match;
    EchoAnswer want;
  };
  // Datagram replies carry identifier 0x9999, not 0x1111, and still count as Reply, so only source
  // and sequence decide there. Raw answers must also carry our identifier, must be a reply rather
  // than our own request looped back, and errors (type 3 or 11) count only when their quote is of
  // our echo and complete.
  const Case cases[] = {
      {"datagram reply", icmp_message(0, 0x9999, 7), target, dgram, EchoAnswer::Reply},
      {"datagram reply, other sequence", icmp_message(0, 0x9999, 8), target, dgram, EchoAnswer::Unrelated},
      {"datagram reply from elsewhere", icmp_message(0, 0x9999, 7), router, dgram, EchoAnswer::Unrelated},
      {"datagram too short", {0, 0, 0, 0}, target, dgram, EchoAnswer::Unrelated},
      {"raw reply", cat(ip_header(target, me), icmp_message(0, 0x1111, 7)), target, raw, EchoAnswer::Reply},
      {"raw reply of another echo", cat(ip_header(target, me), icmp_message(0, 0x2222, 7)), target, raw,
       EchoAnswer::Unrelated},
      {"raw: our own request seen on loopback", cat(ip_header(target, target), icmp_message(8, 0x1111, 7)), target,
       raw, EchoAnswer::Unrelated},
      {"raw unreachable about our echo", cat(cat(ip_header(router, me), icmp_message(3, 0, 0)), quoted_ours), router,
       raw, EchoAnswer::Error},
      {"raw time exceeded about our echo", cat(cat(ip_header(router, me), icmp_message(11, 0, 0)), quoted_ours),
       router, raw, EchoAnswer::Error},
      {"raw unreachable about another echo", cat(cat(ip_header(router, me), icmp_message(3, 0, 0)), quoted_other),
       router, raw, EchoAnswer::Unrelated},
      {"raw unreachable, quote cut short", cat(cat(ip_header(router, me), icmp_message(3, 0, 0)), ip_header(me, target)),
       router, raw, EchoAnswer::Unrelated},
      {"raw, not an IPv4 header", icmp_message(0, 0x1111, 7), target, raw, EchoAnswer::Unrelated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::net::read_echo_answer(c.datagram, c.source, c.match), c.want);
  }
}

// Each test gets a fresh runtime, on which the asynchronous ping runs to completion through
// block_on.
class IcmpPing : public ::testing::Test {
 protected:
  platform::Runtime rt{2};
};

TEST_F(IcmpPing, RunsOnTheBlockingPoolWithTheGivenTimeout) {
  // The fake answers 17 for every echo and records each call's address, timeout and payload size.
  auto fake = std::make_shared<platform::net::FakeIcmp>([](Ipv4, std::size_t) { return std::uint64_t{17}; });
  auto rtt = rt.block_on(tarnwick::icmp_ping(fake, ip("203.0.113.7"), 1500ms));
  EXPECT_EQ(rtt, 17u);
  auto calls = fake->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].address, ip("203.0.113.7"));
  EXPECT_EQ(calls[0].timeout, 1500ms);
  // The ping sends the same 32-byte payload that the request test checks.
  EXPECT_EQ(calls[0].payload_size, 32u);
}

TEST_F(IcmpPing, BestOfSendsEveryEchoAndKeepsTheSmallest) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint64_t>> answers;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"absent, 40, 35", {std::nullopt, 40, 35}, 35},
      {"nothing answers", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {"an early answer", {10, 50, 60}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = c.answers;
    auto fake = std::make_shared<platform::net::FakeIcmp>(
        [answers](Ipv4, std::size_t nth) { return nth < answers.size() ? answers[nth] : std::nullopt; });
    // Absent, 40, 35 gives 35, the smallest of the answers that came; when none came the result is
    // absent.
    EXPECT_EQ(rt.block_on(tarnwick::icmp_best_of(fake, ip("203.0.113.7"), 3, 1500ms)), c.want);
    // Even when the first echo answers with 10, all three are still sent.
    EXPECT_EQ(fake->calls().size(), 3u);
  }
}

TEST_F(IcmpPing, RealEchoToLoopback) {
  if (!platform::net::icmp_available())
    GTEST_SKIP() << "no ICMP socket here: needs CAP_NET_RAW or a group in net.ipv4.ping_group_range";
  auto rtt = rt.block_on(tarnwick::icmp_ping(platform::net::system_icmp(), ip("127.0.0.1"), 1500ms));
  ASSERT_TRUE(rtt.has_value());
  // The round trip must come back below the 1500 ms timeout.
  EXPECT_LT(*rtt, 1500u);
  // Echoes from several threads at once each take their own reply.
  std::vector<std::optional<std::uint64_t>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r] { r = platform::net::system_icmp()->echo(ip("127.0.0.1"), 1500ms, 32); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
}

TEST_F(IcmpPing, RealEchoThatNobodyAnswersIsAbsent) {
  if (!platform::net::icmp_available()) GTEST_SKIP() << "no ICMP socket here";
  // A documentation address that no host answers: either the echo times out or a router reports
  // it unreachable. (Not 192.0.2.1: some virtual networks use it as their gateway.)
  EXPECT_FALSE(rt.block_on(tarnwick::icmp_ping(platform::net::system_icmp(), ip("198.51.100.1"), 300ms)).has_value());
}

}  // namespace
