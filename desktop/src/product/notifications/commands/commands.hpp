#pragma once

// The page's notification centre: five commands that forward to the agent service, which owns
// the notifications and their settings, and three that ask about or use the desktop's own
// notifications. The list and the settings carry the coordinator's recorded delivery failure in
// their `health`; the list and mark-read drive the badge.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "product/notifications/native_bridge/native_bridge.hpp"
#include "product/notifications/native_delivery/native_delivery.hpp"
#include "product/notifications/types/types.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<notifications::NotificationCoordinator> {
  static constexpr std::string_view name = "coordinator";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::notifications::commands {

inline constexpr std::string_view kInvalidListText = "Invalid notification list request.";
inline constexpr std::string_view kInvalidReadText = "Invalid notification read request.";
inline constexpr std::string_view kInvalidIdText = "Invalid notification identifier.";
inline constexpr std::string_view kInvalidDataText =
    "Caldermoss received invalid notification data.";
inline constexpr std::string_view kTestTitle = "Caldermoss";
inline constexpr std::string_view kTestBody =
    "You\u2019re all set. We\u2019ll notify you when work finishes or needs your attention.";

using Limit = std::optional<std::uint32_t>;

// The application the call came to; taken from the call, not from its arguments.
struct AppHandle {
  platform::App app;
  static std::expected<AppHandle, std::string> from_call(const command_binding::Call& call,
                                                         std::string_view name);
};

// A boolean that may be absent or null.
struct OptionalFlag {
  std::optional<bool> value;
  static std::expected<OptionalFlag, std::string> from_call(const command_binding::Call& call,
                                                            std::string_view name);
};

std::expected<NotificationListResult, std::string> list_forvale_notifications(
    const sidecar::SidecarSupervisor& supervisor, NotificationCoordinator& coordinator,
    NotificationFilter filter, std::optional<std::string> cursor, Limit limit, AppHandle app);
std::expected<json::Value, std::string> mark_forvale_notifications_read(
    const sidecar::SidecarSupervisor& supervisor, NotificationCoordinator& coordinator,
    NotificationReadInput input);
std::expected<NotificationTargetResult, std::string> get_notification_target(
    const sidecar::SidecarSupervisor& supervisor, std::string notification_id);
std::expected<NotificationPreferencesResult, std::string> get_notification_preferences(
    const sidecar::SidecarSupervisor& supervisor, NotificationCoordinator& coordinator);
std::expected<NotificationPreferencesResult, std::string> save_notification_preferences(
    const sidecar::SidecarSupervisor& supervisor, NotificationCoordinator& coordinator,
    NotificationPreferences preferences, OptionalFlag resolve_desktop_prompt);
std::expected<native_bridge::Permission, std::string> get_forvale_notification_permission();
std::expected<native_bridge::Permission, std::string> request_forvale_notification_permission(
    NotificationCoordinator& coordinator);
std::expected<json::Value, std::string> send_test_notification(
    AppHandle app, NotificationCoordinator& coordinator);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::notifications::commands
