// The worker and the manager as the application runs them.

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "framework/plugins.hpp"
#include "log/log.hpp"
#include "runtime/manager/manager.hpp"
#include "runtime/requirements/requirements.hpp"
#include "updater/updater.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"
#include "updates/preferences/update_preferences.hpp"
#include "updates/transaction/outcome/transaction_outcome.hpp"
#include "updates/worker/worker.hpp"

namespace caldermoss::updates::update_worker {
namespace {

using runtime::manager::RuntimeSetupManager;

// Null stands for two cases: the application is gone, or no setup manager is registered. Each
// callback below calls this anew, so it sees the state at the time of the call.
std::shared_ptr<RuntimeSetupManager> runtime_setup_of(const platform::WeakApp& weak) {
  auto running = weak.lock();
  if (!running)
    return nullptr;
  auto found = running->state<RuntimeSetupManager>();
  return found ? *found : nullptr;
}

// Null when the application registered no runtime; `attach` then brings one of its own.
std::shared_ptr<async_runtime::Runtime> runtime_of(const platform::App& app) {
  auto found = app.state<async_runtime::Runtime>();
  return found ? *found : nullptr;
}

}  // namespace

// The callbacks hold the application weakly and copy the values they need, so keeping the result
// does not keep the application alive. Each one locks it when called and has its own answer for an
// application that is gone.
Services services(const platform::App& app, const AttachOptions& options) {
  const platform::WeakApp weak(app);
  Services out;
  out.running_version = std::string(runtime::requirements::build::app_version());
  out.runtime = runtime_of(app);
  // An application that is gone and a directory that cannot be resolved give the same error here,
  // while `configuration` reports the former as unavailable.
  out.data_directory = [weak]() -> std::expected<std::filesystem::path, UpdateError> {
    auto running = weak.lock();
    if (!running)
      return std::unexpected(UpdateError::storage_failed);
    auto directory = running->path().app_data_dir();
    if (!directory)
      return std::unexpected(UpdateError::storage_failed);
    return std::move(*directory);
  };
  out.environment = [weak]() -> std::optional<Environment> {
    auto running = weak.lock();
    return running ? environment(*running) : std::nullopt;
  };
  out.configuration = [weak]() -> std::expected<Configuration, UpdateError> {
    auto running = weak.lock();
    if (!running)
      return std::unexpected(UpdateError::unavailable);
    return configuration(*running);
  };
  // Set only when a setup manager is registered at this moment; otherwise the member keeps its
  // default. The wait has no deadline, so the stop token is what can cut it short, and its result
  // is dropped: the caller cannot tell a finished setup from a failed one.
  if (app.state<RuntimeSetupManager>()) {
    out.wait_for_runtime = [weak](std::stop_token stop) {
      if (auto setup = runtime_setup_of(weak))
        (void)setup->wait_for_initial_setup(async_runtime::Deadline::never(), stop);
    };
  }
  // Without a setup manager the runtime counts as not ready, and recovery gets that same answer
  // through its context.
  out.runtime_ready = [weak] {
    auto setup = runtime_setup_of(weak);
    return setup && setup->update_idle();
  };
  // Here a missing manager means that nothing is deferred, so a download then names no packaged
  // runtime.
  out.deferred_housekeeping = [weak] {
    auto setup = runtime_setup_of(weak);
    return setup && setup->has_deferred_housekeeping();
  };
  out.cold_install_probe = [](const std::filesystem::path& directory) {
    return transaction_outcome::cold_install_recovery_required(directory);
  };
  // Copies taken now: assigning other origins or another version to the returned services later
  // does not reach the callbacks below.
  const auto origins = out.origins;
  const std::string running = out.running_version;
  out.discover_before_restore = [origins, running](const std::filesystem::path& directory,
                                                   Environment environment) {
    return update_worker::discover_before_restore(directory, environment, origins, running);
  };
  // The HTTP settings are asked for at each check, not once when the services are built.
  out.check = [origins](const Configuration& configuration, AppUpdateManager& manager) {
    return check_discovery(configuration, manager, origins,
                           metadata::FetchOptions{catalog_trust::http_settings()});
  };
  const auto ready = out.runtime_ready;
  out.recovery = [origins, ready](const Configuration& configuration) {
    transaction_recovery::RecoveryContext context;
    context.app_data_directory = configuration.directory;
    context.origins = origins;
    context.trust = configuration.trust;
    context.installation.root = platform::updater::installation_root();
    context.runtime_ready = ready;
    return context;
  };
  const auto deferred = out.deferred_housekeeping;
  // The embedded directory is copied into the callback, so `options` need not outlive this call.
  // Cleanup gets the same directory, trust and origins that the configuration and this build's
  // services name.
  out.download = [origins, deferred, embedded = options.embedded_runtime_directory](
                     const Configuration& configuration) {
    DownloadContext context;
    context.cleanup = {configuration.directory, configuration.trust, origins};
    context.staging.embedded_runtime_directory = embedded;
    context.staging.transfer.http = catalog_trust::http_settings();
    context.staging.installation.root = platform::updater::installation_root();
    // While runtime housekeeping waits, the packaged runtime stays the one to keep.
    if (deferred()) {
      // A packaged requirement that cannot be had does not stop the download; the field just stays
      // empty.
      if (auto packaged = runtime::requirements::packaged_requirement())
        context.packaged = std::move(*packaged);
    }
    return context;
  };
  return out;
}

// The answer holds for the moment of the call only; nothing here keeps an installation from
// starting afterwards.
bool can_start_maintenance(const platform::App& app) {
  auto manager = app.state<AppUpdateManager>();
  // A missing manager ends the process after the log line, so no caller gets an answer that was
  // not asked of a manager.
  if (!manager) {
    log::always("Caldermoss stopped: the update manager is not registered.");
    std::abort();
  }
  return !(*manager)->installation_in_progress();
}

// The manager takes over the hooks, so they refer to it weakly; a strong pointer would make it own
// itself and never be freed. It must already be owned by a shared pointer, or `owner` is empty and
// the launch and schedule hooks return without doing anything.
void attach(const platform::App& app, AppUpdateManager& manager, AttachOptions options) {
  const platform::WeakApp weak(app);
  const std::weak_ptr<AppUpdateManager> owner = manager.weak_from_this();
  // Units and the schedule run on the application's runtime; one of their own without it.
  auto runtime = runtime_of(app);
  // Both the launch and the schedule hook capture this pointer, so a runtime created here lives as
  // long as the hooks do.
  if (!runtime)
    runtime = std::make_shared<async_runtime::Runtime>();
  update_manager::Hooks hooks;
  // A snapshot is dropped when the application is gone, and a failed emit is not reported back to
  // the manager.
  hooks.emit = [weak](const update_state::UpdateSnapshot& snapshot) {
    if (auto running = weak.lock())
      (void)running->emit(update_manager::kSnapshotEvent, update_state::to_json(snapshot));
  };
  hooks.emit_policy = [weak](const update_preferences::UpdatePolicy& policy) {
    if (auto running = weak.lock())
      update_preferences::emit_policy(*running, policy);
  };
  hooks.preferences = [weak]() -> std::shared_ptr<update_preferences::UpdatePreferences> {
    auto running = weak.lock();
    if (!running)
      return nullptr;
    auto found = running->state<update_preferences::UpdatePreferences>();
    return found ? *found : nullptr;
  };
  // The store is open only while the transfer lock is taken: it closes on return and frees the
  // store lock, while the transfer lock lives on with the caller. An empty value means another
  // holder has the transfer lock; a store in use elsewhere is an error instead.
  hooks.transfer_owner =
      [weak]() -> std::expected<std::optional<transaction_store::TransferLock>, UpdateError> {
    auto running = weak.lock();
    if (!running)
      return std::unexpected(UpdateError::unavailable);
    auto directory = running->path().app_data_dir();
    if (!directory)
      return std::unexpected(UpdateError::storage_failed);
    auto store = transaction_store::TransactionStore::open(*directory);
    if (!store)
      return std::unexpected(store.error());
    return store->try_transfer_owner();
  };
  // The spawned unit owns the manager until it ends, but the application only while its services
  // are built. When either is already gone, the launch is dropped.
  hooks.launch = [weak, owner, runtime, options](update_manager::Launch launch) {
    auto running = weak.lock();
    auto held = owner.lock();
    if (!running || !held)
      return;
    auto unit_services = services(*running, options);
    // `services` finds only a registered runtime, so the fallback created by `attach` has to be
    // filled in here.
    if (!unit_services.runtime)
      unit_services.runtime = runtime;
    // `mutable` lets the unit move the launch out of the closure, which therefore is good for one
    // run.
    runtime->spawn([held, launch = std::move(launch),
                    unit_services = std::move(unit_services)](std::stop_token stop) mutable {
      run_unit(*held, std::move(launch), unit_services, stop);
    });
  };
  // The task keeps the manager alive until `run_schedule` returns.
  hooks.start_schedule = [owner, runtime](bool startup_started) {
    auto held = owner.lock();
    if (!held)
      return;
    runtime->spawn([held, startup_started](std::stop_token stop) {
      run_schedule(*held, startup_started, async_runtime::steady_clock(), stop);
    });
  };
  // A missing application, a missing opener and an address the opener refuses all end as the same
  // error.
  hooks.open_url = [weak](const std::string& address) -> std::expected<void, UpdateError> {
    auto running = weak.lock();
    if (!running)
      return std::unexpected(UpdateError::unavailable);
    auto opener = running->state<platform::Opener>();
    if (!opener || !(*opener)->open_url(address))
      return std::unexpected(UpdateError::unavailable);
    return {};
  };
  // Comes last because the hooks are moved away here; one set later would not reach the manager.
  manager.connect(std::move(hooks));
}

}  // namespace caldermoss::updates::update_worker
