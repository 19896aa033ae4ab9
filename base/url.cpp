/*
 * Reads an address into scheme, host, port and path by the WHATWG URL parsing steps, then answers
 * the public queries from that parse. parse cleans the text and finds the scheme. It takes an
 * authority when the scheme is special or the text has two slashes, splits off user, host and
 * port, and resolves the path. Hosts of special schemes go through parse_domain_host, which does
 * percent-decoding and IPv4 and IPv6 reading; other schemes use parse_opaque_host. url_origin,
 * url_host and url_path each parse afresh and pick one part, and same_origin compares two origins
 * field by field.
 */
#include "base/url.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/text.h"

namespace base {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters is_hex accepts. c | 0x20 folds 'A'..'F' onto 'a'..'f', so 'B' gives
// 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// Backslash counts as a slash only in special schemes.
bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The special schemes are file and those that have a default port.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// Leading and trailing controls and blanks go, and every tab and line break inside.
std::string clean(std::string_view in) {
  std::size_t begin = 0, end = in.size();
  while (begin < end && static_cast<unsigned char>(in[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(in[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  // Inside the text only tab, LF and CR are dropped; other controls and spaces stay, for later
  // steps to encode or refuse.
  for (char c : in.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// A '%' not followed by two hex digits is kept as written. For example, "%4g" stays as it is,
// while "%41" becomes "A".
std::string percent_decode_lenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- IPv6 ------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // address collects the eight 16-bit pieces. piece is the next index to fill. compress is the
  // index where the "::" gap begins, or -1.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  // A leading "::" skips piece 0, which stays zero, and sets compress to 1. A lone leading ':' is
  // refused.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    // A ':' at the start of a piece is the second colon of "::". It skips one piece, which stays
    // zero, and marks where the gap begins; a second "::" is refused.
    if (in[p] == ':') {
      if (compress >= 0) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make one piece, so in "12345" the fifth digit is left over and the
    // checks below refuse it.
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // The last 32 bits written as an IPv4 address.
      if (length == 0) return std::nullopt;
      // The hex digits just read were really the first IPv4 number, so p steps back to reread them
      // as decimal. The IPv4 part fills two pieces, so it must start no later than piece 6.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        int part = -1;
        while (p < in.size() && is_digit(in[p])) {
          const int n = in[p] - '0';
          if (part == -1)
            part = n;
          else if (part == 0)
            return std::nullopt;  // no leading zeros
          else
            part = part * 10 + n;
          if (part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A piece is followed either by ':' with more text after it, or by the end of the input.
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // The pieces written after "::" move to the end. For "1::2": 1 fills piece 0, the second colon
  // sets compress and piece to 2, and 2 fills piece 2, leaving piece at 3. Then swaps = 1, and
  // address[7] takes the 2, giving 1:0:0:0:0:0:0:2.
  if (compress >= 0) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    // At the run, the previous piece has already written its ':', so one more makes "::"; at index
    // 0 both colons are written. For example, 0:0:0:0:0:0:0:1 gives "[::1]".
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    // %x writes lower-case hex without leading zeros, so 0x00ab is written "ab".
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- IPv4 ------------------------------------------------------------------------------------

// One part: decimal, "0x" hexadecimal or "0" octal; none when it is not a number. Values
// beyond 32 bits are held as such, so that the range checks refuse them.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // A "0x" prefix means hex, and a leading 0 followed by more characters means octal. So "010" is
  // 8, "0x" alone is 0, and "08" is refused.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned d = 0;
    if (radix == 16 && is_hex(c))
      d = static_cast<unsigned>(hex_value(c));
    else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix)
      d = static_cast<unsigned>(c - '0');
    else
      return std::nullopt;
    value = value * radix + d;
    // Capping at 2^32 keeps the next multiplication inside 64 bits while still failing every later
    // range check.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too big, whatever follows
  }
  return value;
}

// One trailing dot is ignored. The host ends in a number when its last label is all digits or
// reads as an ipv4_number, as "0x1f" does; such a host must then parse as IPv4.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t value = numbers.back();
  // With n numbers, the last one covers 5 - n bytes: it must be below 2^32 when it stands alone
  // and below 2^8 when there are four. For "0x7f.1", the numbers are 127 and 1, and the last must
  // be below 2^24.
  if (value >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

// ---- Hosts -----------------------------------------------------------------------------------

bool forbidden_in_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse '%', all controls and DEL, on top of the bytes forbidden in any host.
bool forbidden_in_domain(unsigned char c) { return forbidden_in_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

std::optional<std::string> parse_bracketed(std::string_view input) {
  // The caller has seen the '['; the closing ']' must be the last byte. The inside is written back
  // in short form, so "[0::1]" becomes "[::1]".
  if (input.size() < 2 || input.back() != ']') return std::nullopt;
  auto a = parse_ipv6(input.substr(1, input.size() - 2));
  if (!a) return std::nullopt;
  return serialize_ipv6(*a);
}

// The host of http, https, ws, wss and ftp addresses.
std::optional<std::string> parse_domain_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return parse_bracketed(input);
  // Decoding comes before the checks, so "%2f" in a host decodes to '/' and is refused.
  std::string host = ascii_lower(percent_decode_lenient(input));
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    // Beyond ASCII a browser maps the name first; such hosts are not read here.
    if (b >= 0x80 || forbidden_in_domain(b)) return std::nullopt;
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// The host of other schemes: kept as written, with controls and non-ASCII bytes escaped.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return parse_bracketed(input);
  std::string out;
  for (char c : input) {
    const auto b = static_cast<unsigned char>(c);
    if (forbidden_in_host(b)) return std::nullopt;
    // Bytes below 0x20 or from 0x7F up are percent-encoded, one %XX per byte, so each byte of a
    // UTF-8 sequence is escaped separately.
    if (b < 0x20 || b >= 0x7F)
      percent_encode_byte(out, b);
    else
      out += c;
  }
  return out;
}

// ---- The whole address -----------------------------------------------------------------------

struct Parsed {
  std::string scheme;
  bool special = false;
  std::optional<std::string> host;  // none: no authority
  std::optional<int> port;          // as written; none when absent or empty
  std::optional<std::string> path;  // none: an opaque path
};

// Dot segments may also be written with "%2e", so "%2e%2e" counts as "..".
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

std::string encode_path_segment(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // '%' itself is not encoded, so escapes already present stay as they are, while a space
    // becomes "%20".
    if (b < 0x20 || b > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
        c == '{' || c == '}')
      percent_encode_byte(out, b);
    else
      out += c;
  }
  return out;
}

std::string resolve_path(std::string_view p, bool special) {
  // Only one leading slash is dropped, so "//x" yields an empty first segment and resolves to
  // "//x".
  if (!p.empty() && is_slash(p.front(), special)) p.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < p.size() && !is_slash(p[end], special)) ++end;
    const std::string_view segment = p.substr(start, end - start);
    const bool last = end >= p.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A final ".." or "." leaves an empty last segment, so the path ends in '/'. For example,
      // "/a/b/.." resolves to "/a/", and an empty path resolves to "/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode_path_segment(segment));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

// Where the scheme's ":" stands; none when the text does not begin with a scheme.
std::optional<std::size_t> scheme_end(std::string_view s) {
  // Only the text before the first ':' is checked: it must be a letter, then letters, digits, '+',
  // '-' or '.'. So "1a:x" and ":x" have no scheme.
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0])) return std::nullopt;
  for (char c : s.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  return colon;
}

std::optional<Parsed> parse(std::string_view raw) {
  const std::string text = clean(raw);
  const std::string_view s = text;
  const auto colon = scheme_end(s);
  if (!colon) return std::nullopt;
  Parsed u;
  u.scheme = ascii_lower(s.substr(0, *colon));
  u.special = is_special(u.scheme);
  std::string_view rest = s.substr(*colon + 1);
  const bool file = u.scheme == "file";

  // Special schemes other than file take the host after any number of slashes, even none, as in
  // "http:example.com". file and the other schemes have an authority only after exactly two
  // slashes, and there '\' counts only for file.
  bool has_authority = false;
  if (u.special && !file) {
    // Any number of "/" and "\" may stand before the host, none included.
    while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0], u.special) && is_slash(rest[1], u.special)) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end], u.special) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    if (file) {
      // No user, no port; "localhost" is the empty host.
      auto host = parse_domain_host(authority);
      if (authority.empty() || (host && *host == "localhost"))
        u.host = "";
      else if (host)
        u.host = *host;
      else
        return std::nullopt;
    } else {
      // The user and password end at the last "@" before the path.
      if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        // Everything up to the last '@' is dropped, so "a@b@host" keeps "host", and "user@" with
        // nothing after it is refused.
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
      }
      std::string_view host = authority;
      std::string_view port;
      bool in_brackets = false;
      for (std::size_t i = 0; i < authority.size(); ++i) {
        const char c = authority[i];
        if (c == '[') in_brackets = true;
        if (c == ']') in_brackets = false;
        if (c == ':' && !in_brackets) {
          host = authority.substr(0, i);
          port = authority.substr(i + 1);
          if (host.empty()) return std::nullopt;
          break;
        }
      }
      if (host.empty() && u.special) return std::nullopt;
      auto parsed_host = u.special ? parse_domain_host(host) : (host.empty() ? std::optional<std::string>("")
                                                                              : parse_opaque_host(host));
      if (!parsed_host) return std::nullopt;
      u.host = std::move(*parsed_host);
      // The port takes decimal digits only and is refused as soon as the running value passes
      // 65535. Leading zeros drop out of the value, so "0080" gives 80. An empty port, as in
      // "host:", stays none.
      if (!port.empty()) {
        long value = 0;
        for (char c : port) {
          if (!is_digit(c)) return std::nullopt;
          value = value * 10 + (c - '0');
          if (value > 65535) return std::nullopt;
        }
        u.port = static_cast<int>(value);
      }
    }
  }

