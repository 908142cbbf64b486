/*
 * Takes a candidate runtime through verification to an active version directory, an up-to-date
 * receipt and launch material. Both entry points check the candidate, take the install lock and
 * only then read the active receipt, since that read may itself settle an interrupted replacement.
 * Startup activation prefers a version directory that verifies and otherwise moves the staged copy
 * in; the repair path only looks at what is installed. Both end in one shared step, which writes
 * the receipt if needed and gathers the result. Cancellation and timeout are kept apart from
 * integrity errors throughout, so a stopped run is not taken for a damaged tree.
 */
#include "runtime/activation/activation.hpp"

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "result/try.hpp"
#include "runtime/manifest/integrity/integrity.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/store/state_file/state_file.hpp"
#include "text/text.hpp"

namespace caldermoss::runtime::activation {

namespace fs = std::filesystem;
namespace codes = error::codes;
using activation_receipt::RuntimeActivationReceipt;
using activation_receipt::StoredActivationReceipt;
using manifest::VerifiedManifest;
using update_runtime::RuntimeCandidateKind;

namespace {

// Pending retirements of the key's old versions are recorded in the journal, not in a backup.
constexpr std::string_view kRecordedRepair = "recorded-repair";

// Whether anything is at `path`, links not followed.
Result<bool> present(const fs::path& path) {
  // A dangling link counts as present. The type is tested before the error code, because a missing
  // path can be reported with an error code set as well.
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found)
    return false;
  if (ec)
    return std::unexpected(codes::io_failed);
  return true;
}

// These two errors say nothing about the state of a tree, so callers pass them on instead of
// turning them into an integrity failure or trying another copy.
bool stop_code(const RuntimeSetupError& error) {
  return error == codes::setup_cancelled || error == codes::verification_timed_out;
}

Result<void> check_stop(const ActivationRun& run) {
  return archive::StopSignal{run.cancelled, run.deadline}.check();
}

// The caller has to keep the returned lock in a local until its last step on the store.
Result<store::RuntimeInstallLock> lock_store(const store::RuntimeStore& store,
                                             const ActivationRun& run) {
  return store.wait_for_lock(run.cancelled, run.deadline.when(), run.deadline.clock());
}

// The signed manifest of a runtime root for this requirement, and with `payload` every listed
// file compared too.
Result<VerifiedManifest> verify_root(const ActivationRun& run, const fs::path& root,
                                     const AppRuntimeRequirement& requirement, bool payload) {
  // The manifest comes first: the file comparison below uses the list it holds. A mismatch there
  // reports the same code for a staged tree as for an installed one.
  CALDERMOSS_TRY(verified, candidates::checked_root_manifest(
                               root, requirement, manifest::read_verified_manifest_file));
  if (payload) {
    CALDERMOSS_TRY(
        matches, integrity::matches_payload(root, verified.manifest, run.cancelled, run.deadline));
    if (!matches)
      return std::unexpected(codes::active_integrity_failed);
  }
  return verified;
}

// What is left once a verified version directory holds the runtime: the receipt, the launch
// material, the replacement key and the record for the update transaction.
Result<ActivationResult> complete(const ActivationRun& run, const store::RuntimeStore& store,
                                  const AppRuntimeRequirement& requirement, const std::string& key,
                                  const fs::path& version,
                                  const std::optional<StoredActivationReceipt>& active,
                                  const std::optional<RuntimeActivationReceipt>& written,
                                  const contracts::RuntimeBundleManifest& manifest,
                                  bool launch_failure_is_integrity) {
  // The old receipt is consulted before a new one is written, so the version being replaced can
  // still be named.
  std::optional<std::string> previous = previous_key(active, key);
  CALDERMOSS_TRY(receipt, RuntimeActivationReceipt::from_manifest(manifest, previous));
  // The receipt is always rebuilt from the verified manifest and resolved against the version
  // directory, so a receipt that no longer matches the manifest is never carried over.
  auto launch = receipt.resolve_launch_material(version);
  if (!launch)
    return std::unexpected(launch_failure_is_integrity ? codes::active_integrity_failed
                                                       : launch.error());

  // An identical receipt is left alone, so re-activation does not churn the file and its backup.
  const bool same =
      written ? *written == receipt : active && active->current() && *active->current() == receipt;
  // An equal receipt in memory is not enough to skip the write; the file must also still be there.
  bool keep = false;
  if (same)
    CALDERMOSS_TRY_ASSIGN(keep, present(store.active_receipt_path()));
  if (!keep)
    CALDERMOSS_CHECK(state_file::atomic_write_json(store.active_receipt_path(), to_json(receipt)));

  // A retirement pending in the journal wins over a backup directory on disk. Only without one is
  // the directory looked for, and its own name then becomes the replacement key. With neither, the
  // key stays empty.
  CALDERMOSS_TRY(backup, store.replacement_backup_root(key));
  std::optional<std::string> replacement;
  CALDERMOSS_TRY(pending, run.journal->has_pending_retirement(store, key));
  if (pending) {
    replacement = std::string(kRecordedRepair);
  } else {
    CALDERMOSS_TRY(backup_present, present(backup));
    if (backup_present) {
      CALDERMOSS_CHECK(integrity::real_directory(backup));
      std::string name = backup.filename().string();
      if (!text::is_valid_utf8(name))
        return std::unexpected(codes::path_invalid);
      replacement = std::move(name);
    }
  }

  // The receipt is already in place here, so a stop at this point returns an error without undoing
  // it.
  CALDERMOSS_CHECK(check_stop(run));
  update_runtime::RuntimeActivation activation{1, requirement, key, std::move(previous),
                                               std::move(replacement)};
  CALDERMOSS_TRY(identity, repair_journal::mac_identity(version, false));
  return ActivationResult{std::move(activation), std::move(*launch), identity};
}

}  // namespace

