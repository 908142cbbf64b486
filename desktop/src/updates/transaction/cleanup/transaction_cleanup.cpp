/*
 * Removes what update transactions leave on disk: stage directories, partial downloads and the
 * runtime of a release. The discard functions read the stored record, choose by its stage what may
 * go, mark an unfinished one cancelled and pass it to settle_cleanup, which removes the files and
 * then writes the outcome. remove_unnamed_stages works the other way round, from the directories
 * to the record, and takes stages the record does not name. Record changes go through rewrite,
 * which raises the revision by one, so each step must carry on from the revision last stored.
 */
#include "updates/transaction/cleanup/transaction_cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "result/try.hpp"
#include "runtime/installer/candidates/candidates.hpp"
#include "runtime/installer/candidates/discard.hpp"
#include "runtime/manifest/integrity/integrity.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/store/store.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"
#include "updates/installation/staging/staging.hpp"
#include "updates/repair_artifacts/repair_artifacts.hpp"

namespace caldermoss::updates::transaction_cleanup {
namespace {

using catalog_contracts::Environment;
using runtime::update_runtime::RuntimeCandidateKind;
using runtime::update_transaction::TransactionStage;
using staging_paths::OwnedStage;
using transaction_state::Predecessor;
using transaction_store::WriteMode;

namespace codes = runtime::error::codes;
using RuntimeResult = std::expected<void, runtime::error::RuntimeSetupError>;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

// Three values, because a path that could not be examined must not pass for one that is gone.
enum class Presence { absent, present, unknown };

Presence examine(const std::filesystem::path& path) {
  if (runtime::store::entry_status(path))
    return Presence::present;
  // errno is read straight after the failed call. Only ENOENT proves absence; a refused
  // permission, for one, gives unknown.
  return errno == ENOENT ? Presence::absent : Presence::unknown;
}

std::filesystem::path staging_root(const std::filesystem::path& app_data_directory) {
  return app_data_directory / staging_paths::kStoreDirectory / staging_paths::kStagingDirectory;
}

// A continuing write of `changed`, which the caller derived from the stored `revision`.
std::expected<void, UpdateError> rewrite(const TransactionStore& store, TransactionRecord changed,
                                         std::uint64_t revision) {
  if (revision == std::numeric_limits<std::uint64_t>::max())
    return fail(UpdateError::transaction_invalid);
  // A stored 7 becomes 8, and 7 goes along as the revision the change was made from. At the
  // highest value the next one would wrap to 0, hence the refusal above.
  changed.revision = revision + 1;
  return store.write_with_installed_app(changed, WriteMode::continuing, revision, std::nullopt);
}

std::expected<TransactionRecord, UpdateError> mark_cancelled(const TransactionStore& store,
                                                             TransactionRecord record) {
  const auto revision = record.revision;
  record.stage = TransactionStage::failed;
  record.failure_code = std::string(error::code(UpdateError::cancelled));
  CALDERMOSS_CHECK(rewrite(store, record, revision));
  // rewrite raised the revision in its own copy, so this one must follow: with 7 stored before,
  // the caller gets 8 and settle_cleanup can write 9.
  record.revision = revision + 1;
  return record;
}

// What settle_cleanup does to the files, before the outcome is recorded.
std::expected<void, UpdateError> remove_files(const TransactionStore& store,
                                              const CleanupContext& context,
                                              std::stop_token cancelled,
                                              const TransactionRecord& record,
                                              const std::filesystem::path& data) {
  const auto stage_path = staging_root(data) / record.id;
  const auto manifest =
      stage_path / staging_paths::file_name(catalog::ArtifactKind::runtime_manifest);
  // The runtime is discarded when the candidate's kind is installed or no candidate is recorded;
  // with another kind cleanup_record returns at once and the runtime stays.
  const bool discard =
      !record.candidate || record.candidate->kind == RuntimeCandidateKind::installed;
  switch (examine(stage_path)) {
    case Presence::absent:
      // The manifest path lies in the missing stage, so cleanup_record succeeds here only if the
      // runtime version is gone as well; otherwise it ends in candidate_unavailable for want of a
      // manifest to check against.
      if (record.candidate && record.candidate->kind == RuntimeCandidateKind::installed)
        return cleanup_record(data, record, manifest, cancelled, discard);
      return {};
    case Presence::unknown:
      return fail(UpdateError::stage_invalid);
    case Presence::present:
      break;
  }
  CALDERMOSS_TRY(stage, OwnedStage::directory(data, record.id, false));
  const auto catalog_presence = examine(stage_path / staging_paths::kCatalogName);
  if (catalog_presence == Presence::unknown)
    return fail(UpdateError::storage_failed);
  // Without a catalog there is no release to check the stage against, so only the runtime and the
  // partial catalog are handled, and the directory goes if that left it empty.
  if (catalog_presence == Presence::absent) {
    CALDERMOSS_CHECK(cleanup_record(data, record, manifest, cancelled, discard));
    CALDERMOSS_CHECK(stage.remove_catalog_partial());
    return stage.remove_if_empty();
  }
  CALDERMOSS_TRY(bytes, store.read_catalog(stage));
  CALDERMOSS_TRY(release,
                 catalog::verify_catalog_authenticity(bytes, record.reference, context.trust,
                                                      catalog_contracts::kRunningTarget));
  // An authentic catalog may still describe another release; the binding ties it to this record
  // before anything is deleted.
  if (release.binding() != record.binding)
    return fail(UpdateError::requirement_mismatch);
  // The runtime goes before the stage, because cleanup_record reads the manifest that lies in the
  // stage.
  CALDERMOSS_CHECK(cleanup_record(data, record, manifest, cancelled, discard));
  return staging::cleanup(stage, release, cancelled, false);
}

// Tells whether the record still refers to a stage: its own, those of the predecessor and the
// retained transport, and the repair places these point to. For record A with predecessor B
// repaired from C, the stages A, B and C all stay.
bool names(const TransactionRecord& record, std::string_view id) {
  const auto holds = [&](const std::optional<transaction_state::Predecessor>& p) {
    return p && (p->id == id || (p->repair_only && p->repair_only->id == id));
  };
  return record.id == id || holds(record.predecessor) || holds(record.retained_transport);
}

// Empties and removes one stage whose files nobody needs any more; false when it holds something
// not ours.
std::expected<bool, UpdateError> remove_unnamed(const std::filesystem::path& data,
                                                std::string_view id) {
  // A stage that cannot be opened gives false and not an error, so a sweep goes on to the next id.
  auto stage = OwnedStage::directory(data, id, false);
  if (!stage)
    return false;
  CALDERMOSS_TRY(entries, stage->entries());
  // The names are all checked before the first deletion, so one foreign file leaves the whole
  // stage untouched.
  for (const auto& name : entries)
    if (!staging::stage_file_name(name))
      return false;
  for (const auto& name : entries) {
    auto file = stage->open_file(name, false);
    if (!file)
      return false;
    CALDERMOSS_CHECK(stage->check_name(name, file->get()));
    CALDERMOSS_CHECK(stage->unlink(name));
  }
  CALDERMOSS_CHECK(stage->remove_if_empty());
  return true;
}

// The transfer, while the stage of `id` exists and no download holds the transfer; none
// otherwise.
std::expected<std::optional<transaction_store::TransferLock>, UpdateError> idle_stage(
    const TransactionStore& store, const std::string& id) {
  switch (examine(staging_root(store.app_data_path()) / id)) {
    case Presence::absent:
      return std::nullopt;
    case Presence::unknown:
      return fail(UpdateError::storage_failed);
    case Presence::present:
      break;
  }
  // The caller gets the lock itself and has to keep it for as long as it works on the stage.
  return store.try_transfer_owner();
}

// A transaction that failed on damaged or foreign content is never installed nor settled again,
// and its record keeps the reason and the candidate. Its stage is then of no use to anyone; our
// own files in it go, without verifying them, unless a download owns the transfer.
std::expected<void, UpdateError> remove_damaged_stage(const TransactionStore& store,
                                                      const TransactionRecord& record) {
  // `owner` lives to the end of the function, so the transfer stays held while the files go.
  CALDERMOSS_TRY(owner, idle_stage(store, record.id));
  if (!owner)
    return {};
  CALDERMOSS_TRY(removed, remove_unnamed(store.app_data_path(), record.id));
  (void)removed;  // a stage holding something else stays as it is
  return {};
}

// A download that died mid-way leaves its partial files, and the next one would refuse the stage
// while they are there. With the transfer held here, no download is writing them any more.
std::expected<void, UpdateError> remove_stale_partials(const TransactionStore& store,
                                                       const TransactionRecord& record) {
  CALDERMOSS_TRY(owner, idle_stage(store, record.id));
  if (!owner)
    return {};
  CALDERMOSS_TRY(stage, OwnedStage::directory(store.app_data_path(), record.id, false));
  // Only files under their partial names are removed; artifacts that already have their full names
  // stay in the stage.
  for (const auto kind : {catalog::ArtifactKind::updater, catalog::ArtifactKind::runtime_manifest,
                          catalog::ArtifactKind::runtime_archive}) {
    CALDERMOSS_TRY(partial, stage.open_optional(staging_paths::partial_name(kind)));
    if (partial)
      CALDERMOSS_CHECK(stage.remove_partial(kind, partial->get()));
  }
  return stage.remove_catalog_partial();
}

// The stage's catalog, verified against `reference` and required to be `binding`'s.
std::expected<catalog::VerifiedRelease, UpdateError> stage_release(
    const TransactionStore& store, const OwnedStage& stage,
    const catalog_contracts::CatalogReference& reference, const ReleaseBinding& binding,
    const catalog_contracts::CatalogTrust& trust) {
  // Reference and trust come from the caller, because the predecessor's stage and the current one
  // can belong to different environments.
  CALDERMOSS_TRY(bytes, store.read_catalog(stage));
  CALDERMOSS_TRY(release, catalog::verify_catalog_authenticity(bytes, reference, trust,
                                                               catalog_contracts::kRunningTarget));
  if (release.binding() != binding)
    return fail(UpdateError::requirement_mismatch);
  return release;
}

std::expected<bool, UpdateError> has_catalog(const OwnedStage& stage) {
  CALDERMOSS_TRY(catalog, stage.open_optional(staging_paths::kCatalogName));
  return catalog.has_value();
}

// What retirement keeps: none, or the predecessor (possibly pointed at another repair place).
std::expected<std::optional<Predecessor>, UpdateError> retained_after_retirement(
    const TransactionStore& store, const CleanupContext& context, const TransactionRecord& record,
    const Predecessor& predecessor, const catalog_contracts::CatalogTrust& predecessor_trust) {
  using Kept = std::optional<Predecessor>;
  // A default stop token can never be triggered, so the steps below are not cancelled half-way.
  const std::stop_token never;
  const auto known = data_folder::known_path(context.app_data_directory);
  if (!known)
    return fail(UpdateError::stage_invalid);
  const auto& data = *known;
  const auto root = staging_root(data);
  const auto st = runtime::store::entry_status(root);
  // The root must be a directory of this user, closed to everybody else: 0700 passes, while 0750 &
  // 077 leaves 050 and is refused. The path must also come back from known_path unchanged.
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 077) != 0 ||
      data_folder::known_path(root) != root)
    return fail(UpdateError::stage_invalid);

