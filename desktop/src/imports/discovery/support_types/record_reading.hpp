#pragma once

// What the discovery records share. Every record is an object that refuses members it does not
// list, its faults worded as the strict reader words them; repeated members are refused where the
// text is parsed. Include it from .cpp files only: it brings the whole of nlohmann/json.

#include <cstdint>
#include <expected>
#include <string_view>

#include "json/record.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::imports::discovery_support_types::record {

template <class T>
using Read = std::expected<T, json::ReadError>;

inline constexpr json::record::Options kRecord{.array_form = false, .located = true};

inline constexpr std::uint64_t kSafeIntegerMax = 9007199254740991ULL;

// In 1 (or `min`) to 2^53 - 1.
constexpr bool safe_integer(std::uint64_t n, std::uint64_t min = 1) {
  return n >= min && n <= kSafeIntegerMax;
}

// Exactly 40 or 64 lower-case hexadecimal digits.
bool commit_sha(std::string_view text);

// Parses a whole text, refusing members given twice.
Read<json::Value> parse_strict(std::string_view text);

}  // namespace caldermoss::imports::discovery_support_types::record
