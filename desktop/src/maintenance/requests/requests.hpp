#pragma once

// Maintenance asked for while the application runs: the settings page's command and the menu's
// Uninstall item. Both confirm on the main window and hand an approved action to the maintenance
// child, which does the work once the application has quit.

#include <expected>
#include <span>
#include <string>

#include "maintenance/plan/plan.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::platform {
class App;
class Dialogs;
class Window;
}  // namespace caldermoss::platform

namespace caldermoss::maintenance {

inline constexpr std::string_view kMainWindow = "main";

// True when the maintenance has started (the application is quitting), false when the user
// declined, or the message for the user. Only the main window may ask.
std::expected<bool, std::string> request_app_maintenance(platform::Window window, platform::App app,
                                                         Action action, platform::Dialogs& dialogs);

// The menu's Uninstall: asks on the main window in a task of its own and returns at once; a
// failure is shown in a sheet of that window. Nothing happens without a main window.
void menu_uninstall(platform::App& app);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::maintenance