  // Filled only once the predecessor's catalog is verified; the final cleanup of the old stage
  // depends on it.
  std::optional<catalog::VerifiedRelease> old_release;
  CALDERMOSS_TRY(old_stage, repair_artifacts::existing_stage(data, predecessor.id));
  // A predecessor that already names a repair place is compared with the current stage even if its
  // own stage is gone.
  bool examine_current = predecessor.repair_only.has_value();
  if (old_stage) {
    CALDERMOSS_TRY(entries, old_stage->entries());
    if (entries.empty()) {
      CALDERMOSS_CHECK(old_stage->remove_if_empty());
    } else {
      using catalog::ArtifactKind;
      CALDERMOSS_TRY(manifest, old_stage->open_optional(
                                   staging_paths::file_name(ArtifactKind::runtime_manifest)));
      bool runtime_files = manifest.has_value();
      if (!runtime_files) {
        CALDERMOSS_TRY(archive, old_stage->open_optional(
                                    staging_paths::file_name(ArtifactKind::runtime_archive)));
        runtime_files = archive.has_value();
      }
      // With neither runtime files nor a repair place the predecessor is not retained. A verified
      // catalog lets its stage be cleaned; without one the files stay where they are.
      const bool keep = predecessor.repair_only.has_value() || runtime_files;
      CALDERMOSS_TRY(catalog_there, has_catalog(*old_stage));
      if (catalog_there) {
        CALDERMOSS_TRY_ASSIGN(old_release, stage_release(store, *old_stage, predecessor.reference,
                                                         predecessor.binding, predecessor_trust));
        if (!keep) {
          CALDERMOSS_CHECK(staging::cleanup(*old_stage, *old_release, never, false));
          return Kept();
        }
      } else if (!keep) {
        return Kept();
      }
      examine_current = true;
    }
  }
  if (!examine_current)
    return Kept();

