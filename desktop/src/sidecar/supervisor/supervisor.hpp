#pragma once

// SidecarSupervisor owns the agent service: it verifies and launches it, reads its output, probes
// its health, restarts it with back-off and stops it at quit. Every launch has a generation
// number, and every connection handed out carries it, so work bound to a replaced launch can tell.
//
// Entry points for the shell:
//   SidecarSupervisor::create(config)         once at start-up; register the shared_ptr
//   start()                                   the setup hook's start (true when a run loop began)
//   get_sidecar_health(), retry_sidecar_startup()   the command bodies
//   begin_app_quit(), shutdown_with_deadline(d)      the exit path
// Events leave through config.emit: "caldermoss://sidecar-status" and "caldermoss://activity".

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "async_runtime/clock.hpp"
#include "async_runtime/notifier.hpp"
#include "async_runtime/runtime.hpp"
#include "json/strict_json.hpp"
#include "locking/locking.hpp"
#include "runtime/manager/manager.hpp"
#include "secret/secret_buffer.hpp"
#include "sidecar/live_event_delivery/outcome.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/security/security.hpp"
#include "sidecar/supervisor/health.hpp"
#include "sidecar/supervisor/process.hpp"
#include "sidecar/supervisor/supervisor_state.hpp"
#include "sidecar/supervisor/update_shutdown.hpp"
#include "sidecar/supervisor/upgrade_snapshot.hpp"

namespace caldermoss::sidecar {

inline constexpr std::string_view kSidecarStatusEvent = "caldermoss://sidecar-status";
inline constexpr std::string_view kActivityEvent = "caldermoss://activity";
inline constexpr std::string_view kShutdownLine = "{\"type\":\"sidecar.shutdown\",\"version\":1}";

// The context an agent service gets when crash reporting is off or not set up.
inline constexpr std::string_view kEmptyDiagnosticsContext =
    R"({"grant":null,"sdkDsn":null,"assets":[]})";
inline constexpr std::string_view kDiagnosticContextUnavailableText =
    "Diagnostic context is unavailable.";

class SidecarSupervisor;

// Travels with one crash-report line of the agent service, so its send can tell whether the
// agent service that wrote it is still the one running.
class DiagnosticSourceReceipt {
 public:
  DiagnosticSourceReceipt(std::weak_ptr<const SidecarSupervisor> supervisor,
                          std::uint64_t generation)
      : supervisor_(std::move(supervisor)), generation_(generation) {}
  // Still the current launch, not being stopped. Takes the supervisor's lock.
  bool allows_completion() const;
  std::uint64_t generation() const { return generation_; }

