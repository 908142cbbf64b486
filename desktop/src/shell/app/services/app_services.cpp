#include "shell/app/services/app_services.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "agents/activity/event_line/event_line.hpp"
#include "agents/requests/hitl/lifecycle.hpp"
#include "data_folder/data_folder.hpp"
#include "framework/plugins.hpp"
#include "framework/single_instance.hpp"
#include "locking/locking.hpp"
#include "product/feedback/feedback.hpp"  // feedback and help
// The save-for-uninstall hand-off.
#include "maintenance/installer_shutdown/app/app.hpp"
#include "maintenance/startup/startup.hpp"
#include "media/playback/serving/playback.hpp"
#include "product/operations/sidecar_lines/sidecar_lines.hpp"  // product operations
#include "text/text.hpp"
// Crash reporting and usage events of the agent service's launch.
#include "product/operations/diagnostics/diagnostics.hpp"
#include "product/operations/service/operations.hpp"
#include "product/operations/usage_events/usage_events.hpp"
// The planning-assistant chat.
#include "agents/planning_chat/pm_chat/event_line.hpp"
#include "product/onboarding/ui_navigation/ui_navigation.hpp"
#include "product/personalization/delivery/delivery.hpp"
// Desktop notifications.
#include "agents/key_commands/bindings.hpp"
#include "app_badge/app_badge.hpp"
#include "desktop_notifier/desktop_notifier.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "product/notifications/native_delivery/native_delivery.hpp"
#include "result/try.hpp"
#include "runtime/installer/installer.hpp"
#include "runtime/retirement/versions/versions.hpp"
#include "shell/app/exit_menu/app_exit_menu.hpp"
#include "shell/main_window_startup/main_window_startup.hpp"
#include "sidecar/deletion_confirmation_events/deletion_confirmation_events.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/project_creation_events/project_creation_events.hpp"
#include "sidecar/stdout_events/stdout_events.hpp"
#include "sidecar/terminal/terminal_bridge.hpp"
#include "sidecar/terminal/terminal_events.hpp"
#include "sidecar/workspace_change_events/workspace_change_events.hpp"
#include "tasks/execution/task_execution.hpp"
#include "tasks/plan_run_events/plan_run_events.hpp"
#include "tasks/run_environment/task_run_environment.hpp"
#include "vault/handle/handle.hpp"
#include "vault/project_secrets/service/service.hpp"
// Voice sessions.
#include "agents/voice/bindings/bindings.hpp"
// Application updates.
#include "runtime/requirements/requirements.hpp"
#include "updates/manager/update_manager.hpp"
#include "updates/transaction/runtime/runtime_transaction.hpp"
// MCP server connections.
#include "agents/mcp/commands/bindings.hpp"
// The registry of sources picked for imports.
#include "imports/source/selection/registry/source_registry.hpp"
// The import workflow commands.
#include "imports/review_view/review_view.hpp"
#include "imports/source/copy/types/source_copy_types.hpp"
#include "imports/source/types/acquisition/source_acquisition_types.hpp"
#include "imports/workflow_commands/contract/contract.hpp"
#include "imports/workflow_commands/native.hpp"
#include "imports/workflow_commands/native_copies/native_copies.hpp"
// The source steps of project imports.
#include "imports/source/steps/run_task/source_run_task.hpp"
#include "shared/boot_identity/boot_identity.hpp"
// GitHub approvals of project imports.
#include "imports/source/copy/github/source_copy_github.hpp"
#include "imports/source/runtime_context/source_runtime_context.hpp"
#include "imports/source/selection/policy/source_selection_policy.hpp"
// Discovery activity of project imports.
#include "imports/events/import_events.hpp"
// Native copies of project imports.
#include "imports/source/copy/data_path/source_copy_data_path.hpp"
// Copy checks on disk: the import runtime of the moment.
#include "imports/source/copy/manager/lines/lines.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/git/read_view/inspection.hpp"
#include "imports/source/runtime_context/source_runtime_context.hpp"
// File processor and HTML previews.
#include "previews/html/commands/setup.hpp"
#include "resources/file_processor/event_line/event_line.hpp"
#include "resources/safe_links/safe_link/safe_link.hpp"
// Image generation and file analysis.
#include "media/analysis/service/delivery.hpp"
#include "media/analysis/service/service.hpp"
#include "media/generation/flows/flows.hpp"
#include "media/generation/native_events/native_events.hpp"
#include "media/images/coordinator/coordinator.hpp"
#include "media/images/coordinator/delivery.hpp"
// Restart preparation and the native owners' stand-in gates.
#include "updates/native_owners/native_owners.hpp"
#include "updates/restart/preparation/restart_preparation.hpp"
// Agent runs and provider availability: their lines, and the native cleanup of a cancel.
#include "providers/availability/availability.hpp"
#include "providers/external/run_events.hpp"
#include "providers/external/runs.hpp"
// Imported-command jobs.
#include "imports/process/jobs/lines/process_lines.hpp"
#include "imports/process/jobs/process_jobs.hpp"
#include "imports/process/jobs/worker/process_worker.hpp"
#include "imports/process/run/process_run.hpp"
#include "imports/process/settlement/process_settlement.hpp"
#include "imports/process/task_cleanup/process_task_cleanup.hpp"
// Coding-agent sign-in sessions.
#include "providers/sign_in/sign_in_events.hpp"
// Project previews.
#include "previews/commands/commands.hpp"
#include "previews/events/events.hpp"
#include "previews/start_ownership/start_ownership.hpp"
#include "previews/tamsel_actions/tamsel_actions.hpp"
// Docker preview jobs.
#include "previews/docker/events/docker_events.hpp"
#include "previews/docker/worker/docker_worker.hpp"
// Project and task removals.
#include "log/log.hpp"
#include "projects/deletion/settlement/settlement.hpp"

