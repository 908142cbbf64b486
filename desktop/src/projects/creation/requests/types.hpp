#pragma once

// Project-creation requests as the agent service reports them, the outcomes of acting on one, and
// the checks a reply must pass before the page sees it.
//
// Every reader skips members it does not know, refuses a missing required member, a null where a
// value is required, a wrong JSON type and a word outside its enumeration. The request arrives
// with a nested `intent` and goes to the page with a flat `projectName`.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/project_creation_events/project_creation_events.hpp"

namespace caldermoss::project_creation::requests {

// The words the user-step event lines already carry.
using sidecar::project_creation_events::ProjectCreationRequestScope;
using sidecar::project_creation_events::ProjectCreationRequestSource;
using sidecar::project_creation_events::ProjectCreationRequestStatus;
using sidecar::project_creation_events::ProjectCreationRequiredStep;

enum class ProjectCreationWorkspaceRootState : std::uint8_t {
  not_configured,
  available,
  read_only,
  permission_denied,
  missing,
};
inline constexpr auto kWorkspaceRootStateNames =
    named_enum::name_table<ProjectCreationWorkspaceRootState::missing>(
        {"not_configured", "available", "read_only", "permission_denied", "missing"});
constexpr const auto& enum_names(ProjectCreationWorkspaceRootState) {
  return kWorkspaceRootStateNames;
}

enum class ProjectCreationContinuationStatus : std::uint8_t {
  pending,
  started,
  completed,
  failed,
  not_required,
};
inline constexpr auto kContinuationStatusNames =
    named_enum::name_table<ProjectCreationContinuationStatus::not_required>(
        {"pending", "started", "completed", "failed", "not_required"});
constexpr const auto& enum_names(ProjectCreationContinuationStatus) {
  return kContinuationStatusNames;
}

struct ProjectCreationRequestView {
  std::string request_id;
  ProjectCreationRequestStatus status = ProjectCreationRequestStatus::pending;
  ProjectCreationRequestSource source = ProjectCreationRequestSource::pm_chat;
  ProjectCreationRequestScope scope = ProjectCreationRequestScope::chat_thread;
  std::string scope_id;
  std::string project_name;  // the `name` of the wire record's `intent`
  ProjectCreationRequiredStep required_step = ProjectCreationRequiredStep::forvale_workspace_root;
  ProjectCreationWorkspaceRootState workspace_root_state =
      ProjectCreationWorkspaceRootState::not_configured;
  ProjectCreationContinuationStatus continuation_status =
      ProjectCreationContinuationStatus::pending;
  std::optional<std::string> continuation_error;
  std::optional<std::string> continuation_updated_at;
  std::optional<std::string> project_id;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> resolved_at;
  std::optional<std::string> canceled_at;

