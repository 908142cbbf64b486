#include "shell/native_app_setup/native_app_setup.hpp"

#include <unistd.h>

#include <cstdio>

#include "async_runtime/clock.hpp"
#include "framework/single_instance.hpp"
#include "runtime/update/error/error.hpp"
#include "updates/configure/configure.hpp"
#include "updates/manager/update_manager.hpp"
#include "updates/transaction/outcome/transaction_outcome.hpp"
#include "updates/transaction/store/transaction_store.hpp"
#include "updates/worker/worker.hpp"
// Installed-profile qualification.
#include "maintenance/files.hpp"
#include "maintenance/qualification/app/app.hpp"
#include "maintenance/startup/startup.hpp"
#include "maintenance/texts.hpp"
#include "product/operations/service/operations.hpp"
#include "result/try.hpp"
#include "runtime/manager/manager.hpp"
#include "runtime/requirements/requirements.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "shell/abandoned_temporaries/abandoned_temporaries.hpp"
#include "shell/app/exit/app_exit.hpp"
#include "shell/app/services/app_services.hpp"
#include "shell/main_window_startup/main_window_startup.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "updater/updater.hpp"

namespace caldermoss::native_app_setup {
namespace {

// The discovery selection kept by the update store, read with the store open only for that.
std::optional<updates::discovery_check::Selection> stored_update_selection(
    const std::filesystem::path& data_directory, bool production) {
  using updates::catalog_contracts::Environment;
  auto store = updates::transaction_store::TransactionStore::open(data_directory);
  if (!store)
    return std::nullopt;
  auto selection = store->selection(production ? Environment::production : Environment::staging);
  if (!selection)
    return std::nullopt;
  return *selection;
}

// The supervisor registered with the application, started in the background. Ctrl-C and
// SIGTERM reach it as exit requests (the builder turns them into those), so the coordinated
// shutdown stops the agent service and the application ends with it rather than staying up
// without its service.
std::expected<std::shared_ptr<sidecar::SidecarSupervisor>, std::string> start_sidecar_supervisor(
    platform::App& app) {
  auto supervisor = app.state<sidecar::SidecarSupervisor>();
  if (!supervisor)
    return supervisor;
  (*supervisor)->start();
  return supervisor;
}

// A failed set-up must not leave the agent service behind: it would hold the database writer
// lock against the next start. It gets the exit path's time to stop, then is killed.
void stop_sidecar_after_failure(platform::App& app, sidecar::SidecarSupervisor& supervisor) {
  auto coordinator = app.state<app_exit::ApplicationExitCoordinator>();
  const app_exit::ShutdownTimings timings =
      coordinator ? (*coordinator)->timings() : app_exit::ShutdownTimings{};
  const auto deadline = async_runtime::Deadline::after(*timings.clock, timings.deadline);
  (void)supervisor.shutdown_with_deadline(deadline);
  // The run loop reaps the child; once it has ended nothing of the service is left.
  if (!supervisor.wait_for_run_loop_end(deadline))
    supervisor.request_shutdown();
}

std::expected<void, std::string> finish_maintenance_setup(platform::App& app) {
  auto data_dir = app.path().app_data_dir();
  if (!data_dir)
    return std::unexpected(std::string(maintenance::texts::kCleanup));
  const auto marker = *data_dir / maintenance::kSetupMarkerName;
  CALDERMOSS_TRY(present, maintenance::files::regular(marker));
  if (present) {
    CALDERMOSS_CHECK(maintenance::files::remove(marker));
  }
  return {};
}

// The update transaction as this start finds it, reconciled with the application that runs now
// before anything else reads it.
std::expected<void, std::string> observe_update_transaction(platform::App& app,
                                                            const Options& options) {
  auto data_dir = app.path().app_data_dir();
  if (!data_dir)
    return std::unexpected(data_dir.error().message);
  std::optional<runtime::requirements::AppRuntimeRequirement> installed;
  auto packaged = runtime::requirements::packaged_requirement();
  if (packaged)
    installed = std::move(*packaged);
  else if (packaged.error() != runtime::error::codes::requirement_missing)
    return std::unexpected(std::string(packaged.error().text()));
  // An install killed half-way left its temporary tree beside the installation; the
  // installation itself is whole either way.
  (void)platform::updater::remove_unfinished_installs(platform::updater::installation_root());
  updates::transaction_outcome::StartupWait wait;
  wait.window = options.update_store_wait;
  auto observed = updates::transaction_outcome::observe_startup_waiting(*data_dir, installed, wait);
  if (!observed)
    return std::unexpected(std::string(updates::error::code(observed.error())));
  return {};
}

}  // namespace

Options process_options() {
  return Options{platform::current_process_args(), [](int status) {
                   std::fflush(nullptr);
                   ::_exit(status);
                 }};
}

std::expected<void, std::string> configure(platform::App& app, const Options& options) {
  // A save-for-uninstall launch is meant for a running instance, which takes it through the
  // single-instance hand-over; getting here means none took it.
  if (maintenance::save_for_uninstall_launch(options.args)) {
    options.exit_now(1);
    return std::unexpected(std::string());  // only reached when exit_now returns (tests)
  }

  if (auto begun = main_window_startup::begin(app); !begun)
    return begun;

  // The vault opens on its own worker while the registrations that do not need it are made, and
  // the agent service is launched; a vault that cannot be opened is registered as unavailable, on
  // every way out.
  app_services::SecretServicesOpening secrets(app);
  auto stop = [&](std::expected<void, std::string> failure) {
    secrets.finish();
    return failure;
  };

  // Where this run records the place of its jobs' cgroups, for a later run that loses a job, and
  // finds those of the runs before it: before the first job, and before any recovery.
  if (auto data_dir = app.path().app_data_dir())
    started_groups::keep_bases_in(*data_dir / started_groups::kBasesDirectory);

  // Native copies of project imports, before any command or agent-service line can reach them.
  app_services::manage_copy_imports(app);

  // Imported-command jobs, before any agent-service line can request one.
  app_services::manage_import_process_jobs(app);

  // Project previews, before any command or agent-service line can start one.
  app_services::manage_project_previews(app);
  // Docker preview jobs, before any agent-service line can request one.
  if (auto docker = app_services::manage_docker_jobs(app); !docker)
    return stop(docker);

  // The outcome of an interrupted update is observed before the update services are
  // configured, and before runtime setup reads the runtime an update brings.
  if (auto observed = observe_update_transaction(app, options); !observed)
    return stop(observed);

  // Runtime setup begins as soon as the update transaction is settled, so that it runs beside
  // the rest of set-up and the agent service's first launch finds it done.
  CALDERMOSS_TRY(runtime_setup, app.state<runtime::manager::RuntimeSetupManager>());
  runtime::manager::start_runtime_setup(*runtime_setup);

  // Product operations, which neither of those reads, beside the first setup run; before the
  // update services, which take their environment from it, and before the agent service, whose
  // lines reach its diagnostics.
  product_operations::configure(app);

  // The secret services are registered over the vault still opening: whatever needs a secret
  // waits for the open, the launch does not.
  secrets.manage();

  // The agent service starts after every registration it may look up.
  CALDERMOSS_TRY(supervisor, start_sidecar_supervisor(app));
  // What writes killed with an earlier run left behind is cleared beside the launch.
  abandoned_temporaries::sweep_in_background(app);

  // Neither the launch nor the agent service's lines read the update services: they are
  // configured beside its start.
  updates::configure(app, stored_update_selection);
  // Update units run on the application's runtime and announce themselves to the page.
  if (auto updates = app.state<updates::update_manager::AppUpdateManager>()) {
    updates::update_worker::AttachOptions attach;
    if (auto resources = app_services::resource_directory())
      attach.embedded_runtime_directory = *resources / "runtime-bundles" / "embedded";
    updates::update_worker::attach(app, **updates, std::move(attach));
  }

  // Cannot fail: a vault that cannot be opened is registered as unavailable.
  secrets.finish();

  // Installed-profile qualification: the harness quits the copy through standard input.
  if (maintenance::qualification::enabled())
    maintenance::qualification::listen(app);

  if (auto finished = finish_maintenance_setup(app); !finished) {
    stop_sidecar_after_failure(app, *supervisor);
    return finished;
  }
  return {};
}

platform::SetupHook hook(Options options) {
  return [options = std::move(options)](platform::App& app) { return configure(app, options); };
}

}  // namespace caldermoss::native_app_setup
