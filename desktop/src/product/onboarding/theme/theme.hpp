/*
 * Defines the theme choices, the names they carry in JSON, and the calls that read and save them.
 * Each enum has a table of names beside it, which an enum_names overload finds from the enum's
 * type. The two JSON functions report a detailed read error, while the two supervisor calls report
 * plain text.
 */
#pragma once

// How the page draws itself. The agent service keeps the choice; the app reads it, checks its
// shape and replaces it whole on a save.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::onboarding::theme {

enum class ThemeMode : std::uint8_t { system, light, dark };
// Names match enumerators by position and the template argument is the last enumerator: light has
// value 1 and takes the second name. A new enumerator needs a name in the same place, and a new
// last one has to replace dark here.
inline constexpr auto kThemeModeNames =
    named_enum::name_table<ThemeMode::dark>({"system", "light", "dark"});
// The parameter is unnamed because its type alone picks the overload; the value plays no part.
constexpr const auto& enum_names(ThemeMode) {
  return kThemeModeNames;
}

enum class ThemeAccent : std::uint8_t { blue, green, purple, orange };
inline constexpr auto kThemeAccentNames =
    named_enum::name_table<ThemeAccent::orange>({"blue", "green", "purple", "orange"});
constexpr const auto& enum_names(ThemeAccent) {
  return kThemeAccentNames;
}

enum class ThemeFontScale : std::uint8_t { small, normal, large };
inline constexpr auto kThemeFontScaleNames =
    named_enum::name_table<ThemeFontScale::large>({"small", "normal", "large"});
constexpr const auto& enum_names(ThemeFontScale) {
  return kThemeFontScaleNames;
}

// A default object holds the first enumerator of each enum, so its font scale is small, not
// normal.
struct ThemePreferences {
  ThemeMode mode{};
  ThemeAccent accent{};
  bool high_contrast = false;
  bool reduced_motion = false;
  ThemeFontScale font_scale{};
  std::optional<std::string> updated_at;

  bool operator==(const ThemePreferences&) const = default;
};

std::expected<ThemePreferences, json::ReadError> read_theme_preferences(const json::Value& value);
json::Value to_json(const ThemePreferences& preferences);

std::expected<ThemePreferences, std::string> get_theme_preferences(
    const sidecar::SidecarSupervisor& supervisor);
// Replaces the whole set, so a caller changing one choice has to pass the current values of the
// other four.
std::expected<ThemePreferences, std::string> save_theme_preferences(
    const sidecar::SidecarSupervisor& supervisor, ThemeMode mode, ThemeAccent accent,
    bool high_contrast, bool reduced_motion, ThemeFontScale font_scale);

}  // namespace caldermoss::onboarding::theme
