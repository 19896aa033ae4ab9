// Addresses read the way a browser's URL parser reads them (the WHATWG URL Standard), as far as
// the window needs: the scheme, the origin (scheme, host, port) and the path. The window lets
// pages load and post messages by these, so they must name the host the browser goes to: "\"
// ends the host of an http address like "/" does, tabs and line feeds are dropped, the host is
// percent-decoded, and numeric hosts are read as IPv4 ("2130706433", "0x7f.1") and IPv6
// ("[0::1]") addresses in their usual form.
//
// One part is left out: hosts with characters beyond ASCII (which a browser first maps to
// their "xn--" form) are not read at all, so such an address has no origin here and is
// refused by every check that asks for one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

struct UrlOrigin {
  std::string scheme;  // lower case
  // http, https, ws, wss, ftp: lower case, IPv4 dotted, IPv6 in brackets in its short form.
  // Other schemes: as written (percent-encoded where it must be).
  std::string host;
  std::optional<int> port;  // explicit, or the scheme's default (http 80, https 443, ...)

  bool operator==(const UrlOrigin&) const = default;
};

// The scheme an address starts with, before its first ":" (lower case); none without one.
std::optional<std::string> url_scheme(std::string_view address);
// None for an address that does not parse, and for one without a host: a "file:" address or
// one without "//" after its scheme (such an address has an opaque origin, which equals no
// other).
std::optional<UrlOrigin> url_origin(std::string_view url);
// The host of an address that has one (a "file:" address's too), or none.
std::optional<std::string> url_host(std::string_view url);
// The path as the browser resolves it: "." and ".." segments (also written "%2e") applied,
// "\" read as "/" where it is a delimiter, and characters the browser escapes percent-encoded.
// None for an address that does not parse or has no hierarchical path.
std::optional<std::string> url_path(std::string_view url);
// Two addresses of the same (non-opaque) origin.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace base