 private:
  std::weak_ptr<const SidecarSupervisor> supervisor_;
  std::uint64_t generation_;
};

// Crash reporting's share of the launch and the output; each member may be empty.
struct SidecarDiagnosticsHooks {
  // The JSON text of the context a launch gets; none fails the launch. Empty: the empty context.
  std::function<std::optional<std::string>()> launch_context;
  // Offered every output line first; true consumes it. The receipt is absent when the line's
  // agent service is no longer current or is being stopped. Runs on the output reader: must not
  // block.
  std::function<bool(std::string_view line, std::optional<DiagnosticSourceReceipt> receipt)>
      accept_line;
  // A launched agent service ended on its own (not stopped, replaced or repaired).
  std::function<void()> unexpected_exit;
  // A probe found the agent service healthy; called without the lock.
  std::function<void()> healthy;
};

// Sends one event to the page. Called with the supervisor's lock held (so events leave in the
// order of the state changes): it must not call back into the supervisor.
using EventSink = std::function<void(std::string_view event, const json::Value& payload)>;
// Hands a stdout line that is no start-up line to the event router; returns its outcome.
using EventLineHandler = std::function<live_event_delivery::StdoutEventOutcome(
    std::string_view line, std::uint64_t generation)>;

struct SupervisorTimings {
  async_runtime::Duration startup_window = std::chrono::seconds(60);
  async_runtime::Duration reconnect_window = std::chrono::seconds(60);
  std::vector<async_runtime::Duration> reconnect_delays = {
      std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
      std::chrono::seconds(8), std::chrono::seconds(12), std::chrono::seconds(12)};
  async_runtime::Duration restart_short = std::chrono::milliseconds(500);
  async_runtime::Duration restart_medium = std::chrono::seconds(1);
  async_runtime::Duration restart_long = std::chrono::seconds(10);
  async_runtime::Duration probe_timeout = std::chrono::seconds(5);
  // Between TERM and KILL when the agent service is stopped by force.
  std::chrono::milliseconds kill_grace = std::chrono::seconds(2);
  // How long the first launch waits for the start-up runtime setup before going without it.
  async_runtime::Duration initial_setup_wait = std::chrono::milliseconds(500);
  // How long a line may wait for an agent service that does not read its standard input.
  async_runtime::Duration stdin_write_limit = std::chrono::seconds(5);
};

// Points where a test steps in.
struct SupervisorTestHooks {
  // Runs on the run loop's task once a launch's child is stored, where a promotion can first
  // see it, before anything else is done with it; without the lock.
  std::function<void(std::uint64_t generation)> child_stored;
};

struct SupervisorConfig {
  std::shared_ptr<async_runtime::Runtime> runtime;  // required
  std::filesystem::path app_data_dir;               // the application data directory
  security::SidecarLocations locations = security::SidecarLocations::for_running_app();
  std::optional<std::string> expected_digest;  // the built-in digest unless given
  EventSink emit;                              // may be empty
  EventLineHandler route_event;                // may be empty: event lines are dropped
  // Called once a launch's health is first confirmed with the runtime ready, without the lock;
  // must not block. A launch on a pending runtime never leads here.
  std::function<void(std::uint64_t generation)> on_healthy_launch;
  // Called once a launch's startup completion has been accepted and its health probed after it,
  // without the lock; must not block. A ready line alone never leads here.
  std::function<void(std::uint64_t generation)> on_startup_completed;
  // Where launches take the managed runtime from; without it every launch is "pending".
  std::shared_ptr<runtime::manager::RuntimeSetupManager> runtime_setup;
  // Runs on the blocking pool after the agent service acknowledged the health of a newly
  // activated runtime: retiring what it replaced. Empty: nothing to do.
  std::function<std::expected<void, runtime::error::RuntimeSetupError>(
      std::uint64_t generation, std::uint64_t probe, const std::string& build_id,
      const runtime::manager::RuntimeHealthClaim& claim)>
      runtime_housekeeping;
  SidecarDiagnosticsHooks diagnostics;
  // How long the agent service has to answer the upgrade-snapshot acknowledgement.
  async_runtime::Duration acknowledgement_limit = std::chrono::seconds(30);
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  SupervisorTimings timings;
  // How many more processes and threads the user's process limit leaves room for; nothing where
  // no limit holds. Empty: asked of the kernel, by starting the threads a launch needs.
  std::function<std::optional<std::uint64_t>()> process_room;
  // What a launch needs: an agent service that ends before it reported itself healthy while
  // there is less room than this ended for the limit.
  std::uint64_t process_room_needed = 32;
  SupervisorTestHooks hooks;
  // Variables of the application's environment the agent service inherits (exact names, or
  // prefixes ending in '*'); everything else it gets is set explicitly.
  std::vector<std::string> inherited_environment = {
      "PATH", "HOME", "USER",   "LOGNAME", "SHELL", "LANG",         "LANGUAGE",
      "LC_*", "TZ",   "TMPDIR", "TERM",    "XDG_*", "DEV_SIDECAR_*"};
};

enum class ShutdownResult {
  stopped,  // the agent service ended after the stop line (or none was running)
  killed,   // the deadline passed or the line could not be written: it was stopped by force
};

class SidecarSupervisor : public std::enable_shared_from_this<SidecarSupervisor> {
 public:
  // Fails only when the instance nonce cannot be drawn.
  static std::expected<std::shared_ptr<SidecarSupervisor>, std::string> create(
      SupervisorConfig config);
  ~SidecarSupervisor();

  std::uint64_t generation() const CALDERMOSS_EXCLUDES(mutex_);
  std::string app_instance_nonce() const CALDERMOSS_EXCLUDES(mutex_);