// With "2.0-b" active and naming "1.9-a", key "2.1-c" gives "2.0-b", while key "2.0-b" gives
// "1.9-a", so a version does not name itself as its own predecessor. Without an active receipt
// there is no previous key.
std::optional<std::string> previous_key(const std::optional<StoredActivationReceipt>& active,
                                        std::string_view key) {
  if (!active)
    return std::nullopt;
  if (active->version_key() != key)
    return active->version_key();
  return active->previous_version_key();
}

Result<ActivationResult> activate_for_startup(const ActivationRun& run,
                                              const AppRuntimeRequirement& requirement,
                                              const RuntimeCandidate& candidate,
                                              ActivationReason reason, bool from_embedded) {
  CALDERMOSS_TRY(packaged, requirements::packaged_requirement());
  if (packaged != requirement)
    return std::unexpected(codes::requirement_mismatch);

  const bool staged = candidate.kind == RuntimeCandidateKind::staged;
  // A never-activated update is always hashed, whatever extracted it.
  const bool embedded = reason != ActivationReason::pending_update && from_embedded;
  // Extraction from the embedded bundle already hashed every file, except for a repair, which
  // must not trust what it is repairing.
  bool payload = staged;
  // A pending update is hashed in full. Otherwise an installed candidate is not, a staged copy
  // from elsewhere is, and a copy extracted in this run is hashed only for a repair.
  if (reason == ActivationReason::pending_update)
    payload = true;
  else if (staged && embedded)
    payload = reason == ActivationReason::repair;

  CALDERMOSS_CHECK(candidates::validate_candidate(candidate, requirement));
  CALDERMOSS_CHECK(check_stop(run));
  CALDERMOSS_TRY(store, candidates::checked_store(run.app_data_directory));
  CALDERMOSS_TRY(lock, lock_store(store, run));
  CALDERMOSS_TRY(version, store.version_root(candidate.key));
  // An installed candidate has no staged copy to fall back on, so a missing directory ends the run
  // before the active receipt is read.
  if (!staged) {
    CALDERMOSS_TRY(installed, present(version));
    if (!installed)
      return std::unexpected(codes::active_integrity_failed);
  }
  CALDERMOSS_TRY(active, store.read_active(*run.journal));
  const fs::path stage = store.staging_root() / candidate.key;

  std::optional<VerifiedManifest> verified;
  // A fresh copy from the embedded bundle replaces whatever the version directory holds.
  if (!(staged && embedded)) {
    // Asked again because reading the active receipt may have moved the directory. A staged
    // candidate whose version directory already verifies uses that directory and leaves the stage
    // alone.
    CALDERMOSS_TRY(exists, present(version));
    if (exists) {
      CALDERMOSS_CHECK(integrity::real_directory(version));
      auto checked = verify_root(run, version, requirement, payload);
      // A failed verification is dropped for a staged candidate, which then goes on to its stage;
      // a stop is returned at once.
      if (checked)
        verified = std::move(*checked);
      else if (stop_code(checked.error()))
        return std::unexpected(checked.error());
    }
    if (!verified && !staged)
      return std::unexpected(codes::active_integrity_failed);
  }

  // Set only when the store was changed below. The receipt read earlier is out of date from then
  // on, so the final step compares against this one instead.
  std::optional<RuntimeActivationReceipt> written;
  if (!verified) {
    CALDERMOSS_TRY(copy_present, present(stage));
    if (!copy_present)
      return std::unexpected(codes::candidate_unavailable);
    CALDERMOSS_CHECK(integrity::real_directory(stage));
    CALDERMOSS_TRY(copy, verify_root(run, stage, requirement, payload));
    {
      // The copy must be launchable before it replaces anything.
      CALDERMOSS_TRY(probe, RuntimeActivationReceipt::from_manifest(copy.manifest, std::nullopt));
      CALDERMOSS_TRY(material, probe.resolve_launch_material(stage));
      (void)material;
    }
    // Last chance to stop before the store is changed.
    CALDERMOSS_CHECK(check_stop(run));
    CALDERMOSS_TRY_ASSIGN(
        written, store.activate(copy.manifest, stage, stage / std::string(store::kManifestFileName),
                                active, *run.journal));
    verified = std::move(copy);
  }

  return complete(run, store, requirement, candidate.key, version, active, written,
                  verified->manifest, !staged);
}

