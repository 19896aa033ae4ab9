#include "mpath/client/socks_wire.h"

#include <algorithm>
#include <cstring>

namespace mpath::client {

using base::ByteView;
using base::Bytes;
using proto::SocketAddr;

std::optional<SocksUdpDatagram> parse_socks_udp_header(ByteView d) {
  if (d.size() <= 3 || d[2] != 0) return std::nullopt;
  SocksUdpDatagram out;
  if (d[3] == 1) {
    if (d.size() < 10) return std::nullopt;
    std::array<std::uint8_t, 4> a{};
    std::memcpy(a.data(), d.data() + 4, 4);
    out.dest = SocketAddr::v4(a, proto::get_u16(d.data() + 8));
    out.payload = d.subspan(10);
    return out;
  }
  if (d[3] == 4) {
    if (d.size() < 22) return std::nullopt;
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), d.data() + 4, 16);
    out.dest = SocketAddr::v6(a, proto::get_u16(d.data() + 20));
    out.payload = d.subspan(22);
    return out;
  }
  return std::nullopt;
}

std::size_t encode_socks_udp_header_into(const SocketAddr& addr, std::uint8_t* out) {
  out[0] = out[1] = out[2] = 0;
  out[3] = addr.is_v4() ? 1 : 4;
  const std::size_t n = addr.ip_size();
  std::memcpy(out + 4, addr.ip.data(), n);
  proto::put_u16(out + 4 + n, addr.port);
  return 6 + n;
}

Bytes encode_socks_udp_header(const SocketAddr& addr) {
  Bytes out(22);
  out.resize(encode_socks_udp_header_into(addr, out.data()));
  return out;
}

std::string utf8_lossy(ByteView s) {
  static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (; j < i + len; ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      const std::uint8_t c = s[j];
      const bool in_range = j == i + 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!in_range) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(s.data() + i), len);
    } else {
      out += REPLACEMENT;  // the maximal invalid prefix becomes one replacement
    }
    i = j;
  }
  return out;
}

std::optional<std::string> read_socks_string(ByteView in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  const std::size_t len = in[pos];
  if (in.size() - pos - 1 < len) return std::nullopt;
  std::string text = utf8_lossy(in.subspan(pos + 1, len));
  pos += 1 + len;
  return text;
}

namespace {

// An IPv4 address written as ::ffff:a.b.c.d is that IPv4 address.
SocketAddr unmapped(const SocketAddr& a) {
  static constexpr std::uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (a.is_v4() || std::memcmp(a.ip.data(), MAPPED, 12) != 0) return a;
  return SocketAddr::v4({a.ip[12], a.ip[13], a.ip[14], a.ip[15]}, a.port);
}

}  // namespace

bool AssociateSource::allows(const SocketAddr& from) const {
  if (port != 0 && from.port != port) return false;
  if (!address) return true;
  SocketAddr want = unmapped(*address), got = unmapped(from);
  want.port = got.port = 0;
  return want == got;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Bytes socks_associate_reply(std::uint16_t port) {
  Bytes out{5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
  proto::put_u16(out.data() + 8, port);
  return out;
}

SocksHandshake socks_handshake(ByteView in, const SocksAuthorizer& authorize) {
  SocksHandshake r;
  const std::size_t n = in.size();

  // Greeting: VER, NMETHODS, METHODS.
  if (n < 2 || n < 2 + static_cast<std::size_t>(in[1])) return r;
  const std::size_t methods_end = 2 + static_cast<std::size_t>(in[1]);
  const bool offers_login = std::find(in.begin() + 2, in.begin() + static_cast<std::ptrdiff_t>(methods_end), 2) !=
                            in.begin() + static_cast<std::ptrdiff_t>(methods_end);
  if (in[0] != 5 || !offers_login) {
    r.reply = {5, 0xFF};
    r.next = SocksHandshake::Next::close;
    return r;
  }
  r.reply = {5, 2};

  // Login: sub-negotiation version (any), user name, password.
  std::size_t pos = methods_end;
  if (n < pos + 1) return r;
  ++pos;
  auto user = read_socks_string(in, pos);
  if (!user) return r;
  auto password = read_socks_string(in, pos);
  if (!password) return r;
  if (!authorize(*user, *password)) {
    r.reply.insert(r.reply.end(), {1, 1});
    r.next = SocksHandshake::Next::close;
    return r;
  }
  r.reply.insert(r.reply.end(), {1, 0});

  // Request: VER, CMD, RSV, ATYP, then the destination, which is read and ignored.
  if (n < pos + 4) return r;
  const std::uint8_t cmd = in[pos + 1];
  const std::uint8_t atyp = in[pos + 3];
  pos += 4;
  std::size_t dest = 0;
  switch (atyp) {
    case 1: dest = 6; break;
    case 4: dest = 18; break;
    case 3:
      if (n < pos + 1) return r;
      dest = 1 + static_cast<std::size_t>(in[pos]) + 2;
      break;
    default:
      r.next = SocksHandshake::Next::close;
      r.error = "socks address type";
      return r;
  }
  if (n < pos + dest) return r;
  if (cmd != 3) {
    r.reply.insert(r.reply.end(), std::begin(SOCKS_COMMAND_REFUSED), std::end(SOCKS_COMMAND_REFUSED));
    r.next = SocksHandshake::Next::close;
    return r;
  }
  r.next = SocksHandshake::Next::associate;
  r.user = std::move(*user);
  if (atyp == 3) return r;  // a name: open
  const std::size_t size = atyp == 1 ? 4 : 16;
  std::array<std::uint8_t, 16> ip{};
  std::memcpy(ip.data(), in.data() + pos, size);
  const std::uint16_t port = proto::get_u16(in.data() + pos + size);
  if (std::all_of(ip.begin(), ip.begin() + static_cast<std::ptrdiff_t>(size), [](std::uint8_t b) { return b == 0; })) {
    r.source.port = port;
    return r;
  }
  const SocketAddr named = unmapped(atyp == 1 ? SocketAddr::v4({ip[0], ip[1], ip[2], ip[3]}, 0) : SocketAddr::v6(ip, 0));
  if (!named.is_loopback()) return r;  // not where a local client sends from: open
  r.source.address = named;
  r.source.port = port;
  return r;
}

}  // namespace mpath::client
