/*
 * Fetches and saves the theme preferences through the supervisor's HTTP calls and checks the shape
 * of what comes back. Reading and saving use the same path and end in theme_from, so both return
 * the preferences found in the reply. A failed call keeps its own error text, while a reply of the
 * wrong shape becomes one fixed error.
 */
#include "product/onboarding/theme/theme.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::onboarding::theme {
namespace {

namespace record = json::record;
namespace http = sidecar::supervisor_http;
using record::Enum;
using record::required;

using Theme = ThemePreferences;
// Used for replies and by to_json, but not for the body of a save, which is built by hand below; a
// renamed member has to change in both places.
constexpr auto kTheme = record::fields<Theme>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    required<Enum<ThemeMode>>("mode", &Theme::mode),
    required<Enum<ThemeAccent>>("accent", &Theme::accent),
    required<record::Bool>("highContrast", &Theme::high_contrast),
    required<record::Bool>("reducedMotion", &Theme::reduced_motion),
    required<Enum<ThemeFontScale>>("fontScale", &Theme::font_scale),
    record::or_null<record::Text>("updatedAt", &Theme::updated_at));

constexpr std::string_view kPath = "/theme/preferences";

// Takes the call's result by value, error included, so both commands can hand it over unopened.
std::expected<ThemePreferences, std::string> theme_from(
    std::expected<json::Value, std::string> reply) {
  CALDERMOSS_TRY(value, std::move(reply));
  auto read = read_theme_preferences(value);
  // The read error, which says what was wrong, is dropped here; callers of read_theme_preferences
  // still get it.
  if (!read)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return std::move(*read);
}

}  // namespace

std::expected<ThemePreferences, json::ReadError> read_theme_preferences(const json::Value& value) {
  return record::read(kTheme, value);
}

json::Value to_json(const ThemePreferences& preferences) {
  return record::write(kTheme, preferences);
}

std::expected<ThemePreferences, std::string> get_theme_preferences(
    const sidecar::SidecarSupervisor& supervisor) {
  return theme_from(http::get_sidecar_json(supervisor, kPath));
}

// Returns what the reply holds, not the arguments, so any difference in the stored values shows up
// in the result.
std::expected<ThemePreferences, std::string> save_theme_preferences(
    const sidecar::SidecarSupervisor& supervisor, ThemeMode mode, ThemeAccent accent,
    bool high_contrast, bool reduced_motion, ThemeFontScale font_scale) {
  // All five choices are sent on each save, since none of the parameters is optional. updatedAt is
  // not sent; it comes from the reply.
  json::Value body = json::Value::object();
  body["mode"] = named_enum::to_string(mode);
  body["accent"] = named_enum::to_string(accent);
  body["highContrast"] = high_contrast;
  body["reducedMotion"] = reduced_motion;
  body["fontScale"] = named_enum::to_string(font_scale);
  return theme_from(http::put_sidecar_json(supervisor, kPath, body));
}

}  // namespace caldermoss::onboarding::theme
