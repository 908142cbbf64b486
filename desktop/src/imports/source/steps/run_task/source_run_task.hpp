#pragma once

// One source step of the import wizard from start to end: the import is claimed, the check is
// journalled, the import service begins the step, the native work runs on the blocking pool, and
// what it found (or what stopped it) goes back to the service as the step's completion. The
// journal and the entry's reconciliation flag let a later command settle a step that an exit, a
// crash or a lost reply interrupted.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "async_runtime/runtime.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/owned_cleanup/source_owned_cleanup.hpp"
#include "imports/source/review/actions/source_actions.hpp"
#include "imports/source/steps/completion/source_completion.hpp"
#include "imports/source/worker_http/source_worker_http.hpp"

namespace caldermoss::imports::source_run_task {

using source_actions::SourceAction;
using source_copy_manager::NativeCopyImports;
using source_fault::SourceFault;

inline constexpr std::string_view kOwnershipNotRecorded = "Source ownership could not be recorded.";
inline constexpr std::string_view kCompletionNotRecorded =
    "Source completion could not be recorded.";
inline constexpr std::string_view kShutdownUnconfirmed = "Import shutdown could not be confirmed.";
inline constexpr std::string_view kCleanupUnconfirmed = "Copy cleanup needs confirmation.";

struct RunServices {
  std::shared_ptr<async_runtime::Runtime> pool;
  std::function<std::expected<source_import_runtime::NativeImportRuntime, SourceFault>()>
      capture_runtime;
  // The kernel's boot identity; none when it cannot be read.
  std::function<std::optional<std::string>()> boot;
  source_actions::ActionServices actions;
  // The action is bounded by its own control; this only bounds the wait for its thread.
  std::chrono::nanoseconds action_wait = std::chrono::seconds(960);
  // How a GitHub copy reserved by a failed approval is found and removed; the copy's data path
  // when unset.
  std::optional<source_owned_cleanup::OwnedCopyAccess> owned;
  // The wait for that clean-up's thread.
  std::chrono::nanoseconds cleanup_wait = std::chrono::seconds(960);
};

struct SourceRun {
  source_completion::Submitted reply;
  // The step did not end cleanly and settled: the command reads the workflow afresh.
  bool follow_up = false;
};

std::expected<SourceRun, std::string> run_source(const NativeCopyImports& service,
                                                 const RunServices& services,
                                                 const source_worker_http::NativeImportHttp& client,
                                                 const SourceAction& action);

}  // namespace caldermoss::imports::source_run_task