  // From here the current stage is weighed against the predecessor: if it can repair the runtime
  // itself, the predecessor is let go; if it is missing, the predecessor is kept as it is.
  CALDERMOSS_TRY(current, repair_artifacts::existing_stage(data, record.id));
  if (!current)
    return Kept(predecessor);
  CALDERMOSS_TRY(catalog_there, has_catalog(*current));
  if (!catalog_there) {
    auto kept = predecessor;
    // With no catalog to verify, the pair is checked against the record's own binding. If it
    // holds, the predecessor is kept but its repair place becomes the current stage.
    CALDERMOSS_TRY(paired,
                   repair_artifacts::has_pair(*current, record.binding.runtime, never, true));
    if (paired)
      kept.repair_only = transaction_predecessor::RepairLocator{record.id, record.binding.runtime};
    return Kept(std::move(kept));
  }
  CALDERMOSS_TRY(trust, context.trust_of(record.binding.environment));
  CALDERMOSS_TRY(release, stage_release(store, *current, record.reference, record.binding, trust));
  CALDERMOSS_TRY(paired, repair_artifacts::verified_pair(*current, release, never));
  if (paired) {
    // The current stage repairs the runtime: the predecessor's files are no longer needed.
    if (old_release && old_stage)
      CALDERMOSS_CHECK(staging::cleanup(*old_stage, *old_release, never, true));
    return Kept();
  }
  // The current stage has no verified pair, so it is the one cleaned, and the predecessor is
  // retained.
  CALDERMOSS_CHECK(staging::cleanup(*current, release, never, true));
  return Kept(predecessor);
}

}  // namespace

