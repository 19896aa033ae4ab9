#include "mpath/proto/crypto.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cassert>
#include <memory>

#include "base/digest.h"
#include "base/random.h"

namespace mpath::proto {

namespace {

// ---- OpenSSL plumbing -----------------------------------------------------------------------

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

GroupPtr p256() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// Fetched once: an implicit fetch on every init would dominate the cost of a small packet.
const EVP_CIPHER* aead_cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// One context per thread and use, set up with its cipher once; each call only loads key and
// nonce.
EVP_CIPHER_CTX* thread_ctx(int which) {
  thread_local CtxPtr ctx[2];
  CtxPtr& c = ctx[which];
  if (!c) {
    c.reset(EVP_CIPHER_CTX_new());
    EVP_CipherInit_ex2(c.get(), aead_cipher(), nullptr, nullptr, which == 1 ? 0 : 1, nullptr);
  }
  return c.get();
}
enum { SEAL = 0, OPEN = 1 };

// Scalar k·point (point null: the generator).
PointPtr multiply(const EC_GROUP* g, const Key& scalar, const EC_POINT* point, BN_CTX* bn) {
  BnPtr k(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  PointPtr r(EC_POINT_new(g));
  if (!k || !r) return nullptr;
  const int ok = point ? EC_POINT_mul(g, r.get(), nullptr, point, k.get(), bn)
                       : EC_POINT_mul(g, r.get(), k.get(), nullptr, nullptr, bn);
  if (ok != 1 || EC_POINT_is_at_infinity(g, r.get())) return nullptr;
  return r;
}

std::optional<Key> affine_x(const EC_GROUP* g, const EC_POINT* p, BN_CTX* bn) {
  BnPtr x(BN_new());
  if (!x || EC_POINT_get_affine_coordinates(g, p, x.get(), nullptr, bn) != 1) return std::nullopt;
  Key out{};
  if (BN_bn2binpad(x.get(), out.data(), static_cast<int>(out.size())) != 32) return std::nullopt;
  return out;
}

bool scalar_in_range(const EC_GROUP* g, const Key& k) {
  BnPtr v(BN_bin2bn(k.data(), static_cast<int>(k.size()), nullptr));
  return v && !BN_is_zero(v.get()) && BN_cmp(v.get(), EC_GROUP_get0_order(g)) < 0;
}

// Draws a scalar in [1, n) and gives it with its public point.
std::optional<std::pair<Key, PointPtr>> draw_scalar(const EC_GROUP* g, BN_CTX* bn, const RandomFill& random) {
  for (int attempt = 0; attempt < 256; ++attempt) {
    Key k{};
    if (!random(k)) return std::nullopt;
    if (!scalar_in_range(g, k)) continue;
    auto q = multiply(g, k, nullptr, bn);
    if (!q) return std::nullopt;
    return std::make_pair(k, std::move(q));
  }
  return std::nullopt;
}

}  // namespace

// ---- keys -----------------------------------------------------------------------------------

SessionKeys SessionKeys::from_bytes(std::span<const std::uint8_t, 128> okm) {
  SessionKeys k;
  std::memcpy(k.hello_key.data(), okm.data(), 32);
  std::memcpy(k.up_key.data(), okm.data() + 32, 32);
  std::memcpy(k.down_key.data(), okm.data() + 64, 32);
  std::memcpy(k.header_key.data(), okm.data() + 96, 32);
  return k;
}

RandomFill os_random() {
  return [](std::span<std::uint8_t> out) { return base::fill_random(out).ok(); };
}

std::optional<PublicKey> PublicKey::from_uncompressed(ByteView sec1) {
  if (sec1.size() != 65 || sec1[0] != 0x04) return std::nullopt;
  auto g = p256();
  BnCtxPtr bn(BN_CTX_new());
  PointPtr p(EC_POINT_new(g.get()));
  if (!g || !bn || !p) return std::nullopt;
  if (EC_POINT_oct2point(g.get(), p.get(), sec1.data(), sec1.size(), bn.get()) != 1) return std::nullopt;
  if (EC_POINT_is_on_curve(g.get(), p.get(), bn.get()) != 1) return std::nullopt;
  PublicKey k;
  std::memcpy(k.point.data(), sec1.data(), 65);
  return k;
}

std::optional<EphemeralKey> draw_ephemeral(const RandomFill& random) {
  auto g = p256();
  BnCtxPtr bn(BN_CTX_new());
  if (!g || !bn) return std::nullopt;
  // About half of all points have odd y; a few hundred misses in a row mean a broken source.
  for (int attempt = 0; attempt < 256; ++attempt) {
    auto drawn = draw_scalar(g.get(), bn.get(), random);
    if (!drawn) return std::nullopt;
    std::array<std::uint8_t, 33> compressed{};
    if (EC_POINT_point2oct(g.get(), drawn->second.get(), POINT_CONVERSION_COMPRESSED, compressed.data(),
                           compressed.size(), bn.get()) != compressed.size())
      return std::nullopt;
    if (compressed[0] != 0x02) continue;
    EphemeralKey e;
    e.scalar = drawn->first;
    std::memcpy(e.x.data(), compressed.data() + 1, 32);
    return e;
  }
  return std::nullopt;
}

std::optional<Key> shared_secret(const Key& scalar, const PublicKey& peer) {
  auto g = p256();
  BnCtxPtr bn(BN_CTX_new());
  PointPtr p(EC_POINT_new(g.get()));
  if (!g || !bn || !p) return std::nullopt;
  if (EC_POINT_oct2point(g.get(), p.get(), peer.point.data(), peer.point.size(), bn.get()) != 1)
    return std::nullopt;
  auto r = multiply(g.get(), scalar, p.get(), bn.get());
  if (!r) return std::nullopt;
  return affine_x(g.get(), r.get(), bn.get());
}

std::optional<StaticKeyPair> StaticKeyPair::generate(const RandomFill& random) {
  auto g = p256();
  BnCtxPtr bn(BN_CTX_new());
  if (!g || !bn) return std::nullopt;
  auto drawn = draw_scalar(g.get(), bn.get(), random);
  if (!drawn) return std::nullopt;
  StaticKeyPair kp;
  kp.scalar = drawn->first;
  if (EC_POINT_point2oct(g.get(), drawn->second.get(), POINT_CONVERSION_UNCOMPRESSED, kp.public_key.point.data(),
                         kp.public_key.point.size(), bn.get()) != 65)
    return std::nullopt;
  return kp;
}

std::optional<Key> StaticKeyPair::shared_secret_with(const EphemeralX& x) const {
  auto g = p256();
  BnCtxPtr bn(BN_CTX_new());
  PointPtr q(EC_POINT_new(g.get()));
  if (!g || !bn || !q) return std::nullopt;
  std::array<std::uint8_t, 33> compressed{};
  compressed[0] = 0x02;
  std::memcpy(compressed.data() + 1, x.data(), 32);
  if (EC_POINT_oct2point(g.get(), q.get(), compressed.data(), compressed.size(), bn.get()) != 1)
    return std::nullopt;
  auto r = multiply(g.get(), scalar, q.get(), bn.get());
  if (!r) return std::nullopt;
  return affine_x(g.get(), r.get(), bn.get());
}

// ---- key schedule ---------------------------------------------------------------------------

Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  const auto prk = base::hmac_sha256(salt, ikm);
  Bytes out;
  out.reserve(length);
  Bytes block;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    Bytes input(block);
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(i);
    const auto t = base::hmac_sha256(prk, input);
    block.assign(t.begin(), t.end());
    const std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

SessionKeys derive_session_keys(const Key& shared, const EphemeralX& client_eph_x) {
  const Bytes okm = hkdf_sha256(client_eph_x, shared, base::as_bytes(MPATH_KDF_LABEL), 128);
  return SessionKeys::from_bytes(std::span<const std::uint8_t, 128>(okm.data(), 128));
}

std::uint64_t hello_timestamp(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<SessionSecrets> new_session_secrets(const PublicKey& server_key, ByteView token,
                                                  std::uint64_t unix_seconds, const RandomFill& random) {
  SessionSecrets s;
  std::array<std::uint8_t, 8> id{};
  if (!random(id)) return std::nullopt;
  s.session_id = get_u64(id.data());
  auto eph = draw_ephemeral(random);
  if (!eph) return std::nullopt;
  auto shared = shared_secret(eph->scalar, server_key);
  if (!shared) return std::nullopt;
  s.client_eph_x = eph->x;
  s.keys = derive_session_keys(*shared, eph->x);
  s.hello_plaintext.resize(16 + token.size());
  put_u64(s.hello_plaintext.data(), s.session_id);
  put_u64(s.hello_plaintext.data() + 8, unix_seconds);
  if (!token.empty()) std::memcpy(s.hello_plaintext.data() + 16, token.data(), token.size());
  return s;
}

// ---- sealing --------------------------------------------------------------------------------

void aead_seal(const Key& key, std::span<const std::uint8_t, 12> nonce, ByteView aad, ByteView plain,
               std::uint8_t* out) {
  EVP_CIPHER_CTX* c = thread_ctx(SEAL);
  int len = 0;
  EVP_EncryptInit_ex2(c, nullptr, key.data(), nonce.data(), nullptr);
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(c, out, &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_LEN), out + plain.size());
}

bool aead_open(const Key& key, std::span<const std::uint8_t, 12> nonce, ByteView aad, ByteView sealed,
               std::uint8_t* out) {
  if (sealed.size() < TAG_LEN) return false;
  const std::size_t n = sealed.size() - TAG_LEN;
  EVP_CIPHER_CTX* c = thread_ctx(OPEN);
  int len = 0;
  if (EVP_DecryptInit_ex2(c, nullptr, key.data(), nonce.data(), nullptr) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (n > 0 && EVP_DecryptUpdate(c, out, &len, sealed.data(), static_cast<int>(n)) != 1) return false;
  Tag tag{};
  std::memcpy(tag.data(), sealed.data() + n, TAG_LEN);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_LEN), tag.data()) != 1) return false;
  return EVP_DecryptFinal_ex(c, out + n, &len) == 1;
}

