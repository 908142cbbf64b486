/*
 * Loads and saves the theme preferences over HTTP through the sidecar supervisor. Both calls use
 * the same path and pass their reply to theme_from, so a save returns the record that the sidecar
 * answered with, not the arguments it was given.
 */
#include "onboarding/theme/theme.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "project_tasks/record_forms/record_forms.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::onboarding::theme {
namespace {

namespace forms = project_tasks::record_forms;
namespace http = sidecar::supervisor_http;

constexpr std::string_view kPath = "/theme/preferences";

// Keeps two kinds of failure apart. An error already in the reply is passed on unchanged, while a
// reply that arrived but does not read as preferences becomes the general invalid-response error,
// and the detail of which member failed is dropped.
std::expected<ThemePreferences, std::string> theme_from(
    std::expected<json::Value, std::string> reply) {
  CALDERMOSS_TRY(value, std::move(reply));
  auto read = read_theme_preferences(value);
  if (!read)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return std::move(*read);
}

}  // namespace

// Unknown members are ignored. The three enums and two booleans are required; only "updatedAt" may
// be missing.
std::expected<ThemePreferences, json::ReadError> read_theme_preferences(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  ThemePreferences out;
  CALDERMOSS_TRY_ASSIGN(out.mode, forms::enum_member<ThemeMode>(r, "mode"));
  CALDERMOSS_TRY_ASSIGN(out.accent, forms::enum_member<ThemeAccent>(r, "accent"));
  CALDERMOSS_TRY_ASSIGN(out.high_contrast, r.boolean("highContrast"));
  CALDERMOSS_TRY_ASSIGN(out.reduced_motion, r.boolean("reducedMotion"));
  CALDERMOSS_TRY_ASSIGN(out.font_scale, forms::enum_member<ThemeFontScale>(r, "fontScale"));
  CALDERMOSS_TRY_ASSIGN(out.updated_at, r.optional_string("updatedAt"));
  return out;
}

// Writes "updatedAt" as null when it is empty, so the object has the same six keys each time.
json::Value to_json(const ThemePreferences& preferences) {
  json::Value out = json::Value::object();
  out["mode"] = named_enum::to_string(preferences.mode);
  out["accent"] = named_enum::to_string(preferences.accent);
  out["highContrast"] = preferences.high_contrast;
  out["reducedMotion"] = preferences.reduced_motion;
  out["fontScale"] = named_enum::to_string(preferences.font_scale);
  out["updatedAt"] =
      preferences.updated_at ? json::Value(*preferences.updated_at) : json::Value(nullptr);
  return out;
}

std::expected<ThemePreferences, std::string> get_theme_preferences(
    const sidecar::SidecarSupervisor& supervisor) {
  return theme_from(http::get_sidecar_json(supervisor, kPath));
}

// The body holds all five settings on each save, so a caller changing one must supply the current
// values of the others. No "updatedAt" is sent; the returned record carries whatever the reply
// states.
std::expected<ThemePreferences, std::string> save_theme_preferences(
    const sidecar::SidecarSupervisor& supervisor, ThemeMode mode, ThemeAccent accent,
    bool high_contrast, bool reduced_motion, ThemeFontScale font_scale) {
  json::Value body = json::Value::object();
  body["mode"] = named_enum::to_string(mode);
  body["accent"] = named_enum::to_string(accent);
  body["highContrast"] = high_contrast;
  body["reducedMotion"] = reduced_motion;
  body["fontScale"] = named_enum::to_string(font_scale);
  return theme_from(http::put_sidecar_json(supervisor, kPath, body));
}

}  // namespace caldermoss::onboarding::theme
