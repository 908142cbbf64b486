#pragma once

// The restyle model's style presets, as the presets answer lists them. One bad item discards the
// answer: a partial list would offer styles the user cannot tell apart from missing ones.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"

namespace caldermoss::media_generation::higgsfield_presets {

inline constexpr std::string_view kRestyleModel = "higgsfield/genjutsu/restyle/v1.0";

struct Style {
  std::string id;
  std::string name;
  bool operator==(const Style&) const = default;
};

std::optional<std::vector<Style>> parse(std::string_view body);
// {"id", "name"} and nothing else.
json::Value to_json(const Style& style);

}  // namespace caldermoss::media_generation::higgsfield_presets
