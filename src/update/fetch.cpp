#include "src/update/fetch.h"

namespace tarnwick {

platform::Task<base::Result<std::string>> fetch_bytes(const platform::http::Client& client, std::string url,
                                                      std::uint64_t max_body) {
  auto response = co_await client.get(url, max_body);
  if (!response) co_return response.error();
  if (!response->is_success()) co_return base::error(platform::http::status_failure_text(url, response->status()));
  co_return co_await response->text();
}

}  // namespace tarnwick
