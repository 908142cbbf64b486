/*
 * Turns each page call into a request to the agent service, reads the reply into a contracts type
 * and answers with that type's JSON. Identifiers are checked and encoded first, so handlers build
 * paths from `segment` and compare replies with `text`. Deleting a project settles its cleanup
 * before answering, while deleting a task leaves its settlement report to a detached job. Errors
 * travel as strings, with CALDERMOSS_TRY returning early on the first failure.
 */
#include "projects/deletion/commands/commands.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "async_runtime/runtime.hpp"
#include "framework/invoke.hpp"
#include "log/log.hpp"
#include "result/try.hpp"
#include "shared/command_binding/path_segment.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::deletion::commands {
namespace {

namespace http = sidecar::supervisor_http;
namespace loopback = sidecar::loopback_client;
using contracts::RemovalKind;
using contracts::RemovalReceipt;
using contracts::RemovalState;

// Shared by both from_call readers. The check sees the raw text, and a refusal carries the command
// and argument name, not the refused value.
std::expected<Identifier, std::string> identifier(const command_binding::Call& call,
                                                  std::string_view name, std::string text) {
  if (!command_binding::one_path_segment(text))
    return std::unexpected(command_binding::path_segment_refusal(call.command(), name));
  // Encoded before the return, since moving `text` out first would leave nothing reliable to
  // encode.
  std::string segment = loopback::encode_component(text);
  return Identifier{std::move(text), std::move(segment)};
}

template <class T, class F>
std::expected<T, std::string> get(const sidecar::SidecarSupervisor& s, const std::string& path,
                                  F&& read) {
  return http::get_sidecar_json<T>(s, path, std::forward<F>(read));
}

template <class T, class F>
std::expected<T, std::string> post(const sidecar::SidecarSupervisor& s, const std::string& path,
                                   const json::Value& body, F&& read) {
  return http::post_sidecar_json<T>(s, path, body, std::forward<F>(read));
}

// The body goes on by pointer, so the JSON null of a task deletion still arrives as a body
// argument and not as a null pointer.
template <class T, class F>
std::expected<T, std::string> delete_with(const sidecar::SidecarSupervisor& s,
                                          const std::string& path, const json::Value& body,
                                          F&& read) {
  return http::detail::unlimited(
      http::request_json<T>(s, http::Method::delete_, path, &body, std::forward<F>(read)));
}

// Recovers the settlements of the task's processes and posts them in one request to the removal's
// native-processes route. Success means either that there was nothing to report or that the
// service answered with a readable receipt.
std::expected<void, std::string> report_task_settlements(
    const sidecar::SidecarSupervisor& supervisor, const settlement::ProcessOwners& processes,
    const RemovalReceipt& receipt, std::uint64_t generation) {
  // Guards of an earlier instance are read as they are here; settling the removal recovers them.
  CALDERMOSS_TRY(settled,
                 processes.recover(receipt.projectId, receipt.entityId, std::nullopt, false));
  // With nothing recovered no request is sent, so an empty settlements array never goes out.
  if (settled.empty())
    return {};
  json::Value body = json::Value::object();
  body["settlements"] = json::Value::array();
  for (auto& settlement : settled)
    body["settlements"].push_back(std::move(settlement));
  // The path is derived from the receipt's own removalId, which came from the service; an id that
  // gives no path is therefore reported as an invalid response.
  const auto path = settlement::removal_path(receipt.removalId);
  if (!path)
    return std::unexpected(loopback::invalid_response_error());
  // Only the agent service that committed the deletion may be told.
  auto reply = http::exchange(supervisor, http::Method::post, *path + "/native-processes", &body,
                              {}, generation);
  if (!reply)
    return std::unexpected(std::string(loopback::kReconnectingText));
  // Parsed only to prove that the reply is a well-formed receipt; its content is dropped.
  CALDERMOSS_TRY(read, loopback::read_json_response<RemovalReceipt>(std::move(*reply),
                                                                    contracts::read_receipt));
  (void)read;
  return {};
}

}  // namespace