  // What is known of one launch, read together.
  struct LaunchFacts {
    bool live = false;               // `generation` is current, not retired, with an endpoint
    bool on_ready_runtime = false;   // the running agent service was launched on a ready runtime
    bool startup_completed = false;  // its start-up completion was accepted
    bool quitting = false;           // the application is quitting
  };
  LaunchFacts launch_facts(std::uint64_t generation) const CALDERMOSS_EXCLUDES(mutex_);
  // The running agent service's process id, if one runs.
  std::optional<pid_t> child_pid() const CALDERMOSS_EXCLUDES(mutex_);
  // "<bundle version>-<build id>" of the runtime the current launch runs on, if any.
  std::optional<std::string> runtime_label() const CALDERMOSS_EXCLUDES(mutex_);

  // The current connection and its generation, or "Sidecar connection is not ready.".
  std::expected<std::pair<loopback_client::SidecarConnection, std::uint64_t>, std::string>
  connection_with_generation() const CALDERMOSS_EXCLUDES(mutex_);
  bool connection_is_current(std::uint64_t generation) const CALDERMOSS_EXCLUDES(mutex_);
  bool import_cleanup_connection_is_current(std::uint64_t generation) const
      CALDERMOSS_EXCLUDES(mutex_);

  SidecarHealth snapshot() const CALDERMOSS_EXCLUDES(mutex_);
  void set_status(SidecarStatus status, std::optional<SidecarFailure> failure = std::nullopt)
      CALDERMOSS_EXCLUDES(mutex_);
  void emit_status_change() CALDERMOSS_EXCLUDES(mutex_);
  void set_failure_details(const SidecarFailure& failure) CALDERMOSS_EXCLUDES(mutex_);
  void set_health_error_if_empty(std::string_view text) CALDERMOSS_EXCLUDES(mutex_);
  std::uint32_t increment_restart_count() CALDERMOSS_EXCLUDES(mutex_);
  void record_task_environment_recovery_failure(std::string phase, std::uint32_t attempt_count,
                                                std::string failure_category)
      CALDERMOSS_EXCLUDES(mutex_);
  void clear_task_environment_recovery_failure() CALDERMOSS_EXCLUDES(mutex_);

  // The receipt of a line read from `generation`'s agent service, while it is current and not
  // being stopped.
  std::optional<DiagnosticSourceReceipt> diagnostic_receipt(std::uint64_t generation) const
      CALDERMOSS_EXCLUDES(mutex_);
  // Writes one line to the running agent service's stdin unless it is being stopped. False when
  // nothing was written.
  bool write_diagnostics_line(std::string_view line) CALDERMOSS_EXCLUDES(mutex_);

  // Begins the check of the agent-service binary on the runtime now, so that the next launch
  // finds it done instead of hashing the file first. Later launches check again.
  void verify_ahead() CALDERMOSS_EXCLUDES(ahead_mutex_);
  // Starts a run loop unless one runs or the application is stopping.
  bool start() CALDERMOSS_EXCLUDES(mutex_);
  // Starts or joins the one health probe of the current generation and returns the snapshot
  // after it.
  SidecarHealth get_health() CALDERMOSS_EXCLUDES(mutex_);
  // Command bodies.
  json::Value get_sidecar_health() CALDERMOSS_EXCLUDES(mutex_);
  std::expected<json::Value, std::string> retry_sidecar_startup() CALDERMOSS_EXCLUDES(mutex_);

  // A read of a running agent service broke off: probe until it answers or the window ends.
  void reconnect_after_read_failure(std::uint64_t generation) CALDERMOSS_EXCLUDES(mutex_);

  // Quit: mark quitting (the page is told "quitting", nothing restarts).
  void begin_app_quit() CALDERMOSS_EXCLUDES(mutex_);
  // Writes the stop line once and waits until the agent service is gone, or the deadline.
  std::expected<void, async_runtime::WaitError> signal_shutdown_and_wait(
      const async_runtime::Deadline& deadline, bool* write_failed = nullptr)
      CALDERMOSS_EXCLUDES(mutex_);
  // Stops the agent service by force; a child stored later is stopped at once.
  void request_shutdown() CALDERMOSS_EXCLUDES(mutex_);
  // The exit path: quitting, the stop line, and a forced stop when the deadline passes.
  ShutdownResult shutdown_with_deadline(const async_runtime::Deadline& deadline)
      CALDERMOSS_EXCLUDES(mutex_);
  // Waits until no run loop is active (for tests and the end of the exit path).
  bool wait_for_run_loop_end(const async_runtime::Deadline& deadline) CALDERMOSS_EXCLUDES(mutex_);

