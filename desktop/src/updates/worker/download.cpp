/*
 * Turns a verified release into a staged transaction and settles what an ended one leaves behind.
 * `download` checks the release before it begins a transaction, stages into it, and on a staging
 * failure calls `discard` before it answers. `run_download_unit` dresses the same context up as
 * worker services and hands them first to `run`, then to `complete`. Some of those services refer
 * to the caller's context, which must outlive the call.
 */
#include "updates/worker/download.hpp"

#include "result/try.hpp"
#include "updates/worker/worker.hpp"

namespace caldermoss::updates::update_worker {

std::expected<void, UpdateError> discard(const transaction_cleanup::CleanupContext& context,
                                         std::string_view operation_id) {
  // A token without a source can never be stopped, so the cancellation that ended a download does
  // not also cut off its settlement.
  const std::stop_token never;
  CALDERMOSS_TRY(settled, transaction_cleanup::discard_with_installed(
                              context, never, std::string(operation_id), std::nullopt));
  if (!settled)
    return std::unexpected(UpdateError::preparation_invalid);
  return {};
}

std::expected<transaction_recovery::ReadyUpdate, UpdateError> download(
    const DownloadContext& context, std::string_view operation_id,
    const std::optional<catalog::VerifiedRelease>& release, std::stop_token cancelled,
    const transaction_prepare::Progress& progress) {
  if (!release)
    return std::unexpected(UpdateError::unavailable);
  const auto& unix_now = context.staging.unix_now;
  // The validity window and the restored update are both checked before `begin_download`, so a
  // failure in either leaves no transaction to settle.
  CALDERMOSS_TRY(now, unix_now());
  if (!release->valid_at(now))
    return std::unexpected(UpdateError::expired);
  const auto& trust = context.cleanup.trust;
  CALDERMOSS_TRY(update, official::restore(*release, trust, context.host));

  CALDERMOSS_TRY(record,
                 transaction_prepare::begin_download(context.cleanup, operation_id, *release,
                                                     context.packaged, cancelled, unix_now));
  // A copy, because the directory and origins are overwritten with those of `cleanup`; staging and
  // settlement then work on the same store.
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
  // `update` is moved only here, since staging still needed it; the release is copied because the
  // caller keeps its own.
  return transaction_recovery::ReadyUpdate{
      std::move(staged->record),      std::move(staged->summary), std::move(staged->app),
      staged->reserved_install_bytes, std::move(update),          *release};
}

std::optional<update_state::UpdateSnapshot> run_download_unit(
    update_manager::AppUpdateManager& manager, const update_manager::Registered& unit,
    const DownloadContext& context) {
  Services services;
  const auto& cleanup = context.cleanup;
  services.data_directory = [directory = cleanup.app_data_directory]()
      -> std::expected<std::filesystem::path, UpdateError> { return directory; };
  services.environment = [environment =
                              cleanup.trust.environment()]() -> std::optional<Environment> {
    return environment;
  };
  // Captures `cleanup` by reference, unlike the two callbacks above, which hold copies.
  services.configuration = [&cleanup]() -> std::expected<Configuration, UpdateError> {
    return Configuration{cleanup.app_data_directory, cleanup.trust};
  };
  services.trust = [&cleanup](Environment) -> std::expected<CatalogTrust, UpdateError> {
    return cleanup.trust;
  };
  services.download = [&context](const Configuration&) { return context; };
  services.origins = cleanup.origins;
  // `complete` needs the same unit and services as `run`, whatever the outcome, and supplies the
  // snapshot returned.
  auto ended = run(manager, update_manager::Launch{unit, std::nullopt}, services);
  return complete(manager, unit, std::move(ended), services);
}

}  // namespace caldermoss::updates::update_worker
