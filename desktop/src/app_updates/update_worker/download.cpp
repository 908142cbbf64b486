/*
 * Runs a registered download from the offered release to a staged, installable update, and cleans
 * up when it fails or is cancelled. run_download_unit calls download, feeds its progress to the
 * manager, turns the result into an outcome and hands that to finish_state. The unit's shared
 * cancel flag is passed down to the staging steps and read once more at the end. Announcing the
 * final snapshot is the last step and happens outside the state lock.
 */
#include "app_updates/update_worker/download.hpp"

#include "result/try.hpp"

namespace caldermoss::app_updates::update_worker {

std::expected<void, UpdateError> discard(const transaction_cleanup::CleanupContext& context,
                                         std::string_view operation_id) {
  // The cleanup takes a cancel flag. This one is never set, so a cancelled download cannot also
  // stop its own cleanup.
  const std::atomic<bool> never{false};
  CALDERMOSS_TRY(settled, transaction_cleanup::discard_with_installed(
                              context, never, std::string(operation_id), std::nullopt));
  // The call worked but settled nothing for this id, which counts as an unknown operation here.
  // run_download_unit calls the cleanup directly because it accepts that case.
  if (!settled)
    return std::unexpected(UpdateError::preparation_invalid);
  return {};
}

std::expected<transaction_recovery::ReadyUpdate, UpdateError> download(
    const DownloadContext& context, std::string_view operation_id,
    const std::optional<catalog::VerifiedRelease>& release, const std::atomic<bool>& cancelled,
    const transaction_prepare::Progress& progress) {
  if (!release)
    return std::unexpected(UpdateError::unavailable);
  const auto& unix_now = context.staging.unix_now;
  CALDERMOSS_TRY(now, unix_now());
  // Checked before begin_download, so an expired release leaves no record behind.
  if (!release->valid_at(now))
    return std::unexpected(UpdateError::expired);
  const auto& trust = context.cleanup.trust;
  CALDERMOSS_TRY(update, official::restore(*release, trust, context.host));

  CALDERMOSS_TRY(record,
                 transaction_prepare::begin_download(context.cleanup, operation_id, *release,
                                                     context.packaged, cancelled, unix_now));
  // A copy of the staging options, so that the directory and origins can be replaced with the
  // cleanup context's. Staging and cleanup then work on the same place.
  auto staging = context.staging;
  staging.app_data_directory = context.cleanup.app_data_directory;
  staging.origins = context.cleanup.origins;
  auto staged = transaction_prepare::stage(record, update, *release, cancelled, progress, staging);
  if (!staged) {
    // What a failed download leaves is settled now, not at some later start.
    if (!discard(context.cleanup, operation_id))
      return std::unexpected(UpdateError::stage_invalid);
    return std::unexpected(staged.error());
  }
  return transaction_recovery::ReadyUpdate{
      std::move(staged->record),      std::move(staged->summary), std::move(staged->app),
      staged->reserved_install_bytes, std::move(update),          *release};
}

std::optional<update_state::UpdateSnapshot> run_download_unit(
    update_manager::AppUpdateManager& manager, const update_manager::Registered& unit,
    const DownloadContext& context) {
  namespace outcome = update_manager::outcome;
  const auto& id = unit.work.operation_id;
  const auto& cancel = *unit.work.cancel;
  auto ready = download(context, id, unit.release, cancel,
                        [&](update_state::UpdatePhase phase, std::uint64_t done,
                            std::uint64_t total) { manager.progress(id, phase, done, total); });
  update_manager::Outcome ended = outcome::Failed{UpdateError::unavailable};
  if (ready)
    ended = outcome::Ready{std::move(*ready)};
  else
    ended = outcome::Failed{ready.error()};

  // Tested after the download has returned and whatever its result, so even a finished download is
  // thrown away if the cancel was seen in time. The acquire load pairs with the release store in
  // request_cancel.
  if (cancel.load(std::memory_order_acquire)) {
    // Whatever the download reached, a cancelled one leaves nothing staged behind.
    {
      // The scope ends the lock before the cleanup and before finish_state, which locks again; the
      // mutex is not recursive. If the unit is no longer the running one, nothing is discarded or
      // reported.
      auto state = manager.lock();
      if (!state || !(*state)->work || (*state)->work->operation_id != id)
        return std::nullopt;
      (*state)->ready.reset();
    }
    const std::atomic<bool> never{false};
    // Nothing stored for this operation (cancelled before it began) is a cancel all the same.
    auto discarded =
        transaction_cleanup::discard_with_installed(context.cleanup, never, id, std::nullopt);
    // A cleanup error is reported instead of cancelled, so the page does not take a failed removal
    // for a finished cancel.
    ended = outcome::Failed{discarded ? UpdateError::cancelled : discarded.error()};
  }
  auto finished = manager.finish_state(id, std::move(ended));
  // Two cases end without an announcement: finish_state failed, or the unit was no longer current.
  if (!finished || !*finished)
    return std::nullopt;
  if (manager.options().emit)
    manager.options().emit(**finished);
  return *finished;
}

}  // namespace caldermoss::app_updates::update_worker
