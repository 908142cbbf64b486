#pragma once

// Preparing an update transaction: the runtime's errors in update terms, and ending a transaction
// that will not reach installation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "runtime/update/error/error.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/installation/disk/update_disk.hpp"
#include "updates/installation/installer/installer.hpp"
#include "updates/installation/staging/staging.hpp"
#include "updates/state/update_state.hpp"
#include "updates/transaction/cleanup/transaction_cleanup.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::transaction_prepare {

using error::runtime_error;
using error::UpdateError;
using transaction_store::TransactionStore;

// Marks transaction `id` failed with `error`'s code. Another or no transaction is
// UPDATE_TRANSACTION_INVALID; one already failed stays as it is; one that began installing is
// UPDATE_PREPARATION_INVALID.
std::expected<void, UpdateError> fail_stage(const TransactionStore& store, std::string_view id,
                                            UpdateError error);
std::expected<void, UpdateError> fail_stage(
    const std::filesystem::path& app_data_directory, std::string_view id, UpdateError error,
    const transaction_state::EnvironmentOrigins& origins = transaction_store::configured_origins());

// The predecessor a new transaction takes over from the stored one, or none.
std::expected<std::optional<transaction_state::Predecessor>, UpdateError> inherit(
    const std::optional<transaction_state::TransactionRecord>& stored,
    const transaction_state::EnvironmentOrigins& origins);
// The same for a stored transaction that installed the running application: the repair place
// moves to its stage when that holds the runtime's pair or may still come to.
std::expected<transaction_state::Predecessor, UpdateError> inherit_activated(
    const std::filesystem::path& app_data_directory,
    const transaction_state::TransactionRecord& stored);

// Begins the download of `release` as transaction `operation_id` (the download's operation id,
// so that whatever ends the download finds its stage): the stored transaction settled or kept,
// the catalog floor raised, and a new record written at stage staging. Blocking.
std::expected<transaction_state::TransactionRecord, UpdateError> begin_download(
    const transaction_cleanup::CleanupContext& context, std::string_view operation_id,
    const catalog::VerifiedRelease& release,
    const std::optional<runtime::requirements::AppRuntimeRequirement>& installed,
    std::stop_token cancelled, const transaction_store::UnixClock& unix_now = catalog::unix_now);

inline constexpr std::uint64_t kFirstSpaceMargin = 268'435'456;
inline constexpr std::uint64_t kArtifactSpaceMargin = 1'048'576;
inline constexpr std::chrono::seconds kArtifactTimeLimit{14'400};
inline constexpr std::chrono::seconds kRuntimeWorkLimit{1800};

using Progress =
    std::function<void(update_state::UpdatePhase, std::uint64_t done, std::uint64_t total)>;

// A staged release: the record as written at stage ready, the verified image, the bytes the
// installation reserved, and the release's sizes.
struct ReadyTransaction {
  transaction_state::TransactionRecord record;
  std::shared_ptr<installer::VerifiedApp> app;
  std::uint64_t reserved_install_bytes = 0;
  update_state::ReleaseSummary summary;
};

// Where staging reaches outside its stage; tests replace the parts they need to.
struct StagingContext {
  std::filesystem::path app_data_directory;
  // The packaged runtime ("runtime-bundles/embedded" among the resources).
  std::filesystem::path embedded_runtime_directory;
  transaction_state::EnvironmentOrigins origins = transaction_store::configured_origins();
  staging::TransferOptions transfer;
  update_disk::Installation installation;
  std::function<std::expected<std::uint64_t, UpdateError>(const std::filesystem::path&)>
      free_space = update_disk::free_space;
  std::function<std::expected<std::uint64_t, UpdateError>()> unix_now = catalog::unix_now;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
};

// Turns a transaction just begun (stage staging) into a ready one: the release's files in its
// stage and verified, the runtime it needs installed or staged, the updater image loaded and
// the installation's space reserved. Blocking; a failure after the stage exists marks the
// transaction failed with its code.
std::expected<ReadyTransaction, UpdateError> stage(
    const transaction_state::TransactionRecord& record, const platform::updater::Update& update,
    const catalog::VerifiedRelease& release, std::stop_token cancelled, const Progress& progress,
    const StagingContext& context);

}  // namespace caldermoss::updates::transaction_prepare
