#pragma once

// RFC 3339 date-times as the agent service writes them.

#include <chrono>
#include <optional>
#include <string_view>

namespace caldermoss::rfc3339 {

// A date-time with its offset ("Z" or "+02:00"; fractional seconds allowed), as an instant.
// Nothing for anything else: a date alone, a time without an offset, trailing text.
std::optional<std::chrono::system_clock::time_point> parse(std::string_view text);

}  // namespace caldermoss::rfc3339