std::expected<catalog_contracts::CatalogTrust, UpdateError> CleanupContext::configured_trust(
    Environment environment) {
  return catalog_trust::configured(environment == Environment::production);
}

std::expected<void, UpdateError> retire_archives(const TransactionStore& store,
                                                 const CleanupContext& context,
                                                 const TransactionRecord& record, bool production) {
  if (!record.predecessor)
    return {};
  const auto predecessor = *record.predecessor;
  CALDERMOSS_TRY(trust, context.trust_of(predecessor.binding.environment));
  auto retained = retained_after_retirement(store, context, record, predecessor, trust);
  if (!retained) {
    const auto e = retained.error();
    // A staging build replaced by a production one whose trust cannot vouch for it: its files
    // stay where they are and nothing is retained.
    const bool forgiven = production && predecessor.binding.environment == Environment::staging &&
                          predecessor.binding.app_target == catalog_contracts::kRunningTarget &&
                          (e == UpdateError::unavailable || e == UpdateError::trust_invalid ||
                           e == UpdateError::signature_invalid);
    if (!forgiven)
      return std::unexpected(e);
    retained = std::optional<Predecessor>();
  }
  // The file work took time, so the record is read afresh and must still be the same healthy
  // activation with the same predecessor. The other fields and the revision come from this
  // reading, not from the caller's older copy.
  CALDERMOSS_TRY(stored, store.read());
  if (!stored || stored->id != record.id || stored->predecessor != predecessor ||
      stored->stage != TransactionStage::healthy || stored->activation != record.activation)
    return fail(UpdateError::transaction_invalid);
  auto changed = *stored;
  // Both fields change in one write, so a predecessor that is kept stays known to names
  // throughout.
  changed.predecessor.reset();
  changed.retained_transport = std::move(*retained);
  return rewrite(store, std::move(changed), stored->revision);
}

