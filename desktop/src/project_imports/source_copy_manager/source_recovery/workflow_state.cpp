/*
 * Holds the stored workflow state that source recovery works from, and converts it from and to
 * JSON. Reading checks structure and types, and valid() then checks values and the agreement
 * between parts, so a state that was read still needs valid() before it is relied on. The reader
 * is strict about the outer object and the source operation but lenient about the view, of which
 * it keeps only the status. Absent optional values are written as nulls, because the reader wants
 * the keys present.
 */
#include "project_imports/source_copy_manager/source_recovery/workflow_state.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::project_imports::source_copy_manager::source_recovery {

// The view and the source are stored side by side, so they must name the same import at the same
// revision; a view at revision 3 beside a source at revision 2 is refused. The source operation
// and the two ids may be absent, but are checked when present.
bool WorkflowState::valid() const {
  if (!view.valid() || !source.valid())
    return false;
  if (view.import_ref != source.import_ref || view.revision != source.revision)
    return false;
  if (source_operation && !source_operation->valid())
    return false;
  if (source_completion_id && !safe_text::uuid(*source_completion_id))
    return false;
  return !suggestion_review_operation_id || safe_text::uuid(*suggestion_review_operation_id);
}

namespace {

// The owner and the legacy boot value may be null, which leaves the field empty. They are fetched
// with value() first so that null can be told apart before the typed reader runs.
std::expected<SourceOperation, json::ReadError> read_operation(const json::Value& v,
                                                               std::string path) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(v, json::UnknownMembers::reject, path));
  SourceOperation op;
  CALDERMOSS_TRY_ASSIGN(op.operation_id, r.string("operationId"));
  CALDERMOSS_TRY(owner, r.value("owner"));
  if (!owner->is_null()) {
    CALDERMOSS_TRY_ASSIGN(op.owner, source_check_journal::read_owner(*owner));
  }
  CALDERMOSS_TRY(legacy, r.value("legacyObservedBoot"));
  if (!legacy->is_null()) {
    CALDERMOSS_TRY_ASSIGN(op.legacy_observed_boot, json::as_string(*legacy, "legacyObservedBoot"));
  }
  CALDERMOSS_CHECK(r.finish());
  return op;
}

// Two layers of outcome: an error for a missing or mistyped member, and an empty optional for a
// null one. Callers must not treat the second as a failure.
std::expected<std::optional<std::string>, json::ReadError> nullable_string(json::ObjectReader& r,
                                                                           std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  if (v->is_null())
    return std::optional<std::string>{};
  CALDERMOSS_TRY(text, json::as_string(*v, r.member_path(name)));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// Unknown members of the outer object are rejected, so a new member has to be read here before
// anything stores it.
std::expected<WorkflowState, json::ReadError> WorkflowStateForm::read(const json::Value& v,
                                                                      std::string_view path) {
  // Every member is required, even those whose value may be null.
  CALDERMOSS_TRY(r, json::ObjectReader::over(v, json::UnknownMembers::reject, std::string(path)));
  WorkflowState s;
  // The view is the whole workflow view; settling reads only its status, and the workflow
  // commands check the rest with their own reader whenever they show it.
  CALDERMOSS_TRY(view, r.value("view"));
  // Unknown members are ignored at this level only; a strict reader would fail on the parts of the
  // view that are not read here.
  CALDERMOSS_TRY(view_reader, json::ObjectReader::over(*view, json::UnknownMembers::ignore,
                                                       r.member_path("view")));
  CALDERMOSS_TRY(status, view_reader.value("status"));
  CALDERMOSS_TRY_ASSIGN(s.view,
                        types::StatusViewForm::read(*status, view_reader.member_path("status")));
  // The owned copy itself is the copy records' to read; here only whether there is one counts.
  CALDERMOSS_TRY(copy, r.value("copy"));
  // Only null means there is no copy; the value is not otherwise examined, so a malformed copy
  // does not fail this read.
  s.has_copy = !copy->is_null();
  CALDERMOSS_TRY(source, r.value("source"));
  CALDERMOSS_TRY_ASSIGN(s.source,
                        source_types::StoredSourceForm::read(*source, r.member_path("source")));
  CALDERMOSS_TRY(operation, r.value("sourceOperation"));
  if (!operation->is_null()) {
    CALDERMOSS_TRY_ASSIGN(s.source_operation,
                          read_operation(*operation, r.member_path("sourceOperation")));
  }
  CALDERMOSS_TRY_ASSIGN(s.source_completion_id, nullable_string(r, "sourceCompletionId"));
  CALDERMOSS_TRY_ASSIGN(s.suggestion_review_operation_id,
                        nullable_string(r, "suggestionReviewOperationId"));
  CALDERMOSS_CHECK(r.finish());
  return s;
}

// Replaces whatever out held before. It does not call valid(), so an inconsistent state is written
// as it stands.
void WorkflowStateForm::write(const WorkflowState& s, json::Value& out) {
  out = json::Value::object();
  out["view"] = json::Value::object();
  // Indexing creates the status member and hands the form a reference to fill in place.
  types::StatusViewForm::write(s.view, out["view"]["status"]);
  out["copy"] = nullptr;
  source_types::StoredSourceForm::write(s.source, out["source"]);
  if (s.source_operation) {
    // This reference points into out, so finish with it before adding another member to out; a
    // JSON object that keeps insertion order may move its members when it grows.
    json::Value& op = out["sourceOperation"];
    op = json::Value::object();
    op["operationId"] = s.source_operation->operation_id;
    if (s.source_operation->owner)
      source_check_journal::write_owner(*s.source_operation->owner, op["owner"]);
    else
      op["owner"] = nullptr;
    op["legacyObservedBoot"] = s.source_operation->legacy_observed_boot
                                   ? json::Value(*s.source_operation->legacy_observed_boot)
                                   : json::Value();
  } else {
    out["sourceOperation"] = nullptr;
  }
  // A default-constructed JSON value is null, which nullable_string() reads back as an empty
  // optional.
  out["sourceCompletionId"] =
      s.source_completion_id ? json::Value(*s.source_completion_id) : json::Value();
  out["suggestionReviewOperationId"] = s.suggestion_review_operation_id
                                           ? json::Value(*s.suggestion_review_operation_id)
                                           : json::Value();
}

}  // namespace caldermoss::project_imports::source_copy_manager::source_recovery
