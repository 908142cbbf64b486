#pragma once

// The copy worker's data path over the acquisition: the worker holds grants and plans as JSON,
// the acquisition reads them as records. A review kept in an import's entry takes part in a copy
// when it is also the acquisition's approved review.

#include <functional>

#include "imports/source/copy/acquire/source_copy_acquire.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/copy/worker/source_copy_worker.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"

namespace caldermoss::imports::source_copy_data_path {

// What a review must be to be copied: the entry's holding and the acquisition's view in one.
class CopyableReview : public source_copy_manager::ReviewHolding,
                       public source_copy_acquire::ApprovedReview {
 public:
  // After a successful copy: the environment files of a local source for the environment step,
  // noted under `native_generation`; none for a review that holds none or cannot show them.
  virtual std::optional<source_copy_manager::EnvironmentSources> environment_sources(
      const std::string& native_generation) const {
    (void)native_generation;
    return std::nullopt;
  }
};

// The acquisition's reading of a copy's grant. `client` must outlive the returned grant's
// history exchange.
std::expected<source_copy_acquire::AcquisitionGrant, source_fault::SourceFault> acquisition_grant(
    const source_copy_worker::CopyGrant& grant, const source_worker_http::NativeImportHttp& client);

// The import runtime of this moment, which a resumed copy's validation runs its Git with.
using RuntimeSource = std::function<
    std::expected<source_import_runtime::NativeImportRuntime, source_fault::SourceFault>()>;

// Without a runtime source a completed copy cannot be validated, so it is never resumed.
source_copy_worker::CopyDataPath copy_data_path(RuntimeSource runtime = {});

}  // namespace caldermoss::imports::source_copy_data_path