namespace caldermoss::app_services {
namespace {

namespace stdout_events = sidecar::stdout_events;

// The page side of the event lines. It reaches the application weakly: the supervisor that
// holds it is itself held by the application.
class PageSink final : public sidecar::live_event_delivery::EventSink {
 public:
  explicit PageSink(std::shared_ptr<app_link::AppLink> link) : link_(std::move(link)) {}

  std::expected<void, std::string> emit(std::string_view event,
                                        const json::Value& payload) override {
    auto app = link_->get();
    if (!app)
      return std::unexpected(std::string("the application is not running"));
    auto sent = app->emit(event, payload);
    if (!sent)
      return std::unexpected(std::move(sent.error().message));
    return {};
  }

  bool window_exists(std::string_view label) const override {
    auto app = link_->get();
    return app && app->get_webview_window(label).has_value();
  }

 private:
  std::shared_ptr<app_link::AppLink> link_;
};

// Everything the router refers to, kept together for the life of the supervisor's output task.
struct EventRouting {
  explicit EventRouting(std::shared_ptr<app_link::AppLink> link) : sink(std::move(link)) {}

  PageSink sink;
  stdout_events::SupervisorConnectionGate gate;
  stdout_events::StdoutEventRouter router{sink, gate};
};

namespace task_run_environment = tasks::task_run_environment;

// A task-environment delivery finds the supervisor and the project secrets through the
// application, which holds both for its whole life.
task_run_environment::FindServices task_environment_services(
    std::shared_ptr<app_link::AppLink> link) {
  return [link = std::move(link)]() -> std::optional<task_run_environment::Services> {
    auto app = link->get();
    if (!app)
      return std::nullopt;
    auto supervisor = app->state<sidecar::SidecarSupervisor>();
    auto secrets = app->state<project_secrets::service::ProjectSecretService>();
    if (!supervisor || !secrets)
      return std::nullopt;
    return task_run_environment::Services{*supervisor,
                                          task_run_environment::snapshot_from(*secrets)};
  };
}

// File processor and HTML previews.
// A preview's request for a new window may open what the safe-link rules allow, in their form.
std::optional<std::string> preview_link(std::string_view text) {
  auto link = safe_links::safe_link(text);
  if (!link)
    return std::nullopt;
  return std::move(link->href);
}

// Copy checks on disk and the source steps: the import runtime captured from runtime setup's
// active runtime when one begins, on the application's pool.
imports::source_copy_data_path::RuntimeSource copy_check_runtime(
    std::shared_ptr<app_link::AppLink> link) {
  return [link = std::move(
              link)]() -> std::expected<imports::source_import_runtime::NativeImportRuntime,
                                        source_fault::SourceFault> {
    const source_fault::SourceFault unavailable(
        source_fault::SourceFault::Kind::DependencyUnavailable);
    auto app = link->get();
    if (!app)
      return std::unexpected(unavailable);
    auto setup = app->state<runtime::manager::RuntimeSetupManager>();
    auto pool = app->state<async_runtime::Runtime>();
    if (!setup || !pool)
      return std::unexpected(unavailable);
    return imports::source_runtime_context::capture_runtime(**setup, **pool);
  };
}

// Native copies of project imports: the copy service and what its copies talk through, found
// through the application once it exists.
imports::source_copy_manager::lines::FindServices copy_import_services(
    std::shared_ptr<app_link::AppLink> link) {
  namespace copies = imports::source_copy_manager;
  auto data = std::make_shared<const imports::source_copy_worker::CopyDataPath>(
      imports::source_copy_data_path::copy_data_path(copy_check_runtime(link)));
  return [link = std::move(link), data]() -> std::optional<copies::lines::Services> {
    auto app = link->get();
    if (!app)
      return std::nullopt;
    auto service = app->state<copies::NativeCopyImports>();
    auto supervisor = app->state<sidecar::SidecarSupervisor>();
    auto runtime = app->state<async_runtime::Runtime>();
    if (!service || !supervisor || !runtime)
      return std::nullopt;
    copies::lines::Services services{*service, {*runtime, *supervisor, data}};
    // A cancelled import's imported-command jobs are told to stop.
    if (auto jobs = app->state<imports::process_jobs::NativeImportProcessJobs>()) {
      services.revoke_processes = [jobs = *jobs](const std::string& import_ref) {
        jobs->revoke(import_ref);
      };
    }
    return services;
  };
}

// The imported-command jobs, looked up for each line.
imports::process_lines::FindServices import_process_services(
    std::shared_ptr<app_link::AppLink> link) {
  return [link = std::move(link)]() -> std::optional<imports::process_lines::Services> {
    auto app = link->get();
    if (!app)
      return std::nullopt;
    auto jobs = app->state<imports::process_jobs::NativeImportProcessJobs>();
    if (!jobs)
      return std::nullopt;
    return imports::process_lines::Services{*app, *jobs};
  };
}

// The job service once set-up has made it: a cancelled agent run's native cleanup recovers the
// task's imported-command processes through it.
struct ImportJobsSlot {
  locking::Mutex mutex;
  std::weak_ptr<imports::process_jobs::NativeImportProcessJobs> jobs CALDERMOSS_GUARDED_BY(mutex);
};

// The imported-command process owners of a project, one of its tasks or one run, recovered
// through the job service once set-up has made it.
std::expected<std::vector<imports::process_task_cleanup::TaskProcessSettlement>, std::string>
recover_import_owners(ImportJobsSlot& slot, const std::string& project,
                      const std::optional<std::string>& task, const std::optional<std::string>& run,
                      bool settle_stale = true) {
  namespace cleanup = imports::process_task_cleanup;
  std::shared_ptr<imports::process_jobs::NativeImportProcessJobs> jobs;
  {
    locking::Lock lock(slot.mutex);
    jobs = slot.jobs.lock();
  }
  if (!jobs)
    return std::unexpected(std::string(cleanup::kCleanupUnavailable));
  cleanup::ScopedOwners owners;
  owners.root = jobs->processes_root();
  owners.lock = &jobs->file_lock();
  owners.current_generation =
      [selections = jobs->selections()]() -> std::expected<std::string, source_fault::SourceFault> {
    if (!selections)
      return std::unexpected(
          source_fault::SourceFault(source_fault::SourceFault::Kind::DependencyUnavailable));
    return selections->current_generation();
  };
  return cleanup::recover_task_owners(owners, project, task, run, settle_stale);
}

external_agent_provider::TaskOwnerRecovery task_owner_recovery(
    std::shared_ptr<ImportJobsSlot> slot) {
  using Settlements = std::vector<external_agent_provider::TaskOwnerRecovery::Settlement>;
  return external_agent_provider::TaskOwnerRecovery(
      [slot = std::move(slot)](const std::string& project, const std::string& task,
                               const std::string& run) -> std::expected<Settlements, std::string> {
        CALDERMOSS_TRY(settled, recover_import_owners(*slot, project, task, run));
        Settlements out;
        for (const auto& settlement : settled)
          out.emplace_back(settlement.to_json());
        return out;
      });
}

// Docker preview jobs: the wake-up lines and the preview stops reach the worker once set-up has
// made it.
class LinkedDockerJobs final : public previews::docker_events::DockerJobs,
                               public previews::commands::PreviewDockerJobs {
 public:
  explicit LinkedDockerJobs(std::shared_ptr<app_link::AppLink> link) : link_(std::move(link)) {}

  void requested(std::string job_ref, std::string project_id, std::string preview_id,
                 std::uint64_t generation) override {
    if (auto jobs = find())
      jobs->requested(std::move(job_ref), std::move(project_id), std::move(preview_id), generation);
  }
  void recover(std::string job_ref, std::string project_id, std::uint64_t generation) override {
    if (auto jobs = find())
      jobs->recover(std::move(job_ref), std::move(project_id), generation);
  }
  void cancel(std::string_view project_id, const std::optional<std::string>& preview_id) override {
    if (auto jobs = find())
      jobs->cancel(std::string(project_id), preview_id);
  }

 private:
  std::shared_ptr<previews::docker_worker::NativeDockerJobs> find() const {
    auto app = link_->get();
    if (!app)
      return nullptr;
    auto jobs = app->state<previews::docker_worker::NativeDockerJobs>();
    return jobs ? *jobs : nullptr;
  }

  std::shared_ptr<app_link::AppLink> link_;
};

// Project and task removals: a removal's settlement recovers the imported-command processes of
// the project, one task or one of its runs, through the job service once set-up has made it.
deletion::settlement::ProcessOwners removal_process_owners(std::shared_ptr<ImportJobsSlot> slot) {
  using Settlements = std::vector<json::Value>;
  return deletion::settlement::ProcessOwners(
      [slot = std::move(slot)](const std::string& project, const std::optional<std::string>& task,
                               const std::optional<std::string>& run,
                               bool settle_stale) -> std::expected<Settlements, std::string> {
        CALDERMOSS_TRY(settled, recover_import_owners(*slot, project, task, run, settle_stale));
        Settlements out;
        for (const auto& settlement : settled)
          out.push_back(settlement.to_json());
        return out;
      });
}

// Saved removals are settled again by each agent service that completed its start-up on the
// managed runtime, once its health has been probed after that.
void recover_removals_after_launch(platform::App& app, std::uint64_t generation) {
  auto supervisor = app.state<sidecar::SidecarSupervisor>();
  auto secrets = app.state<project_secrets::service::ProjectSecretService>();
  auto owners = app.state<deletion::settlement::ProcessOwners>();
  auto runtime = app.state<async_runtime::Runtime>();
  if (!supervisor || !secrets || !owners || !runtime)
    return;
  const auto launch = (*supervisor)->launch_facts(generation);
  if (!launch.live || !launch.startup_completed || !launch.on_ready_runtime)
    return;
  (*runtime)->spawn([supervisor = *supervisor, secrets = *secrets, owners = *owners, generation] {
    deletion::settlement::recover_saved_removals({*supervisor, *secrets, *owners}, generation);
  });
}
}  // namespace

sidecar::EventSink page_event_sink(std::shared_ptr<app_link::AppLink> link) {
  return [link = std::move(link)](std::string_view event, const json::Value& payload) {
    auto app = link->get();
    if (!app)
      return;
    // A page that cannot take the event changes nothing for the agent service.
    (void)app->emit(event, payload);
  };
}

std::optional<std::filesystem::path> resource_directory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path())
    return std::nullopt;
  return (exe.parent_path() / ".." / "share" / "caldermoss").lexically_normal();
}

