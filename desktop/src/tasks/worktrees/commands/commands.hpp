#pragma once

// The task worktree commands: look a worktree up, create, refresh, park, reveal, merge, discard,
// clean up and complete it, and resume an interrupted completion. The git work is the agent
// service's; each command sends one request and hands the reply back. Only the merge and reveal
// replies are read into records here; the others are passed on as they came.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "tasks/worktrees/forwarding/forwarding.hpp"
#include "tasks/worktrees/merge_response/merge_response.hpp"

namespace caldermoss::task_worktrees {

using forwarding::Metadata;
using forwarding::Segment;
using sidecar::SidecarSupervisor;

using Passed = std::expected<json::Value, std::string>;

// ---- lookups ----

Passed get_task_worktree(Segment worktree_id, const SidecarSupervisor& supervisor);
Passed get_task_worktree_for_run(std::string run_id, const SidecarSupervisor& supervisor);
Passed list_project_task_worktrees(Segment project_id, std::optional<std::string> task_id,
                                   std::optional<std::string> status,
                                   const SidecarSupervisor& supervisor);

// ---- create, refresh, park, reveal ----

json::Value create_task_worktree_request(std::string run_id, std::string task_id,
                                         Metadata metadata);
// {metadata}: the body of park, merge and cleanup.
json::Value task_worktree_metadata_request(Metadata metadata);

Passed create_task_worktree(Segment project_id, std::string run_id, std::string task_id,
                            Metadata metadata, const SidecarSupervisor& supervisor);
Passed refresh_task_worktree(Segment worktree_id, const SidecarSupervisor& supervisor);
Passed park_task_worktree(Segment worktree_id, Metadata metadata,
                          const SidecarSupervisor& supervisor);

// The agent service's word on whether it opened the folder. Its reader refuses any other member.
struct RevealRemovalFilesResult {
  bool opened = false;
};
json::Value to_json(const RevealRemovalFilesResult& result);
std::expected<RevealRemovalFilesResult, json::ReadError> read_reveal_result(
    const json::Value& value);

std::expected<RevealRemovalFilesResult, std::string> reveal_task_worktree(
    std::string project_id, std::string task_id, std::string run_id, Segment worktree_id,
    const SidecarSupervisor& supervisor);

// ---- merge ----

std::expected<merge_response::TaskWorktreeMergeResponse, std::string> merge_task_worktree(
    Segment worktree_id, Metadata metadata, const SidecarSupervisor& supervisor);

// ---- discard and cleanup ----

// The agent service's codes for a discard it held back rather than refused.
inline constexpr std::array<std::string_view, 5> kDiscardHoldCodes = {
    "task_checkout_nested_storage", "task_checkout_linked_worktree",
    "task_checkout_worktree_missing", "task_checkout_registration_unverified",
    "task_change_capture_nested_repository"};

json::Value discard_task_worktree_request(std::string task_id,
                                          std::optional<std::string> branch_name,
                                          Metadata metadata);
// A held discard as {discardHeld: true, message}; every other failure as its text.
json::Value discard_error(sidecar::loopback_client::SidecarResponseError error);

std::expected<json::Value, json::Value> discard_task_worktree(
    Segment worktree_id, std::string task_id, std::optional<std::string> branch_name,
    Metadata metadata, const SidecarSupervisor& supervisor);
Passed cleanup_task_worktree(Segment worktree_id, Metadata metadata,
                             const SidecarSupervisor& supervisor);

// ---- completion ----

// The completion the agent reported, as sent: the two verdicts only when given.
struct CompleteTaskWorktreeRequest {
  std::optional<bool> provider_succeeded;
  std::vector<std::string> completion_evidence;
  std::optional<bool> qa_passed;
  std::vector<std::string> qa_evidence;
  std::vector<std::string> agent_reported_setup_changes;
  std::vector<std::string> agent_reported_command_changes;
  std::vector<std::string> agent_reported_environment_changes;
  std::vector<std::string> agent_reported_dependency_changes;
  json::Value metadata;
};
json::Value to_json(const CompleteTaskWorktreeRequest& request);

Passed complete_task_worktree(
    Segment worktree_id, std::optional<bool> provider_succeeded,
    std::optional<std::vector<std::string>> completion_evidence, std::optional<bool> qa_passed,
    std::optional<std::vector<std::string>> qa_evidence,
    std::optional<std::vector<std::string>> agent_reported_setup_changes,
    std::optional<std::vector<std::string>> agent_reported_command_changes,
    std::optional<std::vector<std::string>> agent_reported_environment_changes,
    std::optional<std::vector<std::string>> agent_reported_dependency_changes, Metadata metadata,
    const SidecarSupervisor& supervisor);

// The one recovery action a resume may ask for.
struct CombineChanges {
  bool given = false;
  static std::expected<CombineChanges, std::string> from_call(const command_binding::Call& call,
                                                              std::string_view name);
};

json::Value resume_task_completion_request(std::string expected_run_id,
                                           std::string expected_result_id,
                                           std::string expected_version, CombineChanges action);

Passed resume_task_completion(Segment worktree_id, std::string expected_run_id,
                              std::string expected_result_id, std::string expected_version,
                              CombineChanges action, const SidecarSupervisor& supervisor);

}  // namespace caldermoss::task_worktrees
