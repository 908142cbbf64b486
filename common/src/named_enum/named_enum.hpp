#pragma once

// Closed enumerations that travel as fixed names. An enumeration opts in by declaring, next to
// it, `enum_names(E)` returning its names in declaration order, built with `name_table`, which
// refuses at compile time a table whose size is not the enumeration's last enumerator plus one:
//
//   enum class Stage : std::uint8_t { queued, running, done };
//   constexpr const auto& enum_names(Stage) {
//     static constexpr auto names = named_enum::name_table<Stage::done>({"queued", "running",
//     "done"}); return names;
//   }
//
// `to_string` and `from_string` map both ways with no fallback value.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace caldermoss::named_enum {

template <auto Last, std::size_t N>
requires std::is_enum_v<decltype(Last)>
consteval std::array<std::string_view, N> name_table(const std::string_view (&names)[N]) {
  static_assert(N == static_cast<std::size_t>(Last) + 1,
                "one name for each enumerator, in declaration order");
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = names[i];
  return out;
}

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  enum_names(E{});
};

template <NamedEnum E>
constexpr std::string_view to_string(E value) {
  const auto& names = enum_names(E{});
  const auto index = static_cast<std::size_t>(value);
  return index < names.size() ? names[index] : std::string_view{};
}

// Exact, case-sensitive match on the whole name.
template <NamedEnum E>
constexpr std::optional<E> from_string(std::string_view name) {
  const auto& names = enum_names(E{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name)
      return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace caldermoss::named_enum
