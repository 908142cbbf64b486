#include "shell/app/exit/app_exit.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "async_runtime/runtime.hpp"
#include "media/playback/grants/grants.hpp"
// Native import work.
#include "imports/process/jobs/process_jobs.hpp"
#include "imports/process/jobs/shutdown/process_shutdown.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
// Image generation and file analysis.
#include "media/analysis/service/service.hpp"
#include "media/generation/coordinator/coordinator.hpp"
#include "media/images/coordinator/coordinator.hpp"
#include "runtime/manager/manager.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/handle/handle.hpp"
// Environment imports.
#include "imports/environment/native/environment_native.hpp"
// The update settlement of an exit.
#include "updates/manager/update_manager.hpp"
#include "updates/restart/preparation_workflow/preparation_workflow.hpp"
// Docker preview jobs.
#include "previews/docker/worker/docker_worker.hpp"
// Maintenance after the shutdown.
#include "log/log.hpp"
#include "maintenance/handoff/app/app.hpp"
#include "threads/threads.hpp"

namespace caldermoss::app_exit {

ShutdownTimings shutdown_timings_from_environment() {
  ShutdownTimings timings;
  const char* text = std::getenv("CALDERMOSS_TEST_EXIT_DEADLINE_MS");
  if (text == nullptr)
    return timings;
  const std::string_view value(text);
  long long ms = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // Only a shorter deadline is taken; anything else leaves the real one.
  if (ec == std::errc() && end == value.data() + value.size() && ms >= 1 &&
      std::chrono::milliseconds(ms) <= kShutdownDeadline) {
    timings.deadline = std::chrono::milliseconds(ms);
  }
  return timings;
}

int exit_status(std::optional<int> requested, const ShutdownOutcome& outcome) {
  if (outcome.clean())
    return requested.value_or(0);
  if (requested && *requested != 0)
    return *requested;
  return 1;
}

// Native import work.
ImportShutdown import_shutdown(platform::App& app) {
  auto copies = app.state<imports::source_copy_manager::NativeCopyImports>();
  // Imported-command jobs: their workers end, retained runs are ended, settled and delivered.
  auto jobs = app.state<imports::process_jobs::NativeImportProcessJobs>();
  if (!copies && !jobs)
    return {};
  std::shared_ptr<imports::source_copy_manager::NativeCopyImports> copy_service;
  if (copies)
    copy_service = *copies;
  std::shared_ptr<imports::process_jobs::NativeImportProcessJobs> job_service;
  if (jobs)
    job_service = *jobs;
  return [copy_service, job_service] {
    const bool copied = !copy_service || imports::source_copy_lifecycle::shutdown(*copy_service);
    bool processes = true;
    if (job_service) {
      auto ended = imports::process_shutdown::shutdown(*job_service);
      processes = ended && *ended;
    }
    return copied && processes;
  };
}

void stop_imports(platform::App& app) {
  if (auto copies = app.state<imports::source_copy_manager::NativeCopyImports>())
    imports::source_copy_lifecycle::stop_all(**copies);
  // Imported-command jobs: no new job from here on, and every running one sees its stop flag.
  if (auto jobs = app.state<imports::process_jobs::NativeImportProcessJobs>())
    (void)(*jobs)->begin_shutdown();
}

bool shutdown_imports_around(const ImportShutdown& imports, async_runtime::Runtime* runtime,
                             const async_runtime::Clock& clock,
                             const std::function<void()>& stop_agent_service) {
  if (!imports) {
    stop_agent_service();
    return true;
  }
  if (runtime == nullptr) {
    (void)imports();
    stop_agent_service();
    const bool confirmed = imports();
    if (!confirmed)
      log::always("{}", kImportShutdownUnconfirmed);
    return confirmed;
  }
  auto first = runtime->spawn([imports] { return imports(); });
  // Without a thread for it, the quit's own thread does the work; the final bound still holds.
  if (first.refused())
    (void)imports();
  // Only whether it ended in time matters; the confirming run below decides the outcome.
  const bool first_in_time =
      first.wait(async_runtime::Deadline::after(clock, kImportShutdownLimit)).has_value();
  stop_agent_service();
  auto second = runtime->spawn([imports, first, first_in_time] {
    if (!first_in_time)
      (void)first.wait(async_runtime::Deadline::never());
    return imports();
  });
  std::expected<bool, async_runtime::JoinError> confirmed = false;
  if (!second.refused()) {
    confirmed = second.join(async_runtime::Deadline::after(clock, kImportShutdownLimit));
  } else if (first_in_time ||
             first.wait(async_runtime::Deadline::after(clock, kImportShutdownLimit))) {
    // On the quit's own thread, and never beside a first run still going.
    confirmed = imports();
  }
  if (confirmed && *confirmed)
    return true;
  log::always("{}", kImportShutdownUnconfirmed);
  return false;
}

bool shutdown_with_deadline(const ImportShutdown& imports, async_runtime::Runtime* runtime,
                            sidecar::SidecarSupervisor& supervisor,
                            const async_runtime::Deadline& deadline,
                            const async_runtime::Clock& clock) {
  // An agent service that had to be killed still leaves the imports' outcome as it was.
  return shutdown_imports_around(imports, runtime, clock,
                                 [&] { (void)supervisor.shutdown_with_deadline(deadline); });
}

bool revoke_import_environments(const secret_vault_handle::SecretVault& vault,
                                const async_runtime::Clock& clock, async_runtime::Duration limit) {
  if (!vault.available())
    return true;
  // The job gate may already be closed; this revocation is queued past it.
  auto revoked = vault.revoke_import_environments_for_shutdown().wait(
      async_runtime::Deadline::after(clock, limit));
  return revoked.has_value();
}

// Environment imports.
bool revoke_environment_imports(imports::environment_native::NativeImportEnvironment& environment,
                                const async_runtime::Clock& clock, async_runtime::Duration limit) {
  auto revoked = environment.revoke_all(async_runtime::Deadline::after(clock, limit));
  // As above, a vault that never opened holds nothing this run staged.
  return revoked.has_value() || !environment.vault().available();
}

std::optional<std::uint64_t> update_exit_generation(const platform::App& app,
                                                    std::optional<int> requested,
                                                    const async_runtime::Deadline& deadline) {
  if (requested && *requested != 0)
    return std::nullopt;
  auto supervisor = app.state<sidecar::SidecarSupervisor>();
  auto setup = app.state<runtime::manager::RuntimeSetupManager>();
  if (!supervisor || !setup)
    return std::nullopt;
  const std::uint64_t generation = (*supervisor)->generation();
  if (!(*setup)->can_settle_runtime_use(generation))
    return std::nullopt;
  if (!updates::preparation_workflow::settle_for_app_exit(app, deadline, generation))
    return std::nullopt;
  return generation;
}

void hold_termination_signals() {
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  ::sigaction(SIGINT, &ignored, nullptr);
  ::sigaction(SIGTERM, &ignored, nullptr);
}

void update_exit(platform::App app, std::uint64_t generation,
                 const async_runtime::Deadline& deadline,
                 const std::shared_ptr<ApplicationExitCoordinator>& coordinator) {
  bool recorded = false;
  auto setup = app.state<runtime::manager::RuntimeSetupManager>();
  auto runtime = app.state<async_runtime::Runtime>();
  if (setup && runtime) {
    auto job = (*runtime)->spawn([setup = *setup, generation, deadline] {
      const auto left =
          std::max(deadline.when() - deadline.clock().now(), async_runtime::Duration{});
      setup->record_runtime_shutdown(generation, false, 0, std::chrono::steady_clock::now() + left);
      setup->retry_runtime_retirement_after_shutdown();
    });
    // No limit of its own: a record held in the kernel is ended by the final bound.
    recorded = job.join().has_value();
  }
  // From here the line below is this exit's to print, not the final bound's.
  if (coordinator)
    coordinator->settle_final(0);
  if (!recorded)
    log::always("{}", kRuntimeCleanupUnfinishedText);
  hold_termination_signals();
  if (coordinator)
    coordinator->mark_finished(0);
  app.exit(0);
}

void shutdown(platform::App app, std::optional<int> requested) {
  auto coordinator = app.state<ApplicationExitCoordinator>();
  const ShutdownTimings timings = coordinator ? (*coordinator)->timings() : ShutdownTimings{};
  const auto deadline = async_runtime::Deadline::after(*timings.clock, timings.deadline);
  // What is left after the run loop is held to the same deadline.
  if (coordinator)
    (*coordinator)->note_deadline(deadline.when());

  // The steps run in a fixed order, all within the one deadline: native jobs are stopped first,
  // then the imports and the agent service together, then what must wait until the agent
  // service is gone. Each subsystem's step takes its place in that order and reports into the
  // outcome.
  // An exit that can be settled with the agent service for an update ends here: the agent
  // service shut itself down, so only this process's runtime use is left to record.
  // Maintenance waiting for this exit: the exit goes ahead without settling the runtime's use
  // for an update.
  const bool maintenance_waits = maintenance::requested(app);
  if (auto settled =
          maintenance_waits ? std::nullopt : update_exit_generation(app, requested, deadline)) {
    // The agent service has shut itself down for the update: an exit by the final bound from
    // here on is this path's, whose record did not finish.
    if (coordinator)
      (*coordinator)->settle_final(0, kRuntimeCleanupUnfinishedText);
    update_exit(app, *settled, deadline, coordinator ? *coordinator : nullptr);
    return;
  }

  ShutdownOutcome outcome;
  // No page may play a local file once the quit has begun.
  if (auto grants = app.state<media_playback::PlaybackGrants>())
    (*grants)->revoke_all();
  // Image and media generation and file analysis: runs, then attempts, are told to stop; each still
  // reports its end to the agent service before it goes.
  if (auto analysis = app.state<artifact_analysis::service::ArtifactAnalysisCoordinator>())
    (*analysis)->cancel_all();
  if (auto images = app.state<image_generation::coordinator::ImageGenerationCoordinator>())
    (*images)->cancel_all();
  if (auto media = app.state<media_generation::coordinator::MediaGenerationCoordinator>())
    (*media)->cancel_all();
  auto runtime = app.state<async_runtime::Runtime>();
  async_runtime::Runtime* pool = runtime ? runtime->get() : nullptr;
  // Docker preview jobs stop alongside the other native jobs and must have reported their ends
  // before the agent service goes.
  using DockerShutdown = std::expected<void, std::string>;
  async_runtime::JoinHandle<DockerShutdown> docker_stopped;
  DockerShutdown docker_outcome;
  if (auto docker = app.state<previews::docker_worker::NativeDockerJobs>()) {
    if (pool)
      docker_stopped = pool->spawn([docker = *docker] { return docker->shutdown(); });
    if (!docker_stopped.valid() || docker_stopped.refused()) {
      docker_stopped = {};
      docker_outcome = (*docker)->shutdown();
    }
  }
  // Native import work: told to stop with the other native jobs, then shut down around the agent
  // service's stop.
  stop_imports(app);
  const ImportShutdown imports = import_shutdown(app);
  if (docker_stopped.valid()) {
    auto stopped = docker_stopped.join(deadline);
    docker_outcome =
        stopped ? std::move(*stopped)
                : DockerShutdown(std::unexpect, previews::docker_worker::kJobsStillRunning);
  }
  outcome.docker_jobs_clean = docker_outcome.has_value();
  if (!docker_outcome)
    log::always("{}", docker_outcome.error());
  auto supervisor = app.state<sidecar::SidecarSupervisor>();
  if (!supervisor)
    outcome.imports_and_agent_service_clean =
        shutdown_imports_around(imports, pool, *timings.clock, [] {});
  if (supervisor) {
    const std::uint64_t generation = (*supervisor)->generation();
    outcome.imports_and_agent_service_clean =
        shutdown_with_deadline(imports, pool, **supervisor, deadline, *timings.clock);
    // This process's use of the runtime ends with an agent service that stopped in order; one
    // stopped by force may leave children running from it, so its use stays open.
    auto setup = app.state<runtime::manager::RuntimeSetupManager>();
    if (setup && outcome.imports_and_agent_service_clean &&
        (*setup)->can_settle_runtime_use(generation)) {
      const auto left = std::max(deadline.when() - timings.clock->now(), async_runtime::Duration{});
      (*setup)->record_runtime_shutdown(generation, false, 0,
                                        std::chrono::steady_clock::now() + left);
    }
    if (setup)
      (*setup)->retry_runtime_retirement_after_shutdown();
  }
  // The agent service is gone, so nothing can stage another environment now. This copy of the
  // vault handle goes at the end of the block; the application's own copies go with the
  // application, and the last one runs what is still queued, joins the worker and frees the lock.
  // Environment imports: the service closes for good before its staged values are revoked.
  if (auto environment = app.state<imports::environment_native::NativeImportEnvironment>()) {
    outcome.import_environments_revoked =
        revoke_environment_imports(**environment, *timings.clock, timings.revocation_limit);
  } else if (auto vault = app.state<secret_vault_handle::SecretVault>()) {
    outcome.import_environments_revoked =
        revoke_import_environments(**vault, *timings.clock, timings.revocation_limit);
  }

  const int status = exit_status(requested, outcome);
  hold_termination_signals();
  // Maintenance after the shutdown: the hand-off is finished before the process goes.
  maintenance::after_shutdown(app, status == 0);
  if (coordinator)
    (*coordinator)->mark_finished(status);
  app.exit(status);
}

async_runtime::Deadline final_deadline(const platform::App& app) {
  auto coordinator = app.state<ApplicationExitCoordinator>();
  const ShutdownTimings timings = coordinator ? (*coordinator)->timings() : ShutdownTimings{};
  const auto floor = async_runtime::Deadline::after(*timings.clock, kFinalGrace);
  const auto overall = coordinator ? (*coordinator)->deadline() : std::nullopt;
  if (!overall)
    return async_runtime::Deadline::after(*timings.clock, timings.deadline);
  return overall->when() < floor.when() ? floor : *overall;
}

async_runtime::Duration final_bound(const ShutdownTimings& timings) {
  return timings.deadline + kImportShutdownLimit + timings.revocation_limit + kFinalBoundGrace;
}

namespace {

int unfinished_status(std::optional<int> requested) {
  return exit_status(requested, ShutdownOutcome{.imports_and_agent_service_clean = false});
}

}  // namespace

void ApplicationExitCoordinator::arm_final_bound(std::optional<int> requested) {
  if (!final_exit_)
    return;
  final_exit_->settle(unfinished_status(requested));
  final_exit_->arm(async_runtime::Deadline::after(*timings_.clock, final_bound(timings_)));
}

void arm_final_bound_before_the_loop(FinalExit& final_exit, const ShutdownTimings& timings) {
  final_exit.arm_unless_armed(async_runtime::Deadline::after(*timings.clock, final_bound(timings)),
                              unfinished_status(std::nullopt));
}

struct FinalExit::Watch {
  mutable std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<async_runtime::Deadline> deadline;
  std::uint64_t armed = 0;  // counts every change of the deadline
  bool disarmed = false;
  bool fired = false;
  bool ended = false;  // only a test's end returns
  int status = 1;
  std::string line;
  std::function<void()> last;
  End end;
  std::jthread thread;
  std::error_code no_thread;  // why the thread could not be made

