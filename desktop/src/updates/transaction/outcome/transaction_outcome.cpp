/*
 * Reads the one stored transaction record, judges it by its stage and, where something must
 * change, writes back a copy. Both writing paths follow the same steps: open the store, read the
 * record, refuse a revision that cannot grow, raise it by one and write the copy together with the
 * revision that was read. The startup path runs through observed(), which decides on the change
 * without touching storage, and its waiting form repeats that whole path while the store is
 * unavailable. The two recovery queries only read. Overloads without origins pass the configured
 * ones.
 */
#include "updates/transaction/outcome/transaction_outcome.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "result/try.hpp"
#include "runtime/store/store.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::transaction_outcome {
namespace {

using transaction_state::TransactionRecord;
using transaction_state::TransactionStage;

// Also serves as the mark that a start has already dealt with an installing record, since
// observed() compares the stored code with it.
constexpr std::string_view kRecoveryCode = "UPDATE_INSTALLER_RECOVERY_REQUIRED";

// The record as this start leaves it, or none when it stays as it is.
std::optional<TransactionRecord> observed(const TransactionRecord& record) {
  TransactionRecord changed = record;
  // Works on the record alone; the caller has already ruled out that this application is the one
  // the transaction installs.
  switch (record.stage) {
    case TransactionStage::activated:
    case TransactionStage::healthy:
      // The process that handed the installation over is not this one.
      if (!record.settlement)
        return std::nullopt;
      changed.settlement.reset();
      return changed;
    case TransactionStage::installing:
      // An installation this application did not come out of: only the signed installer can
      // finish it now.
      if (!record.settlement && record.failure_code == kRecoveryCode)
        return std::nullopt;
      // Replaces whatever failure code was there. An installing record at revision 7 without a
      // code is stored at 8 with this one; the next start finds the code set and no settlement, so
      // it writes nothing and the revision stays 8.
      changed.failure_code = std::string(kRecoveryCode);
      changed.settlement.reset();
      return changed;
    case TransactionStage::staging:
    case TransactionStage::ready:
    case TransactionStage::failed:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, UpdateError> observe_startup(
    const std::filesystem::path& app_data_directory,
    const std::optional<AppRuntimeRequirement>& installed) {
  return observe_startup(app_data_directory, installed, transaction_store::configured_origins());
}

std::expected<void, UpdateError> observe_startup(
    const std::filesystem::path& app_data_directory,
    const std::optional<AppRuntimeRequirement>& installed, const EnvironmentOrigins& origins) {
  const auto file =
      app_data_directory / staging_paths::kStoreDirectory / transaction_store::kTransactionName;
  // Looking for the file first lets a start without any transaction end before the store is
  // opened. Only ENOENT counts as absence; any other error is reported, so an unreadable entry is
  // not taken for a missing one. errno must be read before another call can overwrite it.
  if (!runtime::store::entry_status(file)) {
    if (errno == ENOENT)
      return {};
    return std::unexpected(UpdateError::storage_failed);
  }
  CALDERMOSS_TRY(store, transaction_store::TransactionStore::open(app_data_directory, origins));
  CALDERMOSS_TRY(record, store.read());
  if (!record)
    return {};
  // This is the application the transaction installed.
  if (installed && *installed == record->requirement())
    return {};
  // Reached only when the requirements differ or this application has none, so a matching
  // application leaves even a settlement in place.
  auto changed = observed(*record);
  if (!changed)
    return {};
  // The revision is unsigned: adding one to its maximum would wrap to 0 and make the newest record
  // look like the oldest.
  if (record->revision == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(UpdateError::transaction_invalid);
  changed->revision = record->revision + 1;
  return store.write_with_installed_app(*changed, transaction_store::WriteMode::continuing,
                                        record->revision, std::nullopt);
}

std::expected<void, UpdateError> observe_startup_waiting(
    const std::filesystem::path& app_data_directory,
    const std::optional<AppRuntimeRequirement>& installed, const EnvironmentOrigins& origins,
    const StartupWait& wait, std::FILE* err) {
  const async_runtime::Clock& clock = *wait.clock;
  const auto started = clock.now();
  for (;;) {
    auto result = observe_startup(app_data_directory, installed, origins);
    // Only unavailable is worth another try; success and every other error go straight back to the
    // caller. Each round opens the store and reads the record afresh.
    if (result || result.error() != UpdateError::unavailable)
      return result;
    const auto waited = clock.now() - started;
    // Checked after the attempt, so even a window of zero gives one try.
    if (waited >= wait.window) {
      // A string_view carries its length separately, so the precision bounds the output instead of
      // a terminating null.
      std::fprintf(err, "%.*s\n", static_cast<int>(kStoreBusyLine.size()), kStoreBusyLine.data());
      std::fflush(err);
      return result;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait.window - waited);
    // The last pause is cut to what remains: with a window of 3000 ms and a poll of 50 ms, 2980 ms
    // waited leaves a pause of 20 ms. The cast drops fractions, so 0.4 ms left would become 0; the
    // floor of 1 ms keeps the loop from spinning.
    const auto pause = std::min(wait.poll, std::max(left, std::chrono::milliseconds(1)));
    (void)async_runtime::sleep_for(clock, pause, {});
  }
}

std::expected<void, UpdateError> observe_startup_waiting(
    const std::filesystem::path& app_data_directory,
    const std::optional<AppRuntimeRequirement>& installed, const StartupWait& wait,
    std::FILE* err) {
  return observe_startup_waiting(app_data_directory, installed,
                                 transaction_store::configured_origins(), wait, err);
}

std::expected<void, UpdateError> failed_install(const std::filesystem::path& app_data_directory,
                                                std::string_view id, UpdateError failure,
                                                const EnvironmentOrigins& origins) {
  CALDERMOSS_TRY(store, transaction_store::TransactionStore::open(app_data_directory, origins));
  CALDERMOSS_TRY(record, store.read());
  if (!record || record->id != id)
    return std::unexpected(UpdateError::transaction_invalid);
  // A repeated report after the transaction has failed ends here, so the first failure code is
  // kept.
  if (record->stage != TransactionStage::installing)
    return {};
  if (record->revision == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(UpdateError::transaction_invalid);
  TransactionRecord changed = *record;
  changed.revision = record->revision + 1;
  // Stored for both outcomes; only the stage depends on the kind of failure.
  changed.failure_code = std::string(error::code(failure));
  // The bundle may be partly replaced: the record stays installing for the signed installer.
  if (failure != UpdateError::installer_recovery_required)
    changed.stage = TransactionStage::failed;
  return store.write_with_installed_app(changed, transaction_store::WriteMode::continuing,
                                        record->revision, std::nullopt);
}

std::expected<void, UpdateError> failed_install(const std::filesystem::path& app_data_directory,
                                                std::string_view id, UpdateError failure) {
  return failed_install(app_data_directory, id, failure, transaction_store::configured_origins());
}

std::expected<bool, UpdateError> manual_recovery_required(
    const std::filesystem::path& app_data_directory, const EnvironmentOrigins& origins) {
  CALDERMOSS_TRY(store, transaction_store::TransactionStore::open(app_data_directory, origins));
  CALDERMOSS_TRY(record, store.read());
  // Judged by the stage alone, whatever failure code the record carries; no record gives false.
  return record && record->stage == TransactionStage::installing;
}

std::expected<bool, UpdateError> manual_recovery_required(
    const std::filesystem::path& app_data_directory) {
  return manual_recovery_required(app_data_directory, transaction_store::configured_origins());
}

std::expected<bool, UpdateError> cold_install_recovery_required(
    const std::filesystem::path& app_data_directory, const EnvironmentOrigins& origins,
    const std::expected<std::optional<AppRuntimeRequirement>, UpdateError>& installed) {
  CALDERMOSS_TRY(store, transaction_store::TransactionStore::open(app_data_directory, origins));
  CALDERMOSS_TRY(record, store.read());
  if (!record || record->stage != TransactionStage::installing)
    return false;
  // Asked only once an installing record is known, so failing to obtain the requirement does not
  // matter when nothing was interrupted.
  if (!installed)
    return std::unexpected(installed.error());
  // The first dereference yields the optional, the second the requirement. An application without
  // a requirement cannot be shown to be the installed one, so it counts as needing recovery.
  return !*installed || **installed != record->requirement();
}

std::expected<bool, UpdateError> cold_install_recovery_required(
    const std::filesystem::path& app_data_directory) {
  return cold_install_recovery_required(app_data_directory, transaction_store::configured_origins(),
                                        transaction_state::BuiltIn::current().requirement);
}

}  // namespace caldermoss::updates::transaction_outcome
