// Addresses read as a browser reads them: every tricky address below names the host, port and
// path a browser would go to, or none where a browser refuses it.
#include <gtest/gtest.h>

#include "base/url.h"

namespace {

struct Case {
  const char* url;
  // "scheme host port" of the origin, or "" for none.
  const char* origin;
  // The path, or nullptr for none.
  const char* path;
};

std::string origin_text(std::string_view url) {
  auto o = base::url_origin(url);
  if (!o) return "";
  return o->scheme + " " + o->host + " " + (o->port ? std::to_string(*o->port) : "-");
}

TEST(UrlOrigin, TrickyAddresses) {
  const Case cases[] = {
      // Plain ones.
      {"http://127.0.0.1:9090/ui/", "http 127.0.0.1 9090", "/ui/"},
      {"HTTP://Example.COM/A", "http example.com 80", "/A"},
      {"https://example.com", "https example.com 443", "/"},
      {"http://127.0.0.1:80/", "http 127.0.0.1 80", "/"},
      // Userinfo: the host follows the last "@" before the path.
      {"http://user:pass@127.0.0.1/ui/", "http 127.0.0.1 80", "/ui/"},
      {"http://a@b@127.0.0.1/", "http 127.0.0.1 80", "/"},
      {"http://@127.0.0.1/", "http 127.0.0.1 80", "/"},
      {"http://127.0.0.1@/", "", nullptr},
      {"http://127.0.0.1@evil.example/ui/", "http evil.example 80", "/ui/"},
      // "\" ends the host of an http address, and is a "/" in its path.
      {"http://evil.com\\@127.0.0.1/ui/", "http evil.com 80", "/@127.0.0.1/ui/"},
      {"http://127.0.0.1\\@evil.com/ui/", "http 127.0.0.1 80", "/@evil.com/ui/"},
      {"http:\\\\127.0.0.1:9090\\ui\\x", "http 127.0.0.1 9090", "/ui/x"},
      {"http:/\\evil.com/", "http evil.com 80", "/"},
      {"https://evil.com\\.127.0.0.1/", "https evil.com 443", "/.127.0.0.1/"},
      // Any number of slashes, none included, before the host.
      {"http:evil.com/ui/", "http evil.com 80", "/ui/"},
      {"http:///127.0.0.1/ui/", "http 127.0.0.1 80", "/ui/"},
      // "?" and "#" end the host too.
      {"http://evil.example/#@127.0.0.1/ui/", "http evil.example 80", "/"},
      {"http://evil.example?@127.0.0.1/", "http evil.example 80", "/"},
      // Tabs and line breaks are dropped anywhere; blanks and controls at the ends.
      {"http://127.0.0.1:90\t90/ui/", "http 127.0.0.1 9090", "/ui/"},
      {"http://127.0.\n0.1/u\ri/", "http 127.0.0.1 80", "/ui/"},
      {"ht\ttp://evil.example/", "http evil.example 80", "/"},
      {"  \x01http://127.0.0.1/ui/ \n", "http 127.0.0.1 80", "/ui/"},
      {"http://127.0.0.1 /ui/", "", nullptr},
      // Percent-encoded hosts are decoded, dots included.
      {"http://127%2e0%2e0%2e1:9090/ui/", "http 127.0.0.1 9090", "/ui/"},
      {"http://%31%32%37.0.0.1/", "http 127.0.0.1 80", "/"},
      {"http://evil%2Eexample/", "http evil.example 80", "/"},
      {"http://127.0.0.1%00.evil.example/", "", nullptr},
      {"http://127.0.0.1%2f.evil/", "", nullptr},
      {"http://ex%zzample/", "", nullptr},
      // Numbers as IPv4 addresses, as a browser reads them.
      {"http://2130706433/ui/", "http 127.0.0.1 80", "/ui/"},
      {"http://0x7f.1/", "http 127.0.0.1 80", "/"},
      {"http://0177.0.0.1/", "http 127.0.0.1 80", "/"},
      {"http://127.1/", "http 127.0.0.1 80", "/"},
      {"http://127.0.0.1./", "http 127.0.0.1 80", "/"},
      {"http://127.0.0.256/", "", nullptr},
      {"http://1.2.3.4.5/", "", nullptr},
      {"http://foo.09/", "", nullptr},
      {"http://127.0.0.1.evil.example/ui/", "http 127.0.0.1.evil.example 80", "/ui/"},
      // IPv6, in its short form.
      {"http://[::1]:9090/ui/", "http [::1] 9090", "/ui/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http [::1] 80", "/"},
      {"http://[::FFFF:127.0.0.1]/", "http [::ffff:7f00:1] 80", "/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http [1:0:0:2::3] 80", "/"},
      {"http://[::1/", "", nullptr},
      {"http://[::1]x/", "", nullptr},
      {"http://[127.0.0.1]/", "", nullptr},
      {"http://[1::2::3]/", "", nullptr},
      // Ports.
      {"http://127.0.0.1:0080/", "http 127.0.0.1 80", "/"},
      {"http://127.0.0.1:/ui/", "http 127.0.0.1 80", "/ui/"},
      {"http://127.0.0.1:65535/", "http 127.0.0.1 65535", "/"},
      {"http://127.0.0.1:65536/", "", nullptr},
      {"http://127.0.0.1:99999999999999999999/", "", nullptr},
      {"http://127.0.0.1:9090x/", "", nullptr},
      {"http://127.0.0.1:-1/", "", nullptr},
      {"http://:9090/", "", nullptr},
      // Dot segments, also percent-encoded, are resolved.
      {"http://127.0.0.1:9090/ui/../proxies", "http 127.0.0.1 9090", "/proxies"},
      {"http://127.0.0.1:9090/ui/%2e%2E/proxies", "http 127.0.0.1 9090", "/proxies"},
      {"http://127.0.0.1:9090/x/..\\ui/", "http 127.0.0.1 9090", "/ui/"},
      {"http://127.0.0.1:9090/./ui/.", "http 127.0.0.1 9090", "/ui/"},
      {"http://127.0.0.1:9090/ui/.%2e", "http 127.0.0.1 9090", "/"},
      {"http://127.0.0.1:9090/../../ui/", "http 127.0.0.1 9090", "/ui/"},
      {"http://h/a b/\"q\"", "http h 80", "/a%20b/%22q%22"},
      // Hosts beyond ASCII are not read here.
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "", nullptr},
      // Other schemes: "\" is part of the address, the host is kept as written.
      {"tarnwick://app.invalid/index.html", "tarnwick app.invalid -", "/index.html"},
      {"tarnwick://App.Invalid/", "tarnwick App.Invalid -", "/"},
      {"tarnwick://app.invalid\\@evil/x", "tarnwick evil -", "/x"},
      {"tarnwick://app.invalid\\x/", "", nullptr},
      {"tarnwick://app.invalid", "tarnwick app.invalid -", ""},
      {"tarnwick:opaque", "", nullptr},
      {"about:blank", "", nullptr},
      {"file:///etc/passwd", "", "/etc/passwd"},
      // Not addresses at all.
      {"", "", nullptr},
      {"index.html", "", nullptr},
      {"1http://x/", "", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_text(c.url), c.origin) << c.url;
    const auto path = base::url_path(c.url);
    EXPECT_EQ(path, c.path ? std::optional<std::string>(c.path) : std::nullopt) << c.url;
  }
}

