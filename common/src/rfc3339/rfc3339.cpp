/*
 * Reads a date-time from fixed character positions, then moves a cursor over the optional fraction
 * and the required offset to reach a UTC instant. The reverse splits an instant into a UTC day and
 * the time within it, and prints both. The two directions share no state, and each returns nothing
 * for input it refuses.
 */
#include "rfc3339/rfc3339.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace caldermoss::rfc3339 {
namespace {

// Gives -1 for a non-digit or the end of the text, so a sign or space inside a field is refused.
int digits(std::string_view s, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9')
      return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse(std::string_view s) {
  using namespace std::chrono;
  // 19 characters of date and time plus at least one of offset; this also keeps the fixed indices
  // below in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ')
    return std::nullopt;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  // A leap second, 60, is let through and lands on the next minute: 23:59:60 becomes 00:00:00 of
  // the following day.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || h > 23 || mi > 59 || sec > 60)
    return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok())
    return std::nullopt;
  std::size_t p = 19;
  nanoseconds fraction{0};
  if (p < s.size() && s[p] == '.') {
    ++p;
    const std::size_t start = p;
    // The first digit counts 100 ms, so ".25" gives 200,000,000 + 50,000,000 ns. After nine digits
    // the scale is 0, and further ones are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      fraction += nanoseconds((s[p] - '0') * scale);
      scale /= 10;
      ++p;
    }
    if (p == start)
      return std::nullopt;
  }
  minutes offset{0};
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p + 6 == s.size() && (s[p] == '+' || s[p] == '-') && s[p + 3] == ':') {
    const int oh = digits(s, p + 1, 2), om = digits(s, p + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59)
      return std::nullopt;
    offset = minutes(oh * 60 + om) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size())
    return std::nullopt;
  // The offset is subtracted: 10:00+02:00 is 08:00 UTC.
  const auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(sec);
  return time_point_cast<system_clock::duration>(local - offset + fraction);
}

std::optional<std::string> format(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  // Rounding down keeps the time of day non-negative before 1970: one second before the epoch is
  // 1969-12-31 23:59:59.
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999)
    return std::nullopt;
  const auto since_midnight = duration_cast<nanoseconds>(instant - day);
  const hh_mm_ss<nanoseconds> clock{since_midnight};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                  clock.seconds().count());
  const auto nanos = clock.subseconds().count();
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 50,000,000 ns is "050000000", trimmed to "05".
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  out += "Z";
  return out;
}

}  // namespace caldermoss::rfc3339
