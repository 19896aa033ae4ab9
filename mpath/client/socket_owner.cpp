#include "mpath/client/socket_owner.h"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace mpath::client {

namespace asio = boost::asio;

namespace {

std::optional<std::uint32_t> hex32(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The kernel prints each 32-bit word of the address as the number it is in memory, so the
// bytes come back by storing that number the same way.
std::optional<asio::ip::address> parse_address(std::string_view hex, bool v6) {
  const std::size_t words = v6 ? 4 : 1;
  if (hex.size() != 8 * words) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t w = 0; w < words; ++w) {
    auto v = hex32(hex.substr(8 * w, 8));
    if (!v) return std::nullopt;
    std::memcpy(bytes.data() + 4 * w, &*v, 4);
  }
  if (!v6) return asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return asio::ip::address_v6(bytes);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The address of `a` as the socket it could have come from would hold it, IPv4 unmapped.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string read_whole(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<UdpSocketRow> parse_udp_table(std::string_view text, bool v6) {
  std::vector<UdpSocketRow> rows;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
    const auto f = fields(line);
    if (f.size() < 8 || f[0].empty() || f[0].back() != ':') continue;
    const auto colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    auto address = parse_address(f[1].substr(0, colon), v6);
    auto port = hex32(f[1].substr(colon + 1));
    std::uint32_t uid = 0;
    auto [uid_end, uid_ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (!address || !port || *port > 0xFFFF || uid_ec != std::errc() || uid_end != f[7].data() + f[7].size())
      continue;
    rows.push_back({*address, static_cast<std::uint16_t>(*port), static_cast<uid_t>(uid)});
  }
  return rows;
}

bool sent_by(const std::vector<UdpSocketRow>& rows, const asio::ip::udp::endpoint& source, uid_t uid) {
  const asio::ip::address from = plain(source.address());
  bool found = false;
  for (const auto& row : rows) {
    if (row.port != source.port()) continue;
    const asio::ip::address local = plain(row.local);
    if (!local.is_unspecified() && local != from) continue;
    // An IPv4 datagram cannot come from a socket bound to an IPv6 address other than :: (or
    // a mapped one, handled above), nor an IPv6 one from an IPv4 socket.
    if (local.is_unspecified() && local.is_v4() && !from.is_v4()) continue;
    if (row.uid != uid) return false;
    found = true;
  }
  return found;
}

std::vector<UdpSocketRow> read_udp_tables() {
  auto rows = parse_udp_table(read_whole("/proc/net/udp"), false);
  auto rows6 = parse_udp_table(read_whole("/proc/net/udp6"), true);
  rows.insert(rows.end(), rows6.begin(), rows6.end());
  return rows;
}

bool sent_by_this_user(const asio::ip::udp::endpoint& source) {
  return sent_by(read_udp_tables(), source, ::geteuid());
}

}  // namespace mpath::client
