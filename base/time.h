// Date-time texts: RFC 3339 read to an instant that compares to the nanosecond, and the two
// written forms the program uses (UTC with whole seconds, local time with its offset).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// A point on the UTC time line: seconds since 1970-01-01T00:00:00Z and a fraction, to every
// digit the text gave.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 ..= 999'999'999
  // The fraction's digits past the ninth, without trailing zeros; as texts they compare as the
  // fractions they stand for.
  std::string finer;
  auto operator<=>(const Instant&) const = default;
};

// "2024-05-01T12:34:56.5+07:00": date, "T" (or "t" or a blank), time with an optional
// fraction of any length, and "Z" or a "+hh:mm"/"-hh:mm" offset. A leap second (60) is counted as the
// first instant of the next minute. Errors are fixed parser texts.
Result<Instant> parse_rfc3339(std::string_view text);

// "2024-05-01T12:34:56Z"
std::string format_utc_seconds(std::chrono::system_clock::time_point t);
// Local time as "%z %Y-%m-%d %H:%M:%S", e.g. "+0630 2024-05-01 19:04:56".
std::string format_local_log_time(std::chrono::system_clock::time_point t);

}  // namespace base
