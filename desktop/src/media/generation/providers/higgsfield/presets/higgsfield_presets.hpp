#pragma once

// The restyle model's style presets, as the presets answer lists them. One bad item discards the
// answer: a partial list would offer styles the user cannot tell apart from missing ones.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::media_generation::higgsfield_presets {

inline constexpr std::string_view kRestyleModel = "higgsfield/genjutsu/restyle/v1.0";
inline constexpr std::string_view kPresetsPath = "/models/higgsfield/genjutsu/restyle/v1.0/presets";
inline constexpr std::size_t kMaxAnswerBytes = 262'144;

struct Style {
  std::string id;
  std::string name;
  bool operator==(const Style&) const = default;
};

std::optional<std::vector<Style>> parse(std::string_view body);
// {"id", "name"} and nothing else.
json::Value to_json(const Style& style);

struct Source {
  std::string base;  // "https://" and the Higgsfield API host, no path
  outside_http::Settings http;
  std::chrono::milliseconds limit{4000};
};

// The presets as the key's account sees them. Nothing on any failure, and nothing when a name
// holds the key: the list goes to the agent service, the key never does.
std::optional<std::vector<Style>> list(const Source& source, std::string_view key);

}  // namespace caldermoss::media_generation::higgsfield_presets
