/*
 * Lets runtime setup read and change its part of the stored update record. No record is kept
 * between calls: each operation reads it afresh through open_and_read. For startup, activation,
 * retirement and health, the part cut out by runtime_share goes to a function of rt that decides,
 * and a changed part is merged back and written against the revision that was read. Finding
 * retained files and retiring a predecessor work on the whole record instead.
 */
#include "updates/transaction/runtime/runtime_transaction.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "data_folder/data_folder.hpp"
#include "result/try.hpp"
#include "runtime/store/store.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"
#include "updates/repair_artifacts/repair_artifacts.hpp"
#include "updates/transaction/cleanup/transaction_cleanup.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::runtime_transaction {
namespace {

namespace fs = std::filesystem;
using transaction_state::TransactionRecord;
using transaction_state::TransactionStage;
using transaction_store::TransactionStore;

// The store is only opened when a record may be there, so that a data directory that never saw
// an update gains no update store from runtime setup.
bool no_record_file(const fs::path& app_data_directory) {
  // errno is read right after entry_status reports no entry, so no other call may come between
  // them. A failure other than ENOENT gives false, which leaves it to opening the store to report
  // the trouble.
  const auto file =
      app_data_directory / staging_paths::kStoreDirectory / transaction_store::kTransactionName;
  return !runtime::store::entry_status(file) && errno == ENOENT;
}

// Both members are empty when there is no record file. An open store may still hold no record, but
// a record is present only together with its store, which write_share and retire_predecessor rely
// on.
struct Opened {
  std::optional<TransactionStore> store;
  std::optional<TransactionRecord> record;
};

std::expected<Opened, UpdateError> open_and_read(
    const fs::path& app_data_directory, const transaction_state::EnvironmentOrigins& origins) {
  if (no_record_file(app_data_directory))
    return Opened{};
  CALDERMOSS_TRY(store, TransactionStore::open(app_data_directory, origins));
  CALDERMOSS_TRY(record, store.read());
  return Opened{std::move(store), std::move(record)};
}

std::optional<rt::RuntimeRecord> share_of(const std::optional<TransactionRecord>& record) {
  if (!record)
    return std::nullopt;
  return runtime_share(*record);
}

// Writes the changed runtime share over the record it was read from.
std::expected<void, UpdateError> write_share(const Opened& opened,
                                             const std::optional<rt::RuntimeRecord>& changed) {
  // An empty change means there is nothing to write. A set one needs opened.record to hold a
  // value, since the rest of that record is kept and its revision is passed along as the one that
  // was read.
  if (!changed)
    return {};
  const TransactionRecord& stored = *opened.record;
  return opened.store->write_with_installed_app(with_runtime_share(stored, *changed),
                                                transaction_store::WriteMode::continuing,
                                                stored.revision, std::nullopt);
}

// These are the four stages for which stage_rules demands a candidate. A staging or failed record
// may carry one too, but its own stage is not offered for repair.
bool holds_candidate_stage(TransactionStage stage) {
  return stage == TransactionStage::ready || stage == TransactionStage::installing ||
         stage == TransactionStage::activated || stage == TransactionStage::healthy;
}

// A stage path as the installer takes it: relative to the canonical data directory, with "/".
std::expected<fs::path, UpdateError> relative_to(const fs::path& data, const fs::path& path) {
  // In the held data folder a stage's path is the one it has there, whatever is at it now.
  std::error_code ec;
  const fs::path canonical =
      data_folder::below(path) ? path.lexically_normal() : fs::weakly_canonical(path, ec);
  if (ec)
    return std::unexpected(UpdateError::stage_invalid);
  const fs::path relative = canonical.lexically_relative(data);
  // With data at /data/app, the path /data/app/updates/x gives updates/x, while /data/other gives
  // ../other and is refused.
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
    return std::unexpected(UpdateError::stage_invalid);
  std::string text = relative.generic_string();
  // generic_string leaves a backslash alone where it is an ordinary file name character, as on
  // POSIX systems, so it is replaced by hand.
  for (char& c : text)
    if (c == '\\')
      c = '/';
  return fs::path(text);
}

}  // namespace

rt::RuntimeRecord runtime_share(const TransactionRecord& record) {
  rt::RuntimeRecord share;
  share.revision = record.revision;
  share.requirement = record.requirement();
  share.stage = record.stage;
  share.candidate = record.candidate;
  share.activation = record.activation;
  share.settlement = record.settlement;
  share.retired = record.retired;
  if (record.failure_code)
    share.failure = error::from_code(*record.failure_code);
  return share;
}

TransactionRecord with_runtime_share(TransactionRecord record, const rt::RuntimeRecord& share) {
  // Taken before the members are overwritten, to tell whether the failure changed. An unknown code
  // reads as no failure in both shares, so they compare equal and its text is left alone. The
  // requirement is not copied back, because the record derives it from its binding.
  const rt::RuntimeRecord before = runtime_share(record);
  record.revision = share.revision;
  record.stage = share.stage;
  record.candidate = share.candidate;
  record.activation = share.activation;
  record.settlement = share.settlement;
  record.retired = share.retired;
  // A code this build does not know stays as it was written unless the share changed it.
  if (share.failure != before.failure)
    record.failure_code =
        share.failure ? std::optional(std::string(error::code(*share.failure))) : std::nullopt;
  return record;
}

StoreTransaction::StoreTransaction(transaction_state::EnvironmentOrigins origins, TrustOf trust_of)
    : origins_(std::move(origins)), trust_of_(std::move(trust_of)) {}

