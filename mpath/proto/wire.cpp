#include "mpath/proto/wire.h"

#include <cstdio>

namespace mpath::proto {

bool SocketAddr::is_loopback() const {
  if (is_v4()) return ip[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

std::string SocketAddr::to_string() const {
  char buf[64];
  if (is_v4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
    return buf;
  }
  std::string s = "[";
  for (int i = 0; i < 16; i += 2) {
    std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", get_u16(&ip[i]));
    s += buf;
  }
  std::snprintf(buf, sizeof buf, "]:%u", port);
  return s + buf;
}

std::size_t SocketAddrHash::operator()(const SocketAddr& a) const {
  // FNV-1a over the fields that take part in equality.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(static_cast<std::uint8_t>(a.family));
  for (std::size_t i = 0; i < a.ip_size(); ++i) mix(a.ip[i]);
  mix(static_cast<std::uint8_t>(a.port >> 8));
  mix(static_cast<std::uint8_t>(a.port));
  return static_cast<std::size_t>(h);
}

std::optional<HelloView> parse_hello(ByteView d) {
  if (d.size() < HELLO_OVERHEAD) return std::nullopt;
  HelloView h;
  std::memcpy(h.cookie.data(), d.data(), 16);
  std::memcpy(h.client_eph_x.data(), d.data() + 16, 32);
  h.sealed = d.subspan(HELLO_AAD_LEN);
  return h;
}

std::optional<CookiePacket> parse_cookie_packet(ByteView d) {
  if (d.size() != COOKIE_PACKET_LEN) return std::nullopt;
  CookiePacket c;
  std::memcpy(c.cookie.data(), d.data(), 16);
  std::memcpy(c.eph_prefix.data(), d.data() + 16, 8);
  return c;
}

Bytes encode_cookie_packet(const CookiePacket& p) {
  Bytes out(COOKIE_PACKET_LEN);
  std::memcpy(out.data(), p.cookie.data(), 16);
  std::memcpy(out.data() + 16, p.eph_prefix.data(), 8);
  return out;
}

std::optional<DataPacketView> parse_data_packet(ByteView d) {
  if (d.size() < MIN_DATA_PACKET_LEN) return std::nullopt;
  DataPacketView v;
  v.session_id = get_u64(d.data());
  std::memcpy(v.masked_counter.data(), d.data() + 8, 8);
  v.sealed = d.subspan(DATA_HEADER_LEN);
  return v;
}

}  // namespace mpath::proto
