// Wire formats, messages and session crypto of the multipath protocol, on bytes alone.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <deque>

#include "base/encoding.h"
#include "mpath/proto/crypto.h"
#include "mpath/proto/message.h"
#include "mpath/proto/wire.h"

namespace {

namespace proto = mpath::proto;
using base::ByteView;
using base::Bytes;

// Unwraps with no check, so every literal passed here must be well-formed hex of even length.
Bytes hex(std::string_view h) { return base::hex_decode(h).value(); }

// Every byte of the key equals fill, so two keys built here differ in all 32 bytes whenever their
// fills differ.
proto::Key key_of(std::uint8_t fill) {
  proto::Key k{};
  k.fill(fill);
  return k;
}

// Each of the four session keys gets its own fill, 1 to 4, so a packet opened with the wrong one
// of them fails its tag instead of matching by coincidence.
proto::SessionKeys test_keys() {
  proto::SessionKeys k;
  k.hello_key = key_of(1);
  k.up_key = key_of(2);
  k.down_key = key_of(3);
  k.header_key = key_of(4);
  return k;
}

// A random source that hands out scripted blocks, then fails.
proto::RandomFill scripted(std::deque<Bytes> blocks) {
  // The queue sits behind a shared_ptr so that every copy of the returned callable works through
  // one script. A call succeeds only when the front block has exactly the requested size; a
  // 32-byte request against an 8-byte front block returns false and leaves the block in place, and
  // an empty queue always returns false.
  auto queue = std::make_shared<std::deque<Bytes>>(std::move(blocks));
  return [queue](std::span<std::uint8_t> out) {
    if (queue->empty() || queue->front().size() != out.size()) return false;
    std::memcpy(out.data(), queue->front().data(), out.size());
    queue->pop_front();
    return true;
  };
}

// ---- known answers of the primitives -------------------------------------------------------

TEST(MpathCrypto, HkdfMatchesRfc5869FirstCase) {
  // The input key material is 22 bytes of 0x0b and 42 bytes of output are asked for, the 84 hex
  // digits of the expected string.
  const Bytes ikm(22, 0x0b);
  const Bytes okm = proto::hkdf_sha256(hex("000102030405060708090a0b0c"), ikm, hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(base::hex_lower(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(MpathCrypto, AeadMatchesRfc8439) {
  proto::Key key{};
  // The key bytes run from 0x80 to 0x9f.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const Bytes nonce = hex("070000004041424344454647");
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  // aead_seal writes the ciphertext followed by a 16-byte tag, so the output needs the text's
  // length plus 16.
  Bytes out(text.size() + 16);
  proto::aead_seal(key, std::span<const std::uint8_t, 12>(nonce.data(), 12), aad, base::as_bytes(text), out.data());
  // The first 16 bytes are the start of the ciphertext and the last 16 are the tag.
  EXPECT_EQ(base::hex_lower(ByteView(out).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(base::hex_lower(ByteView(out).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
  Bytes back(text.size());
  ASSERT_TRUE(proto::aead_open(key, std::span<const std::uint8_t, 12>(nonce.data(), 12), aad, out, back.data()));
  EXPECT_EQ(base::to_string(back), text);
  // Flipping one ciphertext bit must make aead_open fail, which shows that the tag covers the
  // ciphertext.
  out[3] ^= 1;
  EXPECT_FALSE(proto::aead_open(key, std::span<const std::uint8_t, 12>(nonce.data(), 12), aad, out, back.data()));
}

TEST(MpathCrypto, HeaderMaskIsChaCha20BlockZero) {
  // RFC 8439 A.1, test vector 1: zero key, zero nonce, block 0.
  const Bytes body(12, 0);
  // header_mask yields 8 bytes: the start of the keystream block for this key with the given bytes
  // as its 12-byte nonce.
  EXPECT_EQ(base::hex_lower(proto::header_mask(proto::Key{}, body)), "76b8e0ada0f13d90");
  // Only the first 12 bytes of the body count.
  Bytes longer(40, 0);
  // A nonzero byte at offset 20 lies past the first 12, so the mask must equal the one computed
  // from the 12 zero bytes.
  longer[20] = 9;
  EXPECT_EQ(proto::header_mask(proto::Key{}, longer), proto::header_mask(proto::Key{}, body));
  // The same as OpenSSL's ChaCha20 gives: for the key and nonce of RFC 8439 section 2.3.2
  // (at block 0), and for random keys and nonces.
  proto::Key key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  const Bytes rfc_nonce = hex("000000090000004a00000000");
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto openssl_mask = [&](const proto::Key& k, ByteView nonce) {
    std::array<std::uint8_t, 16> iv{};  // 32-bit little-endian block counter 0, then the nonce
    std::memcpy(iv.data() + 4, nonce.data(), 12);
    std::array<std::uint8_t, 8> zeros{}, out{};
    int len = 0;
    EVP_EncryptInit_ex2(ctx, chacha, k.data(), iv.data(), nullptr);
    // Encrypting 8 zero bytes gives the first 8 keystream bytes, which header_mask must reproduce
    // exactly.
    EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), 8);
    return out;
  };
  EXPECT_EQ(proto::header_mask(key, rfc_nonce), openssl_mask(key, rfc_nonce));
  // Each of the 200 rounds overwrites both the key and the nonce with fresh random bytes, and the
  // failing round's number is printed with any mismatch.
  auto random = proto::os_random();
  for (int i = 0; i < 200; ++i) {
    Bytes nonce(12);
    ASSERT_TRUE(random(key) && random(nonce));
    EXPECT_EQ(proto::header_mask(key, nonce), openssl_mask(key, nonce)) << i;
  }
  // One context serves every call, since EVP_EncryptInit_ex2 sets the key and IV again and so
  // restarts the block counter at 0 each time.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(chacha);
}

// ---- hello -----------------------------------------------------------------------------------

TEST(MpathHello, LengthIsEightyPlusTokenAndZeroCookieSealsWithZeroNonce) {
  // The hello layout is a 16-byte cookie, the 32-byte x, then the sealed plaintext with its
  // 16-byte tag. A plaintext of 16 + t bytes therefore gives 48 + 16 + t + 16 = 80 + t; for t = 41
  // that is 121 bytes.
  const auto keys = test_keys();
  proto::EphemeralX x{};
  x.fill(0xAB);
  for (std::size_t t : {0u, 1u, 41u}) {
    Bytes plain(16 + t, 0x5A);
    const Bytes hello = proto::seal_hello(x, keys.hello_key, plain, proto::Cookie{});
    ASSERT_EQ(hello.size(), 80 + t);
    EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 16), Bytes(16, 0));
    EXPECT_EQ(Bytes(hello.begin() + 16, hello.begin() + 48), Bytes(x.begin(), x.end()));
    // Opened by hand: all-zero nonce, the first 48 bytes as associated data.
    const std::array<std::uint8_t, 12> zero_nonce{};
    Bytes back(16 + t);
    // aead_open is called by hand with the 48 clear bytes as associated data and the rest,
    // ciphertext and tag, as input.
    ASSERT_TRUE(proto::aead_open(keys.hello_key, zero_nonce, ByteView(hello).first(48), ByteView(hello).subspan(48),
                                 back.data()));
    EXPECT_EQ(back, plain);
  }
}

TEST(MpathHello, CookieSetsTheNonceAndTheAssociatedData) {
  const auto keys = test_keys();
  proto::EphemeralX x{};
  proto::Cookie cookie{};
  // The cookie bytes are 1 to 16, and only the first 12 of them act as the nonce.
  for (int i = 0; i < 16; ++i) cookie[i] = static_cast<std::uint8_t>(i + 1);
  const Bytes plain(20, 7);
  Bytes hello = proto::seal_hello(x, keys.hello_key, plain, cookie);
  EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 16), Bytes(cookie.begin(), cookie.end()));
  Bytes back(plain.size());
  ASSERT_TRUE(proto::aead_open(keys.hello_key, std::span<const std::uint8_t, 12>(cookie.data(), 12),
                               ByteView(hello).first(48), ByteView(hello).subspan(48), back.data()));
  EXPECT_EQ(proto::open_hello(hello, keys.hello_key), plain);
  hello[20] ^= 1;  // client_eph_x is authenticated
  EXPECT_FALSE(proto::open_hello(hello, keys.hello_key));
  // 79 bytes is below the 80-byte minimum that an empty token gives.
  EXPECT_FALSE(proto::open_hello(ByteView(hello).first(79), keys.hello_key));
}

// ---- data packets ----------------------------------------------------------------------------

TEST(MpathDataPacket, SmallestPacketCarriesAOneByteMessage) {
  const auto keys = test_keys();
  const Bytes accept = proto::encode_message(proto::Accept{});
  Bytes pkt;
  // The packet is sealed with the down key under session id 0x0102030405060708 and counter 5.
  proto::seal_data_packet_into(keys.down_key, keys.header_key, 0x0102030405060708ull, 5, accept, pkt);
  // 33 bytes = 8 of session id + 8 of masked counter + 1 of ciphertext + 16 of tag.
  ASSERT_EQ(pkt.size(), 33u);
  EXPECT_EQ(base::hex_lower(ByteView(pkt).first(8)), "0102030405060708");
  // The mask nonce of a 1-byte message is the ciphertext byte and the first 11 tag bytes.
  const auto mask = proto::header_mask(keys.header_key, ByteView(pkt).subspan(16, 12));
  std::array<std::uint8_t, 8> counter{};
  // XORing the 8 masked counter bytes with the mask gives back the counter.
  for (int i = 0; i < 8; ++i) counter[i] = pkt[8 + i] ^ mask[i];
  EXPECT_EQ(proto::get_u64(counter.data()), 5u);

  Bytes plain;
  // On success open_relay_packet returns the packet's counter and fills plain with the decrypted
  // message.
  EXPECT_EQ(proto::open_relay_packet(keys, 0x0102030405060708ull, pkt, plain), 5u);
  EXPECT_EQ(plain, accept);
  // Dropping the last tag byte leaves 32 bytes, which must be rejected.
  EXPECT_FALSE(proto::open_relay_packet(keys, 0x0102030405060708ull, ByteView(pkt).first(32), plain));
  EXPECT_FALSE(proto::open_relay_packet(keys, 0x0102030405060709ull, pkt, plain));  // foreign session
}

TEST(MpathDataPacket, EveryAlteredByteIsRejected) {
  const auto keys = test_keys();
  const Bytes msg = proto::encode_message(proto::Ping{2, 123456});
  // seal_data_packet takes the whole key set and seals with the client's direction, session id 77
  // and counter 9, as the open with up_key below shows.
  const Bytes up = proto::seal_data_packet(keys, 77, 9, msg);
  Bytes plain;
  // Client packets are sealed with up_key: the relay opens them with it, the client cannot.
  EXPECT_EQ(proto::open_data_packet(keys.up_key, keys.header_key, 77, up, plain), 9u);
  EXPECT_FALSE(proto::open_relay_packet(keys, 77, up, plain));
  // Each byte is flipped in turn: session id, masked counter, ciphertext and tag. Every change
  // must be rejected, so the clear header is bound to the packet as well.
  for (std::size_t i = 0; i < up.size(); ++i) {
    Bytes bad = up;
    bad[i] ^= 0x40;
    EXPECT_FALSE(proto::open_data_packet(keys.up_key, keys.header_key, 77, bad, plain)) << "byte " << i;
  }
}

// ---- messages --------------------------------------------------------------------------------

struct LengthCase {
  // Names the case in failure output.
  const char* name;
  Bytes bytes;
  // Whether decode_message must return a value for these bytes.
  bool accepted;
};

// The head is padded with zero bytes up to total. A total equal to the head's size, as in "data 5
// bytes", leaves the head alone.
Bytes message_bytes(std::initializer_list<std::uint8_t> head, std::size_t total) {
  Bytes b(head);
  b.resize(total, 0);
  return b;
}

TEST(MpathMessage, ShortestAcceptedLengthOfEveryKind) {
  // A Data message is a type byte, a 4-byte sequence, an address kind byte, then 4 + 2 or 16 + 2
  // address bytes: at least 1 + 4 + 1 + 6 = 12 for kind 4 and 1 + 4 + 1 + 18 = 24 for kind 6. A
  // Ping needs 1 + 1 + 8 = 10 and a Pong 1 + 1 + 8 + 8 + 8 = 26. Accept may carry trailing bytes.
  const std::vector<LengthCase> cases = {
      {"data v4 12", message_bytes({1, 0, 0, 0, 1, 4}, 12), true},
      {"data v4 11", message_bytes({1, 0, 0, 0, 1, 4}, 11), false},
      {"data v6 24", message_bytes({1, 0, 0, 0, 1, 6}, 24), true},
      {"data v6 23", message_bytes({1, 0, 0, 0, 1, 6}, 23), false},
      {"data kind 5", message_bytes({1, 0, 0, 0, 1, 5}, 30), false},
      {"data 5 bytes", message_bytes({1, 0, 0, 0, 1}, 5), false},
      {"accept", message_bytes({2}, 1), true},
      {"accept with more", message_bytes({2, 9, 9}, 3), true},
      {"refuse", message_bytes({3}, 1), true},
      {"ping 10", message_bytes({4}, 10), true},
      {"ping 9", message_bytes({4}, 9), false},
      {"pong 26", message_bytes({5}, 26), true},
      {"pong 25", message_bytes({5}, 25), false},
      {"pong 40", message_bytes({5}, 40), true},
      {"keepalive", message_bytes({6}, 1), true},
      {"type 0", message_bytes({0}, 30), false},
      {"type 7", message_bytes({7}, 30), false},
      {"type 255", message_bytes({255}, 30), false},
      {"empty", Bytes{}, false},
  };
  // Only acceptance is checked here; the decoded fields are covered by the round-trip test.
  for (const auto& c : cases) EXPECT_EQ(proto::decode_message(c.bytes).has_value(), c.accepted) << c.name;
}

TEST(MpathMessage, FieldsAreBigEndianAndRoundTrip) {
  const Bytes payload = {0xDE, 0xAD};
  // Port 0x1F90 is 8080, which the address string checked further down shows.
  const proto::Message data = proto::Data{0x01020304, proto::SocketAddr::v4({10, 0, 0, 7}, 0x1F90), payload};
  const Bytes enc = proto::encode_message(data);
  // The groups are type, sequence, address kind, IPv4 address, port and payload, all big-endian.
  EXPECT_EQ(base::hex_lower(enc), "010102030404" "0a000007" "1f90" "dead");

  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  const proto::Message data6 = proto::Data{7, proto::SocketAddr::v6(v6, 53), ByteView{}};
  // With an empty payload, 24 bytes is the IPv6 minimum from the length test.
  EXPECT_EQ(proto::encode_message(data6).size(), 24u);

  const proto::Message pong = proto::Pong{3, 0x1122334455667788ull, 10, 12};
  const Bytes penc = proto::encode_message(pong);
  ASSERT_EQ(penc.size(), 26u);
  EXPECT_EQ(base::hex_lower(ByteView(penc).first(10)), "05031122334455667788");

  // For each kind, decoding must keep the variant's alternative and re-encoding must reproduce the
  // bytes exactly.
  for (const proto::Message& m : {data, data6, pong, proto::Message{proto::Ping{1, 99}},
                                  proto::Message{proto::Accept{}}, proto::Message{proto::Keepalive{}}}) {
    const Bytes b = proto::encode_message(m);
    auto back = proto::decode_message(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->index(), m.index());
    EXPECT_EQ(proto::encode_message(*back), b);
  }
  const auto d = std::get<proto::Data>(*proto::decode_message(enc));
  EXPECT_EQ(d.seq, 0x01020304u);
  EXPECT_EQ(d.addr.to_string(), "10.0.0.7:8080");
  EXPECT_EQ(Bytes(d.payload.begin(), d.payload.end()), payload);
}

// ---- key schedule ----------------------------------------------------------------------------

// A scalar whose public point has the wanted parity of y, found with OpenSSL itself.
Bytes scalar_with_parity(bool odd) {
  // Seeds 1, 2 and so on are tried as 32-byte big-endian scalars with only the last byte set, and
  // the loop stops at the first whose compressed public point has prefix 0x03 (odd y) when odd is
  // wanted, or 0x02 (even y) otherwise.
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BN_CTX* bn = BN_CTX_new();
  Bytes out;
  for (std::uint8_t seed = 1; out.empty(); ++seed) {
    Bytes k(32, 0);
    k[31] = seed;
    BIGNUM* kb = BN_bin2bn(k.data(), 32, nullptr);
    EC_POINT* q = EC_POINT_new(g);
    EC_POINT_mul(g, q, kb, nullptr, nullptr, bn);
    std::uint8_t comp[33];
    EC_POINT_point2oct(g, q, POINT_CONVERSION_COMPRESSED, comp, 33, bn);
    if ((comp[0] == 0x03) == odd) out = k;
    EC_POINT_free(q);
    BN_free(kb);
  }
  BN_CTX_free(bn);
  EC_GROUP_free(g);
  return out;
}

TEST(MpathKeys, EphemeralDrawSkipsOutOfRangeAndOddKeys) {
  const Bytes order = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  const Bytes odd = scalar_with_parity(true);
  const Bytes even = scalar_with_parity(false);
  // Each draw takes one 32-byte block. The first three blocks are rejected as out of range and the
  // fourth for its odd point, so the fifth, even, scalar is the one returned.
  auto e = proto::draw_ephemeral(scripted({Bytes(32, 0), order, Bytes(32, 0xFF), odd, even}));
  ASSERT_TRUE(e);
  EXPECT_EQ(Bytes(e->scalar.begin(), e->scalar.end()), even);
  // The lone odd scalar is rejected and the next draw finds the script empty, so the whole draw
  // fails.
  EXPECT_FALSE(proto::draw_ephemeral(scripted({odd})));  // the source runs dry
}

TEST(MpathKeys, ClientAndRelayDeriveTheSameKeys) {
  auto relay = proto::StaticKeyPair::generate(proto::os_random());
  ASSERT_TRUE(relay);
  const Bytes id = hex("8000000000000001");
  const Bytes token = base::to_bytes("user:secret");
  auto s = proto::new_session_secrets(relay->public_key, token, 1700000000,
                                      scripted({id, scalar_with_parity(false)}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session_id, 0x8000000000000001ull);
  // The hello plaintext is the session id, the 8-byte big-endian timestamp (1700000000 is
  // 0x6553f100), then the token bytes.
  EXPECT_EQ(base::hex_lower(s->hello_plaintext), "8000000000000001" "000000006553f100" + base::hex_lower(token));

  // The relay side computes the shared secret from its static key and the client's x;
  // derive_session_keys must then give the client's four keys.
  auto shared = relay->shared_secret_with(s->client_eph_x);
  ASSERT_TRUE(shared);
  const auto keys = proto::derive_session_keys(*shared, s->client_eph_x);
  EXPECT_EQ(keys.hello_key, s->keys.hello_key);
  EXPECT_EQ(keys.up_key, s->keys.up_key);
  EXPECT_EQ(keys.down_key, s->keys.down_key);
  EXPECT_EQ(keys.header_key, s->keys.header_key);
  // The four keys are distinct pieces of the output.
  EXPECT_NE(keys.hello_key, keys.up_key);
  EXPECT_NE(keys.down_key, keys.header_key);

  // A relay with another key cannot read the hello.
  auto other = proto::StaticKeyPair::generate(proto::os_random());
  const Bytes hello = proto::seal_hello(s->client_eph_x, s->keys.hello_key, s->hello_plaintext, proto::Cookie{});
  // Keys derived from another relay's static key give a hello key whose tag check fails.
  const auto wrong = proto::derive_session_keys(*other->shared_secret_with(s->client_eph_x), s->client_eph_x);
  EXPECT_FALSE(proto::open_hello(hello, wrong.hello_key));
  EXPECT_EQ(proto::open_hello(hello, keys.hello_key), s->hello_plaintext);
}

TEST(MpathKeys, ClockBefore1970GivesTimestampZero) {
  using namespace std::chrono;
  // A clock five seconds before 1970 clamps to 0 instead of wrapping.
  EXPECT_EQ(proto::hello_timestamp(system_clock::time_point(seconds(-5))), 0u);
  // The 999 ms are dropped: the timestamp counts whole seconds.
  EXPECT_EQ(proto::hello_timestamp(system_clock::time_point(seconds(1700000000) + milliseconds(999))), 1700000000u);
}

TEST(MpathKeys, PublicKeyMustBeAnUncompressedPointOnTheCurve) {
  auto relay = proto::StaticKeyPair::generate(proto::os_random());
  ASSERT_TRUE(relay);
  EXPECT_TRUE(proto::PublicKey::from_uncompressed(relay->public_key.point));
  Bytes bad(relay->public_key.point.begin(), relay->public_key.point.end());
  // Changing the last byte of y moves the point off the curve.
  bad[64] ^= 1;
  EXPECT_FALSE(proto::PublicKey::from_uncompressed(bad));
  // 64 bytes lacks the last byte of a 65-byte uncompressed point.
  EXPECT_FALSE(proto::PublicKey::from_uncompressed(ByteView(relay->public_key.point).first(64)));
  Bytes compressed(33, 0);
  compressed[0] = 2;
  // A 33-byte compressed encoding is refused even though it is well formed.
  EXPECT_FALSE(proto::PublicKey::from_uncompressed(compressed));
}

// ---- cookie ----------------------------------------------------------------------------------

TEST(MpathWire, CookiePacketIsExactlyTwentyFourBytes) {
  // The bytes are 0 to 23: the first 16 form the cookie and the next 8 the eph_prefix, as the
  // checks on cookie[15] and eph_prefix[0] show.
  Bytes d(24);
  for (int i = 0; i < 24; ++i) d[i] = static_cast<std::uint8_t>(i);
  auto c = proto::parse_cookie_packet(d);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cookie[15], 15);
  EXPECT_EQ(c->eph_prefix[0], 16);
  EXPECT_EQ(proto::encode_cookie_packet(*c), d);
  // Both 23 bytes and 25 bytes are rejected; only exactly 24 parses.
  EXPECT_FALSE(proto::parse_cookie_packet(ByteView(d).first(23)));
  d.push_back(0);
  EXPECT_FALSE(proto::parse_cookie_packet(d));
}

}  // namespace
