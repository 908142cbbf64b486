#pragma once

// The user step a project-creation request waits on (choosing the workspace root): each turn of
// it arrives as one "project.creation_user_step" line and goes to the page as
// "caldermoss://project-creation-user-step".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::sidecar::project_creation_events {

inline constexpr std::string_view kLineType = "project.creation_user_step";
inline constexpr std::string_view kUserStepEvent = "caldermoss://project-creation-user-step";

enum class ProjectCreationUserStepEventType : std::uint8_t { required, resolved, canceled, failed };
inline constexpr std::array<std::string_view, 4> kEventTypeNames = {"required", "resolved",
                                                                    "canceled", "failed"};

// Paired with the event type by position.
enum class ProjectCreationRequestStatus : std::uint8_t { pending, completed, canceled, failed };
inline constexpr std::array<std::string_view, 4> kStatusNames = {"pending", "completed", "canceled",
                                                                 "failed"};

enum class ProjectCreationRequestSource : std::uint8_t { pm_chat, voice, http, forvale };
inline constexpr std::array<std::string_view, 4> kSourceNames = {"pm_chat", "voice", "http",
                                                                 "forvale"};

enum class ProjectCreationRequestScope : std::uint8_t { chat_thread, voice_session };
inline constexpr std::array<std::string_view, 2> kScopeNames = {"chat_thread", "voice_session"};

enum class ProjectCreationRequiredStep : std::uint8_t { forvale_workspace_root };
inline constexpr std::array<std::string_view, 1> kRequiredStepNames = {"forvale_workspace_root"};

struct ProjectCreationUserStepEvent {
  ProjectCreationUserStepEventType event_type = ProjectCreationUserStepEventType::required;
  std::string request_id;
  ProjectCreationRequiredStep required_step = ProjectCreationRequiredStep::forvale_workspace_root;
  ProjectCreationRequestStatus status = ProjectCreationRequestStatus::pending;
  ProjectCreationRequestSource source = ProjectCreationRequestSource::pm_chat;
  ProjectCreationRequestScope scope = ProjectCreationRequestScope::chat_thread;
  std::string scope_id;
  std::string project_name;
  std::optional<std::string> project_id;  // present exactly when resolved
  std::string occurred_at;

  friend bool operator==(const ProjectCreationUserStepEvent&,
                         const ProjectCreationUserStepEvent&) = default;
};

// A valid event of this type, or nothing: not JSON, another type, a member the record does not
// name, a missing or mistyped member, an unknown name or a broken consistency rule.
std::optional<ProjectCreationUserStepEvent> parse_project_creation_user_step_event(
    std::string_view line);
// JSON whose `type` is exactly "project.creation_user_step", whatever the rest holds.
bool declares_project_creation_user_step_event(std::string_view line);
bool validate_event(const ProjectCreationUserStepEvent& event);

// All ten members in declaration order; an absent projectId as null.
json::Value to_json(const ProjectCreationUserStepEvent& event);

// Emits the event through `events`; when that fails, the emit-failed status goes out through
// `statuses` and the answer is false.
bool deliver_project_creation_event(ProjectCreationUserStepEvent event,
                                    live_event_delivery::EventSink& events,
                                    live_event_delivery::EventSink& statuses);

}  // namespace caldermoss::sidecar::project_creation_events
