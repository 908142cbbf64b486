/*
 * Reads and writes the JSON forms of removal targets, receipts and deletion results. Reading opens
 * a strict reader on the value, takes the members one by one and ends with finish; the first
 * failure stops it and is returned as a ReadError. Targets and receipts share a block of members
 * through read_entity and write_entity, and the two deletion results each nest a receipt, so a
 * change to the receipt form reaches its standalone, listed and nested uses alike. pending_notice
 * stands apart from the conversions: it decides whether a receipt still has something to tell the
 * user, and in what wording.
 */
#include "deletion/contracts/contracts.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/read_members.hpp"
#include "result/try.hpp"

namespace caldermoss::deletion::contracts {
namespace {

using json::ObjectReader;
using json::ReadError;

using json::members::read_enum;
using json::members::read_optional_enum;

// Opens a value as an object in which unknown members are refused. The path says where the value
// sits in a larger document; read_receipts passes one for its elements, while the readers of a
// single record leave it empty.
std::expected<ObjectReader, ReadError> strict(const json::Value& value, std::string path = {}) {
  return ObjectReader::over(value, json::UnknownMembers::reject, std::move(path));
}

// The members a target and a receipt share, in their order.
template <class R>
std::expected<void, ReadError> read_entity(ObjectReader& r, R& out) {
  // Reading stops at the first member that fails, so this order decides which error is reported
  // when several members are bad: with both entityKind and title wrong, only entityKind is named.
  CALDERMOSS_TRY_ASSIGN(out.entityKind, read_enum<RemovalKind>(r, "entityKind"));
  CALDERMOSS_TRY_ASSIGN(out.entityId, r.string("entityId"));
  CALDERMOSS_TRY_ASSIGN(out.projectId, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(out.title, r.string("title"));
  CALDERMOSS_TRY_ASSIGN(out.taskCount, r.integer<std::uint32_t>("taskCount"));
  CALDERMOSS_TRY_ASSIGN(out.activeRunCount, r.integer<std::uint32_t>("activeRunCount"));
  CALDERMOSS_TRY_ASSIGN(out.savedWorkspaceCount, r.integer<std::uint32_t>("savedWorkspaceCount"));
  CALDERMOSS_TRY_ASSIGN(out.savedWorkspaceChangeRisk, read_optional_enum<SavedWorkspaceChangeRisk>(
                                                          r, "savedWorkspaceChangeRisk"));
  return {};
}

// The counterpart of read_entity: a member added to one has to be added to the other, or strict
// reading of our own output would no longer match. It adds to an object the caller has already
// created. The change risk is left out when it has no value, not written as null.
template <class R>
void write_entity(json::Value& out, const R& record) {
  out["entityKind"] = std::string(named_enum::to_string(record.entityKind));
  out["entityId"] = record.entityId;
  out["projectId"] = record.projectId;
  out["title"] = record.title;
  out["taskCount"] = record.taskCount;
  out["activeRunCount"] = record.activeRunCount;
  out["savedWorkspaceCount"] = record.savedWorkspaceCount;
  if (record.savedWorkspaceChangeRisk)
    out["savedWorkspaceChangeRisk"] =
        std::string(named_enum::to_string(*record.savedWorkspaceChangeRisk));
}

// Works on a reader that is already open, which lets a top-level receipt, a list element and a
// nested receipt share one implementation. It also finishes that reader, so callers must not
// expect to read further members from it.
std::expected<RemovalReceipt, ReadError> receipt_from(ObjectReader& r) {
  RemovalReceipt out;
  CALDERMOSS_CHECK(read_entity(r, out));
  CALDERMOSS_TRY_ASSIGN(out.removalId, r.string("removalId"));
  CALDERMOSS_TRY_ASSIGN(out.state, read_enum<RemovalState>(r, "state"));
  CALDERMOSS_TRY_ASSIGN(out.message, r.string("message"));
  CALDERMOSS_TRY_ASSIGN(out.createdAt, r.string("createdAt"));
  CALDERMOSS_TRY_ASSIGN(out.updatedAt, r.string("updatedAt"));
  CALDERMOSS_TRY_ASSIGN(out.acknowledgedAt, r.optional_string("acknowledgedAt"));
  CALDERMOSS_TRY_ASSIGN(out.deleteProjectFiles, r.optional_boolean("deleteProjectFiles"));
  CALDERMOSS_TRY_ASSIGN(out.folderDecisionRequired, r.optional_boolean("folderDecisionRequired"));
  // Only an absent member means the default: null is not a boolean.
  if (r.has("retryable")) {
    CALDERMOSS_TRY_ASSIGN(out.retryable, r.boolean("retryable"));
  }
  // Ends the strict reading of this object, so a newly added member must be read above this line.
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// Only the inner reader is finished here, by receipt_from. The reader passed in belongs to the
// enclosing result, whose own function still has to finish it.
std::expected<RemovalReceipt, ReadError> nested_receipt(ObjectReader& r) {
  CALDERMOSS_TRY(inner, r.object("receipt"));
  return receipt_from(inner);
}

json::Value optional_bool(const std::optional<bool>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

// The folder token is the one member a target has beyond the shared block; it may be missing, and
// to_json then leaves it out again.
std::expected<RemovalTarget, ReadError> read_target(const json::Value& value) {
  CALDERMOSS_TRY(r, strict(value));
  RemovalTarget out;
  CALDERMOSS_CHECK(read_entity(r, out));
  CALDERMOSS_TRY_ASSIGN(out.projectFolderToken, r.optional_string("projectFolderToken"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

std::expected<RemovalReceipt, ReadError> read_receipt(const json::Value& value) {
  CALDERMOSS_TRY(r, strict(value));
  return receipt_from(r);
}

// All or nothing: one unreadable receipt fails the whole list, and the receipts read before it are
// dropped. An empty array is valid and gives an empty vector.
std::expected<std::vector<RemovalReceipt>, ReadError> read_receipts(const json::Value& value) {
  if (!value.is_array())
    return std::unexpected(ReadError{json::ReadErrorKind::wrong_type, "expected an array", ""});
  std::vector<RemovalReceipt> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The index becomes the start of the error path, so a fault in the third receipt is reported
    // under "[2]".
    CALDERMOSS_TRY(r, strict(value[i], "[" + std::to_string(i) + "]"));
    CALDERMOSS_TRY(receipt, receipt_from(r));
    out.push_back(std::move(receipt));
  }
  return out;
}

// A deletion result is valid only with a readable receipt inside it, whatever the deleted flag
// says.
std::expected<DeleteProjectTaskResult, ReadError> read_task_deletion(const json::Value& value) {
  CALDERMOSS_TRY(r, strict(value));
  DeleteProjectTaskResult out;
  CALDERMOSS_TRY_ASSIGN(out.taskId, r.string("taskId"));
  CALDERMOSS_TRY_ASSIGN(out.deleted, r.boolean("deleted"));
  CALDERMOSS_TRY_ASSIGN(out.message, r.string("message"));
  CALDERMOSS_TRY_ASSIGN(out.receipt, nested_receipt(r));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

std::expected<ProjectDeletionOperationResult, ReadError> read_project_deletion(
    const json::Value& value) {
  CALDERMOSS_TRY(r, strict(value));
  ProjectDeletionOperationResult out;
  CALDERMOSS_TRY_ASSIGN(out.projectId, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(out.projectName, r.string("projectName"));
  CALDERMOSS_TRY_ASSIGN(out.deleted, r.boolean("deleted"));
  CALDERMOSS_TRY_ASSIGN(out.message, r.string("message"));
  CALDERMOSS_TRY_ASSIGN(out.receipt, nested_receipt(r));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

std::expected<RevealRemovalFilesResult, ReadError> read_reveal(const json::Value& value) {
  CALDERMOSS_TRY(r, strict(value));
  RevealRemovalFilesResult out;
  CALDERMOSS_TRY_ASSIGN(out.opened, r.boolean("opened"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

json::Value to_json(const RemovalTarget& target) {
  json::Value out = json::Value::object();
  write_entity(out, target);
  if (target.projectFolderToken)
    out["projectFolderToken"] = *target.projectFolderToken;
  return out;
}

// Members without a value are written in two ways here: acknowledgedAt is always present and
// becomes null, while the two folder flags are left out altogether. A consumer can therefore rely
// on finding acknowledgedAt, but has to allow for the flags being absent.
json::Value to_json(const RemovalReceipt& receipt) {
  json::Value out = json::Value::object();
  write_entity(out, receipt);
  out["removalId"] = receipt.removalId;
  out["state"] = std::string(named_enum::to_string(receipt.state));
  out["message"] = receipt.message;
  out["createdAt"] = receipt.createdAt;
  out["updatedAt"] = receipt.updatedAt;
  out["acknowledgedAt"] =
      receipt.acknowledgedAt ? json::Value(*receipt.acknowledgedAt) : json::Value(nullptr);
  if (receipt.deleteProjectFiles)
    out["deleteProjectFiles"] = optional_bool(receipt.deleteProjectFiles);
  if (receipt.folderDecisionRequired)
    out["folderDecisionRequired"] = optional_bool(receipt.folderDecisionRequired);
  // Always written, although receipt_from accepts a receipt without it, so a receipt that arrived
  // without the member leaves with the default spelled out.
  out["retryable"] = receipt.retryable;
  return out;
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
json::Value to_json(const std::vector<RemovalReceipt>& receipts) {
  json::Value out = json::Value::array();
  for (const auto& receipt : receipts)
    out.push_back(to_json(receipt));
  return out;
}

json::Value to_json(const DeleteProjectTaskResult& result) {
  json::Value out = json::Value::object();
  out["taskId"] = result.taskId;
  out["deleted"] = result.deleted;
  out["message"] = result.message;
  out["receipt"] = to_json(result.receipt);
  return out;
}

json::Value to_json(const ProjectDeletionOperationResult& result) {
  json::Value out = json::Value::object();
  out["projectId"] = result.projectId;
  out["projectName"] = result.projectName;
  out["deleted"] = result.deleted;
  out["message"] = result.message;
  out["receipt"] = to_json(result.receipt);
  return out;
}

json::Value to_json(const RevealRemovalFilesResult& result) {
  json::Value out = json::Value::object();
  out["opened"] = result.opened;
  return out;
}

// Gives the receipt to show as a notice, or nothing when there is nothing left to say. The receipt
// is taken by value, so the rewriting below changes only this copy and the caller's record keeps
// its state. For example, an unacknowledged cleaned receipt for a task gives nothing, while one
// for any other kind comes back as a retryable attention notice.
std::optional<RemovalReceipt> pending_notice(RemovalReceipt receipt) {
  // Checked before the state, so an acknowledged receipt gives no notice even if it is in the
  // attention state.
  if (receipt.acknowledgedAt)
    return std::nullopt;
  // Any state other than cleaned is shown exactly as recorded, with its own message and retryable
  // flag.
  if (receipt.state != RemovalState::cleaned)
    return receipt;
  if (receipt.entityKind == RemovalKind::task)
    return std::nullopt;
  // Only state, message and retryable are replaced. The removal id, the entity members and the
  // times stay, so the notice still identifies the removal it came from.
  receipt.state = RemovalState::attention;
  receipt.message = std::string(kStoredValuesPendingText);
  receipt.retryable = true;
  return receipt;
}

}  // namespace caldermoss::deletion::contracts
