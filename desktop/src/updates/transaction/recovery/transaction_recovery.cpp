/*
 * Sorts the stored transaction record for the app that is running and recovers what can still be
 * used of it. restore reads the record while the store is open and judges it by environment, app
 * version and stage. An update that is already running gets its details from current_metadata,
 * while a ready one is verified by reverify_ready and then, with the store out of scope, rebuilt
 * by rebuild_ready from its staged files. The record itself is written in one place,
 * retire_damaged_stage, which moves a ready transaction to failed.
 */
#include "updates/transaction/recovery/transaction_recovery.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "result/try.hpp"
#include "runtime/installer/candidates/candidates.hpp"
#include "runtime/manifest/manifest.hpp"
#include "updates/repair_artifacts/repair_artifacts.hpp"
#include "updates/transaction/predecessor/transaction_predecessor.hpp"

namespace caldermoss::updates::transaction_recovery {
namespace {

using catalog_contracts::Environment;
using runtime::update_runtime::RuntimeCandidateKind;
using staging_paths::OwnedStage;
using transaction_state::TransactionStage;
using transaction_store::TransactionStore;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

bool runtime_reused(const TransactionRecord& record) {
  return !record.downloaded_repair && record.candidate &&
         record.candidate->kind == RuntimeCandidateKind::installed;
}

update_state::RuntimeReuse reuse_of(const TransactionRecord& record) {
  return runtime_reused(record) ? update_state::RuntimeReuse::reused
                                : update_state::RuntimeReuse::not_reused;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A false result
// has two meanings: with failed unset the path is absent, with failed set the look-up itself went
// wrong, for example with EACCES. Callers must read failed before they take false for absence.
bool exists_no_follow(const std::filesystem::path& path, bool& failed) {
  struct stat st {};
  failed = false;
  if (::lstat(path.c_str(), &st) == 0)
    return true;
  failed = errno != ENOENT;
  return false;
}

// The stage's catalog verified again against the floor of its environment.
std::expected<VerifiedRelease, UpdateError> reverify_ready(const TransactionStore& store,
                                                           const TransactionRecord& record,
                                                           const RecoveryContext& context) {
  CALDERMOSS_TRY(stage, OwnedStage::directory(context.app_data_directory, record.id, false));
  CALDERMOSS_TRY(bytes, store.read_catalog(stage));
  CALDERMOSS_TRY(floor, store.floor(record.binding.environment));
  auto reference = record.reference;
  // With a record at generation 7 and a floor of 9, the staged bytes are first authenticated as
  // generation 7; then the reference takes the floor's generation, hash and URL, and the bytes are
  // replaced by the store's renewal bytes. With a floor of 7 the block is skipped and the staged
  // bytes go to the full check.
  if (record.reference.generation < floor.generation) {
    // A newer catalog of the same package has been accepted since; renew from it.
    CALDERMOSS_TRY(old, catalog::verify_catalog_authenticity(bytes, record.reference, context.trust,
                                                             catalog_contracts::kRunningTarget));
    if (old.binding() != record.binding)
      return fail(UpdateError::requirement_mismatch);
    reference.generation = floor.generation;
    reference.sha256 = floor.envelope_sha256;
    reference.url = transaction_predecessor::catalog_url(context.trust.base, floor.generation);
    CALDERMOSS_TRY_ASSIGN(bytes, store.renewal_bytes(record.binding.environment));
  }
  CALDERMOSS_TRY(now, context.unix_now());
  catalog::VerificationContext verification{reference, context.trust,
                                            floor,     context.host.running_version,
                                            now,       catalog_contracts::kRunningTarget};
  CALDERMOSS_TRY(release, catalog::verify_catalog(bytes, verification));
  CALDERMOSS_CHECK(store.check_selection(release.binding()));
  // Compares the package rather than the whole binding: after a renewal the generation and catalog
  // hash differ from the recorded ones, so plain equality would refuse every renewed catalog.
  if (!catalog::ReleaseBinding::same_package(release.binding(), record.binding))
    return fail(UpdateError::requirement_mismatch);
  return release;
}

// The runtime the ready transaction relies on is still there and intact.
std::expected<void, UpdateError> check_candidate(const TransactionRecord& record,
                                                 const RecoveryContext& context,
                                                 std::stop_token cancelled) {
  namespace candidates = runtime::candidates;
  namespace codes = runtime::error::codes;
  if (!record.candidate)
    return fail(UpdateError::runtime_invalid);
  const auto& candidate = *record.candidate;
  // Counts on the context's clock. The lock wait below needs a steady_clock time point, so it gets
  // its own limit of the same 1800 seconds, counted from when the wait begins.
  const auto deadline = async_runtime::Deadline::after(*context.clock, kRuntimeCheckLimit);
  const auto checked = [&]() -> std::expected<void, runtime::error::RuntimeSetupError> {
    CALDERMOSS_CHECK(candidates::validate_candidate(candidate, candidate.requirement));
    if (cancelled.stop_requested())
      return std::unexpected(codes::setup_cancelled);
    if (deadline.expired())
      return std::unexpected(codes::verification_timed_out);
    CALDERMOSS_TRY(store, candidates::checked_store(context.app_data_directory));
    const auto real_deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRuntimeCheckLimit);
    // The lock object lives until the lambda returns, so the root is both looked up and verified
    // with it in scope.
    CALDERMOSS_TRY(lock, store.wait_for_update_lock(cancelled, real_deadline));
    std::filesystem::path root;
    if (candidate.kind == RuntimeCandidateKind::staged) {
      root = store.staging_root() / candidate.key;
    } else {
      CALDERMOSS_TRY_ASSIGN(root, store.version_root(candidate.key));
    }
    bool failed = false;
    if (!exists_no_follow(root, failed))
      return std::unexpected(failed ? codes::io_failed : codes::candidate_unavailable);
    CALDERMOSS_CHECK(candidates::verify_root_with(root, candidate.requirement, cancelled, deadline,
                                                  runtime::manifest::read_release_manifest_file));
    return {};
  }();
  if (!checked)
    return fail(error::runtime_error(checked.error()));
  return {};
}

std::expected<ReadyUpdate, UpdateError> rebuild_ready(const TransactionRecord& record,
                                                      VerifiedRelease release,
                                                      const RecoveryContext& context,
                                                      std::stop_token cancelled) {
  CALDERMOSS_CHECK(check_candidate(record, context, cancelled));
  CALDERMOSS_TRY(stage, OwnedStage::directory(context.app_data_directory, record.id, false));
  CALDERMOSS_TRY(paired, repair_artifacts::verified_pair(stage, release, cancelled));
  if (!paired)
    return fail(UpdateError::artifact_invalid);
  CALDERMOSS_TRY(update, official::restore(release, context.trust, context.host));
  auto load = context.load;
  load.unix_now = context.unix_now;
  CALDERMOSS_TRY(app, installer::VerifiedApp::load(stage, release, update, cancelled, load));
  CALDERMOSS_TRY(reserved,
                 update_disk::reserve_installation(context.installation, app.bytes(), cancelled));
  CALDERMOSS_TRY(summary, ReleaseSummary::from_release(release, reuse_of(record)));
  // The time is read again because the steps since reverify_ready can take long, the lock wait
  // alone up to 1800 seconds. A release that was valid then may have expired.
  CALDERMOSS_TRY(now, context.unix_now());
  if (!release.valid_at(now))
    return fail(UpdateError::expired);
  return ReadyUpdate{
      record,   std::move(summary), std::make_shared<installer::VerifiedApp>(std::move(app)),
      reserved, std::move(update),  std::move(release)};
}

}  // namespace

std::expected<std::optional<VerifiedRelease>, UpdateError> current_metadata(
    const std::filesystem::path& app_data_directory, const TransactionStore& store,
    const TransactionRecord& record, const catalog_contracts::CatalogTrust& trust) {
  // Marks records that can do without their stage: the update is activated or healthy, or its
  // runtime candidate is installed. A ready record with a staged candidate is not among them and
  // goes straight to the strict read.
  const bool tolerant =
      record.stage == TransactionStage::activated || record.stage == TransactionStage::healthy ||
      (record.candidate && record.candidate->kind == RuntimeCandidateKind::installed);
  const auto stage_path = app_data_directory / staging_paths::kStoreDirectory /
                          staging_paths::kStagingDirectory / record.id;
  if (tolerant) {
    bool failed = false;
    // An empty optional is returned for a path that is really absent. If lstat fails in another
    // way, the code falls through to the strict read instead of reporting a lost stage.
    if (!exists_no_follow(stage_path, failed) && !failed)
      return std::optional<VerifiedRelease>();
    if (!exists_no_follow(stage_path / staging_paths::kCatalogName, failed) && !failed)
      return std::optional<VerifiedRelease>();
  }
  CALDERMOSS_TRY(stage, OwnedStage::directory(app_data_directory, record.id, false));
  CALDERMOSS_TRY(bytes, store.read_catalog(stage));
  CALDERMOSS_TRY(release, catalog::verify_catalog_authenticity(bytes, record.reference, trust,
                                                               catalog_contracts::kRunningTarget));
  if (release.binding() != record.binding)
    return fail(UpdateError::requirement_mismatch);
  return std::optional<VerifiedRelease>(std::move(release));
}

std::expected<Restored, UpdateError> restore(const RecoveryContext& context,
                                             std::stop_token cancelled) {
  if (!context.installed)
    return std::unexpected(context.installed.error());
  const auto& installed = *context.installed;
  // These outlive the inner block, whose end destroys the store before the long work of
  // rebuild_ready starts. Leaving the block normally means that either current or ready_release is
  // filled.
  std::optional<VerifiedRelease> ready_release;
  TransactionRecord record;
  std::optional<CurrentUpdate> current;
  {
    CALDERMOSS_TRY(store, TransactionStore::open(context.app_data_directory, context.origins));
    CALDERMOSS_TRY(stored, store.read());
    if (!stored)
      return Nothing{};
    record = std::move(*stored);
    const auto& binding = record.binding;
    const Environment running = context.trust.environment();
    const bool settled_stage = record.stage == TransactionStage::installing ||
                               record.stage == TransactionStage::activated ||
                               record.stage == TransactionStage::healthy;
    // A build promoted from staging to production keeps its own transaction.
    const bool promoted = binding.environment == Environment::staging &&
                          running == Environment::production &&
                          binding.app_target == catalog_contracts::kRunningTarget &&
                          binding.app_version == context.host.running_version && installed &&
                          *installed == record.requirement() && settled_stage;
    // A healthy staging record for the running version, target and requirement passes in a
    // production app. The same record at stage ready is refused, as is a production record in a
    // staging app.
    if (binding.environment != running && !promoted)
      return fail(UpdateError::requirement_mismatch);

    // An equal app version means the update is what runs now, even when the record still says
    // ready. Staging and failed records go to the switch below even if their version equals the
    // running one.
    if (binding.app_version == context.host.running_version &&
        (settled_stage || record.stage == TransactionStage::ready)) {
      if (!installed || *installed != record.requirement())
        return fail(UpdateError::requirement_mismatch);
      CurrentUpdate now{record.id, std::nullopt, std::nullopt, record.predecessor.has_value(),
                        UpdatePhase::verifying};
      // For a promoted record the context holds production trust while the catalog belongs to
      // staging, so the catalog is not read. Summary and release stay empty, and the phase stays
      // verifying unless the record is healthy.
      if (!promoted) {
        CALDERMOSS_TRY(release,
                       current_metadata(context.app_data_directory, store, record, context.trust));
        if (release) {
          CALDERMOSS_TRY_ASSIGN(now.summary,
                                ReleaseSummary::from_release(*release, reuse_of(record)));
          now.release = std::move(release);
          now.phase = UpdatePhase::preparing;
        }
      }
      if (record.stage == TransactionStage::healthy)
        now.phase = UpdatePhase::healthy;
      current = std::move(now);
    } else {
      // The record's update is not the running app here, or its stage is staging or failed. A
      // failed record counts as nothing to restore, an interrupted installation asks for installer
      // recovery, and ready alone goes on.
      switch (record.stage) {
        case TransactionStage::failed:
          return Nothing{};
        case TransactionStage::installing:
          return fail(UpdateError::installer_recovery_required);
        case TransactionStage::staging:
        case TransactionStage::activated:
        case TransactionStage::healthy:
          return fail(UpdateError::preparation_invalid);
        case TransactionStage::ready:
          break;
      }
      CALDERMOSS_TRY_ASSIGN(ready_release, reverify_ready(store, record, context));
    }
  }
  // A healthy record with runtime setup unfinished is reported as preparing when it has a summary
  // and as verifying when it has none. An activated record does not become healthy here even if
  // runtime_ready returns true.
  if (current) {
    // Healthy only once runtime setup says so.
    if (!context.runtime_ready())
      current->phase = current->summary ? UpdatePhase::preparing : UpdatePhase::verifying;
    return Restored(std::move(*current));
  }
  CALDERMOSS_TRY(ready, rebuild_ready(record, std::move(*ready_release), context, cancelled));
  return Restored(std::move(ready));
}

// The new update and summary are built in locals, and the members are assigned after the last step
// that can fail. The record, the app and the reserved byte count stay as they are.
std::expected<void, UpdateError> ReadyUpdate::renew(const VerifiedRelease& newer,
                                                    const catalog_contracts::CatalogTrust& trust,
                                                    const official::Host& host) {
  if (release.binding() == newer.binding())
    return {};
  CALDERMOSS_TRY(fresh, official::restore(newer, trust, host));
  // An unchanged signature needs no second pass over the image. A changed one must fit the
  // metadata and verify the bytes already in memory.
  if (release.updater_signature() != newer.updater_signature()) {
    if (!app->validate_metadata(newer, fresh) || !fresh.verify(app->bytes()))
      return fail(UpdateError::signature_invalid);
  }
  CALDERMOSS_TRY(renewed,
                 ReleaseSummary::from_release(newer, summary.runtime_reused.value_or(false)
                                                         ? update_state::RuntimeReuse::reused
                                                         : update_state::RuntimeReuse::not_reused));
  summary = std::move(renewed);
  update = std::move(fresh);
  release = newer;
  return {};
}

// Reads the record afresh, so a transaction that has since moved past ready or was replaced by
// another package is refused with transaction_invalid instead of being marked failed.
std::expected<void, UpdateError> retire_damaged_stage(
    const std::filesystem::path& app_data_directory, const VerifiedRelease& release,
    UpdateError failure, const transaction_state::EnvironmentOrigins& origins) {
  CALDERMOSS_TRY(store, TransactionStore::open(app_data_directory, origins));
  CALDERMOSS_TRY(stored, store.read());
  if (!stored || stored->stage != TransactionStage::ready ||
      !catalog::ReleaseBinding::same_package(stored->binding, release.binding()))
    return fail(UpdateError::transaction_invalid);
  if (stored->revision == std::numeric_limits<std::uint64_t>::max())
    return fail(UpdateError::transaction_invalid);
  // Works on a copy because the write also passes the revision that was read: a stored revision 5
  // is written as 6 with 5 beside it. The failure code must be set together with the stage, since
  // a failed record without one does not validate.
  auto failed = *stored;
  failed.revision += 1;
  failed.stage = TransactionStage::failed;
  failed.failure_code = std::string(error::code(failure));
  return store.write_with_installed_app(failed, transaction_store::WriteMode::continuing,
                                        stored->revision, std::nullopt);
}

}  // namespace caldermoss::updates::transaction_recovery
