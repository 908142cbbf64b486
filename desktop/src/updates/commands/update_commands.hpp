#pragma once

// The page's update commands. They answer only the main window, and take every identifier as
// exactly 64 lower-case hexadecimal digits; an update failure reaches the page as its code.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "framework/window.hpp"
#include "json/strict_json.hpp"
#include "json/words.hpp"
#include "shared/command_binding/binding.hpp"
#include "updates/manager/update_manager.hpp"
#include "updates/preferences/update_preferences.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<updates::update_manager::AppUpdateManager> {
  static constexpr std::string_view name = "manager";
};
template <>
struct service_parameter<updates::update_preferences::UpdatePreferences> {
  static constexpr std::string_view name = "preferences";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::updates::update_commands {

inline constexpr std::string_view kMainWindowOnly = "Updates are available in the main workspace.";

// The text of a record with one member `name`, given as an object or as that member alone in an
// array; the update and restart commands' inputs are such records.
// Made for the names "releaseId", "operationId" and "token".
template <json::record::Words Name>
std::expected<std::string, std::string> one_text_member(const json::Value& value);

// {"releaseId": "<64 hex>"}, or ["<64 hex>"].
struct ReleaseInput {
  std::string release_id;
  static std::expected<ReleaseInput, std::string> from_json_arg(const json::Value& value);
};

// {"operationId": "<64 hex>"}, or ["<64 hex>"].
struct ReadyInput {
  std::string operation_id;
  static std::expected<ReadyInput, std::string> from_json_arg(const json::Value& value);
};

// {"autoDownload": bool, "expectedRevision": unsigned}, or the two in that order.
struct SavePreferencesInput {
  bool auto_download = false;
  std::uint64_t expected_revision = 0;
  static std::expected<SavePreferencesInput, std::string> from_json_arg(const json::Value& value);
};

// The one answer of an installation that did not start, whatever the reason:
// {"install":"not_started"}.
struct InstallNotStarted {};
json::Value to_json(const InstallNotStarted&);

std::expected<void, std::string> require_main_window(const platform::Window& window);
// Exactly 64 characters of 0-9 and a-f; else "UPDATE_PREPARATION_INVALID".
std::expected<void, std::string> require_id(std::string_view text);

std::expected<json::Value, std::string> get_app_update_release_notes(
    update_manager::AppUpdateManager& manager, platform::Window window, ReleaseInput input);

std::expected<json::Value, std::string> get_app_update_status(
    update_manager::AppUpdateManager& manager, platform::Window window);
std::expected<json::Value, std::string> check_app_update(update_manager::AppUpdateManager& manager,
                                                         platform::Window window);
std::expected<json::Value, std::string> download_app_update(
    update_manager::AppUpdateManager& manager, platform::Window window, ReleaseInput input);
std::expected<json::Value, std::string> cancel_app_update(update_manager::AppUpdateManager& manager,
                                                          platform::Window window,
                                                          ReadyInput input);
std::expected<json::Value, std::string> open_discovered_download(
    update_manager::AppUpdateManager& manager, platform::Window window, ReleaseInput input);
std::expected<json::Value, std::string> get_app_update_policy(
    update_preferences::UpdatePreferences& preferences, platform::Window window);
std::expected<json::Value, std::string> save_app_update_preferences(
    update_preferences::UpdatePreferences& preferences, platform::Window window,
    SavePreferencesInput input, platform::App app);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::updates::update_commands
