#pragma once

// Words fixed at compile time, for a name or a message that a template carries
// (`Name<E, "not a known name">`); light enough for a public header.

#include <cstddef>
#include <string_view>

namespace caldermoss::json::record {

template <std::size_t N>
struct Words {
  char text[N];
  constexpr Words(const char (&words)[N]) {  // NOLINT: taken from a literal on purpose
    for (std::size_t i = 0; i < N; ++i)
      text[i] = words[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

}  // namespace caldermoss::json::record
