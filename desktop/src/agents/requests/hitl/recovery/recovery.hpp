#pragma once

// Second chances for the agents' requests: reopening one the user cancelled, and asking the agent
// service to resume the agent's work again after an answer whose resumption failed.

#include <expected>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_requests::hitl_recovery {

inline constexpr std::string_view kUnknownTypeText = "Unknown input request type.";
inline constexpr std::string_view kInvalidIdentityText = "Invalid input request identity.";
inline constexpr std::string_view kUnknownResumeKindText =
    "HITL resume kind must be human_input or secret_capture.";

// "/hitl/forms/<id>/reopen" or "/hitl/secret-requests/<id>/reopen"; the kind is checked first,
// and the id (1 to 150 ASCII letters, digits or hyphens) goes in as it is.
std::expected<std::string, std::string> reopen_path(std::string_view kind,
                                                    std::string_view request_id);

std::expected<json::Value, std::string> reopen_hitl_request(
    const sidecar::SidecarSupervisor& supervisor, std::string kind, std::string request_id);

std::expected<json::Value, std::string> retry_hitl_resume(
    const sidecar::SidecarSupervisor& supervisor, std::string kind, std::string request_id);

}  // namespace caldermoss::agent_requests::hitl_recovery