Result<std::optional<ActivationResult>> reuse_installed_for_repair(
    const ActivationRun& run, const AppRuntimeRequirement& requirement,
    const candidates::ManifestReader& reader) {
  // The candidate is derived from the requirement alone, so a different installed version is not
  // considered.
  const RuntimeCandidate candidate{1, RuntimeCandidateKind::installed, requirement.version_key(),
                                   requirement};
  CALDERMOSS_CHECK(candidates::validate_candidate(candidate, requirement));
  CALDERMOSS_CHECK(check_stop(run));
  CALDERMOSS_TRY(store, candidates::checked_store(run.app_data_directory));
  CALDERMOSS_TRY(lock, lock_store(store, run));
  if (!activation_receipt::safe_key(candidate.key))
    return std::unexpected(codes::active_receipt_invalid);
  CALDERMOSS_TRY(version, store.version_root(candidate.key));

  // Errors are gathered in one place so that an integrity failure can become "nothing" below.
  // Failures before this point, such as not getting the lock, stay errors.
  auto reused = [&]() -> Result<ActivationResult> {
    CALDERMOSS_TRY(installed, present(version));
    if (!installed)
      return std::unexpected(codes::active_integrity_failed);
    CALDERMOSS_TRY(active, store.read_active(*run.journal));
    // Settling an interrupted replacement may have moved it.
    CALDERMOSS_TRY(still_installed, present(version));
    if (!still_installed)
      return std::unexpected(codes::active_integrity_failed);
    CALDERMOSS_CHECK(integrity::real_directory(version));
    // Whatever is wrong with the tree is folded into one integrity code; only a stop keeps its
    // own.
    auto verified =
        candidates::verify_root_with(version, requirement, run.cancelled, run.deadline, reader);
    if (!verified)
      return std::unexpected(stop_code(verified.error()) ? verified.error()
                                                         : codes::active_integrity_failed);
    // Nothing was moved in, so the receipt is compared with the active one. Launch material that
    // does not resolve also counts as an integrity failure and leads to "nothing".
    return complete(run, store, requirement, candidate.key, version, active, std::nullopt,
                    verified->manifest, true);
  }();
  if (!reused && reused.error() == codes::active_integrity_failed)
    return std::nullopt;
  if (!reused)
    return std::unexpected(reused.error());
  return std::optional<ActivationResult>(std::move(*reused));
}

}  // namespace caldermoss::runtime::activation
