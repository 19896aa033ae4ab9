// The RFC 3339 reader on any text: never crashes, gives a fraction below one second, reads "Z"
// as "+00:00", and reads back the whole-second UTC form of what it read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t = base::parse_rfc3339(text);
  if (!t) return 0;
  FUZZ_CHECK(t->nanos < 1'000'000'000u);
  if (text.back() == 'Z' || text.back() == 'z') {
    const std::string plus = std::string(text.substr(0, size - 1)) + "+00:00";
    const auto same = base::parse_rfc3339(plus);
    FUZZ_CHECK(same && *same == *t);
  }
  // Within what the system clock holds (about 1678 to 2261).
  constexpr std::int64_t kLimit = 9'000'000'000;
  if (t->seconds > -kLimit && t->seconds < kLimit) {
    const std::chrono::system_clock::time_point tp{std::chrono::seconds(t->seconds)};
    const auto back = base::parse_rfc3339(base::format_utc_seconds(tp));
    FUZZ_CHECK(back && back->seconds == t->seconds && back->nanos == 0);
  }
  return 0;
}