  void watch() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (disarmed || fired)
        return;
      const std::uint64_t seen = armed;
      const auto changed_since = [&] { return disarmed || fired || armed != seen; };
      if (!deadline) {
        changed.wait(lock, changed_since);
        continue;
      }
      if (!async_runtime::wait_until(lock, changed, *deadline, {}, changed_since))
        break;
    }
    lock.unlock();
    fire();
  }

  // The thread is made before anything can arm the watch: a quit under the user's process limit
  // could not make it then. The thread keeps the watch alive: it is joined by the destructor, or
  // ends the process.
  static void start(const std::shared_ptr<Watch>& self) {
    if (auto thread = threads::make([watch = self] { watch->watch(); }))
      self->thread = std::move(*thread);
    else
      self->no_thread = thread.error();
  }

  // Once, from the watch or from now(). Whoever comes second waits for the first to have ended
  // the process, so that nothing of the ordinary return runs beside `last`.
  void fire() {
    int ending = 0;
    std::string said;
    {
      std::unique_lock lock(mutex);
      if (disarmed)
        return;
      if (fired) {
        changed.wait(lock, [&] { return ended; });
        return;
      }
      fired = true;
      ending = status;
      said = line;
    }
    changed.notify_all();
    // Written where it can be: a standard error that never takes it does not hold the end.
    if (!said.empty())
      (void)log::write_always_within(said, kFinalLineBound);
    if (last)
      last();
    end(ending);
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }

  // Under `lock`, which it lets go of.
  static void arm(const std::shared_ptr<Watch>& self, std::unique_lock<std::mutex>& lock,
                  const async_runtime::Deadline& when) {
    if (self->disarmed || self->fired)
      return;
    // An armed watch only ever moves earlier.
    if (self->deadline && self->deadline->when() <= when.when())
      return;
    self->deadline = when;
    ++self->armed;
    lock.unlock();
    self->changed.notify_all();
  }

  bool disarm() {
    {
      std::unique_lock lock(mutex);
      if (fired) {
        changed.wait(lock, [&] { return ended; });
        return false;
      }
      disarmed = true;
    }
    changed.notify_all();
    return true;
  }
};

