#include "base/time.h"

#include <ctime>

namespace base {
namespace {

struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  bool at_end() const { return pos >= s.size(); }
  // Reads exactly n digits.
  bool digits(int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (pos >= s.size()) return false;
      const char c = s[pos];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      ++pos;
    }
    return true;
  }
  bool literal(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
};

constexpr const char* kShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

// The error for a failed step: running out of text is told apart from a wrong character.
Error step_error(const Reader& r) { return error(r.at_end() ? kShort : kInvalid); }

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

}  // namespace

Result<Instant> parse_rfc3339(std::string_view text) {
  Reader r{text};
  int year, month, day, hour, minute, second;
  if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') ||
      !r.digits(2, day))
    return step_error(r);
  if (!(r.literal('T') || r.literal('t') || r.literal(' '))) return step_error(r);
  if (!r.digits(2, hour) || !r.literal(':') || !r.digits(2, minute) || !r.literal(':') ||
      !r.digits(2, second))
    return step_error(r);

  std::uint32_t nanos = 0;
  std::string finer;
  if (r.literal('.')) {
    const std::size_t first = r.pos;
    std::uint32_t scale = 100'000'000;
    while (!r.at_end() && r.s[r.pos] >= '0' && r.s[r.pos] <= '9') {
      if (r.pos - first < 9) nanos += static_cast<std::uint32_t>(r.s[r.pos] - '0') * scale;
      scale /= 10;
      ++r.pos;
    }
    if (r.pos == first) return step_error(r);
    if (r.pos - first > 9) {
      finer = std::string(r.s.substr(first + 9, r.pos - first - 9));
      finer.erase(finer.find_last_not_of('0') + 1);
    }
  }

  int offset_minutes = 0;
  if (r.literal('Z') || r.literal('z')) {
  } else if (r.at_end()) {
    return error(kShort);
  } else if (r.s[r.pos] == '+' || r.s[r.pos] == '-') {
    const int sign = r.s[r.pos] == '-' ? -1 : 1;
    ++r.pos;
    int oh, om;
    if (!r.digits(2, oh) || !r.literal(':') || !r.digits(2, om)) return step_error(r);
    if (oh > 23 || om > 59) return error(kRange);
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return error(kInvalid);
  }
  if (!r.at_end()) return error(kTrailing);

  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return error(kRange);

  using namespace std::chrono;
  const sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{static_cast<unsigned>(day)}};
  const std::int64_t local_seconds = static_cast<std::int64_t>(date.time_since_epoch().count()) * 86400 +
                                     hour * 3600 + minute * 60 + second;
  return Instant{local_seconds - offset_minutes * 60, nanos, std::move(finer)};
}

std::string format_utc_seconds(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string format_local_log_time(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%z %Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace base
