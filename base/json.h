// The JSON document model. nlohmann::json keeps objects in a std::map, so object keys are
// always ordered by byte value and compact output lists them in ascending byte order.
//
// Every text from outside is read here, and the readers refuse a document nested deeper than
// kJsonMaxDepth: copying, comparing and writing a document recurse once per level, so a
// document read here can never exhaust a stack. The reading itself does not recurse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

using Json = nlohmann::json;

// Arrays and objects inside one another; no real document of ours comes near it.
inline constexpr std::size_t kJsonMaxDepth = 512;

struct JsonReadOptions {
  // A key given twice in one object makes the document unreadable (else the last one wins).
  bool unique_keys = false;
  // An integer outside 64 bits, which the document model can hold only as the nearest double,
  // makes the document unreadable, naming where it stands (as does a number beyond the range
  // of a double, which every reader refuses).
  bool exact_numbers = false;
};

// Errors carry the reader's own text. A text holding a NUL byte is refused, naming its offset.
Result<Json> read_json(std::string_view text, JsonReadOptions options);
inline Result<Json> parse_json(std::string_view text) { return read_json(text, {}); }
// As parse_json, and a key given twice in one object makes the document unreadable.
inline Result<Json> parse_json_strict(std::string_view text) { return read_json(text, {.unique_keys = true}); }

// Compact form, keys in byte order; invalid UTF-8 in strings is replaced, never thrown. It
// recurses once per level: it is only given documents read above, or built by the program
// around them.
std::string dump_json(const Json& value);

// Typed look-ups: null when `object` is not an object, the key is missing or the value has
// another type.
const Json* json_find(const Json& object, std::string_view key);
const std::string* json_string(const Json& object, std::string_view key);
const Json::array_t* json_array(const Json& object, std::string_view key);
const Json* json_object(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);
// Integers only (no fractions); negative values are not unsigned.
std::optional<std::uint64_t> json_u64(const Json& object, std::string_view key);
std::optional<std::int64_t> json_i64(const Json& object, std::string_view key);

}  // namespace base
