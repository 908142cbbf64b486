#pragma once

// Listing project-creation requests and continuing, resolving or cancelling one: each command is
// one request to the agent service whose reply is read, checked and passed to the page as read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "projects/creation/requests/types.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::project_creation::requests {

using sidecar::SidecarSupervisor;

inline constexpr std::string_view kInconsistentListText =
    "Caldermoss received an inconsistent project request list.";
inline constexpr std::string_view kInconsistentResultText =
    "Caldermoss received an inconsistent project request result.";

// A scope that may be absent or null; any word but the two scopes is refused.
struct ScopeArgument {
  std::optional<ProjectCreationRequestScope> value;
  static std::expected<ScopeArgument, std::string> from_call(const command_binding::Call& call,
                                                             std::string_view name);
};

// "/project-creation-requests", with "scope=" first and the trimmed, encoded "scopeId=" after;
// a blank scope id is "scopeId is required.".
std::expected<std::string, std::string> project_creation_request_list_path(
    std::optional<ProjectCreationRequestScope> scope, std::optional<std::string> scope_id);
// "/project-creation-requests/<trimmed, encoded id>/<action>", or "requestId is required.".
std::expected<std::string, std::string> project_creation_request_action_path(
    std::string_view request_id, std::string_view action);

std::expected<ListProjectCreationRequestsResult, std::string> list_project_creation_requests(
    const SidecarSupervisor& supervisor, ScopeArgument scope, std::optional<std::string> scope_id);
std::expected<ContinueProjectCreationRequestResult, std::string> continue_project_creation_request(
    const SidecarSupervisor& supervisor, std::string request_id,
    std::optional<bool> voice_handoff_active, std::optional<bool> retry_failed);
std::expected<ResolveProjectCreationRequestResult, std::string> resolve_project_creation_request(
    const SidecarSupervisor& supervisor, std::string request_id, std::optional<bool> retry_failed);
std::expected<CancelProjectCreationRequestResult, std::string> cancel_project_creation_request(
    const SidecarSupervisor& supervisor, std::string request_id);

}  // namespace caldermoss::project_creation::requests
