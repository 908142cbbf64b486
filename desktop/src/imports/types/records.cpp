/*
 * Checks import records against their value rules and builds the feature's fixed-wording errors.
 * Checks nest: a status view asks its blocker, capabilities and report, and a capability asks its
 * own blocker and repair scope. They stop at the first broken rule and return a bare false, so the
 * caller does not learn which rule failed. The error factories share one helper, and the
 * interruption update reuses one of them to change a view in place.
 */
#include "digest/digest.hpp"
#include "imports/types/safe_error.hpp"
#include "imports/types/status_view.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::types {
namespace {

using safe_text::safe_text;
using safe_text::uuid;

// An empty list passes, so callers that need at least one entry must check that themselves.
bool all_safe(const std::vector<std::string>& texts, std::size_t max) {
  for (const auto& t : texts) {
    if (!safe_text(t, max))
      return false;
  }
  return true;
}

// Zero fails, so a record still holding its default revision is not valid; 1 and kMaxRevision
// itself both pass.
bool revision_in_range(std::uint64_t revision) {
  return revision >= 1 && revision <= kMaxRevision;
}

// Copies the text into the record and leaves `field` absent, so these errors point at no
// particular input.
SafeError make(ErrorCode code, std::string_view message, NextAction action) {
  return SafeError{code, std::string(message), action, std::nullopt};
}

}  // namespace

bool SafeError::valid() const {
  if (!safe_text(message, kSafeErrorMessageMax))
    return false;
  return !field || safe_text(*field, kSafeErrorFieldMax);
}

bool RepairScope::valid() const {
  if (!all_safe(paths, kReferenceMax))
    return false;
  for (const auto& id : command_ids) {
    if (!uuid(id))
      return false;
  }
  return true;
}

bool Capability::valid() const {
  if (!all_safe(required_receipt_refs, kReferenceMax))
    return false;
  if (blocker && !blocker->valid())
    return false;
  return !repair_scope || repair_scope->valid();
}

bool RequestReceipt::valid() const {
  return uuid(import_ref) && uuid(ui_ref) && revision_in_range(revision);
}

bool Evidence::valid() const {
  // Unlike receipts and status views, evidence may carry revision 0; only the upper bound applies.
  // A SHA-256 digest has 32 bytes, hence exactly 64 hex digits.
  return safe_text(ref, kReferenceMax) && revision <= kMaxRevision &&
         digest.size() == 2 * digest::kSha256Size && digest::is_lower_hex(digest);
}

bool StatusView::valid() const {
  const bool over = status == Status::activated || status == Status::cancelled;
  const bool stopping = stop_requested.value_or(false);
  if (!uuid(import_ref))
    return false;
  if (project_id && !uuid(*project_id))
    return false;
  // An exploration state needs both a project and an activated import: `idle` on a view that is
  // still `review_ready` fails even when the project id is present.
  if (exploration_state && !(project_id && status == Status::activated))
    return false;
  if (!uuid(ui_ref))
    return false;
  if (!revision_in_range(revision))
    return false;
  if (!safe_text(label, kLabelMax))
    return false;
  if (source_label && !safe_text(*source_label, kSourceLabelMax))
    return false;
  if (!safe_text(summary, kSummaryMax))
    return false;
  if (stopping && over)
    return false;
  // A pending discard is accepted only with a requested stop on a view in `needs_attention`. With
  // status `running` and both flags true the view fails; with the discard flag absent or false it
  // passes this step.
  if (discard_pending.value_or(false) && !(stopping && status == Status::needs_attention)) {
    return false;
  }
  if (blocker && !blocker->valid())
    return false;
  for (const auto& capability : capabilities) {
    if (!capability.valid())
      return false;
  }
  return !report || report->valid();
}

void mark_source_interrupted(StatusView& view) {
  // Keeps a late interruption from overwriting a finished, cancelled or already blocked view, and
  // makes a second call do nothing.
  if (view.status != Status::running)
    return;
  // Status, next action, summary and blocker change together so that they tell the same story. The
  // revision and the stop and discard flags keep their values.
  view.status = Status::needs_attention;
  view.next_action = NextAction::resolve_blocker;
  view.summary = std::string(native_errors::kSourceCheckInterrupted);
  view.blocker = native_errors::source_check_interrupted();
}

namespace native_errors {

SafeError operation_in_progress() {
  return make(ErrorCode::ownership_conflict, kOperationInProgress, NextAction::retry_stage);
}
SafeError import_settling() {
  return make(ErrorCode::ownership_conflict, kImportSettling, NextAction::review_project);
}
SafeError open_verified_copy_first() {
  return make(ErrorCode::invalid_scope, kOpenVerifiedCopyFirst, NextAction::open_project);
}
SafeError verified_copy_unavailable() {
  return make(ErrorCode::evidence_incomplete, kVerifiedCopyUnavailable,
              NextAction::resolve_blocker);
}
SafeError import_changed() {
  return make(ErrorCode::revision_conflict, kImportChanged, NextAction::review_project);
}
SafeError copy_changed(bool since_import) {
  return make(ErrorCode::source_changed,
              since_import ? kCopyChangedSinceImport : kCopyChangedBeforeOpen,
              NextAction::resolve_blocker);
}
// The caller's code is passed through unchanged while wording and next step stay the same, so only
// `code` tells the causes apart.
SafeError copy_unverifiable(ErrorCode fault_code) {
  return make(fault_code, kCopyUnverifiable, NextAction::resolve_blocker);
}
SafeError previous_git_check_unconfirmed() {
  return make(ErrorCode::evidence_incomplete, kPreviousGitCheckUnconfirmed,
              NextAction::resolve_blocker);
}
SafeError verification_unstartable() {
  return make(ErrorCode::dependency_unavailable, kVerificationUnstartable, NextAction::retry_stage);
}
SafeError source_check_interrupted() {
  return make(ErrorCode::interrupted, kSourceCheckInterrupted, NextAction::resolve_blocker);
}
SafeError environment_files_need_attention(bool choose_again) {
  return make(ErrorCode::source_changed,
              choose_again ? kEnvironmentFilesChooseAgain : kEnvironmentFilesReview,
              NextAction::review_environment);
}
SafeError private_folder_refused() {
  return make(ErrorCode::unsafe_path, kPrivateFolderRefused, NextAction::choose_source);
}

}  // namespace native_errors
}  // namespace caldermoss::imports::types
