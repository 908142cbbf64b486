#pragma once

// The application menu: the platform's default menu with its Quit item replaced by our own, so
// quitting always goes through the exit handler, and an Uninstall item directly above it.

#include <expected>
#include <string_view>

#include "framework/error.hpp"
#include "framework/menu.hpp"

namespace caldermoss::platform {
class App;
class Builder;
}  // namespace caldermoss::platform

namespace caldermoss::app_exit_menu {

inline constexpr std::string_view kQuitId = "forvale.quit";
inline constexpr std::string_view kUninstallId = "forvale.uninstall";
inline constexpr std::string_view kQuitAccelerator = "CmdOrCtrl+Q";
inline constexpr std::string_view kUninstallLabel = "Uninstall Caldermoss\u2026";

// "The application Quit menu could not be configured safely."
platform::Error invalid_menu();

// Replaces the one predefined Quit item of `menu` (found by the label the framework gives a
// predefined Quit for `product_name`) and adds Uninstall above it. A menu with no such item, or
// with two, fails with `invalid_menu`.
std::expected<platform::Menu, platform::Error> coordinate(platform::Menu menu,
                                                          std::string_view product_name);

// The platform's default menu for the application, coordinated.
std::expected<platform::Menu, platform::Error> coordinated_menu(const platform::App& app);

// What the menu's own items do; other ids are left to their own listeners.
void on_menu_event(platform::App& app, std::string_view id);

// Installs `coordinated_menu` as the menu constructor and `on_menu_event` as a menu listener.
platform::Builder register_menu(platform::Builder builder);

}  // namespace caldermoss::app_exit_menu
