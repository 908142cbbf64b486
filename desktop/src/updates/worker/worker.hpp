#pragma once

// The run of one unit of update work: waiting for the managed runtime, probing the stored
// transaction, the signed discovery check and what it means for the staged package, download
// and staging, the restore of a staged update after a restart, and discard; then the steps that
// record the outcome in the preferences, the transaction and the snapshot. Also the schedule of
// automatic checks.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "async_runtime/clock.hpp"
#include "async_runtime/runtime.hpp"
#include "updates/discovery/check/discovery_check.hpp"
#include "updates/manager/update_manager.hpp"
#include "updates/worker/download.hpp"
#include "updates/worker/update_worker.hpp"

namespace caldermoss::updates::update_worker {

using update_manager::AppUpdateManager;
using update_manager::Outcome;

// Waits between probes of a busy update store; after the last one the unit is deferred.
inline constexpr std::array<std::chrono::milliseconds, 6> kRetryDelays{
    std::chrono::milliseconds(50),   std::chrono::milliseconds(150),
    std::chrono::milliseconds(300),  std::chrono::milliseconds(500),
    std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)};
inline constexpr std::chrono::milliseconds kCheckDeadline{15'000};
inline constexpr std::chrono::seconds kAutomaticInterval{14'400};
inline constexpr std::chrono::seconds kRetryInterval{30};

// A verified discovery and, when it names one that installs itself, the verified release.
struct Found {
  discovery_check::Checked checked;
  std::optional<catalog::VerifiedRelease> release;
};

// Everything a unit reaches outside the manager. The application's come from `services`; tests
// replace what they need.
struct Services {
  std::function<std::expected<std::filesystem::path, UpdateError>()> data_directory;
  std::function<std::optional<Environment>()> environment;
  std::function<std::expected<Configuration, UpdateError>()> configuration;
  // Returns once runtime setup has finished a run since start; empty without runtime setup.
  std::function<void(std::stop_token)> wait_for_runtime;
  std::function<bool()> runtime_ready;          // no setup runs and the runtime is ready
  std::function<bool()> deferred_housekeeping;  // runtime housekeeping waits for a restart
  std::function<std::expected<bool, UpdateError>(const std::filesystem::path&)> cold_install_probe;
  std::function<std::expected<bool, UpdateError>(const std::filesystem::path&, Environment)>
      discover_before_restore;
  // The discovery check: the record, the selection the store accepted, the release it names.
  std::function<std::expected<Found, UpdateError>(const Configuration&, AppUpdateManager&)> check;
  std::function<transaction_recovery::RecoveryContext(const Configuration&)> recovery;
  std::function<DownloadContext(const Configuration&)> download;
  // The trust of an environment, for a discard.
  std::function<std::expected<catalog_contracts::CatalogTrust, UpdateError>(Environment)> trust =
      transaction_cleanup::CleanupContext::configured_trust;
  transaction_state::EnvironmentOrigins origins = transaction_store::configured_origins();
  std::string running_version;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  std::chrono::milliseconds check_deadline = kCheckDeadline;
  // Runs the check so that its deadline can be kept; a fresh runtime when none is given.
  std::shared_ptr<async_runtime::Runtime> runtime;
};

// The store's view of a finished check: whether the staged ready transaction is the package the
// check found. Replays and stale records are refused; a staged package the check no longer
// offers is cancelled.
std::expected<bool, UpdateError> reconcile_staged(
    const std::filesystem::path& app_data_directory, const Found& found,
    const transaction_state::EnvironmentOrigins& origins, std::string_view running_version,
    const metadata::UnixClock& now);

// The discovery check of the configured environment as the application runs it.
std::expected<Found, UpdateError> check_discovery(
    const Configuration& configuration, AppUpdateManager& manager,
    const transaction_state::EnvironmentOrigins& origins, const metadata::FetchOptions& fetch);

// The store holds a ready transaction of `environment` for another version than the running
// one: the start-up unit checks before it restores.
std::expected<bool, UpdateError> discover_before_restore(
    const std::filesystem::path& app_data_directory, Environment environment,
    const transaction_state::EnvironmentOrigins& origins, std::string_view running_version);

// What unit `launch` came to.
Outcome run(AppUpdateManager& manager, const update_manager::Launch& launch,
            const Services& services, std::stop_token stop = {});
// Records `outcome` and announces the snapshot it gives, which it returns.
std::optional<update_state::UpdateSnapshot> complete(AppUpdateManager& manager,
                                                     const update_manager::Registered& unit,
                                                     Outcome outcome, const Services& services);
// Both; the transfer lock goes when the unit has ended.
void run_unit(AppUpdateManager& manager, update_manager::Launch launch, const Services& services,
              std::stop_token stop = {});

// The automatic checks, until `stop`: the first at once unless the start-up unit was just
// started, then every four hours, or after 30 seconds while a retry is pending.
void run_schedule(AppUpdateManager& manager, bool startup_started,
                  const async_runtime::Clock& clock, std::stop_token stop);

// Maintenance may touch the application's files: no installation runs. The manager is
// registered before anything can ask; without it the process cannot go on.
bool can_start_maintenance(const platform::App& app);

struct AttachOptions {
  // The packaged runtime: "runtime-bundles/embedded" below the resource directory.
  std::filesystem::path embedded_runtime_directory;
};

// The worker's services as the application provides them.
Services services(const platform::App& app, const AttachOptions& options);
// Connects the manager to the application: events, preferences, the transfer lock, units run
// on the application's runtime, the automatic checks and the link opener.
void attach(const platform::App& app, AppUpdateManager& manager, AttachOptions options);

}  // namespace caldermoss::updates::update_worker
