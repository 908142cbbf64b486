#pragma once

// Copy events from the import service become claimed native operations: claim the import, ask for
// the copy grant, and run the copy worker with it. Events are fire-and-forget; the service learns
// the outcome from what the worker posts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async_runtime/runtime.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/copy/worker/source_copy_worker.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::imports::source_copy_manager::dispatch {

struct CopyServices {
  std::shared_ptr<async_runtime::Runtime> runtime;
  std::shared_ptr<sidecar::SidecarSupervisor> supervisor;
  std::shared_ptr<const source_copy_worker::CopyDataPath> data;
  // How long a stop or recovery event waits for a busy import to settle.
  std::chrono::nanoseconds settle_wait = std::chrono::seconds(15);
};

struct CopyEvent {
  std::string import_ref;
  std::string operation_ref;
  std::uint64_t generation = 0;
  bool stop_requested = false;
  bool recovery = false;
};

// Starts the copy task of one event; none when the event is dropped at once. The task runs
// detached: nobody needs to keep the handle.
std::optional<async_runtime::JoinHandle<void>> schedule_copy(const NativeCopyImports& service,
                                                             const CopyServices& services,
                                                             CopyEvent event);

}  // namespace caldermoss::imports::source_copy_manager::dispatch
