#include "src/update/version.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace tarnwick {
namespace {

std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version out;
  for (auto piece : base::split(base::trim(text), '.')) {
    auto n = parse_piece(piece);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

bool is_newer_version(std::string_view offered, std::string_view running) {
  auto a = parse_version(offered);
  auto b = parse_version(running);
  return a && b && compare_versions(*a, *b) == std::strong_ordering::greater;
}

}  // namespace tarnwick
