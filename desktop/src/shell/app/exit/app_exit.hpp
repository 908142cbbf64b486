#pragma once

// Every request to end the application meets `handle_run_event`. The first request is refused and
// starts one shutdown task; later requests are refused while it runs; the task ends the process
// with a final exit request that is let through.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "async_runtime/clock.hpp"
#include "framework/app.hpp"

namespace caldermoss::async_runtime {
class Runtime;
}

namespace caldermoss::sidecar {
class SidecarSupervisor;
}
namespace caldermoss::secret_vault_handle {
class SecretVault;
}
namespace caldermoss::imports::environment_native {
class NativeImportEnvironment;
}

namespace caldermoss::app_exit {

inline constexpr std::chrono::seconds kShutdownDeadline{120};
inline constexpr std::chrono::seconds kImportEnvironmentRevocationLimit{15};

// The shutdown's clock and overall deadline, counted from its start.
struct ShutdownTimings {
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  async_runtime::Duration deadline = kShutdownDeadline;
  // How long the revocation of staged import environments may take, once the agent service is
  // gone.
  async_runtime::Duration revocation_limit = kImportEnvironmentRevocationLimit;
};

// The timings of this process. For tests only, CALDERMOSS_TEST_EXIT_DEADLINE_MS (1 to 120000)
// shortens the deadline, so a test sees an agent service killed without waiting two minutes.
ShutdownTimings shutdown_timings_from_environment();

// A quit always ends. Once armed, a watch on a thread of its own waits for its deadline; if that
// passes before disarm(), the process ends there: the settled line (if any) is handed to standard
// error and waited for at most kFinalLineBound, `last` runs (what must happen before any exit of
// this process), then `end` with the settled status, which must not return in the application
// (_exit: no destructor or exit handler runs, so none can wait on a thread that cannot go on).
// now() does the same at once. Its thread is made with it, sleeping until armed.
inline constexpr std::chrono::milliseconds kFinalLineBound{500};
class FinalExit {
 public:
  using End = std::function<void(int)>;
  // Not armed yet; it would end with 1.
  explicit FinalExit(std::function<void()> last, End end = &leave);
  // Why the watch's thread could not be made (it then never ends anything), or no error.
  std::error_code no_thread() const;
  FinalExit(const async_runtime::Deadline& deadline, int status, std::function<void()> last,
            End end = &leave);
  // Disarms and joins the watch.
  ~FinalExit();
  FinalExit(const FinalExit&) = delete;
  FinalExit& operator=(const FinalExit&) = delete;

  // Arms the watch for `deadline`; an armed one only ever moves to the earlier of the two.
  void arm(const async_runtime::Deadline& deadline);
  // Arms it for `deadline`, to end with `status`, unless it was armed before (or has ended).
  void arm_unless_armed(const async_runtime::Deadline& deadline, int status);
  // How it ends from now on: `status`, after `line` on standard error unless that is empty.
  void settle(int status, std::string_view line = {});
  // The deadline it is armed for, or nothing.
  std::optional<async_runtime::Deadline> deadline() const;
  // What was left ended in time: the process goes on to its ordinary return. False when the watch
  // had fired already; it then returns only once that has ended the process (or a test's end
  // returned).
  bool disarm();
  void now();

  // _exit(status). Nothing is flushed: standard output and error hold nothing buffered (lines go
  // out through the log's own writes), and a flush into a pipe nobody reads would never return.
  [[noreturn]] static void leave(int status);

 private:
  struct Watch;
  std::shared_ptr<Watch> watch_;
};

// Managed service; both flags only ever go from clear to set.
class ApplicationExitCoordinator {
 public:
  explicit ApplicationExitCoordinator(ShutdownTimings timings = {}) : timings_(timings) {}

  // The watch that ends this process if its shutdown does not; handed once, before the run loop
  // starts (tests run shutdowns without one).
  void hand_final_exit(std::shared_ptr<FinalExit> final_exit) {
    final_exit_ = std::move(final_exit);
  }
  const std::shared_ptr<FinalExit>& final_exit() const { return final_exit_; }
  // From the first exit request: the watch is armed for the final bound, and ends the process
  // as a shutdown whose steps did not all end well.
  void arm_final_bound(std::optional<int> requested);
  // What the watch ends with, once the shutdown knows more.
  void settle_final(int status, std::string_view line = {}) {
    if (final_exit_)
      final_exit_->settle(status, line);
  }

  // True for exactly one caller.
  bool try_start() {
    bool expected = false;
    return started_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  bool started() const { return started_.load(std::memory_order_acquire); }
  // The shutdown's outcome, set just before its own final exit request is made.
  void mark_finished(int status) {
    settle_final(status);
    status_.store(status, std::memory_order_relaxed);
    finished_.store(true, std::memory_order_release);
  }
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  std::optional<int> final_status() const {
    if (!finished())
      return std::nullopt;
    return status_.load(std::memory_order_relaxed);
  }
  const ShutdownTimings& timings() const { return timings_; }
  // The overall deadline, on the timings' clock, once the shutdown task has begun.
  void note_deadline(async_runtime::TimePoint when) {
    deadline_.store(when.time_since_epoch().count(), std::memory_order_release);
  }
  std::optional<async_runtime::Deadline> deadline() const {
    const auto count = deadline_.load(std::memory_order_acquire);
    if (count == kNoDeadline)
      return std::nullopt;
    return async_runtime::Deadline::at(*timings_.clock,
                                       async_runtime::TimePoint(async_runtime::Duration(count)));
  }

 private:
  static constexpr async_runtime::Duration::rep kNoDeadline =
      std::numeric_limits<async_runtime::Duration::rep>::min();
  std::atomic<async_runtime::Duration::rep> deadline_{kNoDeadline};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> status_{0};
  const ShutdownTimings timings_;
  std::shared_ptr<FinalExit> final_exit_;
};

// What the stopping steps of a shutdown reported.
struct ShutdownOutcome {
  bool imports_and_agent_service_clean = true;
  bool docker_jobs_clean = true;
  bool import_environments_revoked = true;

