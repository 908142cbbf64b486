#pragma once

// Closed enumerations of the import records travel as fixed lower-case names. Each enumeration
// provides `enum_names(E{})`, an array of its names in declaration order; these helpers map both
// ways with no fallback value.

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace caldermoss::project_imports::types {

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  enum_names(E{});
};

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  const auto& names = enum_names(E{});
  const auto index = static_cast<std::size_t>(value);
  return index < names.size() ? names[index] : std::string_view{};
}

// Exact, case-sensitive match on the whole name.
template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = enum_names(E{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name)
      return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace caldermoss::project_imports::types
