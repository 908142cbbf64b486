/*
 * Turns each worktree command into one HTTP request to the agent service, sent through the
 * supervisor. Handlers build a route, mostly with worktree_path, and a JSON body, then pass both
 * to the forwarding helpers, which return the reply as JSON or an error text. Merge and reveal use
 * a typed post with a reader instead, so a reply of the wrong shape becomes an error. Discard uses
 * the detailed post, because it needs the service's error code to tell a held discard from a
 * failed one. No state is kept between calls.
 */
#include "tasks/worktrees/commands/commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "tasks/worktrees/record_fields/record_fields.hpp"

namespace caldermoss::task_worktrees {
namespace {

namespace http = sidecar::supervisor_http;
using forwarding::query;

// With no action this is the worktree's own route; with "park" it is that route followed by
// "/park". The action is appended as it stands, without encoding, so it should be a fixed route
// word and not user input.
std::string worktree_path(const Segment& worktree_id, std::string_view action = {}) {
  std::string path = "/task-worktrees/" + worktree_id.encoded;
  if (!action.empty())
    path.append("/").append(action);
  return path;
}

// The full set of members a reveal reply may have, checked by read_reveal_result.
constexpr std::array<std::string_view, 1> kRevealNames = {"opened"};

}  // namespace

// ---- lookups ----

Passed get_task_worktree(Segment worktree_id, const SidecarSupervisor& supervisor) {
  return forwarding::get(supervisor, worktree_path(worktree_id));
}

Passed get_task_worktree_for_run(std::string run_id, const SidecarSupervisor& supervisor) {
  // The run id arrives as a plain string, not as an encoded Segment, so it is passed as a query
  // value and not joined to the path.
  return forwarding::get(supervisor, "/task-worktrees" + query({{"runId", run_id}}));
}

Passed list_project_task_worktrees(Segment project_id, std::optional<std::string> task_id,
                                   std::optional<std::string> status,
                                   const SidecarSupervisor& supervisor) {
  std::vector<std::pair<std::string_view, std::string_view>> parts;
  // A filter is left out only when it was not given. One given as empty text is still added to the
  // list, and nothing is trimmed here.
  if (task_id)
    parts.emplace_back("taskId", *task_id);
  if (status)
    parts.emplace_back("status", *status);
  return forwarding::get(supervisor,
                         "/projects/" + project_id.encoded + "/task-worktrees" + query(parts));
}

// ---- create, refresh, park, reveal ----

json::Value create_task_worktree_request(std::string run_id, std::string task_id,
                                         Metadata metadata) {
  json::Value body = json::Value::object();
  body["runId"] = std::move(run_id);
  body["taskId"] = std::move(task_id);
  body["metadata"] = std::move(metadata.value);
  return body;
}

json::Value task_worktree_metadata_request(Metadata metadata) {
  json::Value body = json::Value::object();
  body["metadata"] = std::move(metadata.value);
  return body;
}

Passed create_task_worktree(Segment project_id, std::string run_id, std::string task_id,
                            Metadata metadata, const SidecarSupervisor& supervisor) {
  return forwarding::post(
      supervisor, "/projects/" + project_id.encoded + "/task-worktrees",
      create_task_worktree_request(std::move(run_id), std::move(task_id), std::move(metadata)));
}

Passed refresh_task_worktree(Segment worktree_id, const SidecarSupervisor& supervisor) {
  // Refresh has nothing to say beyond the route, so its body is an empty object.
  return forwarding::post(supervisor, worktree_path(worktree_id, "refresh"), json::Value::object());
}

Passed park_task_worktree(Segment worktree_id, Metadata metadata,
                          const SidecarSupervisor& supervisor) {
  return forwarding::post(supervisor, worktree_path(worktree_id, "park"),
                          task_worktree_metadata_request(std::move(metadata)));
}

json::Value to_json(const RevealRemovalFilesResult& result) {
  json::Value out = json::Value::object();
  out["opened"] = result.opened;
  return out;
}

// Accepts exactly one shape: {"opened": true} or {"opened": false}. An extra member, a missing
// flag or a value that is not an object ends in a read error, so a caller never sees a defaulted
// `opened`.
std::expected<RevealRemovalFilesResult, json::ReadError> read_reveal_result(
    const json::Value& value) {
  // Checked first so that an array or a bare value is reported as a wrong type with this text,
  // before any member is looked up.
  if (!value.is_object()) {
    return std::unexpected(
        json::ReadError{json::ReadErrorKind::wrong_type, "expected an object", ""});
  }
  CALDERMOSS_TRY(
      f, record_fields::Fields::of(value, kRevealNames, "", record_fields::Unknown::refuse));
  CALDERMOSS_TRY(opened, f.flag("opened"));
  return RevealRemovalFilesResult{opened};
}

std::expected<RevealRemovalFilesResult, std::string> reveal_task_worktree(
    std::string project_id, std::string task_id, std::string run_id, Segment worktree_id,
    const SidecarSupervisor& supervisor) {
  // The worktree id is absent from the body because the route already carries it.
  json::Value body = json::Value::object();
  body["projectId"] = std::move(project_id);
  body["runId"] = std::move(run_id);
  body["taskId"] = std::move(task_id);
  return http::post_sidecar_json<RevealRemovalFilesResult>(
      supervisor, worktree_path(worktree_id, "reveal"), body, read_reveal_result);
}

// ---- merge ----

std::expected<merge_response::TaskWorktreeMergeResponse, std::string> merge_task_worktree(
    Segment worktree_id, Metadata metadata, const SidecarSupervisor& supervisor) {
  // An inconsistent reply is reported like any unreadable one: the page cannot act on it.
  return http::post_sidecar_json<merge_response::TaskWorktreeMergeResponse>(
      supervisor, worktree_path(worktree_id, "merge"),
      task_worktree_metadata_request(std::move(metadata)),
      merge_response::read_checked_merge_response);
}

// ---- discard and cleanup ----

json::Value discard_task_worktree_request(std::string task_id,
                                          std::optional<std::string> branch_name,
                                          Metadata metadata) {
  json::Value body = json::Value::object();
  body["taskId"] = std::move(task_id);
  // The member is written whether or not a branch name was given, with nullable standing in for a
  // missing one. This differs from the resume body, where a missing action leaves the member out.
  body["branchName"] = record_fields::nullable(branch_name);
  body["metadata"] = std::move(metadata.value);
  return body;
}

// The result has two shapes the page can tell apart by type: an object for a held discard and a
// bare string for everything else. The code itself is used only for the choice and is not passed
// on.
json::Value discard_error(sidecar::loopback_client::SidecarResponseError error) {
  // `error.code` is tested before it is dereferenced, so a failure without a code counts as not
  // held. The match is on the whole code, with no prefixes.
  const bool held =
      error.code && std::ranges::find(kDiscardHoldCodes, *error.code) != kDiscardHoldCodes.end();
  if (!held)
    return json::Value(std::move(error.message));
  json::Value out = json::Value::object();
  out["discardHeld"] = true;
  out["message"] = std::move(error.message);
  return out;
}

// Unlike the other commands, this one has a JSON value as its error type, since a held discard has
// to reach the page as an object. The detailed post is what keeps the code that discard_error
// looks at; a plain text error would have lost it.
std::expected<json::Value, json::Value> discard_task_worktree(
    Segment worktree_id, std::string task_id, std::optional<std::string> branch_name,
    Metadata metadata, const SidecarSupervisor& supervisor) {
  auto reply = http::post_sidecar_json_detailed(
      supervisor, worktree_path(worktree_id, "discard"),
      discard_task_worktree_request(std::move(task_id), std::move(branch_name),
                                    std::move(metadata)));
  if (!reply)
    return std::unexpected(discard_error(std::move(reply.error())));
  return forwarding::passed_on(*reply);
}

Passed cleanup_task_worktree(Segment worktree_id, Metadata metadata,
                             const SidecarSupervisor& supervisor) {
  return forwarding::post(supervisor, worktree_path(worktree_id, "cleanup"),
                          task_worktree_metadata_request(std::move(metadata)));
}

// ---- completion ----

json::Value to_json(const CompleteTaskWorktreeRequest& r) {
  json::Value body = json::Value::object();
  // An absent verdict leaves the member out, so the service can tell "not reported" from a
  // reported false. Writing false for a missing verdict would turn silence into a failure.
  if (r.provider_succeeded)
    body["providerSucceeded"] = *r.provider_succeeded;
  // The lists have no such distinction: they are written each time, and an empty one goes out as
  // [].
  body["completionEvidence"] = r.completion_evidence;
  if (r.qa_passed)
    body["qaPassed"] = *r.qa_passed;
  body["qaEvidence"] = r.qa_evidence;
  body["agentReportedSetupChanges"] = r.agent_reported_setup_changes;
  body["agentReportedCommandChanges"] = r.agent_reported_command_changes;
  body["agentReportedEnvironmentChanges"] = r.agent_reported_environment_changes;
  body["agentReportedDependencyChanges"] = r.agent_reported_dependency_changes;
  body["metadata"] = r.metadata;
  return body;
}

// A list the page leaves out becomes an empty one, so omitted and empty lists look the same to the
// service. The two verdicts stay optional all the way to the body.
Passed complete_task_worktree(
    Segment worktree_id, std::optional<bool> provider_succeeded,
    std::optional<std::vector<std::string>> completion_evidence, std::optional<bool> qa_passed,
    std::optional<std::vector<std::string>> qa_evidence,
    std::optional<std::vector<std::string>> agent_reported_setup_changes,
    std::optional<std::vector<std::string>> agent_reported_command_changes,
    std::optional<std::vector<std::string>> agent_reported_environment_changes,
    std::optional<std::vector<std::string>> agent_reported_dependency_changes, Metadata metadata,
    const SidecarSupervisor& supervisor) {
  // The initialisers are matched to the struct's members by position. Six of them are string lists
  // of the same type, so reordering the struct or this list would compile and file evidence or
  // changes under the wrong name.
  const CompleteTaskWorktreeRequest request{
      provider_succeeded,
      std::move(completion_evidence).value_or(std::vector<std::string>{}),
      qa_passed,
      std::move(qa_evidence).value_or(std::vector<std::string>{}),
      std::move(agent_reported_setup_changes).value_or(std::vector<std::string>{}),
      std::move(agent_reported_command_changes).value_or(std::vector<std::string>{}),
      std::move(agent_reported_environment_changes).value_or(std::vector<std::string>{}),
      std::move(agent_reported_dependency_changes).value_or(std::vector<std::string>{}),
      std::move(metadata.value)};
  return forwarding::post(supervisor, worktree_path(worktree_id, "complete"), to_json(request));
}

// Reads the optional action while the call's arguments are being converted, so a bad value is
// refused before resume_task_completion can send anything. A missing argument gives `given` =
// false; the exact text "combine_changes" gives true; other text, such as "Combine_Changes", gives
// an invalid-argument message naming the command and the argument.
std::expected<CombineChanges, std::string> CombineChanges::from_call(
    const command_binding::Call& call, std::string_view name) {
  // An error from reading the argument itself is returned from here unchanged.
  CALDERMOSS_TRY(value, platform::optional_arg_string(call.invoke(), name));
  if (!value)
    return CombineChanges{};
  if (*value != "combine_changes") {
    return std::unexpected(
        platform::invalid_args_text(call.command(), name, "expected \"combine_changes\""));
  }
  return CombineChanges{true};
}

// The three expected values are forwarded as given, with no comparison on this side.
json::Value resume_task_completion_request(std::string expected_run_id,
                                           std::string expected_result_id,
                                           std::string expected_version, CombineChanges action) {
  json::Value body = json::Value::object();
  body["expectedRunId"] = std::move(expected_run_id);
  body["expectedResultId"] = std::move(expected_result_id);
  body["expectedVersion"] = std::move(expected_version);
  // The member appears only when the action was asked for, so its absence means a plain resume;
  // neither null nor false is ever sent. The literal must stay equal to the one from_call accepts.
  if (action.given)
    body["action"] = "combine_changes";
  return body;
}

Passed resume_task_completion(Segment worktree_id, std::string expected_run_id,
                              std::string expected_result_id, std::string expected_version,
                              CombineChanges action, const SidecarSupervisor& supervisor) {
  return forwarding::post(
      supervisor, worktree_path(worktree_id, "resume-completion"),
      resume_task_completion_request(std::move(expected_run_id), std::move(expected_result_id),
                                     std::move(expected_version), action));
}

}  // namespace caldermoss::task_worktrees
