// Unicode case mapping of UTF-8 text: the full mappings (one character may become several, as
// "ß" becomes "SS"), the same in every locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// None for text that is not valid UTF-8.
std::optional<std::string> unicode_upper(std::string_view text);
std::optional<std::string> unicode_lower(std::string_view text);

// The first character (code point) upper-cased, the rest unchanged; text that is not valid
// UTF-8 comes back unchanged.
std::string upper_first(std::string_view text);

}  // namespace base
