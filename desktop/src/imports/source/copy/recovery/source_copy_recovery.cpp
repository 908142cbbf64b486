#include "imports/source/copy/recovery/source_copy_recovery.hpp"

#include <mutex>
#include <utility>

#include "imports/source/copy/git/execution/source_copy_git_execution.hpp"
#include "imports/source/copy/git/facts.hpp"
#include "imports/source/copy/git/metadata.hpp"
#include "imports/source/copy/source_copy.hpp"
#include "imports/source/copy/verification/source_copy_verification.hpp"
#include "imports/source/process_sources/source_process_sources.hpp"
#include "imports/source/selection/boundary/source_boundary.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_copy_recovery {
namespace {

using Kind = SourceFault::Kind;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// What a validation left behind decides the answer: a Git child still registered may use the
// workspace, so it stays and the result cannot be trusted.
template <class T>
std::expected<T, SourceFault> settled(std::expected<T, SourceFault> result,
                                      const GitProcess& process, InspectionWorkspace& workspace) {
  if (!process.empty()) {
    workspace.keep_on_disk();
    return fault(Kind::ShutdownUnconfirmed);
  }
  return result;
}

}  // namespace

std::expected<void, SourceFault> validate_completed_copy(const OwnedImportCopy& completed,
                                                         const SourceDirectory& tree,
                                                         const NativeImportRuntime& runtime,
                                                         const InspectionWorkspace& workspace,
                                                         GitProcess& process,
                                                         const InspectionControl& control) {
  OwnedImportCopy moved = completed;
  moved.workspace.path = tree.path();
  CALDERMOSS_TRY(root, source_process_sources::held_root({std::move(moved)}, control));
  CALDERMOSS_TRY(boundary, source_boundary::discover(root.path(), control));
  const source_boundary::GitBoundary* repository = boundary.repository();
  if (boundary.kind() != source_boundary::SourceBoundary::Kind::repository || repository == nullptr)
    return fault(Kind::EvidenceIncomplete);

  source_git_read_view::CopyGitReader reader(*repository, runtime, process, workspace);
  CALDERMOSS_CHECK(source_copy_git::metadata(reader, control));
  CALDERMOSS_TRY(facts, source_copy_git::committed_facts(reader, completed.baselineSha, control));
  CALDERMOSS_TRY(head, source_copy_git::commit(reader, "HEAD", control));
  if (head != completed.baselineSha || facts.tree != completed.expectedTreeSha)
    return fault(Kind::SourceChanged);
  return source_copy_verification::verify_files(root, facts.files,
                                                completed.baselineSha.size() == 64, control);
}

std::expected<OwnedImportCopy, SourceFault> resume_completed(
    const CopyPlan& plan, const NativeImportRuntime& runtime,
    const std::filesystem::path& inspection_base, GitProcess& process,
    const InspectionControl& control) {
  CALDERMOSS_TRY(copy, source_copy::OwnedCopy::open(plan, control));
  CALDERMOSS_TRY(record, copy.completed(control));
  if (!record)
    return fault(Kind::Cancelled);
  CALDERMOSS_TRY(tree, copy.captured_tree(plan));
  CALDERMOSS_TRY(workspace, InspectionWorkspace::create(inspection_base));
  CALDERMOSS_CHECK(
      settled(validate_completed_copy(*record, tree, runtime, workspace, process, control), process,
              workspace));
  CALDERMOSS_CHECK(source_copy_git_execution::discard_workspace(copy, plan.operationId, control));
  return copy.promote(plan, control);
}

std::expected<void, SourceFault> check_copy(const CopyCheck& check,
                                            source_copy_lifecycle::Busy busy) {
  const source_copy_manager::EntryHandle entry = busy.entry();
  std::expected<void, SourceFault> result;
  {
    // Only the limits and the validation need the slot; the claim is released after it.
    auto checked = [&]() -> std::expected<void, SourceFault> {
      CALDERMOSS_TRY(workspace, InspectionWorkspace::create(check.inspection_base));
      CALDERMOSS_TRY(tree, SourceDirectory::open_place(check.copy.workspace.path));
      if (!source_copy_types::same_path(tree.path(), check.copy.workspace.path))
        return fault(Kind::SourceChanged);
      std::lock_guard process(entry->source_process.mutex);
      CALDERMOSS_TRY(control, InspectionControl::create(check.cancel,
                                                        source_fault::InspectionLimits::with_times(
                                                            kCheckDeadline, kCheckStopGrace),
                                                        *check.clock));
      // A stop already pending when the check began belongs to whatever asked for it; then only
      // closing the service ends the check.
      const bool stop_pending = entry->stop.stop_requested();
      control.attach_parent(stop_pending ? busy.service().closed() : entry->stop.token());
      return settled(validate_completed_copy(check.copy, tree, check.runtime, workspace,
                                             entry->source_process.value, control),
                     entry->source_process.value, workspace);
    };
    result = checked();
  }
  busy.release();
  return result;
}

}  // namespace caldermoss::imports::source_copy_recovery