// These errors blame the content itself, while others, such as storage_failed, may pass. A failed
// record with one of these codes keeps it, and discard_superseded then empties its stage without
// verifying the files.
bool integrity_failure(UpdateError error) {
  switch (error) {
    case UpdateError::catalog_invalid:
    case UpdateError::signature_invalid:
    case UpdateError::artifact_invalid:
    case UpdateError::stage_invalid:
    case UpdateError::runtime_invalid:
      return true;
    default:
      return false;
  }
}

bool integrity_failure(std::string_view code) {
  const auto error = error::from_code(code);
  return error && integrity_failure(*error);
}

std::expected<void, UpdateError> cleanup_record(const std::filesystem::path& app_data_directory,
                                                const TransactionRecord& record,
                                                const std::filesystem::path& manifest,
                                                std::stop_token cancelled, bool discard) {
  namespace candidates = runtime::candidates;
  if (!discard)
    return {};
  const auto requirement = record.requirement();
  // The runtime calls fail with RuntimeSetupError, so they run in a lambda called on the spot, and
  // its one result is turned into an UpdateError at the end.
  const auto done = [&]() -> RuntimeResult {
    CALDERMOSS_CHECK(requirement.validate());
    // Counted from before the wait for the lock, so waiting uses up part of the time left to
    // discard_verified.
    const auto deadline =
        async_runtime::Deadline::after(async_runtime::steady_clock(), kRuntimeDiscardLimit);
    CALDERMOSS_TRY(store, candidates::checked_store(app_data_directory));
    const auto version = store.versions_root() / transaction_state::runtime_key(requirement);
    // An unknown state is not absence and goes on to the stricter checks below.
    if (examine(version) == Presence::absent && examine(manifest) == Presence::absent)
      return {};
    {
      const auto until =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRuntimeDiscardLimit);
      // The lock covers only this block and is free again before the manifest is read and the
      // discard starts. The version is examined once more under it, since another holder may have
      // removed it during the wait.
      CALDERMOSS_TRY(lock, store.wait_for_update_lock(cancelled, until));
      switch (examine(version)) {
        case Presence::absent:
          return {};
        case Presence::unknown:
          return std::unexpected(codes::io_failed);
        case Presence::present:
          break;
      }
      CALDERMOSS_CHECK(runtime::integrity::real_directory(version));
    }
    // The version exists, but only the manifest can show that it is this record's runtime, so a
    // missing one is an error and the version stays.
    switch (examine(manifest)) {
      case Presence::absent:
        return std::unexpected(codes::candidate_unavailable);
      case Presence::unknown:
        return std::unexpected(codes::io_failed);
      case Presence::present:
        break;
    }
    // Each step narrows what may be deleted: the manifest must be an owned artifact, be readable
    // for this app version and match the requirement before discard_verified gets it.
    CALDERMOSS_TRY(owned, candidates::owned_artifact(app_data_directory, manifest));
    CALDERMOSS_TRY(verified,
                   runtime::manifest::read_manifest(owned, requirement.app_version, true));
    CALDERMOSS_CHECK(candidates::verify_requirement_manifest(requirement, verified));
    return runtime::discard::discard_verified(app_data_directory, requirement, verified, cancelled,
                                              deadline);
  }();
  if (!done)
    return fail(error::runtime_error(done.error()));
  return {};
}

