#pragma once

// The user step a project-creation request waits on (choosing the workspace root): each turn of
// it arrives as one "project.creation_user_step" line and goes to the page as
// "caldermoss://project-creation-user-step".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::sidecar::project_creation_events {

inline constexpr live_event_delivery::LiveFamily kFamily{
    .type = "project.creation_user_step",
    .event = "caldermoss://project-creation-user-step",
    .status_event = "caldermoss://project-creation-delivery-status",
    .rejected_text = "Caldermoss rejected an invalid project creation update.",
    .emit_failed_text = "Caldermoss could not deliver a project creation update.",
    .rejected = live_event_delivery::StdoutEventOutcome::project_creation_rejected,
    .undelivered = live_event_delivery::StdoutEventOutcome::project_creation_undelivered,
};

enum class ProjectCreationUserStepEventType : std::uint8_t { required, resolved, canceled, failed };
inline constexpr auto kUserStepEventTypeNames =
    named_enum::name_table<ProjectCreationUserStepEventType::failed>(
        {"required", "resolved", "canceled", "failed"});
constexpr const auto& enum_names(ProjectCreationUserStepEventType) {
  return kUserStepEventTypeNames;
}

// Paired with the event type by position.
enum class ProjectCreationRequestStatus : std::uint8_t { pending, completed, canceled, failed };
inline constexpr auto kRequestStatusNames =
    named_enum::name_table<ProjectCreationRequestStatus::failed>(
        {"pending", "completed", "canceled", "failed"});
constexpr const auto& enum_names(ProjectCreationRequestStatus) {
  return kRequestStatusNames;
}

enum class ProjectCreationRequestSource : std::uint8_t { pm_chat, voice, http, forvale };
inline constexpr auto kRequestSourceNames =
    named_enum::name_table<ProjectCreationRequestSource::forvale>(
        {"pm_chat", "voice", "http", "forvale"});
constexpr const auto& enum_names(ProjectCreationRequestSource) {
  return kRequestSourceNames;
}

enum class ProjectCreationRequestScope : std::uint8_t { chat_thread, voice_session };
inline constexpr auto kRequestScopeNames =
    named_enum::name_table<ProjectCreationRequestScope::voice_session>(
        {"chat_thread", "voice_session"});
constexpr const auto& enum_names(ProjectCreationRequestScope) {
  return kRequestScopeNames;
}

enum class ProjectCreationRequiredStep : std::uint8_t { forvale_workspace_root };
inline constexpr auto kRequiredStepNames =
    named_enum::name_table<ProjectCreationRequiredStep::forvale_workspace_root>(
        {"forvale_workspace_root"});
constexpr const auto& enum_names(ProjectCreationRequiredStep) {
  return kRequiredStepNames;
}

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
bool deliver_project_creation_event(const ProjectCreationUserStepEvent& event,
                                    live_event_delivery::EventSink& events,
                                    live_event_delivery::EventSink& statuses);

// The family's line type, for the router.
std::expected<void, std::string> register_lines(live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::sidecar::project_creation_events
