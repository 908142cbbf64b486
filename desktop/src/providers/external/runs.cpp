/*
 * Carries out the run commands by sending requests to the agent service and answering with the run
 * records it returns. Ids that go into a route are checked before anything is sent; replies are
 * parsed into typed records and then written out again, so the caller gets the record's known
 * members and not the raw reply. Cancel is the one command with several steps: it may recover
 * native process owners between two requests, both tied to the same connection generation.
 */
#include "providers/external/runs.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "shared/command_binding/path_segment.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::external_agent_provider {

namespace wire = json::members;
namespace {

namespace http = sidecar::supervisor_http;
namespace loopback = sidecar::loopback_client;

// Encodes the id but does not judge it; callers run `one_segment` first.
std::string run_path(std::string_view run_id) {
  return "/agent-providers/runs/" + loopback::encode_component(run_id);
}

std::string task_runs_path(std::string_view project_id) {
  return "/projects/" + loopback::encode_component(project_id) + "/task-runs";
}

// An id that goes into the route as one segment; anything else is refused before sending.
std::expected<void, std::string> one_segment(std::string_view command, std::string_view key,
                                             std::string_view id) {
  // `command` and `key` serve just to word the refusal.
  if (!command_binding::one_path_segment(id))
    return std::unexpected(command_binding::path_segment_refusal(command, key));
  return {};
}

// Passes an error through untouched and turns a record into the JSON a command answers.
std::expected<json::Value, std::string> written(std::expected<LocalRunRecord, std::string> r) {
  CALDERMOSS_TRY(record, std::move(r));
  return to_json(record);
}

// A marker counts only as the JSON boolean true inside an object.
bool marked(const std::optional<json::Value>& metadata, const char* marker) {
  if (!metadata || !metadata->is_object())
    return false;
  // So `{"m": true}` counts, while `{"m": "true"}`, `{"m": 1}` and a missing member do not. The
  // type test must precede `get<bool>()`, which throws on a value that is not a boolean.
  auto it = metadata->find(marker);
  return it != metadata->end() && it->is_boolean() && it->get<bool>();
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Text of nothing but whitespace ends here; `substr` would throw on `npos`.
  if (first == std::string_view::npos)
    return {};
  // For "  ab " `first` is 2 and `last` is 3, so two characters are kept.
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// One exchange whose reply is read as run records: a name repeated inside a free value or in a
// member the record skips keeps its last value, while a record's own member given twice refuses
// the reply. `generation` set: refused unsent unless the connection still has it.
template <class T, class F>
std::expected<T, std::string> runs_reply(const sidecar::SidecarSupervisor& supervisor,
                                         loopback::Method method, const std::string& path,
                                         const json::Value* body, F read,
                                         std::optional<std::uint64_t> generation = std::nullopt) {
  return http::detail::unlimited(
      http::request_records<T>(supervisor, method, path, body, read, {}, generation));
}

// One run's record.
std::expected<LocalRunRecord, std::string> record_at(const sidecar::SidecarSupervisor& supervisor,
                                                     loopback::Method method,
                                                     const std::string& path,
                                                     const json::Value* body,
                                                     std::optional<std::uint64_t> generation = {}) {
  return runs_reply<LocalRunRecord>(supervisor, method, path, body, read_run_record, generation);
}

}  // namespace

std::expected<std::vector<TaskOwnerRecovery::Settlement>, std::string> TaskOwnerRecovery::recover(
    const std::string& project_id, const std::string& task_id, const std::string& run_id) const {
  // Calling an empty `std::function` would throw. The empty list makes a cancel that needs a
  // receipt end with `kCleanupUnconfirmedText`.
  if (!recover_)
    return std::vector<Settlement>{};
  return recover_(project_id, task_id, run_id);
}

// Mode and prompt are sent as given, without a check here. The project and task ids are always
// members of the body, null when not set.
std::expected<json::Value, std::string> launch_external_agent_provider_run(
    const sidecar::SidecarSupervisor& supervisor, ExternalAgentProviderId provider,
    std::string mode, std::string prompt, std::optional<std::string> project_id,
    std::optional<std::string> task_id) {
  json::Value body = json::Value::object();
  body["provider"] = wire::name(provider);
  body["mode"] = std::move(mode);
  body["prompt"] = std::move(prompt);
  body["projectId"] = wire::or_null(project_id);
  body["taskId"] = wire::or_null(task_id);
  return written(record_at(supervisor, loopback::Method::post, "/agent-providers/runs", &body));
}

std::expected<json::Value, std::string> get_external_agent_run_record(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id) {
  CALDERMOSS_CHECK(one_segment("get_external_agent_run_record", "runId", run_id));
  return written(record_at(supervisor, loopback::Method::get, run_path(run_id), nullptr));
}

// Cancels a run and, when forced and asked for, reports native cleanup back. The order is fixed:
// take the generation, send the cancel, recover the owners, post the receipt. An error after the
// first request does not mean that the cancel was not taken, since the agent service has already
// answered it by then.
std::expected<json::Value, std::string> cancel_external_agent_provider_run(
    const sidecar::SidecarSupervisor& supervisor, const TaskOwnerRecovery& owners,
    std::string run_id, std::optional<bool> force_input_handoff) {
  CALDERMOSS_CHECK(one_segment("cancel_external_agent_provider_run", "runId", run_id));
  const bool force = force_input_handoff.value_or(false);
  const std::string path = run_path(run_id);
  // The generation that answers the cancel is the one a receipt goes back to.
  CALDERMOSS_TRY(connection, supervisor.connection_with_generation());
  // Read once and used for both requests. Asking again before the receipt could yield a newer
  // connection, and the receipt would reach an instance that never asked for it.
  const std::uint64_t generation = connection.second;
  CALDERMOSS_TRY(record,
                 record_at(supervisor, loopback::Method::delete_,
                           force ? path + "?forceInputHandoff=true" : path, nullptr, generation));
  // An unforced cancel never starts native cleanup, whatever the reply says. The reboot marker
  // overrides the receipt marker: with both set, the record is answered as it is.
  const bool wants_receipt = force && record.metadata &&
                             marked(record.metadata, "nativeShutdownReceiptRequired") &&
                             !marked(record.metadata, "inputShutdownRebootRequired");
  if (!wants_receipt)
    return to_json(record);
  if (!record.project_id)
    return std::unexpected(std::string(kTaskProjectUnavailableText));
  // Native cleanup acts on a task only when the reply is the run that was asked for.
  if (!record.task_id || record.run_id != run_id)
    return std::unexpected(std::string(kTaskUnavailableText));
  CALDERMOSS_TRY(settlements, owners.recover(*record.project_id, *record.task_id, record.run_id));
  // An empty list means nothing was confirmed; a first entry without a value means a settlement
  // was confirmed but could not be written as JSON. The two get different texts, and the test for
  // empty must come first because `front()` needs an element.
  if (settlements.empty())
    return std::unexpected(std::string(kCleanupUnconfirmedText));
  if (!settlements.front())
    return std::unexpected(std::string(kCleanupEvidenceUnavailableText));
  // The receipt goes to the instance that asked for it; a newer one refuses it unsent.
  CALDERMOSS_TRY(settled, record_at(supervisor, loopback::Method::post, path + "/native-shutdown",
                                    &*settlements.front(), generation));
  // The answer is the record from the receipt's reply, not the earlier one from the cancel.
  return to_json(settled);
}

// Blank filters are dropped rather than sent empty: task id " t1 ", status "  " and limit 20 give
// "?taskId=t1&limit=20". The limit counts whenever it is set, so 0 is sent as "limit=0".
std::string task_run_query(const std::optional<std::string>& task_id,
                           const std::optional<std::string>& status,
                           std::optional<std::uint32_t> limit) {
  std::vector<std::string> parts;
  if (task_id) {
    // Trimmed before encoding, as encoded spaces would no longer be found by the trim.
    if (auto t = trimmed(*task_id); !t.empty())
      parts.push_back("taskId=" + loopback::encode_component(t));
  }
  if (status) {
    if (auto s = trimmed(*status); !s.empty())
      parts.push_back("status=" + loopback::encode_component(s));
  }
  if (limit)
    parts.push_back(fmt::format("limit={}", *limit));
  if (parts.empty())
    return {};
  return fmt::format("?{}", fmt::join(parts, "&"));
}

std::expected<json::Value, std::string> list_project_task_runs(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id,
    std::optional<std::string> task_id, std::optional<std::string> status,
    std::optional<std::uint32_t> limit) {
  // The project id alone is checked because it is part of the path; the task id and status travel
  // encoded in the query.
  CALDERMOSS_CHECK(one_segment("list_project_task_runs", "projectId", project_id));
  CALDERMOSS_TRY(runs, runs_reply<std::vector<LocalRunRecord>>(
                           supervisor, loopback::Method::get,
                           task_runs_path(project_id) + task_run_query(task_id, status, limit),
                           nullptr, read_run_list));
  return to_json(runs);
}

// Queues a run by posting to the same route the list is read from. The task id goes in the body,
// so it needs no segment check.
std::expected<json::Value, std::string> enqueue_task_run(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id, std::string task_id,
    std::optional<std::string> repair_run_id, std::optional<std::string> repair_worktree_id,
    std::optional<bool> fresh_workspace, std::optional<std::string> expected_recovery_version) {
  CALDERMOSS_CHECK(one_segment("enqueue_task_run", "projectId", project_id));
  json::Value body = json::Value::object();
  body["taskId"] = std::move(task_id);
  body["repairRunId"] = wire::or_null(repair_run_id);
  body["repairWorktreeId"] = wire::or_null(repair_worktree_id);
  // Unlike the repair ids, which are sent as null when unset, these two members are left out
  // altogether. An explicit `false` is still sent, so the agent service can tell it from no
  // choice.
  if (fresh_workspace)
    body["freshWorkspace"] = *fresh_workspace;
  if (expected_recovery_version)
    body["expectedRecoveryVersion"] = *expected_recovery_version;
  return written(record_at(supervisor, loopback::Method::post, task_runs_path(project_id), &body));
}

}  // namespace caldermoss::external_agent_provider