  // Query and fragment are cut off before the path is resolved. Special schemes always get a path
  // of at least "/". Non-special schemes with an authority get "" for an empty path.
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (u.special) {
    u.path = resolve_path(path, true);
  } else if (has_authority) {
    u.path = path.empty() ? std::string() : resolve_path(path, false);
  }
  // Otherwise an opaque path ("about:blank", "tarnwick:x"): nothing hierarchical to give.
  return u;
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view address) {
  const std::string text = clean(address);
  const auto colon = scheme_end(text);
  // Only the scheme is checked, so an address that parse would refuse still reports its scheme
  // here.
  if (!colon) return std::nullopt;
  return ascii_lower(std::string_view(text).substr(0, *colon));
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  auto u = parse(url);
  // file addresses and addresses without an authority have no origin. A missing port falls back to
  // the scheme default, which is none for schemes other than http, https, ws, wss and ftp.
  if (!u || !u->host || u->scheme == "file") return std::nullopt;
  UrlOrigin o;
  o.scheme = std::move(u->scheme);
  o.host = std::move(*u->host);
  o.port = u->port ? u->port : default_port(o.scheme);
  return o;
}

std::optional<std::string> url_host(std::string_view url) {
  auto u = parse(url);
  if (!u || !u->host || u->host->empty()) return std::nullopt;
  return std::move(*u->host);
}

std::optional<std::string> url_path(std::string_view url) {
  auto u = parse(url);
  if (!u) return std::nullopt;
  return u->path;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto oa = url_origin(a);
  auto ob = url_origin(b);
  // An address without an origin matches nothing, not even itself.
  return oa && ob && *oa == *ob;
}

}  // namespace base
