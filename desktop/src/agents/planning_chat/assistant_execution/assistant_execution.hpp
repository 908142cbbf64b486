#pragma once

// The agent service's requests to start a coding agent on a task or a plan that the assistant
// proposed, waiting for the user: list them, confirm one, cancel one. The agent service's replies
// go to the page as they came.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::planning_chat::assistant_execution {

// "/assistant-execution/requests" with "projectId=" then "status=", each trimmed and left out
// when blank.
std::string requests_path(const std::optional<std::string>& project_id,
                          const std::optional<std::string>& status);

std::expected<json::Value, std::string> list_assistant_execution_requests(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> project_id,
    std::optional<std::string> status);

std::expected<json::Value, std::string> confirm_assistant_execution_request(
    const sidecar::SidecarSupervisor& supervisor, std::string request_id,
    std::optional<bool> do_not_show_again, std::optional<std::string> expected_updated_at);

std::expected<json::Value, std::string> cancel_assistant_execution_request(
    const sidecar::SidecarSupervisor& supervisor, std::string request_id);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::planning_chat::assistant_execution
