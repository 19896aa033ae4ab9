#include "mpath/client/socket_owner.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/log.h"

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

std::optional<std::string> read_whole(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "address:port" of a row.
bool parse_end(std::string_view field, bool v6, asio::ip::address& address, std::uint16_t& port) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  auto a = parse_address(field.substr(0, colon), v6);
  auto p = hex32(field.substr(colon + 1));
  if (!a || !p || *p > 0xFFFF) return false;
  address = *a;
  port = static_cast<std::uint16_t>(*p);
  return true;
}

// Whether every row that `can_be` the socket in question belongs to `uid`; none when no row can be.
template <class CanBe>
std::optional<bool> owned_by(std::span<const SocketRow> rows, CanBe can_be, uid_t uid) {
  bool found = false;
  for (const auto& row : rows) {
    if (!can_be(row)) continue;
    if (row.uid != uid) return false;
    found = true;
  }
  if (!found) return std::nullopt;
  return true;
}

auto can_have_sent(const asio::ip::udp::endpoint& source) {
  return [from = plain(source.address()), port = source.port()](const SocketRow& row) {
    if (row.port != port) return false;
    const asio::ip::address local = plain(row.local);
    if (!local.is_unspecified()) return local == from;
    // An IPv4 wildcard cannot send from an IPv6 address; an IPv6 one (dual-stack) can send from either.
    return !(local.is_v4() && !from.is_v4());
  };
}

auto can_have_connected(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& here) {
  return [from = plain(peer.address()), from_port = peer.port(), to = plain(here.address()),
          to_port = here.port()](const SocketRow& row) {
    return row.port == from_port && row.remote_port == to_port && plain(row.local) == from && plain(row.remote) == to;
  };
}

}  // namespace

std::vector<SocketRow> parse_socket_table(std::string_view text, bool v6) {
  std::vector<SocketRow> rows;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
    const auto f = fields(line);
    if (f.size() < 8 || f[0].empty() || f[0].back() != ':') continue;
    if (f[3] == "06") continue;  // TCP's TIME_WAIT: what is left of a closed socket, shown as root's
    SocketRow row;
    std::uint32_t uid = 0;
    auto [uid_end, uid_ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (!parse_end(f[1], v6, row.local, row.port) || !parse_end(f[2], v6, row.remote, row.remote_port) ||
        uid_ec != std::errc() || uid_end != f[7].data() + f[7].size())
      continue;
    row.uid = static_cast<uid_t>(uid);
    rows.push_back(row);
  }
  return rows;
}

bool sent_by(std::span<const SocketRow> rows, const asio::ip::udp::endpoint& source, uid_t uid) {
  return owned_by(rows, can_have_sent(source), uid).value_or(false);
}

bool connected_by(std::span<const SocketRow> rows, const asio::ip::tcp::endpoint& peer,
                  const asio::ip::tcp::endpoint& here, uid_t uid) {
  return owned_by(rows, can_have_connected(peer, here), uid).value_or(false);
}

std::optional<std::vector<SocketRow>> read_socket_tables(SocketKind kind) {
  const bool udp = kind == SocketKind::udp;
  auto v4 = read_whole(udp ? "/proc/net/udp" : "/proc/net/tcp");
  auto v6 = read_whole(udp ? "/proc/net/udp6" : "/proc/net/tcp6");
  if (!v4 && !v6) return std::nullopt;
  auto rows = parse_socket_table(v4.value_or(""), false);
  auto rows6 = parse_socket_table(v6.value_or(""), true);
  rows.insert(rows.end(), rows6.begin(), rows6.end());
  return rows;
}

// ---- the cache ------------------------------------------------------------------------------

SocketOwners::SocketOwners(Reader read, uid_t uid, Clock::duration interval)
    : read_(std::move(read)), uid_(uid), interval_(interval) {}

SocketOwners::SocketOwners(SocketKind kind, Clock::duration interval)
    : SocketOwners([kind] { return read_socket_tables(kind); }, ::geteuid(), interval) {}

std::span<const SocketRow> SocketOwners::rows_of(std::uint16_t port) const {
  const auto by_port = [](const SocketRow& row, std::uint16_t p) { return row.port < p; };
  const auto first = std::lower_bound(rows_.begin(), rows_.end(), port, by_port);
  auto last = first;
  while (last != rows_.end() && last->port == port) ++last;
  return {first, last};
}

// Rows are never older than the interval when they are used: they are read whenever that is
// allowed, and where it is not, the last read was less than an interval ago.
template <class Judge>
std::optional<bool> SocketOwners::judge(std::uint16_t port, Judge can_be, Clock::time_point now) {
  if (!read_once_ || now >= next_read()) {
    auto rows = read_();
    if (!rows && !told_unreadable_) {
      told_unreadable_ = true;
      base::diagnostic("multipath: the kernel's socket tables cannot be read; new local SOCKS clients are refused");
    }
    rows_ = rows ? std::move(*rows) : std::vector<SocketRow>{};
    std::stable_sort(rows_.begin(), rows_.end(), [](const SocketRow& a, const SocketRow& b) { return a.port < b.port; });
    read_at_ = now;
    read_once_ = true;
    return owned_by(rows_of(port), can_be, uid_).value_or(false);
  }
  return owned_by(rows_of(port), can_be, uid_);
}

std::optional<bool> SocketOwners::sent(const asio::ip::udp::endpoint& source, Clock::time_point now) {
  return judge(source.port(), can_have_sent(source), now);
}

std::optional<bool> SocketOwners::connected(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& here,
                                            Clock::time_point now) {
  return judge(peer.port(), can_have_connected(peer, here), now);
}

}  // namespace mpath::client
