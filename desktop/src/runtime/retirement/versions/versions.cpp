/*
 * Frees the runtime versions an activation left behind and then drops the previous version from
 * the active receipt. retire_after_health and retire_verified check the health proof, try the
 * install lock and hand over to retire_locked, which lists the inactive versions, asks the update
 * transaction what it protects and works through the rest. A RetirementPermit carries the
 * activation, the recorded identity and the manifest reader, so after_shutdown can run the same
 * work later without a proof. Passing over a version that must stay counts as success, not as an
 * error.
 */
#include "runtime/retirement/versions/versions.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <set>

#include "log/log.hpp"
#include "result/try.hpp"
#include "runtime/activation/activation.hpp"
#include "runtime/activation/receipt/activation_receipt.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/ownership/runtime_ownership.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/store/state_file/state_file.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "text/ascii.hpp"

namespace caldermoss::runtime::retirement {
namespace {

namespace fs = std::filesystem;
using namespace error::codes;
using activation_receipt::safe_key;
using update_transaction::RuntimeRetirement;

template <class T>
using Result = std::expected<T, RuntimeSetupError>;

// For failures that merely leave a directory in place: the code is logged and the caller goes on
// or ends without an error.
void report(std::string_view lead, const RuntimeSetupError& error) {
  log::always("{} ({}).", lead, error.code());
}

// The digest is compared on top of matches_manifest, which ties the file in the live directory to
// the exact manifest the activation was made for.
Result<manifest::VerifiedManifest> live_manifest(const fs::path& live,
                                                 const RetirementPermit& permit) {
  const auto& requirement = permit.activation.requirement;
  CALDERMOSS_TRY(verified, permit.read_manifest(live / std::string(store::kManifestFileName),
                                                requirement.app_version));
  CALDERMOSS_CHECK(requirement.matches_manifest(verified.manifest));
  if (verified.sha256 != requirement.runtime.manifest_sha256)
    return std::unexpected(requirement_mismatch);
  return verified;
}

// The proof must be for this very activation and still hold. An empty confirmation is refused here
// although the type allows one, so a proof that nobody can re-check frees nothing.
Result<void> check_proof(const RuntimeHealthProof& proof, const RuntimeActivation& activation) {
  if (proof.requirement != activation.requirement || proof.runtime_key != activation.active_key ||
      !proof.confirmation || !proof.current())
    return std::unexpected(health_unconfirmed);
  return {};
}

// The update's answer; a failed read stops the run with the runtime code it stands for.
Result<RuntimeRetirement> update_retirement(UpdateTransaction& transaction,
                                            const fs::path& app_data_directory,
                                            const RuntimeActivation& activation) {
  auto answer = transaction.runtime_retirement(app_data_directory, activation);
  if (!answer)
    return std::unexpected(update_transaction::runtime_code(answer.error()));
  return *answer;
}

}  // namespace

Result<fs::path> confirm_live_directory(
    const store::RuntimeStore& store, const RetirementPermit& permit,
    const std::optional<activation_receipt::StoredActivationReceipt>& receipt) {
  const RuntimeActivation& a = permit.activation;
  // The key is checked before it becomes part of a path, and without a receipt there is nothing to
  // hold the activation against.
  if (!receipt || !safe_key(a.active_key))
    return std::unexpected(active_receipt_invalid);
  const fs::path live = store.versions_root() / a.active_key;
  if (a.schema_version != 1 || a.active_key != a.requirement.version_key() ||
      receipt->version_key() != a.active_key)
    return std::unexpected(requirement_mismatch);
  // A matching name is not enough: if the directory was replaced after setup recorded it, its
  // identity differs and the run ends before anything is removed.
  CALDERMOSS_TRY(identity, repair_journal::mac_identity(live));
  if (identity != permit.live_identity)
    return std::unexpected(requirement_mismatch);
  if (a.previous_key) {
    // A previous key equal to the active one would let the live directory be handled as the
    // version to free. version_root is called just for its key check.
    if (*a.previous_key == a.active_key)
      return std::unexpected(path_invalid);
    CALDERMOSS_CHECK(store.version_root(*a.previous_key));
  }
  return live;
}

// An activation without a previous version yields false, like one whose directory is still there,
// so true means there is a name to clear from the receipt. A directory that is absent while
// recovery is pending does not count as missing, because recovery may still put it back.
Result<bool> previous_missing(const store::RuntimeStore& store, const RetirementPermit& permit) {
  const auto& previous = permit.activation.previous_key;
  if (!previous)
    return false;
  if (!safe_key(*previous))
    return std::unexpected(active_receipt_invalid);
  CALDERMOSS_TRY(present, store::directory_exists(store.versions_root() / *previous));
  if (present)
    return false;
  CALDERMOSS_TRY(pending, recovery_pending(store, *previous));
  return !pending;
}

namespace versions {

// Collects keys from both the versions directory and the journal directory, because a version
// whose directory is gone can still have backups in its journal. The set folds a key found in
// both, such as 2.0.0-a1, into one entry. A missing folder adds no names, but a failed listing
// ends the call.
Result<std::vector<InactiveVersion>> inactive_versions(const store::RuntimeStore& store,
                                                       const RetirementPermit& permit,
                                                       const IdentityProbe& probe) {
  const std::string& active = permit.activation.active_key;
  std::set<std::string> names;
  for (const fs::path& directory :
       {store.versions_root(), store.root() / std::string(repair_journal::kJournalDirectory)}) {
    CALDERMOSS_TRY(present, store::directory_exists(directory));
    if (!present)
      continue;
    CALDERMOSS_TRY(listed, store::entry_names(directory));
    // The comparison with the active key ignores case, because on a case-insensitive volume
    // another spelling of it reaches the live directory itself.
    for (std::string& name : listed)
      // The key rule admits only ASCII, so a name that passes it is valid UTF-8 as well.
      if (safe_key(name) && !text::ascii_iequals(name, active))
        names.insert(std::move(name));
  }

  std::vector<InactiveVersion> inactive;
  for (const std::string& key : names) {
    // A probe error skips just this key, so one odd entry does not keep the others from being
    // freed.
    auto identity = probe(store.versions_root() / key);
    if (!identity)
      continue;
    // The directory is gone, so the key is listed without an identity if its backups wait. A
    // failed look at the journal counts as nothing to do.
    if (!*identity) {
      auto pending = has_pending_retirement(store, key);
      if (pending && *pending)
        inactive.push_back({key, std::nullopt});
      continue;
    }
    // Without a creation time a directory made again under the same name looks the same.
    if (!(*identity)->created || **identity == permit.live_identity)
      continue;
    // Unlike a probe failure, an error here ends the whole listing: without a clear answer about
    // users no candidate is offered.
    CALDERMOSS_TRY(settled, runtime_ownership::runtime_use_was_settled(store, key, **identity));
    if (settled)
      inactive.push_back({key, *identity});
  }
  return inactive;
}

// Returns success when it leaves the version in place, so the caller learns of failures but not of
// passes. The order matters: recovery is ruled out first because it may need the backups, the
// backups go before the directory, and the directory goes only if its identity is unchanged at
// both looks.
Result<void> InactiveVersion::retire(const store::RuntimeStore& store,
                                     const std::optional<std::string>& current_boot,
                                     const runtime_ownership::UnsettledUsers& users,
                                     const RemovalStep& removal) && {
  if (!safe_key(key))
    return std::unexpected(active_receipt_invalid);
  const fs::path directory = store.versions_root() / key;
  CALDERMOSS_TRY(recovering, recovery_pending(store, key));
  if (recovering)
    return {};
  // For a candidate listed without a directory both sides are empty and compare equal, so its
  // backups are still handled. A directory that has appeared since then makes them differ.
  CALDERMOSS_TRY(now, repair_journal::identity_if_present(directory));
  // Replaced or made again since it was listed: that is another directory, not this one.
  if (now != identity)
    return {};
  CALDERMOSS_TRY(backups_pending, retire_backups(store, key, current_boot, users, removal));
  if (!identity || backups_pending)
    return {};
  // Asked from the journal again rather than derived from the call above, so the directory stays
  // while a backup of the key is left.
  CALDERMOSS_TRY(still_pending, has_pending_retirement(store, key));
  if (still_pending)
    return {};
  // Removing backups can take a while, so the identity is read once more directly before the
  // removal.
  CALDERMOSS_TRY(last_look, repair_journal::mac_identity(directory));
  if (last_look != *identity)
    return {};
  return removal(directory);
}

}  // namespace versions

// Returns true only after the active receipt was rewritten without a previous version. False means
// the receipt stays as it is, even if other versions or backups were removed.
Result<bool> retire_locked(const fs::path& app_data_directory, const store::RuntimeStore& store,
                           const RetirementPermit& permit, const RuntimeHealthProof* proof,
                           UpdateTransaction& transaction) {
  const RuntimeActivation& a = permit.activation;
  CALDERMOSS_TRY(receipt, store.read_active_receipt());
  CALDERMOSS_TRY(live, confirm_live_directory(store, permit, receipt));
  // Another activation happened since this one: its own run decides.
  if (activation::previous_key(receipt, a.active_key) != a.previous_key)
    return false;

  CALDERMOSS_TRY(inactive, versions::inactive_versions(store, permit));
  if (inactive.empty() && !a.replacement_key) {
    CALDERMOSS_TRY(missing, previous_missing(store, permit));
    if (!missing)
      return false;
  }

  // Asked before the first removal: a wait answer leaves the disk as it is, and otherwise
  // protects() names single keys to spare.
  CALDERMOSS_TRY(update, update_retirement(transaction, app_data_directory, a));
  if (update.kind == RuntimeRetirement::Kind::wait)
    return false;

  // Read before the removals although it is used after them, so a manifest that does not fit stops
  // the run while everything is still in place.
  CALDERMOSS_TRY(verified, live_manifest(live, permit));

  const std::optional<std::string> boot = boot_identity::current();
  // Without a reliable list of users nothing can be shown to be free, so the run ends with false
  // and a log entry.
  auto users = runtime_ownership::unsettled_users(store.root(), permit.live_identity, boot);
  if (!users) {
    report("Runtime ownership could not be confirmed", users.error());
    return false;
  }

  const RemovalStep removal = proof ? guarded_removal(*proof) : plain_removal();
  // After a replacement the previous version stays until the active key has neither pending
  // backups nor pending recovery. With replacement_key set and both answers false, the flag turns
  // false and the loop may free the previous version. If the update protects the active key, the
  // flag stays true.
  bool keep_previous = a.replacement_key.has_value();
  if (!update.protects(a.active_key)) {
    CALDERMOSS_TRY(backups_pending, retire_backups(store, a.active_key, boot, *users, removal));
    if (keep_previous && !backups_pending)
      CALDERMOSS_TRY_ASSIGN(keep_previous, recovery_pending(store, a.active_key));
  }

  for (versions::InactiveVersion& version : inactive) {
    if (update.protects(version.key))
      continue;
    if (keep_previous && a.previous_key && text::ascii_iequals(version.key, *a.previous_key))
      continue;
    auto retired = std::move(version).retire(store, boot, *users, removal);
    if (!retired) {
      // A lapsed proof ends the whole run, as it covers the remaining versions too. Other failures
      // concern one version, which is kept while the loop goes on.
      if (retired.error() == health_unconfirmed)
        return std::unexpected(retired.error());
      report("An older local runtime was retained", retired.error());
    }
  }

  // The loop may have removed nothing and so never asked the proof; it is asked once more before
  // the receipt changes.
  if (proof && !proof->current())
    return std::unexpected(health_unconfirmed);

  if (keep_previous)
    return false;
  // Looked up on disk, because the loop can have passed over the previous version or failed to
  // remove it.
  CALDERMOSS_TRY(missing, previous_missing(store, permit));
  if (!missing)
    return false;
  CALDERMOSS_TRY(rewritten, activation_receipt::RuntimeActivationReceipt::from_manifest(
                                verified.manifest, std::nullopt));
  CALDERMOSS_CHECK(state_file::atomic_write_json(store.active_receipt_path(),
                                                 activation_receipt::to_json(rewritten)));
  // atomic_write_json leaves its rename unsynced. It is flushed before true is returned, because
  // after_shutdown records the retirement with the update on the strength of that answer.
  CALDERMOSS_CHECK(store::sync_directory(store.root()));
  return true;
}

// A permit in the outcome means work is left for shutdown: the lock was busy after a replacement,
// backups of the active key are pending, or the previous directory is still there.
Result<RetirementOutcome> retire_verified(const fs::path& app_data_directory,
                                          const RuntimeActivation& activation,
                                          const RuntimeHealthProof& proof,
                                          const DirectoryIdentity& live_identity,
                                          ManifestReader reader, UpdateTransaction& transaction) {
  CALDERMOSS_CHECK(check_proof(proof, activation));
  CALDERMOSS_TRY(store, candidates::checked_store(app_data_directory));
  RetirementPermit permit{activation, live_identity, std::move(reader)};
  const bool anything_replaced = activation.previous_key || activation.replacement_key;

  auto lock = store.acquire_lock();
  if (!lock) {
    // Another holder is at work. The receipt and the live directory are still confirmed without
    // the lock, so that no permit is handed out for an activation that has been overtaken.
    if (lock.error() != install_in_progress)
      return std::unexpected(lock.error());
    CALDERMOSS_TRY(receipt, store.read_active_receipt());
    CALDERMOSS_CHECK(confirm_live_directory(store, permit, receipt));
    if (!anything_replaced)
      return RetirementOutcome{};
    return RetirementOutcome{false, std::move(permit)};
  }

  // The lock lives until the function returns, so the looks at the disk below see what this run
  // left.
  CALDERMOSS_TRY(removed, retire_locked(app_data_directory, store, permit, &proof, transaction));
  CALDERMOSS_TRY(pending, has_pending_retirement(store, activation.active_key));
  if (pending)
    return RetirementOutcome{removed, std::move(permit)};
  if (removed || !activation.previous_key)
    return RetirementOutcome{removed, std::nullopt};

  const std::string& previous = *activation.previous_key;
  if (!safe_key(previous))
    return std::unexpected(active_receipt_invalid);
  // The previous version outlived this run: shutdown may free it.
  CALDERMOSS_TRY(present, store::directory_exists(store.versions_root() / previous));
  if (present)
    return RetirementOutcome{removed, std::move(permit)};
  return RetirementOutcome{removed, std::nullopt};
}

Result<RetirementOutcome> retire_after_health(const fs::path& app_data_directory,
                                              const RuntimeActivation& activation,
                                              const RuntimeHealthProof& proof,
                                              const DirectoryIdentity& live_identity,
                                              UpdateTransaction& transaction) {
  // An activation made for another requirement than the packaged one is refused before the store
  // is opened.
  CALDERMOSS_TRY(packaged, requirements::packaged_requirement());
  if (packaged != activation.requirement)
    return std::unexpected(requirement_mismatch);
  return retire_verified(app_data_directory, activation, proof, live_identity,
                         manifest::read_release_manifest_file, transaction);
}

// The null proof selects plain removal. Receipt and live identity are confirmed afresh, so a
// permit that has gone stale ends in an error or changes nothing. If recording the result with the
// update fails, the receipt stays rewritten and update_state_invalid is returned.
Result<void> RetirementPermit::after_shutdown(const fs::path& app_data_directory,
                                              UpdateTransaction& transaction) && {
  CALDERMOSS_TRY(store, candidates::checked_store(app_data_directory));
  CALDERMOSS_TRY(lock, store.acquire_lock());
  CALDERMOSS_TRY(removed, retire_locked(app_data_directory, store, *this, nullptr, transaction));
  if (removed && !transaction.record_runtime_healthy(app_data_directory, activation, true))
    return std::unexpected(update_state_invalid);
  return {};
}

// Rebuilds an activation from the launch material and the manifest in its directory, holding the
// lock until it returns. The journal is asked before the manifest is read, so a key with nothing
// pending needs no readable manifest.
Result<std::optional<RuntimeActivation>> embedded_activation(
    const std::optional<fs::path>& app_data_directory,
    const contracts::RuntimeLaunchMaterial& launch, std::stop_token cancel,
    std::chrono::steady_clock::time_point deadline, const async_runtime::Clock& clock,
    const ManifestReader& reader) {
  if (!app_data_directory)
    return std::unexpected(app_data_unavailable);
  CALDERMOSS_TRY(store, candidates::checked_store(*app_data_directory));
  CALDERMOSS_TRY(lock, store.wait_for_lock(cancel, deadline, clock));

  // Same form as the name of a version directory: bundle version 2.1.0 and build b7 give 2.1.0-b7.
  const std::string key = launch.bundle_version + "-" + launch.build_id;
  CALDERMOSS_TRY(pending, has_pending_retirement(store, key));
  if (!pending)
    return std::nullopt;

  // An empty function object is false, so the default argument selects the ordinary reader.
  const ManifestReader read = reader ? reader : manifest::read_verified_manifest_file;
  CALDERMOSS_TRY(verified, read(launch.root / std::string(store::kManifestFileName),
                                requirements::build::app_version()));
  const auto& m = verified.manifest;
  // Version and build come from the launch material, digests and sizes from the manifest, the rest
  // from this build. The check that follows holds the assembled requirement against the manifest.
  requirements::AppRuntimeRequirement requirement{
      std::string(requirements::kRequirementKind),
      1,
      std::string(requirements::build::app_version()),
      std::string(requirements::build::source_commit()),
      std::string(requirements::kAppTarget),
      {std::string(requirements::kRuntimeTarget), launch.bundle_version, launch.build_id,
       verified.sha256, m.archive.sha256, m.archive.compressed_bytes, m.archive.installed_bytes}};
  CALDERMOSS_CHECK(candidates::verify_requirement_manifest(requirement, verified));
  return RuntimeActivation{1, std::move(requirement), key, std::nullopt, std::nullopt};
}

}  // namespace caldermoss::runtime::retirement
