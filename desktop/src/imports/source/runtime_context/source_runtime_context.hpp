#pragma once

// The import runtime record of one import action, captured from the launch material of the
// runtime that runtime setup has made active, on the blocking pool.

#include <expected>
#include <optional>

#include "async_runtime/runtime.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "runtime/manager/manager.hpp"

namespace caldermoss::imports::source_runtime_context {

using source_fault::SourceFault;
using source_import_runtime::NativeImportRuntime;

// DependencyUnavailable while runtime setup has no active runtime, or when the capture task
// does not complete.
std::expected<NativeImportRuntime, SourceFault> capture_runtime(
    const runtime::manager::RuntimeSetupManager& manager, async_runtime::Runtime& pool);

// The same from launch material already taken (none: runtime setup is not ready).
std::expected<NativeImportRuntime, SourceFault> capture_runtime(
    std::optional<runtime::contracts::RuntimeLaunchMaterial> material,
    async_runtime::Runtime& pool);

}  // namespace caldermoss::imports::source_runtime_context