  // Update shutdown. An output line that mentions the acknowledgement is consumed here, taken
  // or not; false for every other line.
  bool handle_update_shutdown_ack(std::string_view line, std::uint64_t reader_generation)
      CALDERMOSS_EXCLUDES(mutex_);
  void record_update_exit(std::uint64_t generation, UpdateExitKind kind, int code, bool terminated)
      CALDERMOSS_EXCLUDES(mutex_);
  // The exit handler may try an update settlement with the agent service of `generation`.
  bool can_probe_exit_settlement(std::uint64_t generation) const CALDERMOSS_EXCLUDES(mutex_);
  // Whether the agent service shut down for `ticket` as agreed, and the generation that did
  // (0 when none had been launched).
  std::pair<bool, std::uint64_t> update_shutdown_generation(const RestartTicket& ticket) const
      CALDERMOSS_EXCLUDES(mutex_);
  // Writes the update-shutdown frame (or, in hand-off mode with nothing launched, stops the
  // supervisor at once) and waits for the proof, both until the ticket's deadline. Fails with
  // kUpdateShutdownNotConfirmedText.
  std::expected<void, std::string> shutdown_for_update(const RestartTicket& ticket,
                                                       std::stop_token stop = {})
      CALDERMOSS_EXCLUDES(mutex_);
  // A preparation for `ticket` that will not install: the stop its shutdown asked for is taken
  // back, so a running agent service serves again and a gone one can be started. False when
  // the stop was not that shutdown's alone (a quit, a forced stop, another ticket).
  bool resume_after_update_shutdown(const RestartTicket& ticket) CALDERMOSS_EXCLUDES(mutex_);

  // The agent service asked for its runtime to be repaired, or a deferred repair is resumed:
  // starts a repair run unless the repair gate is closed (then the repair is marked deferred),
  // and launches again once the run has begun.
  void begin_runtime_repair() CALDERMOSS_EXCLUDES(mutex_);
  // The proof runtime retirement relies on: the current agent service reports the storage
  // capability and runs healthy on exactly this build and runtime.
  bool runtime_health_is_current(std::uint64_t generation, std::uint64_t probe,
                                 std::string_view build_id, std::string_view runtime_label) const
      CALDERMOSS_EXCLUDES(mutex_);
  // After a setup run the agent service of `generation` already runs on: forgets the claim and
  // probes again, so a new proof can be delivered.
  void retry_runtime_health_after_setup(std::string_view runtime_label, std::uint64_t generation)
      CALDERMOSS_EXCLUDES(mutex_);

  // A setup run produced a runtime: replaces the running agent service when it does not run on
  // it, so the next generation is launched there.
  void promote_runtime() CALDERMOSS_EXCLUDES(mutex_);

  const SupervisorConfig& config() const { return config_; }

 private:
  SidecarSupervisor(SupervisorConfig config, std::string app_instance_nonce);

  // What one launch left for the decision after it.
  struct Attempt;

