/*
 * Converts removal records between parsed JSON and typed structs. One constexpr form lists each
 * record's members, and the read function and to_json overload for that record both run on it, so
 * a member changed in the form changes in both directions. The receipt form is also nested in the
 * task and project results and in the receipt list. pending_notice works apart from the forms: it
 * takes a receipt that has been read and decides whether, and in what wording, it is shown.
 */
#include "projects/deletion/contracts/contracts.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"

namespace caldermoss::deletion::contracts {
namespace {

using json::ReadError;
namespace record = json::record;
using record::Name;
using record::required;
using record::Text;
using U32 = record::Int<std::uint32_t>;

constexpr record::Options kStrict{.array_form = false, .located = true};

// The members a target and a receipt share, in their order, then the record's own.
template <class R, class... Own>
constexpr auto entity_form(Own... own) {
  // The member pointers are taken from R, so a record given here must have all eight shared fields
  // under these names; renaming one in only one of the two structs stops the build.
  return record::fields<R>(
      kStrict, required<Name<RemovalKind>>("entityKind", &R::entityKind),
      required<Text>("entityId", &R::entityId), required<Text>("projectId", &R::projectId),
      required<Text>("title", &R::title), required<U32>("taskCount", &R::taskCount),
      required<U32>("activeRunCount", &R::activeRunCount),
      required<U32>("savedWorkspaceCount", &R::savedWorkspaceCount),
      record::optional<Name<SavedWorkspaceChangeRisk>>("savedWorkspaceChangeRisk",
                                                       &R::savedWorkspaceChangeRisk),
      own...);
}

constexpr auto kTarget = entity_form<RemovalTarget>(
    record::optional<Text>("projectFolderToken", &RemovalTarget::projectFolderToken));

using Receipt = RemovalReceipt;
// record::Of takes this form as a template argument in kTask, kProject and Receipts, so it must
// stay constexpr and stand before them.
constexpr auto kReceipt = entity_form<Receipt>(
    required<Text>("removalId", &Receipt::removalId),
    required<Name<RemovalState>>("state", &Receipt::state),
    required<Text>("message", &Receipt::message), required<Text>("createdAt", &Receipt::createdAt),
    required<Text>("updatedAt", &Receipt::updatedAt),
    record::or_null<Text>("acknowledgedAt", &Receipt::acknowledgedAt),
    record::optional<record::Bool>("deleteProjectFiles", &Receipt::deleteProjectFiles),
    record::optional<record::Bool>("folderDecisionRequired", &Receipt::folderDecisionRequired),
    // Only an absent member means the default: null is not a boolean.
    record::absent_or<record::Bool>("retryable", &Receipt::retryable));

using Task = DeleteProjectTaskResult;
constexpr auto kTask = record::fields<Task>(
    kStrict, required<Text>("taskId", &Task::taskId),
    required<record::Bool>("deleted", &Task::deleted), required<Text>("message", &Task::message),
    required<record::Of<kReceipt>>("receipt", &Task::receipt));

using Project = ProjectDeletionOperationResult;
constexpr auto kProject =
    record::fields<Project>(kStrict, required<Text>("projectId", &Project::projectId),
                            required<Text>("projectName", &Project::projectName),
                            required<record::Bool>("deleted", &Project::deleted),
                            required<Text>("message", &Project::message),
                            required<record::Of<kReceipt>>("receipt", &Project::receipt));

constexpr auto kReveal = record::fields<RevealRemovalFilesResult>(
    kStrict, required<record::Bool>("opened", &RevealRemovalFilesResult::opened));

using Receipts = record::List<record::Of<kReceipt>>;

}  // namespace

std::expected<RemovalTarget, ReadError> read_target(const json::Value& value) {
  return record::read(kTarget, value);
}

std::expected<RemovalReceipt, ReadError> read_receipt(const json::Value& value) {
  return record::read(kReceipt, value);
}

std::expected<std::vector<RemovalReceipt>, ReadError> read_receipts(const json::Value& value) {
  // Anything but an array is turned down here as wrong_type, so Receipts::read is handed only
  // arrays; an empty array gets past this check.
  if (!value.is_array())
    return std::unexpected(ReadError{json::ReadErrorKind::wrong_type, "expected an array", ""});
  return Receipts::read(value, "");
}

std::expected<DeleteProjectTaskResult, ReadError> read_task_deletion(const json::Value& value) {
  return record::read(kTask, value);
}

std::expected<ProjectDeletionOperationResult, ReadError> read_project_deletion(
    const json::Value& value) {
  return record::read(kProject, value);
}

std::expected<RevealRemovalFilesResult, ReadError> read_reveal(const json::Value& value) {
  return record::read(kReveal, value);
}

json::Value to_json(const RemovalTarget& target) {
  return record::write(kTarget, target);
}

json::Value to_json(const RemovalReceipt& receipt) {
  return record::write(kReceipt, receipt);
}

json::Value to_json(const std::vector<RemovalReceipt>& receipts) {
  return record::write_list<record::Of<kReceipt>>(receipts);
}

json::Value to_json(const DeleteProjectTaskResult& result) {
  return record::write(kTask, result);
}

json::Value to_json(const ProjectDeletionOperationResult& result) {
  return record::write(kProject, result);
}

json::Value to_json(const RevealRemovalFilesResult& result) {
  return record::write(kReveal, result);
}

std::optional<RemovalReceipt> pending_notice(RemovalReceipt receipt) {
  // This test comes before the state is looked at, so an acknowledged receipt is dropped even when
  // it is stopping or needs attention.
  if (receipt.acknowledgedAt)
    return std::nullopt;
  // Stopping and attention receipts go back unchanged, with the message and retryable flag they
  // came with.
  if (receipt.state != RemovalState::cleaned)
    return receipt;
  if (receipt.entityKind == RemovalKind::task)
    return std::nullopt;
  // Only a cleaned project gets here. Its receipt goes in as cleaned and comes out as attention,
  // with the stored-values message and retryable set even if it arrived false; ids, counts and
  // times stay. The parameter is held by value, so the rewrite does not reach a receipt the caller
  // copied in.
  receipt.state = RemovalState::attention;
  receipt.message = std::string(kStoredValuesPendingText);
  receipt.retryable = true;
  return receipt;
}

}  // namespace caldermoss::deletion::contracts
