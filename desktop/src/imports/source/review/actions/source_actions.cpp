/*
 * Carries out the three workflow steps of a source import: inspecting, confirming a boundary and
 * approving content. perform_source_action locks the entry's review and check slots, refuses to
 * start while either still has a busy process, and dispatches on the action word. Inspecting a
 * local source leaves a review in the entry, while inspecting a GitHub source leaves a repository
 * check there, from which approval has a review prepared. Confirming and approving therefore
 * depend on an earlier inspection, and on the source still having the revision and selection that
 * were reviewed. When an action ends in a fault, blocked builds the inspection that reports it.
 */
#include "imports/source/review/actions/source_actions.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "imports/source/github/identity/source_github_identity.hpp"
#include "imports/source/review/manifest/source_review_manifest.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "imports/types/fault_error.hpp"
#include "imports/types/operation.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_actions {
namespace {

using Kind = SourceFault::Kind;
using source_copy_review::LocalMode;
using source_github_check::GithubSourceCheck;
using source_review_input::ApproveInput;
using source_review_input::ContentChoice;
using Result = std::expected<ActionResult, SourceFault>;

constexpr std::string_view kLocatorNotCanonical =
    "The repository address is not canonical. Select the GitHub repository again.";

Result fail(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

bool github_source(const StoredSource& source) {
  return source.selection && source.selection->mode == source_types::SourceMode::github;
}

// Returns a pointer into the payload, valid only as long as the payload lives unchanged. A member
// that is present but null still gives a non-null pointer, so callers can tell null from absent.
const json::Value* member(const json::Value& payload, std::string_view name) {
  if (!payload.is_object())
    return nullptr;
  const auto it = payload.find(std::string(name));
  return it == payload.end() ? nullptr : &*it;
}

// A member of the wrong type reads the same as a missing one: a selectedRef of 5 counts as no ref,
// not as an error.
std::optional<std::string> text_member(const json::Value& payload, std::string_view name) {
  const json::Value* v = member(payload, name);
  if (v == nullptr || !v->is_string())
    return std::nullopt;
  return v->get<std::string>();
}

// Only a missing member falls back to full. A null, a non-string or an unknown word is refused, so
// a misspelt mode can't silently widen what is copied.
std::expected<LocalMode, SourceFault> local_mode(const json::Value& payload) {
  const json::Value* v = member(payload, "localMode");
  if (v == nullptr)
    return LocalMode::full;
  if (v->is_string()) {
    const auto& word = v->get_ref<const std::string&>();
    if (word == "full")
      return LocalMode::full;
    if (word == "committed_only")
      return LocalMode::committed_only;
    if (word == "files_only")
      return LocalMode::files_only;
  }
  return std::unexpected(Kind::EvidenceIncomplete);
}

// The slot holds a base-class pointer, so nullptr means either an empty slot or a holding of
// another type. Callers treat both as having no review.
EntryReview* held_review(CopyEntry& entry) {
  return dynamic_cast<EntryReview*>(entry.review.value.get());
}

EntryGithubCheck* held_check(CopyEntry& entry) {
  return dynamic_cast<EntryGithubCheck*>(entry.github_check.value.get());
}

// Copies the inspection out, so the review kept in the entry still has its own for the next step.
Result inspection_of(const CopyReview& review, std::optional<SourceReviewReceipt> receipt = {}) {
  if (!review.inspection())
    return fail(Kind::EvidenceIncomplete);
  return ActionResult{*review.inspection(), std::move(receipt)};
}

Result inspect(const NativeCopyImports& service, CopyEntry& entry, const ActionServices& services,
               const StoredSource& source, const SourceAction& action,
               const NativeImportRuntime& runtime, const InspectionControl& control) {
  // Dropped before anything can fail: if this inspection ends early, no review of an older state
  // remains that could still be confirmed or approved.
  entry.review.value.reset();
  CALDERMOSS_TRY(root, service.private_root());
  std::optional<std::string> selected_ref = text_member(action.payload, "selectedRef");

  if (github_source(source)) {
    // The mode applies to local folders only. Even an explicit null is refused here, because
    // member finds it.
    if (member(action.payload, "localMode") != nullptr)
      return fail(Kind::EvidenceIncomplete);
    // A check left by an earlier inspection is used again, for instance when only the selected ref
    // changes; the first inspection creates it.
    if (held_check(entry) == nullptr) {
      CALDERMOSS_TRY(created, GithubSourceCheck::create(root));
      entry.github_check.value = std::make_unique<EntryGithubCheck>(std::move(created));
    }
    CALDERMOSS_TRY(version,
                   held_check(entry)->check().inspect(source, runtime, selected_ref, control));
    return ActionResult{source_review_types::from_github_check(version), std::nullopt};
  }

  // A local source has no use for a repository check, so one left from a GitHub selection goes
  // away.
  entry.github_check.value.reset();
  if (!service.selections())
    return fail(Kind::PolicyUnavailable);
  CALDERMOSS_TRY(directory, service.selections()->resolve_current(source));
  CALDERMOSS_TRY(mode, local_mode(action.payload));
  CALDERMOSS_TRY(review, CopyReview::new_local(source, std::move(directory), runtime, root, mode,
                                               std::move(selected_ref), control));
  // Kept at once: a later failure leaves the new review for the next step to look at.
  entry.review.value = std::make_unique<EntryReview>(std::move(review));
  CopyReview& kept = held_review(entry)->review();
  if (!services.policy)
    return fail(Kind::PolicyUnavailable);
  CALDERMOSS_TRY(policy, services.policy());
  // The boundary has to pass the current policy before refresh runs. On a refusal the kept review
  // stays in the entry without that refresh.
  CALDERMOSS_CHECK(policy.check_boundary(kept.boundary(), control));
  CALDERMOSS_CHECK(kept.refresh(control));
  return inspection_of(kept);
}

// Lays the approval out as JSON so that ApproveInputForm does the reading and type checks. The
// import ref and both revisions come from the stored source and the operation id from the action,
// so the payload can't override them. A member missing from the payload is passed on as null,
// which suits prBase, where null means no base.
std::expected<ApproveInput, SourceFault> approval_input(const StoredSource& source,
                                                        const SourceAction& action) {
  const auto given = [&](std::string_view name) {
    const json::Value* v = member(action.payload, name);
    return v == nullptr ? json::Value() : *v;
  };
  json::Value in = json::Value::object();
  in["importRef"] = source.import_ref;
  in["expectedRevision"] = source.revision;
  in["sourceRevision"] = source.source_revision;
  in["operationId"] = action.operation_id;
  in["inspectionRef"] = given("inspectionRef");
  in["boundaryConfirmed"] = true;
  in["contentChoice"] = given("contentChoice");
  in["prBase"] = given("prBase");
  in["entryRefs"] = given("entryRefs");
  auto read = source_review_input::ApproveInputForm::read(in);
  if (!read)
    return std::unexpected(Kind::EvidenceIncomplete);
  return std::move(*read);
}

Result confirm_or_approve(const NativeCopyImports& service, CopyEntry& entry,
                          const ActionServices& services, const StoredSource& source,
                          const SourceAction& action, const NativeImportRuntime& runtime,
                          const source_worker_http::NativeImportHttp& client,
                          const InspectionControl& control) {
  // The caller lets only two action words through, so anything other than an approval is a
  // boundary confirmation from here on.
  const bool approve = action.action == "approve_source";
  std::optional<ApproveInput> approval;
  if (approve) {
    CALDERMOSS_TRY(read, approval_input(source, action));
    approval = std::move(read);
  }
  bool all_changes = false;
  // A missing allChanges means false, but a present value must be a boolean; null is refused.
  if (const json::Value* all = member(action.payload, "allChanges")) {
    if (!all->is_boolean())
      return fail(Kind::EvidenceIncomplete);
    all_changes = all->get<bool>();
  }

  const bool github = github_source(source);
  if (github) {
    // GitHub sources have no separate boundary confirmation and no bulk choice. Past this point
    // approve is true, so approval holds a value when it is dereferenced below.
    if (!approve || all_changes)
      return fail(Kind::EvidenceIncomplete);
    EntryGithubCheck* check = held_check(entry);
    if (check == nullptr)
      return fail(Kind::SourceChanged);
    auto project_name = text_member(action.payload, "projectName");
    auto workspace_root = text_member(action.payload, "workspaceRootId");
    if (!project_name || !workspace_root)
      return fail(Kind::EvidenceIncomplete);
    if (!services.prepare_github)
      return fail(Kind::DependencyUnavailable);
    // Works on the entry's review slot directly. The slot is looked at again afterwards, since
    // success of the call alone doesn't prove that it holds an EntryReview.
    CALDERMOSS_CHECK(services.prepare_github(
        service, entry.review.value, *check,
        GithubApproval{source, *approval, std::move(*project_name), std::move(*workspace_root)},
        runtime, client, control));
    if (held_review(entry) == nullptr)
      return fail(Kind::SourceChanged);
  }
  EntryReview* held = held_review(entry);
  if (held == nullptr)
    return fail(Kind::SourceChanged);
  CopyReview& review = held->review();

  // Compared as optionals: two sources without a selection match, while one with and one without
  // do not.
  std::optional<std::string> wanted_selection;
  if (source.selection)
    wanted_selection = source.selection->selection_ref;
  std::optional<std::string> reviewed_selection;
  if (review.source().selection)
    reviewed_selection = review.source().selection->selection_ref;
  if (review.source().source_revision != source.source_revision ||
      reviewed_selection != wanted_selection)
    return fail(Kind::SourceChanged);

  if (!approve) {
    const auto shown = text_member(action.payload, "inspectionRef");
    std::optional<std::string> current;
    if (review.inspection())
      current = std::string(review.inspection()->binding().inspection_ref);
    // The user must be confirming the inspection the review holds now. If it was replaced since it
    // was shown, the refs differ and the step ends as a changed source.
    if (shown != current)
      return fail(Kind::SourceChanged);
    const auto proposed = text_member(action.payload, "proposedBoundaryRef");
    if (!proposed)
      return fail(Kind::EvidenceIncomplete);
    CALDERMOSS_CHECK(review.confirm(*proposed, control));
    return inspection_of(review);
  }

  if (github) {
    if (!review.inspection())
      return fail(Kind::EvidenceIncomplete);
    // This review was only just prepared, so the payload's ref can't name its inspection. The
    // approval is tied to the new inspection before it goes to approve_copy.
    approval->inspection_ref = std::string(review.inspection()->binding().inspection_ref);
  } else if (all_changes) {
    // Asking for all changes and listing entries exclude each other. The list is therefore empty
    // when the cases below fill it.
    if (!approval->entry_refs.empty())
      return fail(Kind::EvidenceIncomplete);
    if (!review.git_facts() && review.inventory()) {
      if (auto issue = source_copy_review::review_entries::bulk_selection_issue(
              review.inventory()->entries, control))
        return std::unexpected(*issue);
    }
    // The content choice must fit the source: selected changes need Git facts, selected files need
    // a source without them, and a committed-only copy has no entries to add.
    switch (approval->content_choice) {
      case ContentChoice::committed:
        return fail(Kind::EvidenceIncomplete);
      case ContentChoice::selected_changes:
        if (!review.git_facts())
          return fail(Kind::EvidenceIncomplete);
        // changed_entries gives positions in entries(), not refs. Positions 0 and 4 become the
        // entry refs of the first and fifth entries.
        for (std::size_t index : review.changed_entries())
          approval->entry_refs.push_back(review.entries()[index].entry_ref);
        break;
      case ContentChoice::selected_files:
        if (review.git_facts())
          return fail(Kind::EvidenceIncomplete);
        approval->entry_refs = review.default_choice().entry_refs;
        break;
    }
  }
  CALDERMOSS_TRY(receipt, source_review_manifest::approve_copy(review, *approval, control));
  // Released only after the approval succeeded, so a failed one leaves the check in place for
  // another try.
  if (github)
    entry.github_check.value.reset();
  return inspection_of(review, std::move(receipt));
}

}  // namespace

Result perform_source_action(const NativeCopyImports& service, CopyEntry& entry,
                             const ActionServices& services, StoredSource source,
                             const SourceAction& action, NativeImportRuntime runtime,
                             const source_worker_http::NativeImportHttp& client) {
  // The control carries the entry's stop token into the steps below, which is how a stop requested
  // on the entry reaches them. The clock pointer must not be null.
  CALDERMOSS_TRY(control,
                 InspectionControl::create(entry.stop.token(), source_fault::InspectionLimits{},
                                           *services.clock));
  // Both slots stay held for the whole action; the view's queries only try them.
  std::lock_guard review_lock(entry.review.mutex);
  // Taken after the review lock; code that blocks on both mutexes has to keep this order or it can
  // deadlock.
  std::lock_guard check_lock(entry.github_check.mutex);
  // The steps below may destroy or replace what the slots hold, so an action doesn't begin while a
  // holding still reports a process that is not idle.
  if ((entry.review.value && !entry.review.value->process_idle()) ||
      (entry.github_check.value && !entry.github_check.value->process_idle()))
    return fail(Kind::ShutdownUnconfirmed);

  if (action.action == "inspect")
    return inspect(service, entry, services, source, action, runtime, control);
  if (action.action == "approve_source" || action.action == "confirm_boundary")
    return confirm_or_approve(service, entry, services, source, action, runtime, client, control);
  return fail(Kind::EvidenceIncomplete);
}

// Turns a fault into an inspection marked incomplete with a blocker, tied to the import's stored
// revisions and selection. It returns a fault of its own when no reference or time can be had, or
// when the source has no selection to name.
std::expected<SourceInspection, SourceFault> blocked(const StoredSource& begin,
                                                     const SourceFault& fault) {
  types::SafeError error = types::safe_error(fault);
  if (fault.kind() == Kind::DestinationOverlapsSource ||
      fault.kind() == Kind::CopyDestinationConflict ||
      fault.kind() == Kind::CopyDestinationUnavailable)
    error.field = "destination";
  // Runs after the destination mapping and replaces its field as well as the message, so an
  // address that doesn't parse takes precedence over the original fault.
  if (github_source(begin) && begin.suggested_github_locator &&
      !source_github_identity::GithubLocator::parse(*begin.suggested_github_locator)) {
    error.message = std::string(kLocatorNotCanonical);
    error.field = "githubLocator";
  }
  auto reference = types::prepare_operation();
  if (!reference)
    return std::unexpected(Kind::DependencyUnavailable);
  if (!begin.selection)
    return std::unexpected(Kind::SourceChanged);
  CALDERMOSS_TRY(inspected_at, source_fault::now());

  source_review_types::BlockedInspection out;
  out.import_ref = begin.import_ref;
  out.revision = begin.revision;
  out.source_revision = begin.source_revision;
  out.selection_ref = begin.selection->selection_ref;
  out.inspection_ref = std::move(*reference);
  out.inspected_at = std::move(inspected_at);
  out.complete = false;
  out.blocker = std::move(error);
  return SourceInspection(std::move(out));
}

}  // namespace caldermoss::imports::source_actions