  void emit_locked(std::string_view event, const json::Value& payload) CALDERMOSS_REQUIRES(mutex_);
  void emit_status_locked() CALDERMOSS_REQUIRES(mutex_);
  bool start_run_loop(bool afresh) CALDERMOSS_EXCLUDES(mutex_);
  void run_loop(std::stop_token stop) CALDERMOSS_EXCLUDES(mutex_);
  // The steps of one turn of the run loop.
  using Verification = std::expected<security::VerifiedExecutable, std::string>;
  Verification check_binary() const;
  std::optional<security::VerifiedExecutable> verify_executable()
      CALDERMOSS_EXCLUDES(mutex_, ahead_mutex_);
  Attempt run_attempt(const security::VerifiedExecutable& executable, std::stop_token stop)
      CALDERMOSS_EXCLUDES(mutex_);
  void follow_child(ChildProcess& child, std::uint64_t generation, Attempt& attempt,
                    std::stop_token stop) CALDERMOSS_EXCLUDES(mutex_);
  bool back_off(async_runtime::Duration wait, std::stop_token stop) CALDERMOSS_EXCLUDES(mutex_);
  std::optional<std::uint64_t> process_room() const;
  // Whether the attempt ended for the user's process limit.
  bool ended_at_process_limit(const Attempt& attempt) const;
  // Backs off, as long as the restart policy does after `limit_ends` failures and longer each
  // time, until the limit leaves a launch the room it needs; false when the application began
  // stopping.
  bool wait_for_process_room(const RestartDelays& delays, std::uint32_t limit_ends,
                             std::stop_token stop) CALDERMOSS_EXCLUDES(mutex_);
  // The agent service exited asking for a repair; true when the repair is to begin.
  bool repair_requested(const Attempt& attempt, const RestartDelays& delays, std::stop_token stop)
      CALDERMOSS_EXCLUDES(mutex_);
  void end_run_loop() CALDERMOSS_EXCLUDES(mutex_);
  // The repair's admission and its run; true when the run began.
  bool admit_runtime_repair() CALDERMOSS_EXCLUDES(mutex_);

  void handle_stdout_line(const std::string& line, std::uint64_t generation, Attempt& attempt)
      CALDERMOSS_EXCLUDES(mutex_);
  void spawn_probe(ProbeTicket ticket) CALDERMOSS_EXCLUDES(mutex_);
  // Takes a probe's answer in, and what follows from it.
  void finish_probe(const ProbeTicket& ticket, std::expected<SidecarApiHealth, std::string> result)
      CALDERMOSS_EXCLUDES(mutex_);
  void spawn_upgrade_snapshot_acknowledgement(UpgradeSnapshotTicket ticket)
      CALDERMOSS_EXCLUDES(mutex_);
  void acknowledge_upgrade_snapshot(const UpgradeSnapshotTicket& ticket, std::stop_token stop)
      CALDERMOSS_EXCLUDES(mutex_);
  bool post_upgrade_snapshot_health(const UpgradeSnapshotTicket& ticket)
      CALDERMOSS_EXCLUDES(mutex_);
  void spawn_startup_deadline(std::uint64_t generation) CALDERMOSS_EXCLUDES(mutex_);
  void spawn_reconnect() CALDERMOSS_EXCLUDES(mutex_);
  void emit_sidecar_restart_activity(std::uint32_t restart_count, std::optional<int> exit_code)
      CALDERMOSS_EXCLUDES(mutex_);
  bool clear_child() CALDERMOSS_EXCLUDES(mutex_);
  // The runtime a launch was given: whether it was ready, and its bundle version and build id.
  struct LaunchRuntime {
    bool ready = false;
    std::optional<std::string> label;
    std::optional<runtime::manager::DirectoryIdentity> identity;
  };
  // The options of one launch, or the failure's text.
  std::expected<LaunchOptions, std::string> launch_options(
      const security::VerifiedExecutable& executable, const secret::SecretString& token,
      const std::string& nonce, LaunchRuntime& launched) CALDERMOSS_EXCLUDES(mutex_);
  void wait_for_initial_runtime_setup(std::stop_token stop) CALDERMOSS_EXCLUDES(mutex_);

  SupervisorConfig config_;
  // Taken after the runtime setup manager's lock, never before it (the manager calls back in
  // under its own), and held while events go to the page, so they leave in the order of the
  // changes. Never held across a child's I/O or a request.
  mutable locking::Mutex mutex_;
  SupervisorState state_ CALDERMOSS_GUARDED_BY(mutex_);
  async_runtime::Notifier lifecycle_changed_;
  async_runtime::Notifier probe_finished_;
  locking::Mutex ahead_mutex_;
  std::optional<async_runtime::JoinHandle<Verification>> ahead_ CALDERMOSS_GUARDED_BY(ahead_mutex_);
};

// The task shutdown identity: SHA-256 hex of "caldermoss-task-shutdown-v1:" and the host UUID,
// ":", and the SHA-256 hex of the boot session identifier. Absent when either cannot be read.
std::optional<std::string> task_shutdown_identity(std::string_view machine_id,
                                                  std::string_view boot_id);
std::optional<std::string> current_task_shutdown_identity();

}  // namespace caldermoss::sidecar