Bytes seal_hello(const EphemeralX& client_eph_x, const Key& hello_key, ByteView hello_plaintext,
                 const Cookie& cookie) {
  Bytes out(HELLO_AAD_LEN + hello_plaintext.size() + TAG_LEN);
  std::memcpy(out.data(), cookie.data(), 16);
  std::memcpy(out.data() + 16, client_eph_x.data(), 32);
  aead_seal(hello_key, std::span<const std::uint8_t, 12>(cookie.data(), 12), ByteView(out.data(), HELLO_AAD_LEN),
            hello_plaintext, out.data() + HELLO_AAD_LEN);
  return out;
}

std::optional<Bytes> open_hello(ByteView datagram, const Key& hello_key) {
  auto h = parse_hello(datagram);
  if (!h) return std::nullopt;
  Bytes plain(h->sealed.size() - TAG_LEN);
  if (!aead_open(hello_key, std::span<const std::uint8_t, 12>(h->cookie.data(), 12), datagram.first(HELLO_AAD_LEN),
                 h->sealed, plain.data()))
    return std::nullopt;
  return plain;
}

namespace {

// Four 32-bit lanes: a row of the ChaCha20 state, so that the four quarter rounds of a column
// or diagonal round run side by side.
typedef std::uint32_t Lanes __attribute__((vector_size(16)));

Lanes rotl(Lanes v, int n) { return (v << n) | (v >> (32 - n)); }

// The lanes rotated left by N places.
template <int N>
Lanes turn(Lanes v) {
#if defined(__clang__)
  return __builtin_shufflevector(v, v, N % 4, (N + 1) % 4, (N + 2) % 4, (N + 3) % 4);
#else
  return __builtin_shuffle(v, Lanes{N % 4, (N + 1) % 4, (N + 2) % 4, (N + 3) % 4});
#endif
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void quarter_rounds(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  a += b, d ^= a, d = rotl(d, 16);
  c += d, b ^= c, b = rotl(b, 12);
  a += b, d ^= a, d = rotl(d, 8);
  c += d, b ^= c, b = rotl(b, 7);
}

}  // namespace

std::array<std::uint8_t, 8> header_mask(const Key& header_key, ByteView sealed_body) {
  assert(sealed_body.size() >= MASK_NONCE_LEN);
  // One ChaCha20 block (RFC 8439, section 2.3) with block counter 0, of which the first 8 bytes
  // are used. Computed here rather than through the EVP interface, whose set-up for every call
  // costs more than the block itself, and every packet pays it.
  const std::uint8_t* k = header_key.data();
  const std::uint8_t* n = sealed_body.data();
  const Lanes a0 = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  Lanes a = a0;
  Lanes b = {le32(k), le32(k + 4), le32(k + 8), le32(k + 12)};
  Lanes c = {le32(k + 16), le32(k + 20), le32(k + 24), le32(k + 28)};
  Lanes d = {0, le32(n), le32(n + 4), le32(n + 8)};
  for (int round = 0; round < 10; ++round) {
    quarter_rounds(a, b, c, d);  // columns
    b = turn<1>(b), c = turn<2>(c), d = turn<3>(d);
    quarter_rounds(a, b, c, d);  // diagonals
    b = turn<3>(b), c = turn<2>(c), d = turn<1>(d);
  }
  a += a0;
  std::array<std::uint8_t, 8> mask{};
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < 4; ++i) mask[4 * w + i] = static_cast<std::uint8_t>(a[w] >> (8 * i));
  return mask;
}