TEST(UrlOrigin, SchemeHostAndSameOrigin) {
  EXPECT_EQ(base::url_scheme("HTTP://x/"), "http");
  EXPECT_EQ(base::url_scheme("java\tscript:alert(1)"), "javascript");
  EXPECT_EQ(base::url_scheme("tarnwick:opaque"), "tarnwick");
  EXPECT_EQ(base::url_scheme("no scheme"), std::nullopt);
  EXPECT_EQ(base::url_scheme(":x"), std::nullopt);

  EXPECT_EQ(base::url_host("http://evil.com\\@127.0.0.1/"), "evil.com");
  EXPECT_EQ(base::url_host("file://app.invalid/x"), "app.invalid");
  EXPECT_EQ(base::url_host("file:///x"), std::nullopt);
  EXPECT_EQ(base::url_host("about:blank"), std::nullopt);

  EXPECT_TRUE(base::same_origin("http://127.0.0.1:9090/ui/", "http://127.0.0.1:9090/other?x"));
  EXPECT_TRUE(base::same_origin("http://127.0.0.1/", "http://127.0.0.1:80/"));
  EXPECT_FALSE(base::same_origin("http://127.0.0.1:9090/", "http://127.0.0.1:9091/"));
  EXPECT_FALSE(base::same_origin("http://evil.com\\@127.0.0.1:9090/", "http://127.0.0.1:9090/"));
  EXPECT_FALSE(base::same_origin("about:blank", "about:blank"));
}

}  // namespace
