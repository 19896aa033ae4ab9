// What reaches the program from the window's documents, read without any of the program's
// state: which addresses may load and which may post, and the post itself.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"

namespace tarnwick {

// The origin of the local page, which the window serves from its own scheme.
const base::UrlOrigin& local_origin();

// The window's navigation filter. Allowed are exactly: addresses in the page's own scheme;
// addresses whose host is the page's own host, whatever the scheme; and "http" addresses of
// host "127.0.0.1", any port, whose path begins with "/ui/" (the dashboard copy). Addresses
// are read as the browser reads them.
bool allow_navigation(std::string_view address);

// Whether a document at this address may post page messages: the local page (the origin of
// LOCAL_PAGE_URL) and the dashboard copy ("http://127.0.0.1:<port>/ui/...").
bool accepts_page_messages(std::string_view address);

// A value the bridge posted, {"command": <name>, "args": {...}}, as read from its JSON text.
struct PagePost {
  std::string command;
  base::Json args;  // null when absent
};
// Errors: the text is not JSON (or nested too deep), not an object, or has no string "command".
base::Result<PagePost> read_page_post(std::string_view json);

}  // namespace tarnwick