namespace {
std::array<std::uint8_t, 12> counter_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  put_u64(n.data() + 4, counter);
  return n;
}
}  // namespace

std::size_t seal_data_packet_to(const Key& aead_key, const Key& header_key, std::uint64_t session_id,
                                std::uint64_t counter, ByteView message, std::uint8_t* p) {
  put_u64(p, session_id);
  const auto nonce = counter_nonce(counter);
  aead_seal(aead_key, nonce, ByteView(p, 8), message, p + DATA_HEADER_LEN);
  const auto mask = header_mask(header_key, ByteView(p + DATA_HEADER_LEN, message.size() + TAG_LEN));
  for (int i = 0; i < 8; ++i) p[8 + i] = nonce[4 + i] ^ mask[i];
  return DATA_HEADER_LEN + message.size() + TAG_LEN;
}

void seal_data_packet_into(const Key& aead_key, const Key& header_key, std::uint64_t session_id,
                           std::uint64_t counter, ByteView message, Bytes& out) {
  out.resize(DATA_HEADER_LEN + message.size() + TAG_LEN);
  seal_data_packet_to(aead_key, header_key, session_id, counter, message, out.data());
}

Bytes seal_data_packet(const SessionKeys& keys, std::uint64_t session_id, std::uint64_t counter,
                       ByteView message) {
  Bytes out;
  seal_data_packet_into(keys.up_key, keys.header_key, session_id, counter, message, out);
  return out;
}

std::optional<std::uint64_t> open_data_packet(const Key& aead_key, const Key& header_key,
                                              std::uint64_t session_id, ByteView datagram, Bytes& plain) {
  auto v = parse_data_packet(datagram);
  if (!v || v->session_id != session_id) return std::nullopt;
  const auto mask = header_mask(header_key, v->sealed);
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = v->masked_counter[i] ^ mask[i];
  plain.resize(v->sealed.size() - TAG_LEN);
  if (!aead_open(aead_key, nonce, datagram.first(8), v->sealed, plain.data())) return std::nullopt;
  return get_u64(nonce.data() + 4);
}

std::optional<std::uint64_t> open_relay_packet(const SessionKeys& keys, std::uint64_t session_id,
                                               ByteView datagram, Bytes& plain) {
  return open_data_packet(keys.down_key, keys.header_key, session_id, datagram, plain);
}

}  // namespace mpath::proto
