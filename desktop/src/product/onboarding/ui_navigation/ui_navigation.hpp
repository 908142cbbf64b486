#pragma once

// The agent service asking the main window to show a place, and the window's answer. Nothing is
// kept: each request passes through once.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::onboarding::ui_navigation {

inline constexpr std::string_view kLineType = "ui.navigation_requested";
inline constexpr std::string_view kEvent = "caldermoss://ui-navigation-request";
inline constexpr std::string_view kInvalidRequestText = "The navigation request is invalid.";

enum class Destination : std::uint8_t {
  project,
  task,
  file,
  note,
  guidelines,
  previews,
  project_execution,
  costs,
};
inline constexpr auto kDestinationNames = named_enum::name_table<Destination::costs>(
    {"project", "task", "file", "note", "guidelines", "previews", "project_execution", "costs"});
constexpr const auto& enum_names(Destination) {
  return kDestinationNames;
}

struct NavigationRequest {
  std::string request_id;
  Destination destination{};
  std::optional<std::string> project_id;
  std::optional<std::string> cost_search;
  std::string pm_thread_id;
  std::optional<std::string> voice_session_id;
  std::optional<std::string> task_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> file_id;
  std::optional<std::string> note_id;
  std::uint64_t expires_at = 0;

  bool operator==(const NavigationRequest&) const = default;
};

// One output line, whole: nothing but the request's own members, its tag among them.
std::expected<NavigationRequest, json::ReadError> read_request(std::string_view line);
// The window's payload: no tag, the project always (null when none), other absent members left out.
json::Value to_json(const NavigationRequest& request);
// A project destination needs a project and no cost search; costs stand alone.
bool destination_allowed(const NavigationRequest& request);

// True when the line was a request from the current launch and reached the main window.
bool deliver(const platform::App& app, std::string_view line, std::uint64_t generation);

// Fills the router's navigation slot. `find_app` gives the running application, if any.
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::function<std::optional<platform::App>()> find_app);

// Posts the window's outcome; the agent service's `acknowledged`.
std::expected<bool, std::string> acknowledge_ui_navigation(
    const sidecar::SidecarSupervisor& supervisor, std::string request_id, bool opened);

}  // namespace caldermoss::onboarding::ui_navigation
