/*
 * Maps the service's workflow reply to a WorkflowState and back through one field table, kState,
 * whose nested forms each handle one member. Of the view only the status is kept, and of the copy
 * only whether there is one, so writing a state does not restore what was read. Rules that tie
 * several members together are in valid(), apart from the table.
 */
#include "imports/source/copy/manager/source_recovery/workflow_state.hpp"

#include <nlohmann/json.hpp>

#include "imports/source/check_journal/forms.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::source_copy_manager::source_recovery {

// The view and the stored source each name an import and a revision, and they must agree. With the
// view at revision 5 and the source at 4, the state is refused even though each half is valid
// alone.
bool WorkflowState::valid() const {
  if (!view.valid() || !source.valid())
    return false;
  if (view.import_ref != source.import_ref || view.revision != source.revision)
    return false;
  if (source_operation && !source_operation->valid())
    return false;
  // Both ids are optional: an absent one passes, a present one must be a UUID.
  if (source_completion_id && !safe_text::uuid(*source_completion_id))
    return false;
  return !suggestion_review_operation_id || safe_text::uuid(*suggestion_review_operation_id);
}

namespace {

namespace record = json::record;
using record::nullable;
using record::required;
using source_check_journal::forms::kObjects;

// The view is the whole workflow view; settling reads only its status, and the workflow commands
// check the rest with their own reader whenever they show it.
struct ViewStatus {
  types::StatusView status;
};
constexpr auto kViewStatus = record::fields<ViewStatus>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    required<record::Via<types::StatusViewForm>>("status", &ViewStatus::status));

struct StatusInView {
  using type = types::StatusView;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(view, record::Of<kViewStatus>::read(v, path));
    return std::move(view.status);
  }
  // Only the status member goes out; the other view members were dropped on reading.
  static void write(const type& status, json::Value& out) {
    record::write(kViewStatus, ViewStatus{status}, out);
  }
};

// The owned copy itself is the copy records' to read; here only whether there is one counts.
struct CopyHeld {
  using type = bool;
  // The value's shape is not looked at: null gives false, while even an empty object gives true.
  static record::Read<bool> read(const json::Value& v) { return !v.is_null(); }
  // The flag cannot supply the copy's contents, so null is written for true as well as false, and
  // reading that output back gives false.
  static void write(bool, json::Value& out) { out = nullptr; }
};

// Every member is required, even those whose value may be null.
constexpr auto kOperation = record::fields<SourceOperation>(
    kObjects, required<record::Text>("operationId", &SourceOperation::operation_id),
    nullable<record::Of<source_check_journal::forms::kOwner>>("owner", &SourceOperation::owner),
    nullable<record::Text>("legacyObservedBoot", &SourceOperation::legacy_observed_boot));

constexpr auto kState = record::fields<WorkflowState>(
    kObjects, required<StatusInView>("view", &WorkflowState::view),
    required<CopyHeld>("copy", &WorkflowState::has_copy),
    required<record::Via<source_types::StoredSourceForm>>("source", &WorkflowState::source),
    nullable<record::Of<kOperation>>("sourceOperation", &WorkflowState::source_operation),
    nullable<record::Text>("sourceCompletionId", &WorkflowState::source_completion_id),
    nullable<record::Text>("suggestionReviewOperationId",
                           &WorkflowState::suggestion_review_operation_id));

}  // namespace

std::expected<WorkflowState, json::ReadError> WorkflowStateForm::read(const json::Value& v,
                                                                      std::string_view path) {
  return record::Of<kState>::read(v, path);
}

void WorkflowStateForm::write(const WorkflowState& s, json::Value& out) {
  record::write(kState, s, out);
}

}  // namespace caldermoss::imports::source_copy_manager::source_recovery
