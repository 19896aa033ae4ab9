#include <gtest/gtest.h>

#include <cstdlib>

#include "base/time.h"

namespace {

base::Instant at(std::string_view text) {
  auto r = base::parse_rfc3339(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.message());
  return r ? *r : base::Instant{};
}

TEST(Rfc3339, OffsetsAreApplied) {
  EXPECT_EQ(at("2024-05-01T10:00:00+07:00"), at("2024-05-01T03:00:00Z"));
  EXPECT_EQ(at("2024-05-01T03:00:00z"), at("2024-05-01t03:00:00Z"));
  EXPECT_EQ(at("2024-05-01T00:00:00-00:30"), at("2024-05-01T00:30:00Z"));
  EXPECT_EQ(at("1970-01-01T00:00:00Z").seconds, 0);
  EXPECT_EQ(at("2000-03-01T00:00:00Z").seconds, 951868800);
}

TEST(Rfc3339, FractionsCountEveryDigit) {
  EXPECT_LT(at("2024-05-01T02:59:59.999999999Z"), at("2024-05-01T10:00:00+07:00"));
  EXPECT_LT(at("2024-05-01T03:00:00.000000001Z"), at("2024-05-01T03:00:00.000000002Z"));
  EXPECT_EQ(at("2024-05-01T03:00:00.5Z").nanos, 500000000u);
  EXPECT_EQ(at("2024-05-01T03:00:00.1234567891Z").nanos, 123456789u);
  EXPECT_EQ(at("2024-05-01T03:00:00.000Z"), at("2024-05-01T03:00:00Z"));
  // Past the ninth digit.
  EXPECT_LT(at("2024-05-01T03:00:00Z"), at("2024-05-01T03:00:00.0000000001Z"));
  EXPECT_LT(at("2024-05-01T03:00:00.00000000001Z"), at("2024-05-01T03:00:00.0000000001Z"));
  EXPECT_LT(at("2024-05-01T03:00:00.00000000019Z"), at("2024-05-01T03:00:00.0000000002Z"));
  EXPECT_LT(at("2024-05-01T03:00:00.9999999999999Z"), at("2024-05-01T03:00:01Z"));
  EXPECT_EQ(at("2024-05-01T03:00:00.10000000000Z"), at("2024-05-01T03:00:00.1Z"));
  EXPECT_EQ(at("2024-05-01T03:00:00.00000000010Z"), at("2024-05-01T03:00:00.0000000001Z"));
}

TEST(Rfc3339, RefusesWhatIsNotADateTime) {
  for (std::string_view bad : {"", "2024-05-01", "2024-05-01T03:00:00", "2024-05-01T03:00:00+0700",
                               "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z",
                               "2024-05-01T03:00:00.Z", "2024-05-01T03:00:00Z ", "24-05-01T03:00:00Z",
                               "2024-05-01T03:00:00+24:00", "2024-05-01X03:00:00Z"}) {
    auto r = base::parse_rfc3339(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_FALSE(r.message().empty());
    }
  }
  EXPECT_TRUE(base::parse_rfc3339("2024-02-29T00:00:00Z"));
}

TEST(TimeFormat, UtcWholeSecondsAndLocalLogTime) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1714566896)) + milliseconds(700);
  EXPECT_EQ(base::format_utc_seconds(t), "2024-05-01T12:34:56Z");

  // Myanmar time is UTC+06:30 and has no daylight saving.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Yangon", 1);
  tzset();
  const std::string local = base::format_local_log_time(t);
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(local, "+0630 2024-05-01 19:04:56");
}

}  // namespace
