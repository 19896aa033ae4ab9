// One GET whose whole body is wanted (the manifest documents).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"

namespace tarnwick {

// The body, or "{url}: HTTP {status} {reason}" for an answer outside 200-299, or the HTTP
// client's own text for a transport failure, a broken body or one longer than `max_body`.
platform::Task<base::Result<std::string>> fetch_bytes(const platform::http::Client& client, std::string url,
                                                      std::uint64_t max_body);

}  // namespace tarnwick
