#include "base/url.h"

#include <cctype>

#include "base/text.h"

namespace base {
namespace {

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || !valid_scheme(address.substr(0, colon))) return std::nullopt;
  return base::ascii_lower(address.substr(0, colon));
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return std::nullopt;
  UrlOrigin o;
  o.scheme = base::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = base::ascii_lower(host);
  if (!port.empty()) {
    int value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
      if (value > 65535) return std::nullopt;
    }
    o.port = value;
  } else {
    o.port = default_port(o.scheme);
  }
  return o;
}

std::optional<std::string> url_host(std::string_view url) {
  auto o = url_origin(url);
  if (!o) return std::nullopt;
  return o->host;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto oa = url_origin(a);
  auto ob = url_origin(b);
  return oa && ob && *oa == *ob;
}

}  // namespace base
