// Small text helpers that the spec's wording needs exactly: "white space" is Unicode
// White_Space, and suffix and prefix tests work on bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Removes Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 block, ...) from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

// Every piece between separators, empty pieces included ("a,,b" gives "a", "", "b").
std::vector<std::string_view> split(std::string_view s, char sep);

bool is_valid_utf8(std::string_view s);

}  // namespace base
