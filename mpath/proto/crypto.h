// Session crypto of the multipath protocol: P-256 key agreement, the HKDF key schedule,
// ChaCha20-Poly1305 sealing of hellos and DataPackets, and the ChaCha20 counter mask.
//
// Functions of byte strings and key material only. Randomness comes in through a RandomFill
// so that tests can script it; the wall clock comes in as a number.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "mpath/proto/wire.h"

namespace mpath::proto {

// HKDF info of the session key schedule; the relays use the same 17 bytes.
inline constexpr std::string_view MPATH_KDF_LABEL = "tarnwick-mpath-v1";
static_assert(MPATH_KDF_LABEL.size() == 17);

using Key = std::array<std::uint8_t, 32>;
using Tag = std::array<std::uint8_t, 16>;

// 128 bytes of HKDF output, split in this order.
struct SessionKeys {
  Key hello_key{};   // seals the hello plaintext
  Key up_key{};      // client to relay DataPackets
  Key down_key{};    // relay to client DataPackets
  Key header_key{};  // counter mask, both directions

  static SessionKeys from_bytes(std::span<const std::uint8_t, 128> okm);
};

// Fills the span with random bytes; false when the source failed.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;
// The operating system's random source.
RandomFill os_random();

// A P-256 public key as an affine point, kept in its 65-byte uncompressed SEC1 form.
struct PublicKey {
  std::array<std::uint8_t, 65> point{};
  // 04 | X | Y, on the curve; anything else gives none.
  static std::optional<PublicKey> from_uncompressed(ByteView sec1);
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// A client's ephemeral key: only keys whose public point has even y are used, so that the
// x-coordinate alone names the point on the wire.
struct EphemeralKey {
  Key scalar{};  // big-endian, 0 < k < n
  EphemeralX x{};
};
// Draws until a scalar in range with an even-y point comes up. None when the random source
// fails (or, for a broken source, after a few hundred useless draws).
std::optional<EphemeralKey> draw_ephemeral(const RandomFill& random);

// The x-coordinate of k·P.
std::optional<Key> shared_secret(const Key& scalar, const PublicKey& peer);

// A relay's static key pair (the relay stand-in and the tests use it).
struct StaticKeyPair {
  Key scalar{};
  PublicKey public_key;
  static std::optional<StaticKeyPair> generate(const RandomFill& random);
  // The x-coordinate of d·Q, Q the even-y point with x-coordinate `client_eph_x`; none when
  // no such point exists.
  std::optional<Key> shared_secret_with(const EphemeralX& client_eph_x) const;
};

// RFC 5869 with HMAC-SHA256.
Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);
SessionKeys derive_session_keys(const Key& shared, const EphemeralX& client_eph_x);

// The key material and hello plaintext of one session.
struct SessionSecrets {
  std::uint64_t session_id = 0;
  EphemeralX client_eph_x{};
  SessionKeys keys;
  Bytes hello_plaintext;  // session_id(8) | unix seconds(8) | token
};
// Seconds since 1970 of a wall-clock reading; 0 for a time before 1970.
std::uint64_t hello_timestamp(std::chrono::system_clock::time_point t);
std::optional<SessionSecrets> new_session_secrets(const PublicKey& server_key, ByteView token,
                                                  std::uint64_t unix_seconds, const RandomFill& random);

// HelloPacket: cookie | client_eph_x | ChaCha20-Poly1305(hello_key, nonce = cookie[0..12],
// aad = the first 48 bytes) of the plaintext. 80 + T bytes.
Bytes seal_hello(const EphemeralX& client_eph_x, const Key& hello_key, ByteView hello_plaintext,
                 const Cookie& cookie);
// The relay's side: the plaintext of an authentic hello.
std::optional<Bytes> open_hello(ByteView datagram, const Key& hello_key);

// First 8 bytes of the ChaCha20 keystream (block 0) under `header_key` with the first 12
// bytes of the sealed body as nonce. The body must be at least 12 bytes long.
std::array<std::uint8_t, 8> header_mask(const Key& header_key, ByteView sealed_body);

// DataPacket: session_id | counter ^ mask | ChaCha20-Poly1305(key, nonce = 0000 | counter,
// aad = session_id) of the message. Writes DATA_HEADER_LEN + message + TAG_LEN bytes to `out`
// and gives that length.
std::size_t seal_data_packet_to(const Key& aead_key, const Key& header_key, std::uint64_t session_id,
                                std::uint64_t counter, ByteView message, std::uint8_t* out);
// The same into a byte string, which is replaced.
void seal_data_packet_into(const Key& aead_key, const Key& header_key, std::uint64_t session_id,
                           std::uint64_t counter, ByteView message, Bytes& out);
// Client to relay (up_key).
Bytes seal_data_packet(const SessionKeys& keys, std::uint64_t session_id, std::uint64_t counter,
                       ByteView message);

// Opens a DataPacket of session `session_id` sealed with `aead_key`: checks the length and the
// session, unmasks the counter and verifies the tag. Gives the counter and leaves the message
// in `plain` (replaced); none for anything malformed, foreign or unauthentic.
std::optional<std::uint64_t> open_data_packet(const Key& aead_key, const Key& header_key,
                                              std::uint64_t session_id, ByteView datagram, Bytes& plain);
// Relay to client (down_key).
std::optional<std::uint64_t> open_relay_packet(const SessionKeys& keys, std::uint64_t session_id,
                                               ByteView datagram, Bytes& plain);

// Bare AEAD, exposed for the benchmark's baseline and the relay stand-in.
void aead_seal(const Key& key, std::span<const std::uint8_t, 12> nonce, ByteView aad, ByteView plain,
               std::uint8_t* out);  // writes plain.size() + 16 bytes
bool aead_open(const Key& key, std::span<const std::uint8_t, 12> nonce, ByteView aad, ByteView sealed,
               std::uint8_t* out);  // writes sealed.size() - 16 bytes

}  // namespace mpath::proto