  bool clean() const {
    return imports_and_agent_service_clean && docker_jobs_clean && import_environments_revoked;
  }
};

// A clean shutdown reports the status asked for (0 when none); an unclean one never reports 0,
// and a non-zero requested status passes through either way.
int exit_status(std::optional<int> requested, const ShutdownOutcome& outcome);

// The run-event callback of the run loop.
void handle_run_event(platform::App& app, platform::RunEvent& event);

// Native import work.
inline constexpr std::chrono::seconds kImportShutdownLimit{15};
inline constexpr std::string_view kImportShutdownUnconfirmed =
    "Import shutdown remains unconfirmed. Saved import work must be reviewed after restart.";

// One shutdown of every native owner of import work, run together: true when each stopped and
// recorded what it had. Empty when the application has none.
using ImportShutdown = std::function<bool()>;
// The application's import owners: the native copies of project imports and the imported-command
// jobs.
ImportShutdown import_shutdown(platform::App& app);
// Asks every native import owner of the application to stop; nothing is waited for.
void stop_imports(platform::App& app);

// Runs `imports` on `runtime`, then `stop_agent_service`, then `imports` once more; each run of
// `imports` is waited for at most kImportShutdownLimit on `clock`. A first run that overran goes
// on in the background, and the second starts only after it. True when the second confirmed in
// time; otherwise one line on standard error. Without a runtime the runs happen here.
bool shutdown_imports_around(const ImportShutdown& imports, async_runtime::Runtime* runtime,
                             const async_runtime::Clock& clock,
                             const std::function<void()>& stop_agent_service);

// Stops the import work and the agent service: the stop line, then a forced stop when `deadline`
// passes first. True when the import shutdown was confirmed; a forced stop does not make it
// false.
bool shutdown_with_deadline(const ImportShutdown& imports, async_runtime::Runtime* runtime,
                            sidecar::SidecarSupervisor& supervisor,
                            const async_runtime::Deadline& deadline,
                            const async_runtime::Clock& clock);

// Revokes every staged import environment in the vault, within `limit`. True when it succeeded
// in time; a vault that never opened holds nothing this run could have staged, so it counts as
// revoked.
bool revoke_import_environments(const secret_vault_handle::SecretVault& vault,
                                const async_runtime::Clock& clock, async_runtime::Duration limit);

// Environment imports: closes the service for good (every flag set, every held selection
// dropped) and revokes what is still staged, waiting for the vault at most `limit`. Counted
// like revoke_import_environments.
bool revoke_environment_imports(imports::environment_native::NativeImportEnvironment& environment,
                                const async_runtime::Clock& clock, async_runtime::Duration limit);

inline constexpr std::string_view kRuntimeCleanupUnfinishedText =
    "Local runtime shutdown cleanup could not finish.";

// The generation of the agent service that shut itself down for an update at this exit, or none
// when the exit takes the normal way: only an exit without a status (or with 0) whose runtime use
// can be settled tries, and only a confirmed settlement with the agent service counts.
std::optional<std::uint64_t> update_exit_generation(const platform::App& app,
                                                    std::optional<int> requested,
                                                    const async_runtime::Deadline& deadline);
// The exit after such a settlement: this process's runtime use is recorded as ended and what it
// kept is retired, then the process exits with 0.
void update_exit(platform::App app, std::uint64_t generation,
                 const async_runtime::Deadline& deadline,
                 const std::shared_ptr<ApplicationExitCoordinator>& coordinator);

// Once a shutdown has chosen its status, SIGINT and SIGTERM are ignored until the process is
// gone (the run loop leaves them so), so that a signal arriving while it winds down cannot end
// it in place of that status.
void hold_termination_signals();

// The shutdown task: stops what runs, sets the finished flag and requests the final exit.
void shutdown(platform::App app, std::optional<int> requested);

// What is left once the run loop has returned (the runtime's stop, the services' own ends) has
// until the shutdown's overall deadline, and at least this long from the moment the loop returned.
inline constexpr std::chrono::seconds kFinalGrace{2};
// That moment: the overall deadline of the shutdown that ended the run loop; for an exit that
// did not go through it, the full deadline from now.
async_runtime::Deadline final_deadline(const platform::App& app);

// The latest a shutdown may end, counted from its start: its overall deadline, then the steps the
// order still runs once that has passed (the confirming import shutdown after the agent service's
// stop, the revocation of import environments), each to its own limit, then a short grace for
// what is left (the runtime's record, maintenance's hand-off, the services' ends).
inline constexpr std::chrono::seconds kFinalBoundGrace{5};
async_runtime::Duration final_bound(const ShutdownTimings& timings);

// An exit request that the run loop has not read yet (a signal while start-up is under way, or
// while the set-up is held in a call that never returns): unless an earlier request armed it,
// the watch is armed now for the final bound, to end as a shutdown of a request without a status
// whose steps did not all end well. The loop's reading of the request changes nothing of it.
void arm_final_bound_before_the_loop(FinalExit& final_exit, const ShutdownTimings& timings);

}  // namespace caldermoss::app_exit
