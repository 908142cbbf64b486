#pragma once

// Retiring the version directories an activation replaced, once the agent service proved healthy
// on the new one. The previous version stays while an update or an unfinished repair may still
// need it; a version anybody may still run from stays until its users have finished. Every
// decision is taken again from the disk under the install lock. When the lock is busy, or only
// the application's exit frees a version, the caller keeps a permit and finishes at shutdown.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/contracts/launch_material.hpp"
#include "runtime/error/error.hpp"
#include "runtime/installer/candidates/candidates.hpp"
#include "runtime/retirement/backups.hpp"
#include "runtime/store/store.hpp"
#include "runtime/update/transaction/update_transaction.hpp"
#include "runtime/update/version/update_runtime.hpp"

namespace caldermoss::runtime::retirement {

using candidates::ManifestReader;
using update_runtime::RuntimeActivation;
using update_transaction::UpdateTransaction;

// What finishing a retirement later needs; held in memory only.
struct RetirementPermit {
  RuntimeActivation activation;
  DirectoryIdentity live_identity;  // of versions/<activeKey>, as setup recorded it
  ManifestReader read_manifest;

  // The retirement kept for after shutdown, without a health proof. Never waits for the install
  // lock: a busy lock is RUNTIME_INSTALL_IN_PROGRESS.
  std::expected<void, RuntimeSetupError> after_shutdown(
      const std::filesystem::path& app_data_directory, UpdateTransaction& transaction) &&;
};

struct RetirementOutcome {
  // active.json no longer names a previous version because that directory is gone; the update
  // transaction takes it as its retired flag.
  bool previous_removed = false;
  // Call after_shutdown with it when the application shuts down.
  std::optional<RetirementPermit> permit;
};

// The entry point after the agent service proved healthy on the activated runtime.
std::expected<RetirementOutcome, RuntimeSetupError> retire_after_health(
    const std::filesystem::path& app_data_directory, const RuntimeActivation& activation,
    const RuntimeHealthProof& proof, const DirectoryIdentity& live_identity,
    UpdateTransaction& transaction);

// As retire_after_health without the packaged requirement, reading the live manifest with
// `reader`.
std::expected<RetirementOutcome, RuntimeSetupError> retire_verified(
    const std::filesystem::path& app_data_directory, const RuntimeActivation& activation,
    const RuntimeHealthProof& proof, const DirectoryIdentity& live_identity, ManifestReader reader,
    UpdateTransaction& transaction);

// The work itself, with the install lock held. Without a proof every removal is plain.
std::expected<bool, RuntimeSetupError> retire_locked(
    const std::filesystem::path& app_data_directory, const store::RuntimeStore& store,
    const RetirementPermit& permit, const RuntimeHealthProof* proof,
    UpdateTransaction& transaction);

// The live version directory, once the activation, the receipt and its identity agree.
std::expected<std::filesystem::path, RuntimeSetupError> confirm_live_directory(
    const store::RuntimeStore& store, const RetirementPermit& permit,
    const std::optional<activation_receipt::StoredActivationReceipt>& receipt);

// Whether the previous version's directory is gone for good (nothing there, no recovery due).
std::expected<bool, RuntimeSetupError> previous_missing(const store::RuntimeStore& store,
                                                        const RetirementPermit& permit);

// For a version that was already active when setup ran: an activation without a previous version,
// so that backups left by its repairs can be retired after health. None when it has none pending.
std::expected<std::optional<RuntimeActivation>, RuntimeSetupError> embedded_activation(
    const std::optional<std::filesystem::path>& app_data_directory,
    const contracts::RuntimeLaunchMaterial& launch, std::stop_token cancel,
    std::chrono::steady_clock::time_point deadline,
    const async_runtime::Clock& clock = async_runtime::steady_clock(),
    const ManifestReader& reader = {});

namespace versions {

// An inactive version that may go. No identity: its directory is gone but backups of the key
// still wait to be retired.
struct InactiveVersion {
  std::string key;
  std::optional<DirectoryIdentity> identity;

  // Removes the version's backups and then its directory, as long as it is still the directory
  // that was listed and nothing of the key waits for recovery.
  std::expected<void, RuntimeSetupError> retire(const store::RuntimeStore& store,
                                                const std::optional<std::string>& current_boot,
                                                const runtime_ownership::UnsettledUsers& users,
                                                const RemovalStep& removal) &&;
};

// How a version directory is recognised; the file system's own by default.
using IdentityProbe =
    std::function<std::expected<std::optional<DirectoryIdentity>, RuntimeSetupError>(
        const std::filesystem::path&)>;

// Every version besides the live one whose users have all finished, in no particular order. A
// directory whose identity cannot be confirmed (no creation time, a link) is passed over.
std::expected<std::vector<InactiveVersion>, RuntimeSetupError> inactive_versions(
    const store::RuntimeStore& store, const RetirementPermit& permit,
    const IdentityProbe& probe = repair_journal::identity_if_present);

}  // namespace versions

}  // namespace caldermoss::runtime::retirement
