#pragma once

// RFC 3339 date-times as the agent service writes them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::rfc3339 {

// A date-time with its offset ("Z" or "+02:00"; fractional seconds allowed), as an instant.
// Nothing for anything else: a date alone, a time without an offset, trailing text.
std::optional<std::chrono::system_clock::time_point> parse(std::string_view text);

// An instant in UTC ("2026-03-10T08:15:30.25Z"): no trailing zeros in the fraction and no
// fraction when it is zero. Nothing outside the years 0 to 9999, which four digits cannot hold.
std::optional<std::string> format(std::chrono::system_clock::time_point instant);

}  // namespace caldermoss::rfc3339
