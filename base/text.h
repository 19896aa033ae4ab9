// Small text helpers: "white space" is Unicode White_Space, and case is folded for ASCII letters
// only, the same in every locale (names of schemes, hosts and headers are ASCII).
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

// "A"-"Z" become "a"-"z"; every other byte stays.
std::string ascii_lower(std::string_view s);
// Equal once both are ascii_lower'ed.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace base
