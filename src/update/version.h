// Dot-separated version numbers and their order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick {

using Version = std::vector<std::uint64_t>;

// White space trimmed at both ends, then split at every "."; each piece is an unsigned
// decimal number with at most one leading "+". An empty piece, another character or a value
// above 2^64-1 gives none.
std::optional<Version> parse_version(std::string_view text);

// Element by element; when one is a prefix of the other the longer is greater, so 1.1.8.0 is
// above 1.1.8.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// True when `offered` parses, `running` parses, and the first is greater.
bool is_newer_version(std::string_view offered, std::string_view running);

}  // namespace tarnwick