std::expected<Identifier, std::string> Identifier::from_call(const command_binding::Call& call,
                                                             std::string_view name) {
  CALDERMOSS_TRY(text, platform::arg_string(call.invoke(), name));
  return identifier(call, name, std::move(text));
}

// An absent argument is a success with an empty `id`, whereas a present but unusable one such as
// ".." is still an error, so a bad id can't be mistaken for a request to list everything.
std::expected<OptionalIdentifier, std::string> OptionalIdentifier::from_call(
    const command_binding::Call& call, std::string_view name) {
  CALDERMOSS_TRY(text, platform::optional_arg_string(call.invoke(), name));
  if (!text)
    return OptionalIdentifier{};
  CALDERMOSS_TRY(id, identifier(call, name, std::move(*text)));
  return OptionalIdentifier{std::move(id)};
}

std::expected<json::Value, std::string> get_removal_target(
    const sidecar::SidecarSupervisor& supervisor, RemovalKind entity_kind, Identifier entity_id) {
  // A project with id p1 gives /projects/p1/removal-target; any kind other than project takes the
  // /tasks/ branch.
  const std::string path = (entity_kind == RemovalKind::project ? "/projects/" : "/tasks/") +
                           entity_id.segment + "/removal-target";
  CALDERMOSS_TRY(target, get<contracts::RemovalTarget>(supervisor, path, contracts::read_target));
  return contracts::to_json(target);
}

// Once the service has answered, the deletion stands, so a cleanup failure is logged and the page
// still gets a success with the receipt as first received. Only a failed request or a mismatched
// reply becomes an error.
std::expected<json::Value, std::string> delete_project(
    project_secrets::service::ProjectSecretService& secrets,
    const settlement::ProcessOwners& processes, const sidecar::SidecarSupervisor& supervisor,
    Identifier project_id, std::optional<std::string> delete_folder_token) {
  json::Value body = json::Value::object();
  // Without a token the body is an empty object, not null.
  if (delete_folder_token)
    body["deleteFolderToken"] = std::move(*delete_folder_token);
  CALDERMOSS_TRY(result, delete_with<contracts::ProjectDeletionOperationResult>(
                             supervisor, "/projects/" + project_id.segment, body,
                             contracts::read_project_deletion));
  const auto& receipt = result.receipt;
  // Checked before settling, so that cleanup never runs on a receipt for another project. For a
  // project removal, entityId and projectId must both equal the requested id.
  if (receipt.entityKind != RemovalKind::project || receipt.entityId != project_id.text ||
      receipt.projectId != project_id.text)
    return std::unexpected(std::string(kProjectMismatchText));
  const settlement::Services services{supervisor, secrets, processes};
  // The settled receipt replaces the one in `result`, so the answer shows the state after cleanup.
  // No folder choice is passed here; settle_removal is where the page can supply one.
  if (auto settled = settlement::settle_cleanup(receipt, services, std::nullopt))
    result.receipt = std::move(*settled);
  else
    log::always("{}", kProjectCleanupLine);
  return contracts::to_json(result);
}

// Answers without waiting for the settlement report, whose outcome never changes the result.
std::expected<json::Value, std::string> delete_project_task(
    const sidecar::SidecarSupervisor& supervisor, const settlement::ProcessOwners& processes,
    const platform::App& app, Identifier task_id) {
  // Remembered for the report only: the deletion itself goes to whichever instance is current.
  const std::uint64_t generation = supervisor.generation();
  CALDERMOSS_TRY(result, delete_with<contracts::DeleteProjectTaskResult>(
                             supervisor, "/tasks/" + task_id.segment, json::Value(nullptr),
                             contracts::read_task_deletion));
  if (result.taskId != task_id.text || result.receipt.entityKind != RemovalKind::task ||
      result.receipt.entityId != task_id.text)
    return std::unexpected(std::string(kTaskMismatchText));
  // A reply with `deleted` false, or a receipt already cleaned, starts no report.
  if (result.deleted && result.receipt.state != RemovalState::cleaned) {
    // The job may outlive this call, so it captures owned values: a shared pointer keeps the
    // supervisor alive, and the process owners and receipt are copies. A missing runtime
    // short-circuits the test, so spawn is reached only when there is one.
    auto runtime = app.state<async_runtime::Runtime>();
    // Without a thread for it the proof waits as it does without a runtime.
    if (!runtime || (*runtime)
                        ->spawn([supervisor = supervisor.shared_from_this(), processes,
                                 receipt = result.receipt, generation] {
                          reconcile_saved_task_proof(*supervisor, processes, receipt, generation);
                        })
                        .refused()) {
      log::always("{}", kTaskEvidenceLine);
    }
  }
  return contracts::to_json(result);
}

