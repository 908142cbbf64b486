/*
 * Governs who may work on an import's entry and when that entry leaves the service's shared map. A
 * claim hands out a Busy guard, and releasing it clears the claim and lets retire_idle drop what
 * is finished. reconcile_terminal turns a status into flags that retire_idle acts on, at once or
 * when a running claim ends. Where the map mutex and an entry's own mutexes are held together, the
 * map's is taken first, and new code must keep that order. Shutdown closes the service, waits for
 * claims, stops processes and then settles the journal.
 */
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "file_access/directory.hpp"
#include "imports/source/check_journal/source_check_journal.hpp"
#include "imports/source/files/fs/faults.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"

namespace caldermoss::imports::source_copy_lifecycle {

namespace faults = source_fs::faults;
using source_copy_manager::CopyEntry;
using source_copy_manager::GithubCheckHolding;
using source_copy_manager::ReviewHolding;

Busy::Busy(Busy&& other) noexcept
    : service_(other.service_), entry_(std::exchange(other.entry_, nullptr)) {}

Busy& Busy::operator=(Busy&& other) noexcept {
  if (this != &other) {
    // The old claim is given up before the new one is taken over; overwriting entry_ alone would
    // leave the old entry claimed with no guard to clear it.
    release();
    service_ = other.service_;
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

Busy::~Busy() {
  release();
}

void Busy::release() {
  if (!entry_)
    return;
  // Emptying entry_ first makes a second release do nothing. The local handle keeps the entry
  // usable for the notification even if retire_idle erases it from the map.
  EntryHandle entry = std::exchange(entry_, nullptr);
  retire_idle(service_, entry, true);
  entry->idle.notify();
}

std::expected<Busy, std::string> claim(const NativeCopyImports& service, EntryHandle entry) {
  // The gate stays entered while the claim is decided, so it cannot close half way.
  auto gate = service.admission()->enter();
  if (!gate)
    return std::unexpected(std::move(gate.error()));
  const auto& map = service.entries();
  // retire_idle takes the same mutex, so the entry cannot be erased between the lookup and the
  // claim.
  std::lock_guard lock(map->mutex);
  if (map->broken)
    return std::unexpected(std::string(kOwnershipUnavailable));
  if (!service.closed().stop_requested()) {
    auto it = map->entries.find(entry->import_ref);
    // The handle must be the import's current entry: one retired meanwhile cannot be claimed.
    if (it != map->entries.end() && it->second == entry) {
      bool expected = false;
      // Of two claims on a free entry, the first turns false into true and gets the Busy; the
      // second finds true and is told the entry is still settling.
      if (!entry->claimed.compare_exchange_strong(expected, true))
        return std::unexpected(std::string(kStillSettling));
      return Busy(service, std::move(entry));
    }
  }
  return std::unexpected(std::string(kOperationEnded));
}

std::optional<EntryHandle> existing_entry(const NativeCopyImports& service,
                                          std::string_view import_ref) {
  // A broken map and an unknown import both give nullopt. The handle is returned unclaimed and may
  // be retired once the lock is gone, which is why claim looks it up again.
  const auto& map = service.entries();
  std::lock_guard lock(map->mutex);
  if (map->broken)
    return std::nullopt;
  auto it = map->entries.find(import_ref);
  if (it == map->entries.end())
    return std::nullopt;
  return it->second;
}

void retire_idle(const NativeCopyImports& service, const EntryHandle& entry, bool clear_claim) {
  std::unique_ptr<ReviewHolding> dropped_review;
  std::unique_ptr<GithubCheckHolding> dropped_check;
  const auto& map = service.entries();
  {
    std::lock_guard lock(map->mutex);
    // Only the holder of the claim passes true. Other callers stop at a claimed entry, and the
    // holder's release repeats the work later.
    if (clear_claim)
      entry->claimed.store(false);
    if (map->broken || entry->claimed.load())
      return;
    auto it = map->entries.find(entry->import_ref);
    if (it == map->entries.end() || it->second != entry)
      return;
    std::lock_guard process(entry->source_process.mutex);
    if (!entry->source_process.value.empty())
      return;
    std::lock_guard review(entry->review.mutex);
    std::lock_guard check(entry->github_check.mutex);
    std::lock_guard environment(entry->environment_sources.mutex);
    auto& r = entry->review.value;
    auto& g = entry->github_check.value;
    // One busy process holds back both objects: with an idle review and a running check, neither
    // is dropped.
    if ((r && !r->process_idle()) || (g && !g->process_idle()))
      return;
    // Discarding outranks terminal and also drops the environment sources; a merely terminal entry
    // that still has them stays in the map. Moving out leaves the pointers null, which the
    // emptiness test below depends on.
    if (entry->discarded.load()) {
      entry->environment_sources.value.reset();
      dropped_review = std::move(r);
      dropped_check = std::move(g);
    } else if (entry->terminal.load()) {
      dropped_review = std::move(r);
      dropped_check = std::move(g);
    }
    std::lock_guard completion(entry->completion.mutex);
    if (!r && !g && !entry->environment_sources.value && !entry->reconciliation_needed.load() &&
        !entry->completion.value) {
      map->entries.erase(it);
    }
  }
  // What was taken out is dropped outside the map lock: a review may stop a child on the way.
  dropped_review.reset();
  dropped_check.reset();
}

std::expected<bool, std::string> update_idle(const NativeCopyImports& service) {
  const auto& map = service.entries();
  std::lock_guard lock(map->mutex);
  if (map->broken)
    return std::unexpected(std::string(kOwnershipUnavailable));
  for (const auto& [key, entry] : map->entries) {
    if (entry->claimed.load())
      return false;
    {
      // A mutex held elsewhere counts as not idle. Waiting for it would keep the map mutex locked
      // and stall other callers, so the answer is false at once.
      std::unique_lock completion(entry->completion.mutex, std::try_to_lock);
      if (!completion.owns_lock() || entry->completion.value)
        return false;
    }
    {
      std::unique_lock process(entry->source_process.mutex, std::try_to_lock);
      if (!process.owns_lock() || !entry->source_process.value.empty())
        return false;
    }
    {
      std::unique_lock check(entry->github_check.mutex, std::try_to_lock);
      if (!check.owns_lock() ||
          (entry->github_check.value && !entry->github_check.value->process_idle()))
        return false;
    }
    std::unique_lock review(entry->review.mutex, std::try_to_lock);
    if (!review.owns_lock() || (entry->review.value && !entry->review.value->process_idle()))
      return false;
  }
  return true;
}

void reconcile_terminal(const NativeCopyImports& service, const types::StatusView& view,
                        bool force) {
  using types::Status;
  std::optional<EntryHandle> entry;
  switch (view.status) {
    case Status::review_ready:
    case Status::activated:
      entry = existing_entry(service, view.import_ref);
      if (entry)
        (*entry)->terminal.store(true);
      break;
    case Status::cancelled:
      entry = existing_entry(service, view.import_ref);
      if (entry) {
        (*entry)->discarded.store(true);
        (*entry)->stop.request_stop();
      }
      break;
    default:
      // Other statuses leave the entry untouched unless the caller forces it or saved values are
      // to be checked next.
      if (!force && view.next_action != types::NextAction::check_saved_values)
        return;
      entry = existing_entry(service, view.import_ref);
      if (entry)
        (*entry)->terminal.store(true);
      break;
  }
  // The claim is not this caller's to clear. A claimed entry keeps its new flag and is retired
  // when its Busy is released.
  if (entry)
    retire_idle(service, *entry, false);
}

void stop_all(const NativeCopyImports& service) {
  const auto& map = service.entries();
  std::lock_guard lock(map->mutex);
  if (map->broken)
    return;
  for (const auto& [key, entry] : map->entries)
    entry->stop.request_stop();
}

bool shutdown(const NativeCopyImports& service, const ShutdownTiming& timing) {
  service.close();
  stop_all(service);
  const auto deadline = std::chrono::steady_clock::now() + timing.claims;
  std::vector<EntryHandle> snapshot;
  for (;;) {
    // Rebuilt on each pass, since released entries may have left the map. Claims are tested before
    // the deadline, so a zero wait still succeeds when nothing is claimed; a wait of 2 s with a
    // recheck of 100 ms gives about 20 passes.
    snapshot.clear();
    {
      const auto& map = service.entries();
      std::lock_guard lock(map->mutex);
      if (map->broken)
        return false;
      for (const auto& [key, entry] : map->entries)
        snapshot.push_back(entry);
    }
    bool any_claimed = false;
    for (const auto& entry : snapshot)
      any_claimed = any_claimed || entry->claimed.load();
    if (!any_claimed)
      break;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(timing.recheck);
  }
  for (const auto& entry : snapshot) {
    {
      // A mutex still held after the claims have ended makes shutdown report failure instead of
      // blocking on it.
      std::unique_lock process(entry->source_process.mutex, std::try_to_lock);
      if (!process.owns_lock() || !entry->source_process.value.stop(timing.grace))
        return false;
    }
    {
      std::unique_lock check(entry->github_check.mutex, std::try_to_lock);
      if (!check.owns_lock() ||
          (entry->github_check.value && !entry->github_check.value->stop_process(timing.grace)))
        return false;
    }
    {
      std::unique_lock review(entry->review.mutex, std::try_to_lock);
      if (!review.owns_lock() ||
          (entry->review.value && !entry->review.value->stop_process(timing.grace)))
        return false;
    }
    // Comes after the stops above, so an operation is marked settled only once they have
    // succeeded.
    if (!record_source_shutdown(service, entry))
      return false;
  }
  return true;
}

std::expected<void, SourceFault> record_source_shutdown(const NativeCopyImports& service,
                                                        const EntryHandle& entry) {
  // No reconciliation due, no recorded operation and no journal all count as success. Missing
  // selections or an unreadable boot identity is a fault, which makes shutdown return false.
  if (!entry->reconciliation_needed.load())
    return {};
  std::string operation_id;
  {
    std::lock_guard lock(entry->source_operation.mutex);
    if (!entry->source_operation.value)
      return {};
    operation_id = *entry->source_operation.value;
  }
  if (!service.selections())
    return std::unexpected(faults::policy_unavailable());
  CALDERMOSS_TRY(generation, service.selections()->current_generation());
  auto boot = boot_identity::read();
  if (!boot)
    return std::unexpected(faults::policy_unavailable());
  source_check_journal::SourceOperation operation{
      std::move(operation_id), source_check_journal::SourceOwner{generation, *boot}, std::nullopt};
  CALDERMOSS_TRY(root, service.private_root());
  CALDERMOSS_TRY(directory, file_access::SourceDirectory::open_place(root));
  CALDERMOSS_TRY(journal, source_check_journal::CheckJournal::read(std::move(directory),
                                                                   entry->import_ref, operation));
  if (!journal)
    return {};
  return journal->mark(source_check_journal::kSettled, source_check_journal::kSettled);
}

}  // namespace caldermoss::imports::source_copy_lifecycle