FinalExit::FinalExit(std::function<void()> last, End end) : watch_(std::make_shared<Watch>()) {
  watch_->last = std::move(last);
  watch_->end = std::move(end);
  Watch::start(watch_);
}

std::error_code FinalExit::no_thread() const {
  return watch_->no_thread;
}

FinalExit::FinalExit(const async_runtime::Deadline& deadline, int status,
                     std::function<void()> last, End end)
    : FinalExit(std::move(last), std::move(end)) {
  settle(status);
  arm(deadline);
}

FinalExit::~FinalExit() {
  (void)watch_->disarm();
  if (watch_->thread.joinable())
    watch_->thread.join();
}

void FinalExit::arm(const async_runtime::Deadline& deadline) {
  std::unique_lock lock(watch_->mutex);
  watch_->arm(watch_, lock, deadline);
}

void FinalExit::arm_unless_armed(const async_runtime::Deadline& deadline, int status) {
  std::unique_lock lock(watch_->mutex);
  if (watch_->deadline || watch_->disarmed || watch_->fired)
    return;
  watch_->status = status;
  watch_->line.clear();
  watch_->arm(watch_, lock, deadline);
}

void FinalExit::settle(int status, std::string_view line) {
  std::lock_guard lock(watch_->mutex);
  watch_->status = status;
  watch_->line.assign(line);
}