std::expected<void, UpdateError> settle_cleanup(const TransactionStore& store,
                                                const CleanupContext& context,
                                                std::stop_token cancelled,
                                                TransactionRecord record) {
  const auto known = data_folder::known_path(context.app_data_directory);
  if (!known)
    return fail(UpdateError::storage_failed);
  const auto& data = *known;
  const auto removed = remove_files(store, context, cancelled, record, data);
  const auto revision = record.revision;
  if (!removed) {
    // Only damage can be settled as an outcome. Other errors go back to the caller with the record
    // unchanged, so the cleanup can be tried again.
    if (!integrity_failure(removed.error()) || !record.failure_code)
      return removed;
    const auto code = error::code(removed.error());
    // The same damage is already on record, so there is nothing to write and repeated runs
    // succeed.
    if (*record.failure_code == code)
      return {};
    // Only a cancellation gives way to the new reason: when a cancelled record meets a bad
    // signature, its code becomes that of signature_invalid. A record that failed for another
    // reason keeps it, and the error is returned.
    if (*record.failure_code != error::code(UpdateError::cancelled))
      return removed;
    // What was found damaged stays, and the record says why.
    record.failure_code = std::string(code);
    return rewrite(store, record, revision);
  }
  if (!record.candidate)
    return {};
  // The candidate is dropped only after the files are gone, so a crash in between leaves a record
  // that leads to the same cleanup again.
  record.candidate.reset();
  return rewrite(store, record, revision);
}

std::expected<void, UpdateError> discard_superseded(const CleanupContext& context) {
  CALDERMOSS_TRY(store, TransactionStore::open(context.app_data_directory, context.origins));
  CALDERMOSS_TRY(stored, store.read());
  if (!stored)
    return {};
  auto record = std::move(*stored);
  // Leaves alone a record of another environment and one for the app version that is built in.
  if (record.binding.environment != context.trust.environment() ||
      record.binding.app_version == context.built_in.app_version)
    return {};
  switch (record.stage) {
    case TransactionStage::staging: {
      CALDERMOSS_TRY(selection, store.selection(context.trust.environment()));
      // A staging release that the selection still permits, or that no selection rules out, keeps
      // its stage and loses only stale partials. One no longer permitted goes on to be cancelled.
      if (!selection || selection->permits(record.binding))
        return remove_stale_partials(store, record);
      break;
    }
    case TransactionStage::failed: {
      if (record.failure_code && integrity_failure(*record.failure_code))
        return remove_damaged_stage(store, record);
      if (record.failure_code != error::code(UpdateError::cancelled))
        return {};
      // A cancelled record without a candidate is finished unless its stage is still there, as
      // after a cleanup cut short.
      if (!record.candidate) {
        const auto presence = examine(staging_root(context.app_data_directory) / record.id);
        if (presence == Presence::unknown)
          return fail(UpdateError::storage_failed);
        if (presence == Presence::absent)
          return {};
      }
      break;
    }
    default:
      return {};
  }
  // Held to the end of the function. While a download owns the transfer, the discard is left for a
  // later call.
  CALDERMOSS_TRY(owner, store.try_transfer_owner());
  if (!owner)
    return {};
  // The cancellation is stored before any file goes, so a crash leaves a cancelled record that the
  // failed branch above picks up next time.
  if (record.stage == TransactionStage::staging)
    CALDERMOSS_TRY_ASSIGN(record, mark_cancelled(store, std::move(record)));
  const std::stop_token never;
  return settle_cleanup(store, context, never, std::move(record));
}

std::expected<bool, UpdateError> discard_with_installed(
    const CleanupContext& context, std::stop_token cancelled, const Target& target,
    const std::optional<AppRuntimeRequirement>& installed) {
  CALDERMOSS_TRY(store, TransactionStore::open(context.app_data_directory, context.origins));
  return discard_with_installed(store, context, cancelled, target, installed);
}

