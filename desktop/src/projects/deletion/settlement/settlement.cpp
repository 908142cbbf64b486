/*
 * Takes a committed removal from process settlement to vault cleanup by posting to the agent
 * service and going on from the receipt in each reply. settle_cleanup runs the steps in order and
 * ends in finish_native_cleanup, which acts only on cleaned projects. recover_saved_removals sends
 * listed receipts through settle_cleanup one after another, while recover_late_task_removal
 * reports a single run's settlements and does not go on to the vault stage. A native step that
 * cannot be completed gives a receipt marked attention; a failed request gives an error text.
 */
#include "projects/deletion/settlement/settlement.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "log/log.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "vault/project_secrets/validation/validation.hpp"

namespace caldermoss::deletion::settlement {
namespace {

namespace http = sidecar::supervisor_http;
using contracts::RemovalKind;
using contracts::RemovalState;

std::expected<RemovalReceipt, std::string> post_receipt(const Services& services,
                                                        const std::string& path,
                                                        const json::Value& body) {
  return http::post_sidecar_json<RemovalReceipt>(services.supervisor, path, body,
                                                 contracts::read_receipt);
}

// Only the local copy changes and nothing is posted, so the agent service keeps the state it had
// and the removal can be taken up again later.
RemovalReceipt needs_attention(RemovalReceipt receipt, std::string_view message) {
  receipt.state = RemovalState::attention;
  receipt.message = std::string(message);
  return receipt;
}

// The vault scope is the project id exactly as the receipt names it, and only the removed
// project's own: the secret service trims what it is given, so an id with surrounding space would
// name another project's values.
bool own_vault_scope(const RemovalReceipt& receipt) {
  // On a project's receipt both ids must name the same project; otherwise the delete would reach
  // the values of a project that is not being removed. An id such as "p1 " that normalizes to "p1"
  // fails the comparison below.
  if (receipt.entityId != receipt.projectId)
    return false;
  auto normalized = project_secrets::validation::normalize_required(receipt.projectId, "projectId");
  return normalized && *normalized == receipt.projectId;
}

}  // namespace

std::expected<std::vector<json::Value>, std::string> ProcessOwners::recover(
    const std::string& project_id, const std::optional<std::string>& task_id,
    const std::optional<std::string>& run_id, bool settle_stale) const {
  // Calling an empty std::function would throw; the error returned instead becomes an attention
  // receipt in settle_cleanup.
  if (!recover_)
    return std::unexpected(std::string(kOwnersUnavailableText));
  return recover_(project_id, task_id, run_id, settle_stale);
}

std::optional<std::string> removal_path(std::string_view removal_id) {
  auto segment = sidecar::loopback_client::encode_path_segment(removal_id);
  if (!segment)
    return std::nullopt;
  return "/removals/" + *segment;
}

std::expected<RemovalReceipt, std::string> settle_cleanup(RemovalReceipt receipt,
                                                          const Services& services,
                                                          std::optional<FolderChoice> folder) {
  const auto path = removal_path(receipt.removalId);
  if (!path)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  const std::string settle_path = *path + "/settle";
  // Without a folder choice this stays an empty object. An unset choice also differs from keep in
  // the last condition below, so the settle request is then posted with that empty object.
  json::Value settle_body = json::Value::object();
  if (folder)
    settle_body["folderChoice"] = std::string(named_enum::to_string(*folder));

  // Keeping the folder is told first: it decides nothing about the processes.
  if (folder == FolderChoice::keep)
    CALDERMOSS_TRY_ASSIGN(receipt, post_receipt(services, settle_path, settle_body));
  // Reached with the given receipt or with the reply to the keep request; once cleaned, process
  // recovery is skipped and only the vault stage is left.
  if (receipt.state == RemovalState::cleaned)
    return finish_native_cleanup(std::move(receipt), services);

  // Left unset, this asks for the processes of the whole project. A task removal has to name its
  // task, or processes of the project's other tasks would be recovered too.
  std::optional<std::string> task;
  if (receipt.entityKind == RemovalKind::task)
    task = receipt.entityId;
  auto settled = services.owners.recover(receipt.projectId, task);
  // The run ends before a delete choice has been sent, so the agent service has not been told to
  // delete the folder while its processes are unaccounted for.
  if (!settled)
    return needs_attention(std::move(receipt), kProcessEvidenceText);
  // Having no processes to settle is not a failure: the report is skipped and the settle request
  // below still goes out.
  if (!settled->empty()) {
    json::Value body = json::Value::object();
    body["settlements"] = json::Value::array();
    for (auto& settlement : *settled)
      body["settlements"].push_back(std::move(settlement));
    // The reply may name the same removal differently only if the agent service is broken; its
    // next path is checked like the first.
    const auto current = removal_path(receipt.removalId);
    if (!current)
      return std::unexpected(sidecar::loopback_client::invalid_response_error());
    // The reply replaces the receipt. If it already says cleaned, the settle request below is not
    // sent.
    CALDERMOSS_TRY_ASSIGN(receipt, post_receipt(services, *current + "/native-processes", body));
  }
  // A folder may only be deleted once nothing of the removal runs any more.
  if (folder != FolderChoice::keep && receipt.state != RemovalState::cleaned)
    CALDERMOSS_TRY_ASSIGN(receipt, post_receipt(services, settle_path, settle_body));
  // Can be called in whatever state the receipt is, as unfinished and task receipts come back
  // unchanged. A stopping project with one settlement and the delete choice posts
  // native-processes, then settle, and if that reply says cleaned, its values are deleted and
  // native-cleanup-confirmed is posted.
  return finish_native_cleanup(std::move(receipt), services);
}

std::expected<RemovalReceipt, std::string> finish_native_cleanup(RemovalReceipt receipt,
                                                                 const Services& services) {
  if (receipt.entityKind != RemovalKind::project || receipt.state != RemovalState::cleaned)
    return receipt;
  if (!own_vault_scope(receipt))
    return needs_attention(std::move(receipt), kStoredValuesText);
  // The values must be gone before the confirmation is posted; the other way round, a failed
  // delete would leave values behind that the agent service counts as removed. If the confirmation
  // itself fails, a later run may ask for the same delete again.
  if (auto removed = services.secrets.delete_project_secrets_after_commit(receipt.projectId);
      !removed)
    return needs_attention(std::move(receipt), kStoredValuesText);
  const auto path = removal_path(receipt.removalId);
  if (!path)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return post_receipt(services, *path + "/native-cleanup-confirmed", json::Value(nullptr));
}

void recover_saved_removals(const Services& services, std::uint64_t generation) {
  // The list request carries no generation, so this check comes first to avoid starting work for
  // an agent service that has already been replaced.
  if (services.supervisor.generation() != generation)
    return;
  auto receipts = http::get_sidecar_json<std::vector<RemovalReceipt>>(
      services.supervisor, "/removals", contracts::read_receipts);
  if (!receipts) {
    log::always("{}", kListUnavailableLine);
    return;
  }
  for (auto& receipt : *receipts) {
    // Another agent service has its own recovery; this one's list is stale for it.
    if (services.supervisor.generation() != generation)
      return;
    // One failed removal is logged and the loop goes on to the next. An attention receipt counts
    // as success here and is not logged. No folder choice is passed, so none is made on the user's
    // behalf.
    if (!settle_cleanup(std::move(receipt), services, std::nullopt))
      log::always("{}", kSettlementUncheckedLine);
  }
}

std::expected<void, std::string> recover_late_task_removal(const platform::App& app,
                                                           const std::string& project_id,
                                                           const std::string& task_id,
                                                           const std::string& run_id) {
  auto supervisor = app.state<sidecar::SidecarSupervisor>();
  if (!supervisor)
    return std::unexpected(std::string(sidecar::loopback_client::kNotReadyText));
  // The report is only for the agent service whose removals are read here.
  const std::uint64_t generation = (*supervisor)->generation();
  // The generation is read before this list. Read afterwards, it could belong to a newer agent
  // service than the one that supplied the list, and the report would be bound to the wrong one.
  CALDERMOSS_TRY(receipts, http::get_sidecar_json<std::vector<RemovalReceipt>>(
                               **supervisor, "/removals", contracts::read_receipts));
  // Only a removal of the task itself matches, not one of its whole project. One in attention
  // still matches, since every state but cleaned counts as outstanding.
  const auto removal = std::find_if(receipts.begin(), receipts.end(), [&](const auto& r) {
    return r.entityKind == RemovalKind::task && r.projectId == project_id &&
           r.entityId == task_id && r.state != RemovalState::cleaned;
  });
  if (removal == receipts.end())
    return {};
  // Looked up only after a removal is found, so missing process owners are no error when there is
  // nothing to report.
  auto owners = app.state<ProcessOwners>();
  if (!owners)
    return std::unexpected(std::string(kOwnersUnavailableText));
  // The run id narrows recovery to this run; settle_cleanup passes none and covers the whole task.
  CALDERMOSS_TRY(settled, (*owners)->recover(project_id, task_id, run_id));
  if (settled.empty())
    return {};
  const auto path = removal_path(removal->removalId);
  if (!path)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  json::Value body = json::Value::object();
  body["settlements"] = json::Value::array();
  for (auto& settlement : settled)
    body["settlements"].push_back(std::move(settlement));
  CALDERMOSS_TRY(reply, http::post_sidecar_json_for_generation(**supervisor, generation,
                                                               *path + "/native-processes", body));
  // The receipt is read only to check that the reply is well formed, then dropped; later steps of
  // the removal are not driven from here.
  if (!contracts::read_receipt(reply))
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return {};
}

}  // namespace caldermoss::deletion::settlement
