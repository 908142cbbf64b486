/*
 * Maps the names the page calls to the command functions, pairing each function with the argument
 * names its parameters are read from. The table is built at compile time and handed out as a
 * read-only view.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "product/notifications/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::notifications::commands {
namespace {

using command_binding::bind;

// Names stand in parameter order and skip the supervisor and coordinator, which are not taken from
// the page's arguments. A reordered or missing name would therefore feed the wrong parameter.
constexpr std::array kBindings{
    bind<&list_forvale_notifications>("list_forvale_notifications",
                                      {"filter", "cursor", "limit", "app"}),
    bind<&mark_forvale_notifications_read>("mark_forvale_notifications_read", {"input"}),
    bind<&get_notification_target>("get_notification_target", {"notificationId"}),
    bind<&get_notification_preferences>("get_notification_preferences"),
    bind<&save_notification_preferences>("save_notification_preferences",
                                         {"preferences", "resolveDesktopPrompt"}),
    bind<&get_forvale_notification_permission>("get_forvale_notification_permission"),
    bind<&request_forvale_notification_permission>("request_forvale_notification_permission"),
    // A task of its own: the desktop's notification service may take its whole time limit.
    bind<&send_test_notification>("send_test_notification", {"app"}),
};

}  // namespace

// The span stays valid for the whole run because the table has static storage.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::notifications::commands
