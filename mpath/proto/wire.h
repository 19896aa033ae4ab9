// Byte-level building blocks of the multipath protocol: big-endian integers, the socket
// address carried by Data messages and SOCKS headers, and the three datagram layouts.
//
// Everything here is a function of byte strings. Parsers take a span and give an optional
// value; they never throw and never assert on outside input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"

namespace mpath::proto {

using base::ByteView;
using base::Bytes;

using Cookie = std::array<std::uint8_t, 16>;
using EphemeralX = std::array<std::uint8_t, 32>;

// ---- big-endian integers -------------------------------------------------------------------

inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// ---- socket address ------------------------------------------------------------------------

// An IP address and a port, as the wire carries them: no IPv6 flow information or scope.
struct SocketAddr {
  enum class Family : std::uint8_t { v4 = 4, v6 = 6 };

  Family family = Family::v4;
  std::array<std::uint8_t, 16> ip{};  // network order; IPv4 uses the first 4 bytes
  std::uint16_t port = 0;

  static SocketAddr v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    SocketAddr s;
    s.family = Family::v4;
    std::memcpy(s.ip.data(), a.data(), 4);
    s.port = port;
    return s;
  }
  static SocketAddr v6(std::array<std::uint8_t, 16> a, std::uint16_t port) {
    SocketAddr s;
    s.family = Family::v6;
    s.ip = a;
    s.port = port;
    return s;
  }

  bool is_v4() const { return family == Family::v4; }
  std::size_t ip_size() const { return is_v4() ? 4 : 16; }
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  // "1.2.3.4:5" or "[::1]:5"; for tests and diagnostics.
  std::string to_string() const;

  friend bool operator==(const SocketAddr& a, const SocketAddr& b) {
    return a.family == b.family && a.port == b.port &&
           std::memcmp(a.ip.data(), b.ip.data(), a.ip_size()) == 0;
  }
};

struct SocketAddrHash {
  std::size_t operator()(const SocketAddr& a) const;
};

// ---- datagram layouts ----------------------------------------------------------------------

inline constexpr std::size_t TAG_LEN = 16;
// HelloPacket: cookie(16) | client_eph_x(32) | sealed hello plaintext (16 + T) | tag(16).
inline constexpr std::size_t HELLO_AAD_LEN = 48;
inline constexpr std::size_t HELLO_OVERHEAD = 80;
// CookiePacket: new cookie(16) | first 8 bytes of the client's client_eph_x.
inline constexpr std::size_t COOKIE_PACKET_LEN = 24;
// DataPacket: session_id(8) | masked counter(8) | sealed message (n >= 1) | tag(16).
inline constexpr std::size_t DATA_HEADER_LEN = 16;
inline constexpr std::size_t MIN_DATA_PACKET_LEN = DATA_HEADER_LEN + 1 + TAG_LEN;  // 33
// The mask nonce is the first 12 bytes of the sealed body.
inline constexpr std::size_t MASK_NONCE_LEN = 12;

struct HelloView {
  Cookie cookie{};
  EphemeralX client_eph_x{};
  ByteView sealed;  // ciphertext and tag; points into the parsed datagram
};
// A hello is at least 80 bytes (an empty token).
std::optional<HelloView> parse_hello(ByteView datagram);

struct CookiePacket {
  Cookie cookie{};
  std::array<std::uint8_t, 8> eph_prefix{};
};
std::optional<CookiePacket> parse_cookie_packet(ByteView datagram);
Bytes encode_cookie_packet(const CookiePacket& p);

struct DataPacketView {
  std::uint64_t session_id = 0;
  std::array<std::uint8_t, 8> masked_counter{};
  ByteView sealed;  // ciphertext and tag; points into the parsed datagram
};
std::optional<DataPacketView> parse_data_packet(ByteView datagram);

}  // namespace mpath::proto