std::shared_ptr<runtime::manager::RuntimeSetupManager> make_runtime_setup(
    std::shared_ptr<async_runtime::Runtime> runtime, std::shared_ptr<app_link::AppLink> link,
    std::optional<std::filesystem::path> app_data_dir,
    std::optional<std::filesystem::path> resource_dir) {
  runtime::manager::ManagerConfig config;
  config.runtime = std::move(runtime);
  config.app_data_dir = app_data_dir;
  config.emit = page_event_sink(link);
  // A version that was already active may still have repair backups waiting for a health proof.
  config.embedded_activation = [app_data_dir](const runtime::manager::InstalledRuntime& installed,
                                              std::stop_token cancel,
                                              async_runtime::TimePoint deadline) {
    return runtime::retirement::embedded_activation(app_data_dir, installed.launch, cancel,
                                                    deadline);
  };
  // The update transaction in the update store: the runtime an update brings, the files a repair
  // can take, and the records of the runtime that became active and proved healthy.
  auto transaction = std::make_shared<updates::runtime_transaction::StoreTransaction>();
  config.transaction = transaction;
  runtime::installer::InstallerServices services;
  services.transaction = transaction;
  config.install = runtime::installer::make_installer(
      {std::move(app_data_dir), std::move(resource_dir)}, std::move(services));
  // Once the runtime proved healthy, updates settle the transaction that brought it.
  config.runtime_healthy = [link] {
    if (auto app = link->get())
      if (auto updates = app->state<updates::update_manager::AppUpdateManager>())
        (void)(*updates)->runtime_healthy();
  };
  return runtime::manager::RuntimeSetupManager::create(std::move(config));
}

