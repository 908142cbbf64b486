#include "project_imports/source_runtime_context/source_runtime_context.hpp"

#include <utility>

namespace caldermoss::project_imports::source_runtime_context {

std::expected<NativeImportRuntime, SourceFault> capture_runtime(
    const runtime_setup::manager::RuntimeSetupManager& manager, async_runtime::Runtime& pool) {
  return capture_runtime(manager.sidecar_launch().launch, pool);
}

std::expected<NativeImportRuntime, SourceFault> capture_runtime(
    std::optional<runtime_setup::contracts::RuntimeLaunchMaterial> material,
    async_runtime::Runtime& pool) {
  if (!material)
    return std::unexpected(SourceFault(SourceFault::Kind::DependencyUnavailable));
  auto task = pool.spawn(
      [material = std::move(*material)] { return NativeImportRuntime::capture(material); });
  auto joined = task.join();
  if (!joined)
    return std::unexpected(SourceFault(SourceFault::Kind::DependencyUnavailable));
  return std::move(*joined);
}

}  // namespace caldermoss::project_imports::source_runtime_context
