#pragma once

// Feedback and help live on the product web site: the Help menu's two items and the help page's
// commands open its /feedback page in the default browser. The page to show, and only with the
// user's agreement the application version and system, travel in the address's fragment;
// the application itself sends nothing.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/menu.hpp"
#include "framework/window.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::feedback {

inline constexpr std::string_view kUnavailable = "Help is unavailable.";
inline constexpr std::string_view kMainOnly = "Help is available only in the main workspace.";
inline constexpr std::string_view kProblemItem = "forvale.help.problem";
inline constexpr std::string_view kHistoryItem = "forvale.help.history";
inline constexpr std::size_t kMaxFragmentBytes = 1024;

enum class Destination : std::uint8_t { problem, feature, history };
inline constexpr auto kDestinationNames =
    named_enum::name_table<Destination::history>({"problem", "feature", "history"});
constexpr const auto& enum_names(Destination) {
  return kDestinationNames;
}

enum class OpenStatus : std::uint8_t { opened, unavailable };

struct HelpInput {
  Destination destination = Destination::problem;
  bool share_context = false;
  static std::expected<HelpInput, std::string> from_json_arg(const json::Value& value);
};

// The main window showing the application's own pages.
std::expected<void, std::string> require_main(const platform::Window& window);

// The address that opens `destination` on the site of `environment`, or none when it would not
// fit.
std::expected<std::string, OpenStatus> feedback_url(std::string_view environment,
                                                    bool share_context, Destination destination);
OpenStatus open(platform::App& app, bool share_context, Destination destination);

// The application of the call, for work that outlives the dispatch.
struct CallingApp {
  platform::App app;
  static std::expected<CallingApp, std::string> from_call(const command_binding::Call& call,
                                                          std::string_view name);
};

std::expected<json::Value, std::string> get_feedback_context(platform::Window window);
std::expected<json::Value, std::string> open_help_destination(HelpInput input,
                                                              platform::Window window,
                                                              CallingApp app);

namespace menu {
// Appends the two items to the Help submenu, adding one when the menu has none.
std::expected<void, platform::Error> extend(platform::Menu& menu);
// What the two items do; other ids are ignored.
void on_menu_event(platform::App& app, std::string_view id);
}  // namespace menu

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::feedback
