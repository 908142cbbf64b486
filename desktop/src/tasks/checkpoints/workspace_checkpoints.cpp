/*
 * Forwards four checkpoint commands to the agent service: two POST requests, whose bodies come
 * from the request functions, and two GET requests. Ids that become part of a path arrive as
 * Segment, already checked and encoded, while ids sent in a body or a query stay plain text.
 * Errors and replies come back as the forwarding functions give them.
 */
#include "tasks/checkpoints/workspace_checkpoints.hpp"

#include <array>

#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::workspace_checkpoints {

namespace forwarding = task_worktrees::forwarding;

// An absent task id is left out of the body, not written as null. Run "r1" with no task and empty
// metadata gives {"runId":"r1","metadata":{}}.
json::Value create_checkpoint_request(std::string run_id, std::optional<std::string> task_id,
                                      Metadata metadata) {
  json::Value body = json::Value::object();
  body["runId"] = std::move(run_id);
  if (task_id)
    body["taskId"] = std::move(*task_id);
  body["metadata"] = std::move(metadata.value);
  return body;
}

// Metadata is written even when there is no status, so the body always has at least that member.
json::Value complete_checkpoint_request(std::optional<std::string> status, Metadata metadata) {
  json::Value body = json::Value::object();
  if (status)
    body["status"] = std::move(*status);
  body["metadata"] = std::move(metadata.value);
  return body;
}

// The project appears only in the path and the run only in the body, so the two need different
// argument types.
std::expected<json::Value, std::string> create_workspace_checkpoint(
    Segment project_id, std::string run_id, std::optional<std::string> task_id, Metadata metadata,
    const sidecar::SidecarSupervisor& supervisor) {
  return forwarding::post(
      supervisor, "/projects/" + project_id.encoded + "/workspace/checkpoints",
      create_checkpoint_request(std::move(run_id), std::move(task_id), std::move(metadata)));
}

std::expected<json::Value, std::string> complete_workspace_checkpoint(
    Segment checkpoint_id, std::optional<std::string> status, Metadata metadata,
    const sidecar::SidecarSupervisor& supervisor) {
  return forwarding::post(supervisor,
                          "/workspace/checkpoints/" + checkpoint_id.encoded + "/complete",
                          complete_checkpoint_request(std::move(status), std::move(metadata)));
}

std::expected<json::Value, std::string> get_workspace_checkpoint(
    Segment checkpoint_id, const sidecar::SidecarSupervisor& supervisor) {
  return forwarding::get(supervisor, "/workspace/checkpoints/" + checkpoint_id.encoded);
}

// The run id is plain text because query encodes it; a Segment would be encoded twice. "r1" gives
// "/workspace/checkpoints?runId=r1".
std::expected<json::Value, std::string> get_workspace_checkpoint_for_run(
    std::string run_id, const sidecar::SidecarSupervisor& supervisor) {
  return forwarding::get(supervisor,
                         "/workspace/checkpoints" + forwarding::query({{"runId", run_id}}));
}

namespace {

using command_binding::bind;

// The names are matched to the parameters by position, so a change to a parameter list must be
// repeated here. The supervisor parameter gets no name.
constexpr std::array kBindings{
    bind<&create_workspace_checkpoint>("create_workspace_checkpoint",
                                       {"projectId", "runId", "taskId", "metadata"}),
    bind<&complete_workspace_checkpoint>("complete_workspace_checkpoint",
                                         {"checkpointId", "status", "metadata"}),
    bind<&get_workspace_checkpoint>("get_workspace_checkpoint", {"checkpointId"}),
    bind<&get_workspace_checkpoint_for_run>("get_workspace_checkpoint_for_run", {"runId"}),
};

}  // namespace

// The span points into a constant with static storage, so it stays valid for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::workspace_checkpoints
