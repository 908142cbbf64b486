/*
 * Begins a download transaction and ends one that fails. begin_download() settles the stored
 * transaction, works out through inherit() or inherit_activated() which release the new one
 * replaces, and writes a fresh record at stage staging. fail_stage() moves a staging or ready
 * record to failed. Both pass the revision they read along with their write, so the record must be
 * read before it is replaced.
 */
#include "updates/transaction/prepare/transaction_prepare.hpp"

#include <limits>
#include <string>

#include "result/try.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"
#include "updates/repair_artifacts/repair_artifacts.hpp"

namespace caldermoss::updates::transaction_prepare {

using runtime::update_transaction::TransactionStage;

std::expected<void, UpdateError> fail_stage(const TransactionStore& store, std::string_view id,
                                            UpdateError error) {
  CALDERMOSS_TRY(stored, store.read());
  // The id is compared so that a late failure from one download cannot mark a newer transaction as
  // failed.
  if (!stored || stored->id != id)
    return std::unexpected(UpdateError::transaction_invalid);
  switch (stored->stage) {
    case TransactionStage::failed:
      // The first failure code is kept; a second call changes nothing and succeeds.
      return {};
    case TransactionStage::installing:
    case TransactionStage::activated:
    case TransactionStage::healthy:
      return std::unexpected(UpdateError::preparation_invalid);
    case TransactionStage::staging:
    case TransactionStage::ready:
      break;
  }
  // Adding one to the largest revision would wrap to zero and break the rising order.
  if (stored->revision == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(UpdateError::transaction_invalid);
  // Changes go into a copy because the write still needs the revision that was read.
  auto failed = *stored;
  failed.revision += 1;
  failed.stage = TransactionStage::failed;
  failed.failure_code = std::string(error::code(error));
  return store.write_with_installed_app(failed, transaction_store::WriteMode::continuing,
                                        stored->revision, std::nullopt);
}

std::expected<void, UpdateError> fail_stage(const std::filesystem::path& app_data_directory,
                                            std::string_view id, UpdateError error,
                                            const transaction_state::EnvironmentOrigins& origins) {
  CALDERMOSS_TRY(store, TransactionStore::open(app_data_directory, origins));
  return fail_stage(store, id, error);
}

std::expected<std::optional<transaction_state::Predecessor>, UpdateError> inherit(
    const std::optional<transaction_state::TransactionRecord>& stored,
    const transaction_state::EnvironmentOrigins& origins) {
  using Result = std::optional<transaction_state::Predecessor>;
  if (!stored)
    return Result();
  CALDERMOSS_CHECK(stored->validate(origins));
  switch (stored->stage) {
    case TransactionStage::healthy:
      // A retained transport is handed on in preference to the healthy record itself.
      if (stored->retained_transport)
        return Result(*stored->retained_transport);
      // Not yet retired: its predecessor still has files that nobody else accounts for.
      if (stored->predecessor)
        return std::unexpected(UpdateError::preparation_invalid);
      // No locator is needed for files in this transaction's own stage: staging also searches the
      // stage named by the predecessor's id when the runtimes match.
      return Result(transaction_state::Predecessor{stored->id, stored->binding, stored->reference,
                                                   std::nullopt});
    case TransactionStage::failed:
      // The failed release never replaced its predecessor.
      return stored->predecessor;
    // Unfinished stages such as staging, ready and installing cannot be inherited from. An
    // activated record is refused here too; begin_download() sends one that matches the running
    // application to inherit_activated() instead.
    default:
      return std::unexpected(UpdateError::preparation_invalid);
  }
}

std::expected<transaction_state::Predecessor, UpdateError> inherit_activated(
    const std::filesystem::path& app_data_directory,
    const transaction_state::TransactionRecord& stored) {
  // This is a copy, so moving the repair place below leaves the stored record as it was.
  auto base = stored.predecessor ? stored.predecessor : stored.retained_transport;
  if (!base)
    return transaction_state::Predecessor{stored.id, stored.binding, stored.reference,
                                          std::nullopt};
  const auto& runtime = stored.binding.runtime;
  // A place already known for the same runtime is given up only if the stored transaction's stage
  // exists and holds the pair. Say the base points at A for runtime R1: if B ran R1 but has no
  // stage, A is kept; if B ran R2, the place becomes B with R2.
  if (base->repair_only && base->repair_only->runtime == runtime) {
    CALDERMOSS_TRY(stage, repair_artifacts::existing_stage(app_data_directory, stored.id));
    if (!stage)
      return *base;
    // A default-made token has no stop state, so this check cannot be cancelled.
    const std::stop_token never;
    CALDERMOSS_TRY(paired, repair_artifacts::has_pair(*stage, runtime, never, true));
    if (!paired)
      return *base;
  }
  base->repair_only = transaction_predecessor::RepairLocator{stored.id, runtime};
  return *base;
}

std::expected<transaction_state::TransactionRecord, UpdateError> begin_download(
    const transaction_cleanup::CleanupContext& context, std::string_view operation_id,
    const catalog::VerifiedRelease& release,
    const std::optional<runtime::requirements::AppRuntimeRequirement>& installed,
    std::stop_token cancelled, const transaction_store::UnixClock& unix_now) {
  const auto not_cancelled = [&]() -> std::expected<void, UpdateError> {
    if (cancelled.stop_requested())
      return std::unexpected(UpdateError::cancelled);
    return {};
  };
  CALDERMOSS_CHECK(not_cancelled());
  if (!staging_paths::valid_transaction_id(operation_id))
    return std::unexpected(UpdateError::transaction_invalid);
  // The checks up to here come before the store is opened, so a stopped, badly named or expired
  // request leaves the stored transaction untouched.
  CALDERMOSS_TRY(now, unix_now());
  if (!release.valid_at(now))
    return std::unexpected(UpdateError::expired);
  const auto binding = release.binding();

  CALDERMOSS_TRY(store, TransactionStore::open(context.app_data_directory, context.origins));
  CALDERMOSS_CHECK(
      transaction_cleanup::discard_with_installed(store, context, cancelled, binding, installed));
  // Read after the discard, so that the predecessor and revision come from what it left behind.
  CALDERMOSS_TRY(stored, store.read());
  std::optional<transaction_state::Predecessor> predecessor;
  // Stays zero when nothing is stored.
  std::uint64_t stored_revision = 0;
  if (stored) {
    CALDERMOSS_CHECK(transaction_state::check_download_environment(*stored, binding.environment,
                                                                   installed, context.built_in));
    CALDERMOSS_CHECK(stored->validate(context.origins));
    stored_revision = stored->revision;
    if (stored->activated_installation(installed)) {
      CALDERMOSS_TRY_ASSIGN(predecessor, inherit_activated(context.app_data_directory, *stored));
    } else {
      CALDERMOSS_TRY_ASSIGN(predecessor, inherit(stored, context.origins));
    }
  }
  CALDERMOSS_CHECK(store.accept_floor(release));
  CALDERMOSS_CHECK(store.check_selection(binding));
  // The last point at which a stop request prevents the new record. A later one is noticed by
  // stage(), if given the same token, and ends in a failed transaction.
  CALDERMOSS_CHECK(not_cancelled());

  transaction_state::TransactionRecord record;
  record.schema_version = 1;
  record.id = std::string(operation_id);
  record.revision = 1;
  record.binding = binding;
  record.reference.schema_version = 1;
  record.reference.generation = binding.generation;
  // Built by the function that Predecessor::validate() compares with. When this record later
  // becomes a predecessor, its binding and reference are copied and must still agree.
  record.reference.url = transaction_predecessor::catalog_url(
      context.origins.of(binding.environment), binding.generation);
  record.reference.sha256 = release.catalog_sha256();
  record.predecessor = std::move(predecessor);
  record.stage = TransactionStage::staging;
  // The revision passed is that of the record being replaced: over a stored revision 5, the new
  // record starts at 1 while 5 is handed to the store.
  CALDERMOSS_CHECK(store.write_with_installed_app(
      record, transaction_store::WriteMode::replace_with_new, stored_revision, installed));
  // Stages the old record kept as evidence are nobody's now. Their removal is housekeeping: a
  // stage that cannot go stays for the next time and does not stop the download.
  (void)transaction_cleanup::remove_unnamed_stages(store);
  return record;
}

}  // namespace caldermoss::updates::transaction_prepare
