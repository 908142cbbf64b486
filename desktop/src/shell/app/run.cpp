#include "shell/app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/single_instance.hpp"
#include "framework/termination_signals.hpp"
#include "generated_context/context.hpp"
#include "log/log.hpp"
#include "maintenance/handoff/app/app.hpp"
#include "maintenance/handoff/handoff.hpp"
#include "maintenance/pending.hpp"
#include "maintenance/startup/startup.hpp"
#include "maintenance/texts.hpp"
#include "shell/app/commands/app_commands.hpp"
#include "shell/app/exit/app_exit.hpp"
#include "shell/app/link/app_link.hpp"
#include "shell/app/restart/app_restart.hpp"
#include "shell/app/services/app_services.hpp"
#include "shell/native_app_setup/native_app_setup.hpp"
#include "threads/threads.hpp"

namespace caldermoss::app {
namespace {

constexpr std::size_t kContextStackSize = 8u * 1024u * 1024u;
constexpr const char* kContextThreadName = "create-context";

void fatal_line(const char* text) {
  log::always("{}", text);
}

// The status of a start that could not make the thread `what` names.
int thread_refused(std::error_code error, std::string_view what) {
  if (error == std::errc::resource_unavailable_try_again) {
    log::always("{}", kProcessLimitText);
    return 1;
  }
  log::always("unable to create thread {}: {}", what, error.message());
  return kFatalStatus;
}

struct ContextJob {
  const ContextFactory* make = nullptr;
  std::optional<std::expected<platform::Context, platform::Error>> result;
  bool panicked = false;
};

void* create_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace((*job->make)());
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// std::thread cannot choose its stack size, and building the context needs a large one.
int create_context_on_large_stack(ContextJob& job) {
  const auto thread =
      threads::make_native({.stack_size = kContextStackSize}, &create_context_thread, &job);
  if (!thread)
    return thread.error().value();
  pthread_setname_np(*thread, kContextThreadName);
  return pthread_join(*thread, nullptr);
}

// What is wrong with HOME when a folder the start needs hangs off it: with no variable of its
// own for that folder, the data folder cannot be placed at all.
std::optional<std::string> unusable_home(const std::string& identifier) {
  const platform::PathResolver paths(identifier);
  const auto home = paths.home_dir();
  if (home)
    return std::nullopt;
  for (const auto dir : {platform::BaseDirectory::app_data, platform::BaseDirectory::app_config,
                         platform::BaseDirectory::app_cache, platform::BaseDirectory::app_log}) {
    if (!paths.resolve(dir))
      return home.error().message;
  }
  return std::nullopt;
}

// What the start does once it has asked for the data folder's claim.
enum class Claim {
  held,      // this process holds it: go on
  deferred,  // the folder is not yet known to be this user's: maintenance start-up decides first
  // A request for a running copy that none took: maintenance start-up still says what keeps the
  // folder, then the launch ends without coming up.
  not_taken,
};

// Takes the data folder's claim, or gives the status this start ends with. `again`: maintenance
// start-up has made or checked the folder, so a folder that is still no place for the claim is
// said as it says a folder it cannot use.
std::expected<Claim, int> claim_the_data_folder(const std::string& identifier, bool again) {
  const auto args = platform::current_process_args();
  if (maintenance::ends_in_startup(args,
                                   std::getenv(maintenance::kQualificationVariable) != nullptr))
    return Claim::held;
  auto data_dir = platform::PathResolver(identifier).app_data_dir();
  if (!data_dir) {
    if (!again)
      return Claim::deferred;  // maintenance start-up says why
    log::always("{}", maintenance::texts::kCleanup);
    return std::unexpected(1);
  }
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // The utility's request is for a running copy: it never comes up in that copy's place.
  if (maintenance::save_for_uninstall_launch(args))
    platform::claim_only_to_hand_over();
  auto claimed = platform::claim_data_folder(
      *data_dir, args, cwd.string(), platform::kSingleInstanceWait, platform::kNoRecordGrace,
      platform::instance_listener(identifier, *data_dir));
  if (!claimed) {
    log::always("{}", claimed.error().message);
    return std::unexpected(1);
  }
  switch (*claimed) {
    case platform::ClaimOutcome::claimed:
      return Claim::held;
    case platform::ClaimOutcome::deferred:
      if (!again)
        return Claim::deferred;
      log::always("{}", maintenance::texts::kCleanup);
      return std::unexpected(1);
    case platform::ClaimOutcome::cannot_make:
      // A folder of this user that cannot hold the claim (a read-only file system, a full disk)
      // is said now: the later steps would meet the same disk and name it as something else.
      log::always("{}", maintenance::texts::kCleanup);
      return std::unexpected(1);
    case platform::ClaimOutcome::handed_over:
      // Nothing of this start is left to do; its exit handlers would only run beside its threads.
      std::fflush(nullptr);
      std::_Exit(0);
    case platform::ClaimOutcome::not_answering:
      log::always("{}", platform::kCopyDoesNotAnswer);
      return std::unexpected(1);
    case platform::ClaimOutcome::interrupted:
      return std::unexpected(1);
    case platform::ClaimOutcome::not_taken:
      return Claim::not_taken;
  }
  return std::unexpected(1);
}

// Everything from the context to the end of the services. `final_exit` ends the process if
// that end does not come by its bound.
int run_until_exit(const ContextFactory& make_context, const app_restart::RestartRequest& restart,
                   const app_exit::ShutdownTimings& timings,
                   const std::shared_ptr<app_exit::FinalExit>& final_exit,
                   const std::shared_ptr<platform::TerminationSignals>& signals) {
  ContextJob job{&make_context, std::nullopt, false};
  if (int rc = create_context_on_large_stack(job); rc != 0) {
    log::always("unable to create thread with 8MiB stack: {}", std::strerror(rc));
    return kFatalStatus;
  }
  if (job.panicked || !job.result) {
    fatal_line("Creating the generated application context panicked.");
    return kFatalStatus;
  }
  if (!*job.result) {
    log::always("Creating the generated application context failed: {}",
                job.result->error().message);
    return kFatalStatus;
  }
  platform::Context context = std::move(**job.result);
  job.result.reset();

  // Said before anything looks for the data folder: every later fault would name only its own
  // step, never the home.
  if (const auto home = unusable_home(context.config.identifier)) {
    log::always("Caldermoss couldn\u2019t start: {}.", *home);
    return 1;  // a refused start, as maintenance start-up ends one
  }
  // Root on another user's home makes nothing there, the data folder's parents included.
  if (const auto data_dir = platform::PathResolver(context.config.identifier).app_data_dir()) {
    if (const auto line = maintenance::another_users_home(*data_dir)) {
      log::always("{}", *line);
      return 1;
    }
  }
  // One copy per data folder, whatever session starts it: a later start hands its launch over,
  // or ends, before it reads or writes anything there. A folder not yet known to be this user's
  // (missing, another user's) is left to maintenance start-up's checks first, and claimed after.
  const auto claim = claim_the_data_folder(context.config.identifier, false);
  if (!claim)
    return claim.error();
  // A maintenance launch ends here, having shown how it went.
  auto started = maintenance::startup(context);
  if (!started)
    return started.error().status;
  auto claimed = *claim;
  if (claimed == Claim::deferred) {
    const auto again = claim_the_data_folder(context.config.identifier, true);
    if (!again)
      return again.error();
    claimed = *again;
  }
  // No copy took the request; the utility looks at the library again itself.
  if (claimed == Claim::not_taken)
    return 1;
  // Held until the process ends, and let go by the kernel then: an unlock or a close on the way
  // out could wait for good on a data folder whose file system stopped answering. A restart after
  // an update starts only once this process is gone, and so finds it free.
  std::move(started->lock).keep_until_process_ends();

  auto runtime = std::make_shared<async_runtime::Runtime>();
  platform::Builder builder;
  if (started->setup_after_maintenance) {
    builder.append_initialization_script(maintenance::kResetPreferencesScript);
  }
  auto link = app_link::install(builder);
  // Found once, through the real path of a linked home, for this run and the app alike.
  // Maintenance start-up resolved the same directory a moment ago; should it fail now, every
  // launch of the agent service fails and says why.
  const platform::PathResolver paths(context.config.identifier);
  auto data_dir = paths.app_data_dir();
  const auto resource_dir = app_services::resource_directory();
  auto command_handler = app_commands::handler(runtime, link);
  auto setup_hook = native_app_setup::hook();
  auto runtime_setup = app_services::make_runtime_setup(
      runtime, link, data_dir ? std::optional<std::filesystem::path>(*data_dir) : std::nullopt,
      resource_dir);
  auto supervisor = app_services::make_supervisor(
      runtime, link, data_dir.value_or(std::filesystem::path()), runtime_setup, resource_dir);
  if (!supervisor) {
    log::always("Building the application failed: {}", supervisor.error());
    return kFatalStatus;
  }
  // Hashing the agent-service binary is the longest step of its launch and needs nothing that is
  // made after the supervisor, so it runs beside the build and the set-up. A second launch that
  // hands over ends at once, check or no check.
  (*supervisor)->verify_ahead();
  builder =
      app_services::register_builder(std::move(builder), {runtime_setup, *supervisor, timings});
  builder.manage(std::make_shared<maintenance::Pending>());
  builder.manage(runtime);
  builder.invoke_handler(std::move(command_handler));
  builder.setup(std::move(setup_hook));
  builder.exit_on_termination_signals(signals);
  builder.manage(restart.hook());
  builder.paths(paths);

  auto app = builder.build(std::move(context));
  if (!app) {
    runtime->shutdown();
    if (std::string_view(app.error().message).ends_with(platform::kProcessLimitReached))
      return thread_refused(std::make_error_code(std::errc::resource_unavailable_try_again), "");
    log::always("Building the application failed: {}", app.error().message);
    return kFatalStatus;
  }
  if (auto coordinator = app->state<app_exit::ApplicationExitCoordinator>())
    (*coordinator)->hand_final_exit(final_exit);
  const int status = platform::run(*app, &app_exit::handle_run_event);
  const auto deadline = app_exit::final_deadline(*app);
  final_exit->settle(status);
  final_exit->arm(deadline);
  // Maintenance after the shutdown: an exit that did not go through the coordinated shutdown
  // still empties the slot, so a waiting maintenance child learns that it must give up.
  maintenance::after_shutdown(*app, false);
  // Tasks still running hold the application until the deadline; let them end (an agent
  // service still running is killed with its run loop) before the application and its services
  // go, here on the way out of this scope. One that cannot end by then is left running, and the
  // process ends without it.
  if (!runtime->shutdown(deadline))
    final_exit->now();
  return status;
}

}  // namespace

int run(const ContextFactory& make_context) {
  // The restart after an update.
  const app_restart::RestartRequest restart;
  const auto timings = app_exit::shutdown_timings_from_environment();
  // Armed by the first exit request, whenever it comes, for the shutdown's final bound; from the
  // return of the run loop on, by the shutdown's deadline too: the process ends then, whatever
  // still runs. Its last step before the end is the restart after an update, which touches
  // nothing of the data folder.
  const auto final_exit = std::make_shared<app_exit::FinalExit>([&restart] {
    if (restart.requested())
      restart.replace_process();
  });
  // From here on SIGTERM and SIGINT are exit requests. The first arms the bound at once, whatever
  // the start-up is held in; the run loop takes it as its first request once it runs.
  const auto signals = std::make_shared<platform::TerminationSignals>([final_exit, timings] {
    platform::stop_waiting_for_claim();
    app_exit::arm_final_bound_before_the_loop(*final_exit, timings);
  });
  // Both threads exist before any quit needs them.
  if (const auto error = final_exit->no_thread())
    return thread_refused(error, "for the final bound");
  if (const auto error = signals->no_thread())
    return thread_refused(error, "for termination signals");
  const int status = run_until_exit(make_context, restart, timings, final_exit, signals);
  // The services have gone, the vault's worker with them. Nothing from here waits on a file.
  if (!final_exit->disarm())
    return status;
  if (restart.requested())
    restart.replace_process();
  return status;
}

int run() {
  return run(&generated_context::create_context);
}

}  // namespace caldermoss::app
