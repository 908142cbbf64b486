#pragma once

// The download unit of the update worker: the offered release downloaded into a new
// transaction, staged and verified; and the discard that settles a transaction the user or a
// failure ended. Both are blocking.

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "runtime/update/error/error.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/catalog/official/official.hpp"
#include "updates/manager/update_manager.hpp"
#include "updates/transaction/cleanup/transaction_cleanup.hpp"
#include "updates/transaction/prepare/transaction_prepare.hpp"
#include "updates/transaction/recovery/transaction_recovery.hpp"

namespace caldermoss::updates::update_worker {

using error::UpdateError;

struct DownloadContext {
  // The data directory, the running environment's trust and the running build's identity.
  transaction_cleanup::CleanupContext cleanup;
  official::Host host = official::running_host();
  // Where staging reaches outside its stage; its data directory and origins follow `cleanup`.
  transaction_prepare::StagingContext staging;
  // The running build's packaged runtime, given while runtime housekeeping is deferred.
  std::optional<runtime::requirements::AppRuntimeRequirement> packaged;
};

// Settles the transaction of `operation_id`: true when it was settled (or may stay as it is),
// UPDATE_PREPARATION_INVALID when nothing of that operation is stored.
std::expected<void, UpdateError> discard(const transaction_cleanup::CleanupContext& context,
                                         std::string_view operation_id);

// Downloads and stages `release` as transaction `operation_id`. A staging failure is settled at
// once (its stage removed unless it is kept as evidence); a settlement that fails too is
// UPDATE_STAGE_INVALID, otherwise the staging failure is the answer.
std::expected<transaction_recovery::ReadyUpdate, UpdateError> download(
    const DownloadContext& context, std::string_view operation_id,
    const std::optional<catalog::VerifiedRelease>& release, std::stop_token cancelled,
    const transaction_prepare::Progress& progress);

// Runs the registered download `unit` to its end: the download with its progress reported to
// the manager, the settlement of a cancelled one, and the finishing step, whose snapshot is
// announced. Returns that snapshot, or none when the unit was no longer the running one.
std::optional<update_state::UpdateSnapshot> run_download_unit(
    update_manager::AppUpdateManager& manager, const update_manager::Registered& unit,
    const DownloadContext& context);

}  // namespace caldermoss::updates::update_worker
