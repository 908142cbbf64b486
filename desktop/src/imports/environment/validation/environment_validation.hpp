#pragma once

// The checks every environment record applies to variable names and lists, and the homes of the
// records' valid(). Each answers yes or no, in a fixed order, and changes nothing.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace caldermoss::imports::environment_validation {

inline constexpr std::uint64_t kMaxRevision = 9007199254740991ULL;
inline constexpr std::size_t kMaxKeys = 500;

// A variable name: a vault environment name, acceptable content, no control character.
bool key(std::string_view name);
// At most 500 names, each a key, none repeated when ASCII letter case is ignored.
bool keys(std::span<const std::string> names);
// No text repeated, byte for byte, across the lists walked one after the other.
bool unique(std::initializer_list<std::span<const std::string>> lists);
bool unique(std::span<const std::string_view> texts);

// 1 to 2^53 - 1.
bool revision(std::uint64_t value);
// A baseline commit: 40 or 64 lower-case hexadecimal digits.
bool baseline(std::string_view text);
// A digest: 64 lower-case hexadecimal digits.
bool digest(std::string_view text);

}  // namespace caldermoss::imports::environment_validation
