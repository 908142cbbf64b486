#pragma once

// The main window is created hidden and maximized; it is shown, once, the first time it reports
// itself maximized: at set-up when it already is, otherwise on a later resize.

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/window.hpp"

namespace caldermoss::main_window_startup {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kNotCreatedText =
    "The main Caldermoss window was not created from the app configuration.";
inline constexpr std::string_view kReadStateText =
    "Caldermoss could not read the main window state: ";
inline constexpr std::string_view kShowText = "Caldermoss could not show the main window: ";

// Managed service: set once the window has been revealed, never cleared.
struct MainWindowReveal {
  std::atomic<bool> revealed{false};
};

// Shows and focuses `window` unless it was revealed before. The flag stays set after a failure:
// there is no second attempt.
std::expected<void, std::string> reveal(MainWindowReveal& state, platform::Window& window);

// Set-up: reveals the main window now if it is already maximized.
std::expected<void, std::string> begin(platform::App& app);

// For every window event. `exit_with_failure` is called (with the text) when reading the state or
// showing the window fails after set-up.
void on_window_event(MainWindowReveal& state, platform::Window& window,
                     const platform::WindowEvent& event,
                     const std::function<void(const std::string&)>& exit_with_failure);

// The failure path after set-up: the text on standard error, then an exit request with status 1.
void fail_after_setup(const platform::App& app, const std::string& text);

}  // namespace caldermoss::main_window_startup
