#pragma once

// Retiring the backups that completed repairs leave in their journal slots. A backup is the
// directory a repair displaced; a process started on it may still run, so it goes only once every
// user of it has finished and no repair of the key is unfinished. Every decision is taken again
// from the disk; the caller holds the store's install lock.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/clock.hpp"
#include "runtime/error/error.hpp"
#include "runtime/ownership/runtime_ownership.hpp"
#include "runtime/repair_journal/repair_journal.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/store/store.hpp"

namespace caldermoss::runtime::retirement {

using error::RuntimeSetupError;
using repair_journal::DirectoryIdentity;
using repair_journal::RepairRetirement;
using repair_journal::RepairSlot;

// The agent service's proof that it runs healthily on an activated runtime; removals guarded by it
// stop as soon as it lapses.
struct RuntimeHealthProof {
  requirements::AppRuntimeRequirement requirement;
  std::string runtime_key;
  std::chrono::steady_clock::time_point deadline;
  // The supervisor's re-check of the health the proof was issued for; empty when no supervisor
  // confirmation is attached.
  std::function<bool()> confirmation;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();  // the deadline's

  bool current() const;
};

// Removes one backup directory, or fails.
using RemovalStep =
    std::function<std::expected<void, RuntimeSetupError>(const std::filesystem::path&)>;

// Removes without further checks (after shutdown, when nothing runs any more).
RemovalStep plain_removal();
// Asks the proof right before each removal: a lapsed proof is RUNTIME_HEALTH_UNCONFIRMED.
RemovalStep guarded_removal(RuntimeHealthProof proof);

// Removes a directory and everything in it without following links; nothing there is success.
std::expected<void, RuntimeSetupError> remove_retired(const std::filesystem::path& path);

// Whether the users of the slot's displaced directory have all finished.
std::expected<bool, RuntimeSetupError> users_settled(
    const RepairSlot& slot, const store::RuntimeStore& store,
    const std::optional<std::string>& current_boot);

// The completed slots of the key; none when nothing of the key may be retired now (an unfinished
// or damaged repair).
std::expected<std::optional<std::vector<RepairSlot>>, RuntimeSetupError> completed_repairs(
    const store::RuntimeStore& store, std::string_view key,
    const std::optional<std::string>& current_boot);

// The backups that may go now, in removal order, and whether anything of the key stays pending.
// `protected_identities`: directories of the key that still have unsettled users.
std::expected<RepairRetirement, RuntimeSetupError> retirement_plan(
    const store::RuntimeStore& store, std::string_view key,
    const std::optional<std::string>& current_boot,
    const std::optional<std::vector<DirectoryIdentity>>& protected_identities);

// Removes the planned backups through `removal`; returns whether anything stays pending. Backups
// removed before a failure stay removed.
std::expected<bool, RuntimeSetupError> retire_backups(
    const store::RuntimeStore& store, std::string_view key,
    const std::optional<std::string>& current_boot, const runtime_ownership::UnsettledUsers& users,
    const RemovalStep& removal);

// Whether backups of the key still wait to be retired.
std::expected<bool, RuntimeSetupError> has_pending_retirement(const store::RuntimeStore& store,
                                                              std::string_view key);

// Whether an interrupted activation or repair of the key still waits for recovery.
std::expected<bool, RuntimeSetupError> recovery_pending(const store::RuntimeStore& store,
                                                        std::string_view key);

}  // namespace caldermoss::runtime::retirement