StoreTransaction::StoreTransaction()
    : StoreTransaction(transaction_store::configured_origins(),
                       transaction_cleanup::CleanupContext::configured_trust) {}

// The stage check is passed as a callback, so the stage directory is opened only if
// rt::startup_candidate_from asks for it.
std::expected<std::optional<rt::StartupCandidate>, UpdateError>
StoreTransaction::startup_runtime_candidate(const fs::path& app_data_directory,
                                            const AppRuntimeRequirement& requirement,
                                            SetupMode mode) {
  CALDERMOSS_TRY(opened, open_and_read(app_data_directory, origins_));
  const std::string id = opened.record ? opened.record->id : std::string();
  return rt::startup_candidate_from(
      share_of(opened.record), requirement, mode, [&]() -> std::expected<void, UpdateError> {
        CALDERMOSS_TRY(stage, staging_paths::OwnedStage::directory(app_data_directory, id, false));
        return stage.validate();
      });
}

std::expected<std::optional<rt::RetainedArtifacts>, UpdateError>
StoreTransaction::retained_runtime_artifacts(const fs::path& app_data_directory,
                                             const AppRuntimeRequirement& requirement,
                                             std::stop_token cancelled) {
  CALDERMOSS_TRY(opened, open_and_read(app_data_directory, origins_));
  if (!opened.record)
    return std::nullopt;
  const TransactionRecord& record = *opened.record;
  const auto& runtime = requirement.runtime;

  std::optional<std::string_view> own;
  // The record's own stage has to match the whole requirement, while the older stages below need
  // to match in the runtime alone.
  if (record.requirement() == requirement && record.candidate &&
      holds_candidate_stage(record.stage))
    own = record.id;
  const bool retained = record.retained_transport.has_value();
  const auto& used = retained ? record.retained_transport : record.predecessor;
  std::optional<std::string_view> repair_only;
  std::optional<std::string_view> earlier;
  if (used) {
    if (used->repair_only && used->repair_only->runtime == runtime)
      repair_only = used->repair_only->id;
    if (used->binding.runtime == runtime)
      earlier = used->id;
  }
  // With a retained transport the record's own stage comes last, otherwise first. The views point
  // into opened.record, which has to stay alive until available_stage returns.
  const std::array<std::optional<std::string_view>, 3> ids =
      retained ? std::array{repair_only, earlier, own} : std::array{own, repair_only, earlier};

  CALDERMOSS_TRY(
      stage, repair_artifacts::available_stage(app_data_directory, ids, runtime, cancelled, true));
  if (!stage)
    return std::nullopt;
  CALDERMOSS_TRY(paths, stage->retained_runtime_artifacts());
  const auto known = data_folder::known_path(app_data_directory);
  if (!known)
    return std::unexpected(UpdateError::stage_invalid);
  const fs::path& data = *known;
  CALDERMOSS_TRY(manifest, relative_to(data, paths.first));
  CALDERMOSS_TRY(archive, relative_to(data, paths.second));
  return rt::RetainedArtifacts{std::move(manifest), std::move(archive)};
}

std::expected<void, UpdateError> StoreTransaction::record_runtime_activation(
    const fs::path& app_data_directory, const RuntimeActivation& activation) {
  CALDERMOSS_TRY(opened, open_and_read(app_data_directory, origins_));
  CALDERMOSS_TRY(changed, rt::activation_record(share_of(opened.record), activation));
  return write_share(opened, changed);
}

// An error from the store is handed to retirement_from rather than returned at once, so that
// function decides what an unreadable record means for the retirement.
std::expected<rt::RuntimeRetirement, UpdateError> StoreTransaction::runtime_retirement(
    const fs::path& app_data_directory, const RuntimeActivation& activation) {
  auto opened = open_and_read(app_data_directory, origins_);
  if (!opened)
    return rt::retirement_from(std::unexpected(opened.error()), activation);
  return rt::retirement_from(share_of(opened->record), activation);
}

std::expected<void, UpdateError> StoreTransaction::record_runtime_healthy(
    const fs::path& app_data_directory, const RuntimeActivation& activation, bool retired) {
  CALDERMOSS_TRY(opened, open_and_read(app_data_directory, origins_));
  CALDERMOSS_TRY(changed, rt::healthy_record(share_of(opened.record), activation, retired));
  return write_share(opened, changed);
}

// Returns an error code as text, or nothing both when the archives were retired and when there was
// nothing to do: no record, a record not yet healthy, or one for another activation.
std::optional<std::string> StoreTransaction::retire_predecessor(
    const fs::path& app_data_directory, const RuntimeActivation& activation) {
  const auto code = [](UpdateError e) { return std::optional(std::string(error::code(e))); };
  auto opened = open_and_read(app_data_directory, origins_);
  if (!opened)
    return code(opened.error());
  if (!opened->record)
    return std::nullopt;
  const TransactionRecord& record = *opened->record;
  if (record.stage != TransactionStage::healthy || record.activation != activation)
    return std::nullopt;
  // Trust is looked up for the record's environment, which can differ from the running app's after
  // a promotion.
  const auto environment = record.binding.environment;
  auto trust = trust_of_(environment);
  if (!trust)
    return code(trust.error());
  transaction_cleanup::CleanupContext context{app_data_directory, std::move(*trust), origins_};
  context.trust_of = trust_of_;
  auto retired = transaction_cleanup::retire_archives(
      *opened->store, context, record, environment == catalog_contracts::Environment::production);
  if (!retired)
    return code(retired.error());
  return std::nullopt;
}

}  // namespace caldermoss::updates::runtime_transaction
