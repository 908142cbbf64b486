#pragma once

// A copy that reached its completion record is trusted again only after it is proven to be
// exactly what was copied: the same directory and Git directory, HEAD on the recorded baseline,
// the recorded tree, and every committed file with its committed bytes and mode. A restart uses
// this to promote a finished copy instead of copying again; the workflow uses it before it opens
// the project or allows publishing from it.

#include <chrono>
#include <expected>
#include <filesystem>

#include "file_access/directory.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/copy/types/source_copy_types.hpp"
#include "imports/source/git/read_view/inspection.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "source_fault/inspection.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::imports::source_copy_recovery {

using file_access::SourceDirectory;
using source_copy_types::CopyPlan;
using source_copy_types::OwnedImportCopy;
using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_process::GitProcess;
using source_git_read_view::InspectionWorkspace;
using source_import_runtime::NativeImportRuntime;

// `tree` holds the copied content, wherever it lies now; the record's own workspace path is not
// used. Git runs in `workspace` through `process`.
std::expected<void, SourceFault> validate_completed_copy(const OwnedImportCopy& completed,
                                                         const SourceDirectory& tree,
                                                         const NativeImportRuntime& runtime,
                                                         const InspectionWorkspace& workspace,
                                                         GitProcess& process,
                                                         const InspectionControl& control);

// Promotes the plan's completed copy once it validates; Cancelled when it never completed. The
// inspection workspace is made in `inspection_base`. While `process` still holds a child after
// the validation, nothing is promoted, the workspace stays on disk and the answer is
// ShutdownUnconfirmed.
std::expected<OwnedImportCopy, SourceFault> resume_completed(
    const CopyPlan& plan, const NativeImportRuntime& runtime,
    const std::filesystem::path& inspection_base, GitProcess& process,
    const InspectionControl& control);

inline constexpr std::chrono::seconds kCheckDeadline{900};
inline constexpr std::chrono::seconds kCheckStopGrace{10};

struct CopyCheck {
  OwnedImportCopy copy;
  NativeImportRuntime runtime;
  std::filesystem::path inspection_base;
  // Cancels this check alone.
  std::stop_token cancel = {};
  // Tests move time; the check's deadline runs on it.
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
};

// The blocking check of a copy on disk under the import's claim, which it releases when it ends.
// The import's source-process slot is held for the whole validation. A stop of the import that
// arrives while it runs ends it; one that was already pending when it began is left for its own
// owner, and neither clears the other.
std::expected<void, SourceFault> check_copy(const CopyCheck& check,
                                            source_copy_lifecycle::Busy busy);

}  // namespace caldermoss::imports::source_copy_recovery
