#pragma once

// The user's side of an agent's input form and of the list of what waits for the user. Each
// command checks its arguments, sends one request to the agent service and answers its reply
// as it came: the form, its editor lease and the assistant's draft all live there.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agents/requests/hitl/arguments.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_requests::hitl {

using sidecar::SidecarSupervisor;

// What the page last saw of a form whose draft it polls.
struct DraftRefresh {
  std::string updated_at;
  std::optional<std::string> draft_revision;
  std::optional<std::string> review_version;

  static std::expected<DraftRefresh, std::string> from_json_arg(const json::Value& value);
};

// With an editor id: the lease request. Otherwise with a draft refresh: the draft poll.
// Otherwise the form itself.
std::expected<json::Value, std::string> get_human_input_form(const SidecarSupervisor& supervisor,
                                                             std::string form_id,
                                                             std::optional<std::string> editor_id,
                                                             Optional<bool> release_editor,
                                                             Optional<bool> editor_dirty,
                                                             Optional<DraftRefresh> draft_refresh);

std::expected<json::Value, std::string> cancel_human_input_form(
    const SidecarSupervisor& supervisor, std::string form_id, Optional<CancellationIntent> intent);

std::expected<json::Value, std::string> submit_human_input_form(
    const SidecarSupervisor& supervisor, std::string form_id, json::Value answers,
    Optional<std::vector<std::string>> uploaded_file_ids,
    std::optional<std::string> review_version);

std::expected<json::Value, std::string> list_hitl_pending_actions(
    const SidecarSupervisor& supervisor, std::optional<std::string> project_id,
    std::optional<std::string> task_id);

// Opening the file is the agent service's work; nothing is opened here.
std::expected<json::Value, std::string> open_form_review_file(const SidecarSupervisor& supervisor,
                                                              std::string form_id,
                                                              std::string resource_id);

}  // namespace caldermoss::agent_requests::hitl
