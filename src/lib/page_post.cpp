#include "src/lib/page_post.h"

#include "src/constants.h"

namespace tarnwick {
namespace {

bool is_dashboard_copy(std::string_view address) {
  const auto origin = base::url_origin(address);
  return origin && origin->scheme == "http" && origin->host == DASHBOARD_HOST &&
         base::url_path(address).value_or("").starts_with("/ui/");
}

}  // namespace

const base::UrlOrigin& local_origin() {
  static const base::UrlOrigin origin = *base::url_origin(LOCAL_PAGE_URL);
  return origin;
}

bool allow_navigation(std::string_view address) {
  const auto scheme = base::url_scheme(address);
  if (!scheme) return false;
  if (*scheme == local_origin().scheme) return true;
  if (const auto host = base::url_host(address); host && *host == local_origin().host) return true;
  return is_dashboard_copy(address);
}

bool accepts_page_messages(std::string_view address) {
  const auto origin = base::url_origin(address);
  return (origin && *origin == local_origin()) || is_dashboard_copy(address);
}

base::Result<PagePost> read_page_post(std::string_view json) {
  auto posted = base::parse_json(json);
  if (!posted) return base::error("a command is JSON: " + posted.message());
  if (!posted->is_object()) return base::error("a command is an object");
  const auto* command = base::json_string(*posted, "command");
  if (command == nullptr) return base::error("a command has a name");
  PagePost post{*command, nullptr};
  if (auto it = posted->find("args"); it != posted->end()) post.args = std::move(*it);
  return post;
}

}  // namespace tarnwick
