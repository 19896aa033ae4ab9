// What the window's documents hand over, on any bytes: a post read as JSON, and the bytes as an
// address for the navigation filter and the message gate. Nothing crashes; a post holds what
// the text holds; an address that may
// post may also load; an origin written out again reads as the same origin; a resolved path
// begins with "/", holds no "\" and resolves to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_check.h"
#include "src/lib/page_post.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto post = tarnwick::read_page_post(text)) {
    const auto doc = base::parse_json(text);
    FUZZ_CHECK(doc && doc->at("command") == post->command);
    FUZZ_CHECK(post->args == (doc->contains("args") ? doc->at("args") : base::Json()));
  }

  const bool may_post = tarnwick::accepts_page_messages(text);
  const bool may_load = tarnwick::allow_navigation(text);
  if (may_post) FUZZ_CHECK(may_load);

  const auto origin = base::url_origin(text);
  if (origin && (origin->scheme == "http" || origin->scheme == "https")) {
    const std::string written = origin->scheme + "://" + origin->host + ":" + std::to_string(*origin->port) + "/";
    FUZZ_CHECK(base::url_origin(written) == origin);
    const auto path = base::url_path(text);
    FUZZ_CHECK(path && path->starts_with("/") && path->find('\\') == std::string::npos);
    FUZZ_CHECK(base::url_path(origin->scheme + "://h" + *path) == path);
  }
  return 0;
}
