/*
 * Turns one copy event into a detached task that holds the import's claim while the copy worker
 * runs. schedule_copy does its part on the caller's thread: it finds the entry, passes on the stop
 * requests, begins a recovery check and tries the claim. copy_task then waits for a busy import if
 * it has to, asks for the grant and hands it to the worker. A step that fails before the worker
 * starts ends the event quietly, and the destructors give back the claim and the check.
 */
#include "imports/source/copy/manager/dispatch/dispatch.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/worker_http/source_worker_http.hpp"

namespace caldermoss::imports::source_copy_manager::dispatch {

namespace http = source_worker_http;
namespace lifecycle = source_copy_lifecycle;
using source_copy_worker::CopyGrant;

namespace {

// Waits for the import's running operation to settle, then claims it afresh.
std::optional<lifecycle::Busy> claim_after_settlement(const NativeCopyImports& service,
                                                      const EntryHandle& entry,
                                                      const std::string& import_ref,
                                                      std::chrono::nanoseconds wait) {
  // One deadline covers the whole loop, so repeated wake-ups do not stretch the wait beyond
  // `wait`.
  const auto deadline = async_runtime::Deadline::after(
      async_runtime::steady_clock(), std::chrono::duration_cast<async_runtime::Duration>(wait));
  // The generation is read before the flag, so a release that falls between the test and the wait
  // is still noticed.
  auto seen = entry->idle.generation();
  while (entry->claimed.load()) {
    auto next = entry->idle.wait(seen, deadline);
    if (!next)
      return std::nullopt;
    seen = *next;
  }
  // The release may have made the map forget the old entry, and claim accepts only the current
  // one, so it is looked up again. If another operation claims the import first, this event is
  // dropped.
  auto fresh = service.entry(import_ref);
  if (!fresh)
    return std::nullopt;
  auto busy = lifecycle::claim(service, *fresh);
  if (!busy)
    return std::nullopt;
  return std::move(*busy);
}

void copy_task(NativeCopyImports service, CopyServices services, CopyEvent event,
               std::variant<lifecycle::Busy, std::string> claimed, EntryHandle entry,
               std::optional<RecoveryCheck> check, std::shared_ptr<CopyCancellation> cancellation) {
  std::optional<lifecycle::Busy> busy;
  if (auto* held = std::get_if<lifecycle::Busy>(&claimed)) {
    busy.emplace(std::move(*held));
  } else {
    busy = claim_after_settlement(service, entry, event.import_ref, services.settle_wait);
    if (!busy)
      return;
  }
  http::NativeImportHttp client(services.supervisor, event.generation);
  if (!service.selections())
    return;
  auto generation = service.selections()->current_generation();
  if (!generation)
    return;
  json::Value body = json::Value::object();
  body["operationRef"] = event.operation_ref;
  body["nativeGeneration"] = *generation;
  auto reply =
      client.post<types::NullableForm<source_copy_worker::CopyGrantForm>>(http::kCopyClaim, body);
  if (!reply || !reply->is_success() || !*reply->result())
    return;
  CopyGrant grant = std::move(**reply->result());
  // A grant for another operation, run or import is not this event's to act on.
  if (grant.operation_ref != event.operation_ref || grant.native_generation != *generation ||
      grant.plan.import_ref != event.import_ref) {
    return;
  }
  // A recovery validates the copy in a workspace below the private root, which must exist
  // (owner-only) by then; an ordinary copy does not use it.
  std::optional<std::filesystem::path> root = service.root();
  if (grant.recovery) {
    // A private root that fails its checks reaches the worker as no root, never as the unchecked
    // path.
    auto made = service.private_root();
    root = made ? std::optional(std::move(*made)) : std::nullopt;
  }
  // After a wait the claimed entry can be a different object from `entry`, so the worker gets the
  // one that `busy` holds.
  source_copy_worker::WorkerInputs inputs{std::move(grant), busy->entry(), client,
                                          std::move(root),  cancellation,  services.data.get()};
  source_copy_worker::run(std::move(inputs));
  // The check ends before the claim is released, so the next recovery event may start one.
  check.reset();
  busy->release();
}

}  // namespace

std::optional<async_runtime::JoinHandle<void>> schedule_copy(const NativeCopyImports& service,
                                                             const CopyServices& services,
                                                             CopyEvent event) {
  auto entry = service.entry(event.import_ref);
  if (!entry)
    return std::nullopt;
  // The stops go out before the claim is tried, so a stop event reaches the running copy even
  // though that copy still holds the import.
  auto cancellation = service.cancellations()->receive(event.import_ref, event.operation_ref,
                                                       event.stop_requested, event.recovery);
  if (!cancellation)
    return std::nullopt;
  std::optional<RecoveryCheck> check;
  if (event.recovery && !event.stop_requested) {
    check = RecoveryCheck::begin(*cancellation, service.cancellations()->now());
    if (!check)
      return std::nullopt;
  }
  auto claimed = lifecycle::claim(service, *entry);
  // An ordinary copy does not queue behind a busy import. Only stop and recovery events go on
  // without the claim and wait for it inside the task.
  if (!claimed && !event.stop_requested && !event.recovery)
    return std::nullopt;
  std::variant<lifecycle::Busy, std::string> held =
      claimed ? std::variant<lifecycle::Busy, std::string>(std::move(*claimed))
              : std::variant<lifecycle::Busy, std::string>(std::move(claimed.error()));
  auto task = [service, services, event = std::move(event), held = std::move(held),
               entry = std::move(*entry), check = std::move(check),
               cancellation = std::move(*cancellation)]() mutable {
    copy_task(std::move(service), std::move(services), std::move(event), std::move(held),
              std::move(entry), std::move(check), std::move(cancellation));
  };
  return services.runtime->spawn(std::move(task));
}

}  // namespace caldermoss::imports::source_copy_manager::dispatch
