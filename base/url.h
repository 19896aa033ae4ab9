// The little of URL syntax the window needs: the scheme of an address, and the origin (scheme,
// host, port) and host of an address with an authority.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 hosts keep their brackets
  std::optional<int> port;  // explicit, or the scheme's default (http 80, https 443)

  bool operator==(const UrlOrigin&) const = default;
};

// The scheme an address starts with, before its first ":" (lower case); none without one.
std::optional<std::string> url_scheme(std::string_view address);
// None for text without "<scheme>://" and an authority (such an address has an opaque origin,
// which equals no other).
std::optional<UrlOrigin> url_origin(std::string_view url);
// The host of such an address (lower case), or none.
std::optional<std::string> url_host(std::string_view url);
// Two addresses of the same (non-opaque) origin.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace base