// True also covers stages where nothing had to be removed; false means that no transaction is
// stored or that its id is not the one asked for.
std::expected<bool, UpdateError> discard_with_installed(
    const TransactionStore& store, const CleanupContext& context, std::stop_token cancelled,
    const Target& target, const std::optional<AppRuntimeRequirement>& installed) {
  if (const auto* binding = std::get_if<ReleaseBinding>(&target)) {
    CALDERMOSS_TRY(selection, store.selection(binding->environment));
    if (selection && !(selection->version == binding->app_version &&
                       selection->source == binding->source_commit &&
                       selection->catalog == binding->catalog_sha256))
      return fail(UpdateError::requirement_mismatch);
    CALDERMOSS_TRY(floor, store.floor(binding->environment));
    // With the floor at generation 12, generation 11 is a replay, 12 passes only with the floor's
    // own digest, and 13 passes.
    if (binding->generation < floor.generation ||
        (binding->generation == floor.generation &&
         binding->catalog_sha256 != floor.envelope_sha256))
      return fail(UpdateError::replay_rejected);
  }
  CALDERMOSS_TRY(stored, store.read());
  if (!stored)
    return false;
  auto record = std::move(*stored);
  if (const auto* id = std::get_if<std::string>(&target); id && record.id != *id)
    return false;
  CALDERMOSS_CHECK(transaction_state::check_download_environment(
      record, context.trust.environment(), installed, context.built_in));

  switch (record.stage) {
    case TransactionStage::failed:
      if (record.candidate && record.failure_code && integrity_failure(*record.failure_code))
        return true;
      break;
    case TransactionStage::installing:
      return fail(UpdateError::installer_recovery_required);
    case TransactionStage::activated:
      // An activated update that is also the installed one keeps its files and counts as done;
      // otherwise the discard is refused.
      if (installed && *installed == record.requirement())
        return true;
      return fail(UpdateError::preparation_invalid);
    case TransactionStage::healthy:
      // A healthy update of the same environment stays as it is; after a change of environment its
      // predecessor's archives are retired.
      if (record.binding.environment == context.trust.environment())
        return true;
      CALDERMOSS_CHECK(retire_archives(store, context, record,
                                       context.trust.environment() == Environment::production));
      return true;
    case TransactionStage::staging:
    case TransactionStage::ready:
      break;
  }

  if (record.binding.app_version == context.built_in.app_version) {
    // There are three cases: a requirement that could not be determined is an error, none packaged
    // lets the discard go on, and one equal to the record's refuses it, since the discard could
    // remove the runtime the built-in app requires.
    if (!context.built_in.requirement)
      return fail(context.built_in.requirement.error());
    const auto& packaged = *context.built_in.requirement;
    if (packaged && *packaged == record.requirement())
      return fail(UpdateError::preparation_invalid);
  }
  // The returned record carries the raised revision, which settle_cleanup needs for its own write.
  // A record that had already failed keeps its code.
  if (record.stage != TransactionStage::failed)
    CALDERMOSS_TRY_ASSIGN(record, mark_cancelled(store, std::move(record)));
  CALDERMOSS_CHECK(settle_cleanup(store, context, cancelled, std::move(record)));
  return true;
}

std::expected<std::size_t, UpdateError> remove_unnamed_stages(const TransactionStore& store) {
  CALDERMOSS_TRY(stored, store.read());
  const auto root = staging_root(store.app_data_path());
  std::vector<std::string> unnamed;
  const Presence presence = examine(root);
  if (presence == Presence::present) {
    auto listed = runtime::store::entry_names(root);
    if (!listed)
      return fail(UpdateError::storage_failed);
    for (const auto& name : *listed) {
      // Without a stored record no id is in use, so each valid one is collected. Names that are
      // not transaction ids are passed over.
      if (staging_paths::valid_transaction_id(name) && !(stored && names(*stored, name)))
        unnamed.push_back(name);
    }
  } else if (presence == Presence::unknown) {
    return fail(UpdateError::storage_failed);
  }
  std::size_t removed = 0;
  for (const auto& id : unnamed) {
    // A stage with foreign content adds 0 and the loop goes on, while an error ends it: of three
    // unnamed stages, one holding a foreign file, two are counted.
    CALDERMOSS_TRY(gone, remove_unnamed(store.app_data_path(), id));
    removed += gone ? 1 : 0;
  }
  return removed;
}

}  // namespace caldermoss::updates::transaction_cleanup
