/*
 * Hands launch material to a pool task that captures the import runtime record, and blocks the
 * caller until that task has finished.
 */
#include "imports/source/runtime_context/source_runtime_context.hpp"

#include <utility>

namespace caldermoss::imports::source_runtime_context {

std::expected<NativeImportRuntime, SourceFault> capture_runtime(
    const runtime::manager::RuntimeSetupManager& manager, async_runtime::Runtime& pool) {
  return capture_runtime(manager.sidecar_launch().launch, pool);
}

std::expected<NativeImportRuntime, SourceFault> capture_runtime(
    std::optional<runtime::contracts::RuntimeLaunchMaterial> material,
    async_runtime::Runtime& pool) {
  if (!material)
    return std::unexpected(SourceFault(SourceFault::Kind::DependencyUnavailable));
  // The material is moved into the closure, so the task owns what it reads and refers to nothing
  // in this frame.
  auto task = pool.spawn(
      [material = std::move(*material)] { return NativeImportRuntime::capture(material); });
  auto joined = task.join();
  if (!joined)
    return std::unexpected(SourceFault(SourceFault::Kind::DependencyUnavailable));
  return std::move(*joined);
}

}  // namespace caldermoss::imports::source_runtime_context