// Runs as the detached job, with nobody to return an error to; the reason for a failure is dropped
// and one fixed line is logged.
void reconcile_saved_task_proof(const sidecar::SidecarSupervisor& supervisor,
                                const settlement::ProcessOwners& processes,
                                const RemovalReceipt& receipt, std::uint64_t generation) {
  if (!report_task_settlements(supervisor, processes, receipt, generation))
    log::always("{}", kTaskEvidenceLine);
}

// Answers with an array in both cases. A given id yields exactly that one receipt, unfiltered,
// while no id yields the pending ones.
std::expected<json::Value, std::string> list_removal_receipts(
    const sidecar::SidecarSupervisor& supervisor, OptionalIdentifier removal_id) {
  if (removal_id.id) {
    CALDERMOSS_TRY(receipt, get<RemovalReceipt>(supervisor, "/removals/" + removal_id.id->segment,
                                                contracts::read_receipt));
    return contracts::to_json(std::vector<RemovalReceipt>{std::move(receipt)});
  }
  CALDERMOSS_TRY(
      stored, get<std::vector<RemovalReceipt>>(supervisor, "/removals", contracts::read_receipts));
  std::vector<RemovalReceipt> pending;
  // Receipts that give no notice are left out and the rest keep their stored order: three stored
  // with one giving none make an array of two.
  for (auto& receipt : stored) {
    if (auto notice = contracts::pending_notice(std::move(receipt)))
      pending.push_back(std::move(*notice));
  }
  return contracts::to_json(pending);
}

// Unlike delete_project, a cleanup failure here is returned to the page as the command's error,
// because settling is all that was asked for.
std::expected<json::Value, std::string> settle_removal(
    const sidecar::SidecarSupervisor& supervisor,
    project_secrets::service::ProjectSecretService& secrets,
    const settlement::ProcessOwners& processes, Identifier removal_id,
    std::optional<contracts::FolderChoice> folder_choice) {
  // The receipt is always the agent service's own, never one the page holds.
  CALDERMOSS_TRY(receipt, get<RemovalReceipt>(supervisor, "/removals/" + removal_id.segment,
                                              contracts::read_receipt));
  const settlement::Services services{supervisor, secrets, processes};
  // An absent folder choice is handed on as absent, not replaced by a default.
  CALDERMOSS_TRY(settled, settlement::settle_cleanup(std::move(receipt), services, folder_choice));
  return contracts::to_json(settled);
}

// Returns the receipt from the service's reply to the acknowledgement, so the page sees the
// resulting record without a second request.
std::expected<json::Value, std::string> acknowledge_removal(
    const sidecar::SidecarSupervisor& supervisor, Identifier removal_id) {
  CALDERMOSS_TRY(
      receipt, post<RemovalReceipt>(supervisor, "/removals/" + removal_id.segment + "/acknowledge",
                                    json::Value(nullptr), contracts::read_receipt));
  return contracts::to_json(receipt);
}

// Only forwards the request: the revealing is left to the agent service, and the page gets its
// parsed result.
std::expected<json::Value, std::string> reveal_removal_files(
    const sidecar::SidecarSupervisor& supervisor, Identifier removal_id) {
  CALDERMOSS_TRY(result, post<contracts::RevealRemovalFilesResult>(
                             supervisor, "/removals/" + removal_id.segment + "/reveal",
                             json::Value(nullptr), contracts::read_reveal));
  return contracts::to_json(result);
}

}  // namespace caldermoss::deletion::commands