  friend bool operator==(const ProjectCreationRequestView&,
                         const ProjectCreationRequestView&) = default;
};

// The wire form (with `intent`), turned into the view.
std::expected<ProjectCreationRequestView, json::ReadError> read_request(const json::Value& value,
                                                                        std::string path = {});
// All 18 view members in order; absent texts as null.
json::Value to_json(const ProjectCreationRequestView& request);
// Names no blank identifier, name or time; a pm_chat request belongs to a chat thread; a
// completed request names its project.
bool is_valid(const ProjectCreationRequestView& request);

struct ListProjectCreationRequestsResult {
  std::vector<ProjectCreationRequestView> requests;
  std::uint64_t count = 0;  // as the agent service states it
};
std::expected<ListProjectCreationRequestsResult, json::ReadError> read_list_result(
    const json::Value& value);
// {"status":"listed","requests":[...],"count":n}
json::Value to_json(const ListProjectCreationRequestsResult& result);
// The stated count matches and every request is valid.
bool is_consistent(const ListProjectCreationRequestsResult& result);

// ---- the create-project tool's outcome ----

struct ProjectCreationRequiredStepView {
  ProjectCreationRequiredStep kind = ProjectCreationRequiredStep::forvale_workspace_root;
  std::string title;
  std::string message;
  std::string action_label;
  friend bool operator==(const ProjectCreationRequiredStepView&,
                         const ProjectCreationRequiredStepView&) = default;
};

struct ProjectCreated {
  std::string project_id;
  std::string display_name;
  std::string message;
  friend bool operator==(const ProjectCreated&, const ProjectCreated&) = default;
};
struct ProjectCreationRequiresUserStep {
  std::string request_id;
  std::string project_name;
  ProjectCreationRequiredStepView required_step;
  std::string message;
  friend bool operator==(const ProjectCreationRequiresUserStep&,
                         const ProjectCreationRequiresUserStep&) = default;
};
struct ProjectCreationRejected {
  std::string error_code;
  std::string message;
  std::optional<std::string> repair_action;
  friend bool operator==(const ProjectCreationRejected&, const ProjectCreationRejected&) = default;
};
using ProjectCreationToolResultView =
    std::variant<ProjectCreated, ProjectCreationRequiresUserStep, ProjectCreationRejected>;

std::expected<ProjectCreationToolResultView, json::ReadError> read_tool_result(
    const json::Value& value, std::string path = {});
json::Value to_json(const ProjectCreationToolResultView& result);

// ---- outcomes of the three actions ----

enum class CancelOutcome : std::uint8_t { canceled, resolved, failed, not_found };
inline constexpr auto kCancelOutcomeNames = named_enum::name_table<CancelOutcome::not_found>(
    {"canceled", "resolved", "failed", "not_found"});
constexpr const auto& enum_names(CancelOutcome) {
  return kCancelOutcomeNames;
}

enum class ResolveOutcome : std::uint8_t {
  resolved,
  requires_user_step,
  failed,
  canceled,
  not_found,
};
inline constexpr auto kResolveOutcomeNames = named_enum::name_table<ResolveOutcome::not_found>(
    {"resolved", "requires_user_step", "failed", "canceled", "not_found"});
constexpr const auto& enum_names(ResolveOutcome) {
  return kResolveOutcomeNames;
}

enum class ContinueOutcome : std::uint8_t {
  started,
  completed,
  voice_resume_required,
  busy,
  failed,
  not_required,
  canceled,
  not_found,
};
inline constexpr auto kContinueOutcomeNames = named_enum::name_table<ContinueOutcome::not_found>(
    {"started", "completed", "voice_resume_required", "busy", "failed", "not_required", "canceled",
     "not_found"});
constexpr const auto& enum_names(ContinueOutcome) {
  return kContinueOutcomeNames;
}

// Only `not_found` may come without a request.
struct CancelProjectCreationRequestResult {
  CancelOutcome status = CancelOutcome::not_found;
  std::optional<ProjectCreationRequestView> request;
  std::string message;
};

// `project_creation` is never present for not_found, and may be missing only for canceled.
struct ResolveProjectCreationRequestResult {
  ResolveOutcome status = ResolveOutcome::not_found;
  std::optional<ProjectCreationRequestView> request;
  std::optional<ProjectCreationToolResultView> project_creation;
  std::string message;
};

// `retryable` is read, and written, only for `failed`.
struct ContinueProjectCreationRequestResult {
  ContinueOutcome status = ContinueOutcome::not_found;
  std::optional<ProjectCreationRequestView> request;
  std::string message;
  bool retryable = false;
};

std::expected<CancelProjectCreationRequestResult, json::ReadError> read_cancel_result(
    const json::Value& value);
std::expected<ResolveProjectCreationRequestResult, json::ReadError> read_resolve_result(
    const json::Value& value);
std::expected<ContinueProjectCreationRequestResult, json::ReadError> read_continue_result(
    const json::Value& value);

// `status` first, then the outcome's own members; an absent request or tool result as null.
json::Value to_json(const CancelProjectCreationRequestResult& result);
json::Value to_json(const ResolveProjectCreationRequestResult& result);
json::Value to_json(const ContinueProjectCreationRequestResult& result);

// Whether the outcome agrees with the request it carries: a non-blank message, a valid request,
// and the request's state (and, on resolve, the tool result) that the outcome implies.
bool is_consistent(const CancelProjectCreationRequestResult& result);
bool is_consistent(const ResolveProjectCreationRequestResult& result);
bool is_consistent(const ContinueProjectCreationRequestResult& result);

}  // namespace caldermoss::project_creation::requests
