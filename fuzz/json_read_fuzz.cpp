// The JSON readers on any bytes: never crash, never take a document nested deeper than the
// limit, agree with each other (the strict and the exact reader take a subset of what the
// lenient one takes, as the same document), and what they read is written and read back as it
// was, the written form being stable.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"

namespace {

// The depth of a document, counted without recursion.
std::size_t depth_of(const base::Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const base::Json*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *j) todo.push_back({&child, d + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lenient = base::read_json(text, {});
  const auto strict = base::read_json(text, {.unique_keys = true});
  const auto exact = base::read_json(text, {.exact_numbers = true});
  if (strict) FUZZ_CHECK(lenient && *strict == *lenient);
  if (exact) FUZZ_CHECK(lenient && *exact == *lenient);
  if (!lenient) return 0;
  FUZZ_CHECK(depth_of(*lenient) <= base::kJsonMaxDepth);
  const std::string written = base::dump_json(*lenient);
  const auto again = base::read_json(written, {.unique_keys = true});
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(base::dump_json(*again) == written);
  // Invalid UTF-8 in strings is replaced when written, so only valid documents compare equal.
  if (written.find("\xEF\xBF\xBD") == std::string::npos) FUZZ_CHECK(*again == *lenient);
  return 0;
}