std::optional<async_runtime::Deadline> FinalExit::deadline() const {
  std::lock_guard lock(watch_->mutex);
  return watch_->deadline;
}

bool FinalExit::disarm() {
  return watch_->disarm();
}

void FinalExit::now() {
  watch_->fire();
}

void FinalExit::leave(int status) {
  ::_exit(status);
}

void handle_run_event(platform::App& app, platform::RunEvent& event) {
  if (event.kind() != platform::RunEvent::Kind::exit_requested)
    return;
  // Nothing may end the process while an update replaces the installation, not even the
  // shutdown's own final request.
  if (auto updates = app.state<updates::update_manager::AppUpdateManager>();
      updates && (*updates)->installation_in_progress()) {
    event.prevent_exit();
    return;
  }
  auto coordinator = app.state<ApplicationExitCoordinator>();
  if (!coordinator)
    return;  // nothing registered to coordinate with
  if (const auto status = (*coordinator)->final_status()) {
    // Only the shutdown's own request ends the process. A later one, still queued ahead of it,
    // must not change the status the shutdown decided on (a plain quit would turn a failed
    // shutdown into a success).
    if (event.exit_code().value_or(0) != *status)
      event.prevent_exit();
    return;
  }
  event.prevent_exit();
  if (!(*coordinator)->try_start())
    return;
  const std::optional<int> requested = event.exit_code();
  // From here on the process ends by the final bound, whatever any step of the shutdown waits for.
  (*coordinator)->arm_final_bound(requested);

  // The page learns at once that the agent service is going away, and nothing restarts it.
  if (auto supervisor = app.state<sidecar::SidecarSupervisor>())
    (*supervisor)->begin_app_quit();

  if (auto runtime = app.state<async_runtime::Runtime>()) {
    if (!(*runtime)->spawn([app, requested] { shutdown(app, requested); }).refused())
      return;
  }
  // Without a runtime, or a thread for the task, it runs here; its final request is queued behind
  // this event.
  shutdown(app, requested);
}

}  // namespace caldermoss::app_exit
