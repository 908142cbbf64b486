#pragma once

// The blocking worker of one granted copy: it copies (or resumes a copy that was completed
// before an interruption), reports the copy to the import service, and hands every failure to the
// owned cleanup.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/copy/worker/grant/grant.hpp"
#include "imports/source/owned_cleanup/source_owned_cleanup.hpp"
#include "imports/source/worker_http/source_worker_http.hpp"

namespace caldermoss::imports::source_copy_worker {

using source_copy_manager::CopyCancellation;
using source_copy_manager::EntryHandle;
using source_copy_manager::ReviewHolding;
using source_fault::InspectionControl;

// The copy's data path: acquisition into the owned copy, resumption of a completed copy, the
// environment sources of a local review and the owned copy's own removal. Each returns or takes
// the owned copy as its JSON record.
struct CopyDataPath {
  std::function<std::expected<std::shared_ptr<const json::Value>, SourceFault>(
      const CopyGrant&, ReviewHolding&, const source_worker_http::NativeImportHttp&,
      const InspectionControl&)>
      acquire;
  // Runs under the import's source-process slot, which it is given for its Git commands.
  std::function<std::expected<std::shared_ptr<const json::Value>, SourceFault>(
      const CopyGrant&, const std::filesystem::path& root, source_git_process::GitProcess&,
      const InspectionControl&)>
      resume_completed;
  // After a local copy: the review's environment-file sources for the environment step, when it
  // has candidates; none otherwise.
  std::function<std::optional<source_copy_manager::EnvironmentSources>(ReviewHolding&,
                                                                       const std::string&)>
      capture_environment;
  source_owned_cleanup::OwnedCopyAccess owned;
};

inline constexpr std::chrono::seconds kCopyDeadline{900};
inline constexpr std::chrono::seconds kRecoveryDeadline{120};

struct WorkerInputs {
  CopyGrant grant;
  EntryHandle entry;
  source_worker_http::NativeImportHttp client;
  std::optional<std::filesystem::path> root;
  std::shared_ptr<CopyCancellation> cancellation;
  const CopyDataPath* data = nullptr;
  // Tests move time; the control's deadline runs on it.
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
};

void run(WorkerInputs inputs);

}  // namespace caldermoss::imports::source_copy_worker
