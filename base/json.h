// The JSON document model. nlohmann::json keeps objects in a std::map, so object keys are
// always ordered by byte value and compact output lists them in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

using Json = nlohmann::json;

// Errors carry the reader's own text.
Result<Json> parse_json(std::string_view text);
// As parse_json, and a key given twice in one object makes the document unreadable.
Result<Json> parse_json_strict(std::string_view text);

// Compact form, keys in byte order; invalid UTF-8 in strings is replaced, never thrown.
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