std::expected<std::shared_ptr<sidecar::SidecarSupervisor>, std::string> make_supervisor(
    std::shared_ptr<async_runtime::Runtime> runtime, std::shared_ptr<app_link::AppLink> link,
    std::filesystem::path app_data_dir,
    std::shared_ptr<runtime::manager::RuntimeSetupManager> runtime_setup,
    std::optional<std::filesystem::path> resource_dir) {
  auto routing = std::make_shared<EventRouting>(link);
  CALDERMOSS_CHECK(routing->router.lines().add_all(
      {sidecar::terminal::register_lines, sidecar::workspace_change_events::register_lines,
       sidecar::project_creation_events::register_lines,
       sidecar::deletion_confirmation_events::register_lines,
       tasks::plan_run_events::register_lines, tasks::task_execution::register_lines,
       agent_activity::event_line::register_lines}));
  auto find_task_services = task_environment_services(link);
  CALDERMOSS_CHECK(
      task_run_environment::register_lines(routing->router.lines(), runtime, find_task_services));
  // Requests of the agents for the user.
  CALDERMOSS_CHECK(routing->router.lines().add_all({agent_requests::hitl::register_lines}));
  // The planning-assistant chat.
  CALDERMOSS_CHECK(routing->router.lines().add_all({planning_chat::pm_chat::register_lines}));
  // Voice sessions.
  CALDERMOSS_CHECK(routing->router.lines().add_all({voice_sessions::register_lines}));
  // Navigation requests to the main window.
  CALDERMOSS_CHECK(onboarding::ui_navigation::register_lines(routing->router.lines(),
                                                             [link] { return link->get(); }));
  // Personalization changes; one that cannot be delivered stops the application.
  CALDERMOSS_CHECK(personalization::delivery::register_lines(
      routing->router.lines(),
      std::make_shared<personalization::delivery::ChangeDelivery>(
          personalization::delivery::app_actions([link] { return link->get(); }))));
  // Desktop notifications.
  CALDERMOSS_CHECK(
      notifications::register_lines(routing->router.lines(), [link] { return link->get(); }));
  // MCP server connections.
  CALDERMOSS_CHECK(mcp_connections::commands::register_lines(routing->router.lines(), runtime,
                                                             [link] { return link->get(); }));
  // File processor and HTML previews.
  CALDERMOSS_CHECK(routing->router.lines().add_all({file_processor::event_line::register_lines}));
  // Image generation and file analysis.
  CALDERMOSS_CHECK(image_generation::native_events::register_lines(routing->router.lines(), runtime,
                                                                   [link] { return link->get(); }));
  CALDERMOSS_CHECK(artifact_analysis::native_events::register_lines(
      routing->router.lines(), runtime, [link] { return link->get(); }));
  // Media generation.
  CALDERMOSS_CHECK(media_generation::native_events::register_lines(routing->router.lines(), runtime,
                                                                   [link] { return link->get(); }));
  // Product operations: the first useful task and the crash-reporting notices.
  CALDERMOSS_CHECK(product_operations::sidecar_lines::register_lines(
      routing->router.lines(), [link] { return link->get(); }));
  // Native copies of project imports: copy events and import changes.
  CALDERMOSS_CHECK(imports::source_copy_manager::lines::register_lines(routing->router.lines(),
                                                                       copy_import_services(link)));
  // Discovery activity of project imports.
  CALDERMOSS_CHECK(routing->router.lines().add_all({imports::import_events::register_lines}));
  // Agent runs and provider availability: run events and availability changes.
  CALDERMOSS_CHECK(routing->router.lines().add_all(
      {external_agent_provider::register_lines, provider_availability::register_lines}));
  // Imported-command jobs requested by the agent service.
  CALDERMOSS_CHECK(imports::process_lines::register_lines(routing->router.lines(),
                                                          import_process_services(link)));
  // Coding-agent sign-in sessions: their output and state changes.
  CALDERMOSS_CHECK(routing->router.lines().add_all({provider_sign_in::register_lines}));
  // Project previews: status and log lines, and the assistant's preview actions.
  CALDERMOSS_CHECK(routing->router.lines().add_all({previews::events::register_lines}));
  CALDERMOSS_CHECK(previews::tamsel_actions::register_lines(
      routing->router.lines(), runtime,
      previews::tamsel_actions::services_of([link] { return link->get(); })));
  // Docker preview jobs: their wake-ups and cleanup requests.
  CALDERMOSS_CHECK(routing->router.lines().add_special(
      sidecar::live_event_delivery::SpecialDeliverer::docker_previews,
      [jobs = std::make_shared<LinkedDockerJobs>(link)](
          const sidecar::live_event_delivery::EventLine& line) {
        return previews::docker_events::deliver(line.connections, *jobs, line.text,
                                                line.generation);
      }));
  sidecar::SupervisorConfig config;
#ifdef CALDERMOSS_SUPERVISOR_TEST_TIMINGS
  // Tests on a busy machine let the first launch wait for the start-up setup, so it does not come
  // up once without the runtime and again on it.
  if (const char* wait = std::getenv("CALDERMOSS_TEST_INITIAL_SETUP_WAIT_MS")) {
    const auto ms = text::decimal_u64(wait);
    if (ms && *ms <= 120'000)
      config.timings.initial_setup_wait = std::chrono::milliseconds(*ms);
  }
#endif
  // The housekeeping asks the supervisor whether the proof still holds; held weakly, since the
  // supervisor keeps this hook.
  auto self = std::make_shared<std::weak_ptr<sidecar::SidecarSupervisor>>();
  config.runtime_housekeeping = [self, setup = std::weak_ptr(runtime_setup)](
                                    std::uint64_t generation, std::uint64_t probe,
                                    const std::string& build_id,
                                    const runtime::manager::RuntimeHealthClaim& claim)
      -> std::expected<void, runtime::error::RuntimeSetupError> {
    auto manager = setup.lock();
    if (!manager)
      return std::unexpected(runtime::error::codes::health_unconfirmed);
    const std::string key = claim.activation.active_key;
    return manager->finish_runtime_housekeeping(claim, [self, generation, probe, build_id, key] {
      auto supervisor = self->lock();
      return supervisor && supervisor->runtime_health_is_current(generation, probe, build_id, key);
    });
  };
  config.on_healthy_launch = [runtime, find_task_services, link](std::uint64_t generation) {
    runtime->spawn([find_task_services, generation] {
      if (auto services = find_task_services())
        (void)task_run_environment::recover_pending_task_run_project_environments(*services,
                                                                                  generation);
    });
    // Imported-command jobs: each newly ready agent service learns who owns native processes.
    if (auto app = link->get()) {
      if (auto jobs = app->state<imports::process_jobs::NativeImportProcessJobs>())
        (*jobs)->register_generation(*app, generation);
    }
    // Docker preview jobs: each newly ready agent service hears this process's generation.
    if (auto app = link->get()) {
      if (auto docker = app->state<previews::docker_worker::NativeDockerJobs>())
        (*docker)->register_generation(generation);
    }
  };
  // Crash reporting and the activation event: the agent service's context at launch, its
  // crash-report lines before any other handler, its unexpected exits, its healthy probes.
  const auto find_operations = [link]() -> std::shared_ptr<product_operations::ProductOperations> {
    auto app = link->get();
    if (!app)
      return nullptr;
    auto ops = app->state<product_operations::ProductOperations>();
    return ops ? *ops : nullptr;
  };
  config.diagnostics.launch_context = [find_operations]() -> std::optional<std::string> {
    auto ops = find_operations();
    if (!ops || !ops->diagnostics)
      return std::string(sidecar::kEmptyDiagnosticsContext);
    return product_operations::diagnostics::to_json(
               ops->diagnostics->context(
                   product_operations::diagnostics::DiagnosticSurface::sidecar))
        .dump();
  };
  config.diagnostics.accept_line = [link](std::string_view line,
                                          std::optional<sidecar::DiagnosticSourceReceipt> receipt) {
    std::function<bool()> still_current;
    if (receipt)
      still_current = [receipt = *receipt] { return receipt.allows_completion(); };
    return product_operations::sidecar_lines::accepted_sidecar_diagnostic(link->get(), line,
                                                                          std::move(still_current));
  };
  config.diagnostics.unexpected_exit = [find_operations] {
    if (auto ops = find_operations(); ops && ops->diagnostics)
      ops->diagnostics->unexpected_exit();
  };
  config.diagnostics.healthy = [find_operations] {
    if (auto ops = find_operations())
      product_operations::usage_events::record_activation(ops);
  };
  // Project and task removals: saved removals are settled after each completed start-up.
  config.on_startup_completed = [link](std::uint64_t generation) {
    if (auto app = link->get())
      recover_removals_after_launch(*app, generation);
  };
  config.runtime = std::move(runtime);
  config.app_data_dir = std::move(app_data_dir);
  config.locations = sidecar::security::SidecarLocations::for_running_app(std::move(resource_dir));
  config.runtime_setup = std::move(runtime_setup);
  config.emit = page_event_sink(link);
  config.route_event = [routing](std::string_view line, std::uint64_t generation) {
    return routing->router.route(line, generation);
  };
  auto supervisor = sidecar::SidecarSupervisor::create(std::move(config));
  // The gate holds the supervisor weakly, so the supervisor's own copy of it makes no cycle.
  if (supervisor) {
    routing->gate.attach(*supervisor);
    *self = *supervisor;
  }
  return supervisor;
}

namespace {

secret_vault_handle::SecretVault open_vault(platform::App& app) {
  using secret_vault_handle::SecretVault;
  auto data_dir = app.path().app_data_dir();
  return data_dir ? SecretVault::open(*data_dir)
                  : SecretVault::unavailable(secret_vault::VaultError::storage_io);
}

using imports::environment_native::NativeImportEnvironment;

// Environment imports: values a crashed run left staged are revoked before any command runs;
// until then the service admits no work.
void recover_staged_imports(NativeImportEnvironment& environment) {
  if (auto recovered = environment.recover_staged(); !recovered)
    log::warn("Staged environment imports could not be revoked at start-up.");
}

// Registers the secret services over `vault` without waiting for it to open; the environment
// service is returned for its recovery.
std::shared_ptr<NativeImportEnvironment> manage_secret_services_over(
    platform::App& app, const secret_vault_handle::SecretVault& vault,
    std::shared_ptr<platform::SecretWindow> window) {
  using secret_vault_handle::SecretVault;
  app.manage(std::make_shared<SecretVault>(vault));
  app.manage(project_secrets::service::ProjectSecretService::create(vault));
  auto environment = NativeImportEnvironment::create(vault);
  app.manage(environment);
  // Outside-service keys.
  provider_keys::commands::manage_key_services(app, vault);
  // MCP server connections.
  mcp_connections::commands::manage_services(app, vault);

  // The presenter lives in the application's state, so it must not hold the application.
  auto link = std::make_shared<app_link::AppLink>();
  link->attach(app);
  platform::MainThreadPost post = [link](std::function<void()> task) {
    if (auto running = link->get())
      running->run_on_main_thread(std::move(task));
  };
  app.manage(std::make_shared<platform::SecretWindowPresenter>(
      std::move(post), std::this_thread::get_id(), std::move(window)));
  return environment;
}

}  // namespace

void manage_secret_services(platform::App& app, std::shared_ptr<platform::SecretWindow> window) {
  recover_staged_imports(*manage_secret_services_over(app, open_vault(app), std::move(window)));
}

struct SecretServicesOpening::Opening {
  secret_vault_handle::SecretVault vault;
  std::shared_ptr<NativeImportEnvironment> environment;
  bool finished = false;
};

SecretServicesOpening::SecretServicesOpening(platform::App& app)
    : app_(app), opening_(std::make_unique<Opening>(Opening{open_vault(app), nullptr, false})) {}

SecretServicesOpening::~SecretServicesOpening() = default;

void SecretServicesOpening::manage(std::shared_ptr<platform::SecretWindow> window) {
  if (!opening_->environment)
    opening_->environment = manage_secret_services_over(app_, opening_->vault, std::move(window));
}

void SecretServicesOpening::finish(std::shared_ptr<platform::SecretWindow> window) {
  manage(std::move(window));
  if (opening_->finished)
    return;
  opening_->finished = true;
  recover_staged_imports(*opening_->environment);
}

platform::Builder register_native_services(platform::Builder builder,
                                           const NativeServices& services) {
  builder.manage(std::make_shared<app_exit::ApplicationExitCoordinator>(services.shutdown));
  builder.manage(std::make_shared<main_window_startup::MainWindowReveal>());
  builder.manage(services.runtime_setup);
  builder.manage(services.supervisor);
  builder.manage(sidecar::terminal::TerminalBridge::create(services.supervisor));
  // Desktop notifications: the coordinator, the icon's badge and the desktop's notification
  // service, all before the first command or line can arrive.
  builder.manage(std::make_shared<notifications::NotificationCoordinator>());
  builder.manage(std::make_shared<platform::AppBadge>());
  builder.manage(
      std::shared_ptr<platform::DesktopNotifier>(std::make_shared<platform::SessionBusNotifier>(
          platform::session_bus_address(), "Caldermoss")));
  // Application updates: the manager exists before the set-up hook configures updates.
  builder.manage(updates::update_manager::AppUpdateManager::create(
      {std::string(runtime::requirements::build::app_version())}));
  // The sources picked for imports, with this run's native generation.
  builder.manage(std::make_shared<imports::source_registry::SourceSelections>());
  // Image generation and file analysis.
  builder.manage(image_generation::coordinator::ImageGenerationCoordinator::create_default());
  builder.manage(artifact_analysis::service::ArtifactAnalysisCoordinator::create_default());
  // Media generation with the provider flows and their claim rules.
  builder.manage(media_generation::native_events::create_default(
      media_generation::flows::production(), media_generation::flows::delegated_rules()));
  // Restart preparation, on the exit's clock, and the gates of owners not built yet.
  updates::restart_preparation::PreparationOptions preparation;
  preparation.clock = services.shutdown.clock;
  builder.manage(std::make_shared<updates::restart_preparation::UpdatePreparation>(preparation));
  builder.manage(std::make_shared<updates::native_owners::StandInGates>());
  // Agent runs: a cancel's native cleanup, through the imported-command jobs once set-up made them.
  auto jobs_slot = std::make_shared<ImportJobsSlot>();
  builder.manage(jobs_slot);
  builder.manage(
      std::make_shared<external_agent_provider::TaskOwnerRecovery>(task_owner_recovery(jobs_slot)));
  // Project and task removals: their settlement's recovery of imported-command processes.
  builder.manage(
      std::make_shared<deletion::settlement::ProcessOwners>(removal_process_owners(jobs_slot)));
  return builder;
}

namespace {
// The source steps run on the application's pool, with the runtime that setup made active and
// the selection policy of the moment.
imports::source_run_task::RunServices source_runs(const platform::App& app,
                                                  std::shared_ptr<app_link::AppLink> link) {
  const platform::WeakApp weak(app);
  imports::source_run_task::RunServices runs;
  if (auto pool = app.state<async_runtime::Runtime>())
    runs.pool = *pool;
  runs.capture_runtime = copy_check_runtime(std::move(link));
  runs.boot = []() -> std::optional<std::string> {
    auto boot = boot_identity::read();
    if (!boot)
      return std::nullopt;
    return std::move(*boot);
  };
  runs.actions.policy =
      [weak]() -> std::expected<imports::source_selection_policy::SourceSelectionPolicy,
                                source_fault::SourceFault> {
    auto live = weak.lock();
    if (!live)
      return std::unexpected(source_fault::SourceFault::Kind::PolicyUnavailable);
    return imports::source_selection_policy::native_policy(*live);
  };
  // A GitHub approval reserves and fetches its copy before the review it approves.
  runs.actions.prepare_github = imports::source_copy_github::github_preparation();
  return runs;
}
}  // namespace

void manage_copy_imports(platform::App& app) {
  std::optional<std::filesystem::path> root;
  if (auto data_dir = app.path().app_data_dir())
    root = *data_dir / "project-imports-native" / "copy";
  auto selections = app.state<imports::source_registry::SourceSelections>();
  auto copies = std::make_shared<imports::source_copy_manager::NativeCopyImports>(
      selections ? *selections : nullptr, root);
  app.manage(copies);
  // An earlier run's inspections are over, and this run has none yet. Housekeeping: what cannot
  // go now is tried again at the next start. Only where the data folder this copy holds has them:
  // a folder at the path now is another copy's.
  if (root && data_folder::open_folder(*root)) {
    if (auto private_root = copies->private_root())
      (void)imports::source_git_read_view::remove_left_workspaces(*private_root);
  }
  // The import workflow's native side is the copy service; the stand-in answers for what it
  // does not run yet.
  namespace workflow = imports::workflow_commands;
  auto runtime = app.state<async_runtime::Runtime>();
  // Copy checks on disk run on the application's pool with the runtime of the moment.
  workflow::native_copies::CopyVerification verification;
  auto link = std::make_shared<app_link::AppLink>();
  link->attach(app);
  verification.runtime = copy_check_runtime(link);
  if (runtime)
    verification.pool = *runtime;
  app.manage(std::shared_ptr<workflow::NativeImports>(
      std::make_shared<workflow::native_copies::CopyServiceImports>(
          *copies, std::make_shared<workflow::StandaloneNativeImports>(),
          runtime ? *runtime : nullptr, source_runs(app, link), std::move(verification))));
  // The records the workflow carries are judged by their own rules.
  imports::review_view::set_record_check(imports::source_acquisition_types::review_view_valid);
  workflow::contract::set_copy_check([](const json::Value& value) {
    auto copy = imports::source_copy_types::OwnedImportCopy::from_json(value);
    return copy && copy->valid();
  });
}

void manage_import_process_jobs(platform::App& app) {
  namespace jobs = imports::process_jobs;
  jobs::JobsOptions options;
  if (auto selections = app.state<imports::source_registry::SourceSelections>())
    options.selections = *selections;
  if (auto data_dir = app.path().app_data_dir())
    options.processes_root = jobs::NativeImportProcessJobs::processes_root_in(*data_dir);
  if (auto runtime = app.state<async_runtime::Runtime>())
    options.runtime = *runtime;
  // A preview job asked about again is settled from its files.
  options.settle_preview = [](const std::filesystem::path& root, const std::string& job_ref,
                              const std::string& preview_id, const std::string& native) {
    return imports::process_settlement::settle_preview(root, job_ref, preview_id, native);
  };
  imports::process_worker::WorkerOptions worker;
  // Each accepted grant is launched, driven and settled.
  worker.run_granted = [](const jobs::GrantedRun& run) {
    return imports::process_run::run_granted(run);
  };
  // A task run that ends after its task was removed reports its settled processes to the removal.
  worker.late_task_removal = deletion::settlement::recover_late_task_removal;
  options.worker = imports::process_worker::worker(std::move(worker));
  auto created = jobs::NativeImportProcessJobs::create(std::move(options));
  if (auto slot = app.state<ImportJobsSlot>()) {
    locking::Lock lock((*slot)->mutex);
    (*slot)->jobs = created;
  }
  app.manage(std::move(created));
}

void manage_project_previews(platform::App& app) {
  // Starts enter the gate that restart preparation closes for preview starts.
  std::shared_ptr<admission::NativeAdmission> gate;
  if (auto stand_ins = app.state<updates::native_owners::StandInGates>())
    gate = (*stand_ins)->preview_starts;
  if (!gate)
    gate = admission::NativeAdmission::create();
  app.manage(previews::start_ownership::PreviewStartOwnership::create(std::move(gate)));
  // The stops cancel the Docker jobs of the worker that set-up makes next.
  auto link = std::make_shared<app_link::AppLink>();
  link->attach(app);
  app.manage(std::shared_ptr<previews::commands::PreviewDockerJobs>(
      std::make_shared<LinkedDockerJobs>(std::move(link))));
}

void on_second_launch(platform::App& app, const std::vector<std::string>& args) {
  // The utility's save-for-uninstall request is the hand-off's, taken or not.
  if (maintenance::installer_shutdown::forward(app, args))
    return;
  auto window = app.get_webview_window(main_window_startup::kMainLabel);
  if (!window)
    return;
  // Each step is worth trying even when the one before failed.
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

platform::Builder register_builder(platform::Builder builder, const NativeServices& services) {
  builder = app_exit_menu::register_menu(std::move(builder));
  // Feedback and help: the Help menu's two items and what they open.
  builder.menu([](platform::App& app) -> std::expected<platform::Menu, platform::Error> {
    CALDERMOSS_TRY(menu, app_exit_menu::coordinated_menu(app));
    CALDERMOSS_CHECK(feedback::menu::extend(menu));
    return menu;
  });
  builder.on_menu_event([](platform::App& app, const platform::MenuEvent& event) {
    feedback::menu::on_menu_event(app, event.id);
  });
  builder.plugin(platform::single_instance_plugin(
      [](platform::App& app, std::vector<std::string> args, std::string /*cwd*/) {
        // A copy that has begun to quit serves no launch: the start waits for its end instead.
        if (auto exit = app.state<app_exit::ApplicationExitCoordinator>();
            exit && (*exit)->started())
          return false;
        on_second_launch(app, args);
        return true;
      }));
  builder.plugin(platform::opener_plugin());
  builder.plugin(platform::dialog_plugin());
  builder.plugin(platform::shell_plugin());
  builder.plugin(platform::updater_plugin());
  builder.plugin(platform::notification_plugin());
  builder = register_native_services(std::move(builder), services);
  // File processor and HTML previews.
  builder = html_previews::setup::register_previews(std::move(builder), preview_link);
  // Local media playback: the grant table and the forvale-media scheme, before the page loads.
  builder = media_playback::register_playback(std::move(builder));

  // Window events carry no application handle; the link reaches the managed reveal state and
  // the exit request after a failure.
  auto link = app_link::install(builder);
  builder.on_window_event([link](platform::Window& window, const platform::WindowEvent& event) {
    auto app = link->get();
    if (!app)
      return;
    auto state = app->state<main_window_startup::MainWindowReveal>();
    if (!state)
      return;
    main_window_startup::on_window_event(**state, window, event, [&](const std::string& text) {
      main_window_startup::fail_after_setup(*app, text);
    });
  });
  return builder;
}

// Docker preview jobs.
std::expected<void, std::string> manage_docker_jobs(platform::App& app) {
  namespace docker = previews::docker_worker;
  docker::WorkerOptions options;
  options.steps = docker::docker_steps();
  // Without a pool or an agent service the worker still exists; it then starts nothing.
  if (auto runtime = app.state<async_runtime::Runtime>())
    options.runtime = *runtime;
  if (auto supervisor = app.state<sidecar::SidecarSupervisor>())
    options.supervisor = *supervisor;
  // In one form, here: every path check of the jobs compares against it, so a link in the data
  // directory's path cannot make every recovery fail, and the folder moved or swapped during
  // set-up leaves the jobs with the folder this copy holds.
  if (auto data_dir = app.path().app_data_dir())
    options.app_data = docker::NativeDockerJobs::app_data_of(*data_dir);
  {
    auto link = std::make_shared<app_link::AppLink>();
    link->attach(app);
    // The tool runtime that runtime setup made active, captured anew for each job.
    options.steps.capture_tools = copy_check_runtime(link);
    // The approved values of the grant, read at its revision and confirmed still current.
    options.steps.project_values = [link](const docker::DockerGrant& grant)
        -> std::expected<std::map<std::string, secret::SecretString>, std::string> {
      constexpr std::string_view kUnconfirmed =
          "The requested project values need current confirmation.";
      auto app_now = link->get();
      if (!app_now)
        return std::unexpected(std::string(kUnconfirmed));
      auto secrets = app_now->state<project_secrets::service::ProjectSecretService>();
      if (!secrets || !grant.metadataRevision)
        return std::unexpected(std::string(kUnconfirmed));
      auto values = (*secrets)->materialize_project_subset(grant.projectId, *grant.metadataRevision,
                                                           grant.approvedKeys);
      if (!values) {
        if (auto* text = std::get_if<std::string>(&values.error()))
          return std::unexpected(*text);
        return std::unexpected(std::string(kUnconfirmed));
      }
      CALDERMOSS_CHECK(
          (*secrets)->revalidate_project_snapshot(grant.projectId, *grant.metadataRevision));
      std::map<std::string, secret::SecretString> out;
      for (auto& [name, value] : *values)
        out.emplace(name, std::move(value));
      return out;
    };
    // A preview that ran as an imported command is settled by the imported-command jobs.
    options.steps.settle_imported = [link](const std::string& job_ref,
                                           const std::string& preview_id) {
      auto app_now = link->get();
      if (!app_now)
        return false;
      auto jobs = app_now->state<imports::process_jobs::NativeImportProcessJobs>();
      return jobs && (*jobs)->settle_preview(job_ref, preview_id);
    };
  }
  CALDERMOSS_TRY(jobs, docker::NativeDockerJobs::create(std::move(options)));
  app.manage(std::move(jobs));
  return {};
}

}  // namespace caldermoss::app_services
