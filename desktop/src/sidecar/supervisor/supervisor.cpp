/*
 * Keeps one agent service running and answers for its health. A run loop on its own task verifies
 * the binary, launches it, follows its output until it ends, then chooses between relaunch,
 * repair, back-off and giving up. Ready lines lead to health probes, whose results drive the
 * status, the runtime promotion and the upgrade acknowledgement. The shared state sits in state_
 * behind mutex_, and calls into the runtime manager are made without that lock, since the
 * manager's lock comes first. Waiters note a signal's generation before they check the state, so
 * that a change between the two is not slept through.
 */
#include "sidecar/supervisor/supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "digest/digest.hpp"
#include "log/log.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/storage_paths/local_storage_paths.hpp"
#include "sidecar/supervisor/process.hpp"
#include "sidecar/supervisor/process_room.hpp"
#include "sidecar/supervisor/runtime_environment.hpp"
#include "sidecar/supervisor/supervisor_output.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

// POSIX leaves the declaration of this variable to the program; launch_options copies the allowed
// entries from it.
extern char** environ;

namespace caldermoss::sidecar {

using async_runtime::Deadline;
using async_runtime::TimePoint;

namespace {

constexpr std::string_view kVerificationFailedText =
    "The bundled local-service binary could not be verified.";
constexpr std::string_view kLaunchFailedText = "Caldermoss could not launch local services.";
const std::string kProcessLimitText = fmt::format(
    "Caldermoss could not launch local services: {}. Close some programs; they start again once "
    "there is room.",
    process::kProcessLimitReached);
const std::string kNoWatchText = fmt::format(
    "Caldermoss could not check on local services: {}. Close some programs, then retry.",
    process::kProcessLimitReached);
constexpr std::string_view kStderrText = "Local services reported a startup error.";
constexpr std::string_view kUndeliveredText = "A live Caldermoss update could not be delivered.";
constexpr std::string_view kRetryRefusedText =
    "Caldermoss could not start another local-service recovery attempt.";

// Wall-clock time, for timestamps that leave the process. Deadlines and windows are measured on
// config_.clock instead, which a test can replace.
std::int64_t wall_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A trailing '*' makes an entry a prefix: "LC_*" lets through "LC_ALL" and also "LC_" itself, and
// a lone "*" lets through every name. Without it the whole name must match, with case counted.
bool name_inherited(std::string_view name, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
    if (!a.empty() && a.back() == '*') {
      return name.starts_with(std::string_view(a).substr(0, a.size() - 1));
    }
    return name == a;
  });
}

}  // namespace

// What one launch came to. run_attempt and the calls below it fill it on the run loop's thread and
// run_loop reads it afterwards, so it needs no lock.
struct SidecarSupervisor::Attempt {
  std::optional<SidecarFailure> launch_failure;
  std::optional<SidecarFailure> startup_failure;   // reported by the service's start-up line
  std::optional<SidecarFailure> disqualification;  // by a health reply of this launch
  bool ready_seen = false;
  bool refused = false;        // the application began stopping before the launch
  bool process_limit = false;  // its process could not be made for the user's process limit
  bool came_up = false;        // it reported itself healthy
  // Absent when a signal ended the child, when the wait was stopped and when nothing was launched.
  // An absent code therefore never equals kRepairExitStatus.
  std::optional<int> exit_code;
  std::uint64_t generation = 0;
};

namespace {

// The agent service asks for a repair of the runtime it runs on by exiting with this status.
constexpr int kRepairExitStatus = 86;

// The switch has no default label, so a compiler can warn when a new code is left out. Such a
// value would fall through to unexpected_exit.
runtime::manager::SidecarFailureCode promotion_failure(SidecarFailureCode code) {
  using Promotion = runtime::manager::SidecarFailureCode;
  switch (code) {
    case SidecarFailureCode::storage_writer_in_use:
      return Promotion::storage_writer_in_use;
    case SidecarFailureCode::startup_failed:
      return Promotion::startup_failed;
    case SidecarFailureCode::launch_failed:
      return Promotion::launch_failed;
    case SidecarFailureCode::process_limit:
      return Promotion::process_limit;
    case SidecarFailureCode::unexpected_exit:
      break;
  }
  return Promotion::unexpected_exit;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Supervisor

std::expected<std::shared_ptr<SidecarSupervisor>, std::string> SidecarSupervisor::create(
    SupervisorConfig config) {
  // Drawn once for each supervisor and handed unchanged to each launch, whereas run_attempt draws
  // a new token every time.
  CALDERMOSS_TRY_MAP(nonce, random::token(48, random::kAlphanumeric),
                     [](random::RandomError e) { return std::move(e.message); });
  // The object has to be owned by a shared_ptr from the start: the tasks it spawns take
  // shared_from_this to keep it alive while they run.
  std::shared_ptr<SidecarSupervisor> s(
      new SidecarSupervisor(std::move(config), std::string(nonce.reveal())));
  if (s->config_.runtime_setup) {
    // Weak: the manager lives as long as the application and must not keep us alive.
    std::weak_ptr<SidecarSupervisor> weak = s;
    s->config_.runtime_setup->set_promoter([weak](runtime::manager::SetupMode mode) {
      auto self = weak.lock();
      if (!self)
        return;
      // After a later setup run the launch that is already up may owe its runtime a new health
      // confirmation, so its claim is rearmed first. promote_runtime then decides whether that
      // launch is replaced at all.
      if (mode != runtime::manager::SetupMode::startup) {
        const std::uint64_t current = self->generation();
        if (auto key = self->config_.runtime_setup->health_rearm_key(current))
          self->retry_runtime_health_after_setup(*key, current);
      }
      self->promote_runtime();
    });
  }
  return s;
}

SidecarSupervisor::SidecarSupervisor(SupervisorConfig config, std::string app_instance_nonce)
    : config_(std::move(config)) {
  state_.app_instance_nonce = std::move(app_instance_nonce);
}

SidecarSupervisor::~SidecarSupervisor() = default;

std::uint64_t SidecarSupervisor::generation() const {
  locking::Lock lock(mutex_);
  return state_.generation;
}

std::string SidecarSupervisor::app_instance_nonce() const {
  locking::Lock lock(mutex_);
  return state_.app_instance_nonce;
}

// The four facts are read under one lock, so they describe the same moment. Separate getters could
// mix two launches.
SidecarSupervisor::LaunchFacts SidecarSupervisor::launch_facts(std::uint64_t g) const {
  locking::Lock lock(mutex_);
  return LaunchFacts{state_.generation_live(g), state_.child_on_ready_runtime,
                     state_.startup_completion_accepted, state_.quitting};
}

std::optional<pid_t> SidecarSupervisor::child_pid() const {
  locking::Lock lock(mutex_);
  if (!state_.child)
    return std::nullopt;
  return state_.child->pid();
}

std::optional<std::string> SidecarSupervisor::runtime_label() const {
  locking::Lock lock(mutex_);
  return state_.runtime_label;
}

// Endpoint, token and generation are taken together, so a caller can later ask
// connection_is_current whether its reply still belongs to the launch it talked to. The connection
// gets its own clone of the token, because the state may drop its copy meanwhile.
std::expected<std::pair<loopback_client::SidecarConnection, std::uint64_t>, std::string>
SidecarSupervisor::connection_with_generation() const {
  locking::Lock lock(mutex_);
  if (!state_.host || !state_.token || !state_.port) {
    return std::unexpected(std::string(loopback_client::kNotReadyText));
  }
  return std::make_pair(
      loopback_client::SidecarConnection(*state_.host, state_.token->clone(), *state_.port),
      state_.generation);
}

// Stricter than the import clean-up check below: a shutdown that has merely been requested already
// makes the connection stale here.
bool SidecarSupervisor::connection_is_current(std::uint64_t g) const {
  locking::Lock lock(mutex_);
  return g == state_.generation && !state_.generation_retired && state_.host && state_.token &&
         state_.shutdown == ShutdownPhase::none;
}

// Import clean-up may still use the connection while a shutdown is requested, as the child is then
// ending in order. Only the forced phase, set by request_shutdown, rules it out.
bool SidecarSupervisor::import_cleanup_connection_is_current(std::uint64_t g) const {
  locking::Lock lock(mutex_);
  return g == state_.generation && !state_.generation_retired && state_.host && state_.token &&
         state_.shutdown != ShutdownPhase::forced;
}

SidecarHealth SidecarSupervisor::snapshot() const {
  locking::Lock lock(mutex_);
  return state_.health_snapshot();
}

// Callers hold mutex_, so events leave in the order of the state changes. The callback runs under
// that lock too and should not come back into this class.
void SidecarSupervisor::emit_locked(std::string_view event, const json::Value& payload) {
  if (config_.emit)
    config_.emit(event, payload);
}

// The state decides whether there is anything new to report, so this can be called after any
// change without checking first. It must run in the same locked section as the change, or another
// thread could report its own status in between.
void SidecarSupervisor::emit_status_locked() {
  const auto event = state_.next_status_event();
  if (!event)
    return;
  json::Value payload = json::Value::object();
  payload["status"] = std::string(to_string(event->status));
  payload["generation"] = event->generation;
  emit_locked(kSidecarStatusEvent, payload);
}

void SidecarSupervisor::set_status(SidecarStatus status, std::optional<SidecarFailure> failure) {
  locking::Lock lock(mutex_);
  state_.set_status(status, failure);
  emit_status_locked();
}

void SidecarSupervisor::emit_status_change() {
  locking::Lock lock(mutex_);
  emit_status_locked();
}

void SidecarSupervisor::set_failure_details(const SidecarFailure& failure) {
  locking::Lock lock(mutex_);
  state_.health.last_error = failure.message;
  state_.health.last_error_code = failure.code;
}

// Keeps the first error. A later general text, such as the one for stderr output, must not cover a
// more exact cause.
void SidecarSupervisor::set_health_error_if_empty(std::string_view text) {
  locking::Lock lock(mutex_);
  if (!state_.health.last_error)
    state_.health.last_error = std::string(text);
}

std::uint32_t SidecarSupervisor::increment_restart_count() {
  locking::Lock lock(mutex_);
  return state_.count_restart();
}

void SidecarSupervisor::record_task_environment_recovery_failure(std::string phase,
                                                                 std::uint32_t attempt_count,
                                                                 std::string failure_category) {
  locking::Lock lock(mutex_);
  state_.health.task_environment_recovery = TaskEnvironmentRecoveryDiagnostic{
      std::move(phase), attempt_count, epoch_timestamp(wall_millis()), std::move(failure_category)};
}

void SidecarSupervisor::clear_task_environment_recovery_failure() {
  locking::Lock lock(mutex_);
  state_.health.task_environment_recovery.reset();
}

// A receipt is given only while this generation has a stored child that is neither retired, nor
// being stopped, nor marked for replacement. An empty promotion_replaces compares unequal to any
// generation, so it does not block.
std::optional<DiagnosticSourceReceipt> SidecarSupervisor::diagnostic_receipt(
    std::uint64_t generation) const {
  locking::Lock lock(mutex_);
  if (state_.stopping() || state_.generation != generation || state_.generation_retired ||
      !state_.child || state_.promotion_replaces == generation)
    return std::nullopt;
  return DiagnosticSourceReceipt(weak_from_this(), generation);
}

// Runs the same test again when the work is done, since the launch may have ended in the meantime.
// The receipt holds the supervisor weakly, and one that is gone counts as a refusal.
bool DiagnosticSourceReceipt::allows_completion() const {
  auto supervisor = supervisor_.lock();
  return supervisor && supervisor->diagnostic_receipt(generation_).has_value();
}

// The handle is copied under the lock, so it stays valid even if the run loop clears the child
// during the write. False covers both a line that was not sent and one that was cut off.
bool SidecarSupervisor::write_diagnostics_line(std::string_view line) {
  std::shared_ptr<ChildHandle> child;
  {
    locking::Lock lock(mutex_);
    if (state_.stopping() || state_.generation_retired || !state_.child ||
        state_.promotion_replaces == state_.generation)
      return false;
    child = state_.child;
  }
  // Written without our lock: an agent service that stops reading holds up only this line.
  return child->write_stdin(line,
                            Deadline::after(*config_.clock, config_.timings.stdin_write_limit));
}

bool SidecarSupervisor::clear_child() {
  {
    locking::Lock lock(mutex_);
    state_.clear_child();
  }
  // Notified after the child is gone from the state: signal_shutdown_and_wait and
  // shutdown_for_update wake here and must find the new state when they look.
  lifecycle_changed_.notify();
  // Without runtime promotion no exit is a promotion exit.
  return false;
}

// ---------------------------------------------------------------------------------------------
// Start loop

bool SidecarSupervisor::start() {
  return start_run_loop(false);
}

// False means only that the state did not let a loop begin. When no thread could be made for it
// the result is still true, and the failure shows in the status. The task holds a strong
// reference, so the supervisor lives at least as long as its loop.
bool SidecarSupervisor::start_run_loop(bool afresh) {
  {
    locking::Lock lock(mutex_);
    if (!state_.begin_run_loop(afresh))
      return false;
  }
  set_status(SidecarStatus::starting);
  auto self = shared_from_this();
  const auto loop = config_.runtime->spawn([self](std::stop_token stop) { self->run_loop(stop); });
  if (loop.refused()) {
    // No thread for the loop (the user's process limit): a launch that failed, which a retry
    // may start again once threads are free.
    set_status(SidecarStatus::unavailable, SidecarFailure{std::string(kLaunchFailedText), true,
                                                          SidecarFailureCode::launch_failed});
    // begin_run_loop has already claimed the loop, and no task will run to give it back. Without
    // this, wait_for_run_loop_end would wait for a loop that does not exist.
    end_run_loop();
  }
  return true;
}

// Collects everything one launch is given and notes in `launched` which runtime it will use. Each
// failure is a fixed text fit for the page, which run_attempt passes on as the launch failure.
std::expected<LaunchOptions, std::string> SidecarSupervisor::launch_options(
    const security::VerifiedExecutable& executable, const secret::SecretString& token,
    const std::string& nonce, LaunchRuntime& launched) {
  LaunchOptions options;
  options.executable_fd = executable.fd();
  options.argv0 = security::sidecar_runtime_filename();
  auto& env = options.environment;
  // The environment is built from nothing, and only allowed names are copied. Each entry is split
  // at its first '=', so "A=b=c" is looked up as "A" and copied whole. Entries without '=' are
  // skipped.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos)
      continue;
    if (name_inherited(entry.substr(0, eq), config_.inherited_environment)) {
      env.emplace_back(entry);
    }
  }
  auto paths = storage::ensure_local_storage_paths(config_.app_data_dir);
  if (!paths)
    return std::unexpected(std::string(kLaunchFailedText));
  const auto set = [&](std::string_view name, std::string_view value) {
    env.push_back(fmt::format("{}={}", name, value));
  };
  // The token is joined to its name inside a secret buffer and travels in the separate secret
  // list, so it does not pass through the ordinary strings of `env`.
  auto token_entry = secret::SecretBuffer::copy_of("CALDERMOSS_SIDECAR_TOKEN=");
  token_entry.append(token.reveal());
  options.secret_environment.emplace_back(std::move(token_entry));
  set("CALDERMOSS_APP_INSTANCE_NONCE", nonce);
  set("CALDERMOSS_SIDECAR_VERSION", kSidecarVersion);
  // A configured source that has no context fails the launch, while having no source is normal and
  // sends the fixed empty context.
  if (config_.diagnostics.launch_context) {
    auto context = config_.diagnostics.launch_context();
    if (!context)
      return std::unexpected(std::string(kDiagnosticContextUnavailableText));
    set("CALDERMOSS_DIAGNOSTICS_CONTEXT", *context);
  } else {
    set("CALDERMOSS_DIAGNOSTICS_CONTEXT", kEmptyDiagnosticsContext);
  }
  const runtime::manager::SidecarRuntimeLaunch runtime =
      config_.runtime_setup ? config_.runtime_setup->sidecar_launch()
                            : runtime::manager::SidecarRuntimeLaunch{};
  const char* inherited_path = std::getenv("PATH");
  auto runtime_env = runtime_environment(
      runtime, inherited_path ? std::optional<std::string_view>(inherited_path) : std::nullopt);
  if (!runtime_env)
    return std::unexpected(std::string(kLaunchFailedText));
  for (const auto& [name, value] : *runtime_env)
    set(name, value);
  // Taken from the same answer that produced the variables above, so the owner and label that
  // run_attempt records match what the child was told. A bundle version of "1.4" with build id
  // "b7" gives the label "1.4-b7".
  launched.ready = runtime.ready;
  launched.identity = runtime.identity;
  if (runtime.launch)
    launched.label = fmt::format("{}-{}", runtime.launch->bundle_version, runtime.launch->build_id);
  std::error_code ec;
  // When the link cannot be read, the variable is left out and the launch goes on.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec)
    set("CALDERMOSS_NATIVE_PROCESS_OWNER", exe.string());
  set("CALDERMOSS_TASK_SHUTDOWN_IDENTITY", current_task_shutdown_identity().value_or(""));
  set("CALDERMOSS_APP_DATA_DIR", text::lossy_utf8(paths->app_data_dir.string()));
  set("CALDERMOSS_SQLITE_PATH", text::lossy_utf8(paths->database_path.string()));
  set("CALDERMOSS_OBJECT_STORE_DIR", text::lossy_utf8(paths->object_store_dir.string()));
  return options;
}

// The exit code is null when there is none to report, for instance after a signal. The payload is
// built before the lock is taken, and only the emit needs it.
void SidecarSupervisor::emit_sidecar_restart_activity(std::uint32_t restart_count,
                                                      std::optional<int> exit_code) {
  const std::string created = epoch_timestamp(wall_millis());
  json::Value payload = json::Value::object();
  payload["id"] = fmt::format("sidecar-restart-{}-{}", restart_count, created);
  payload["type"] = "runtime.sidecar.restarted";
  payload["severity"] = "warning";
  payload["message"] = "Sidecar restarted after an unexpected exit.";
  payload["createdAt"] = created;
  json::Value metadata = json::Value::object();
  metadata["restartCount"] = restart_count;
  metadata["exitCode"] = exit_code ? json::Value(*exit_code) : json::Value(nullptr);
  payload["metadata"] = std::move(metadata);
  locking::Lock lock(mutex_);
  emit_locked(kActivityEvent, payload);
}

// Each round makes one launch and blocks until it has ended. The checks after it go from the
// special ends to the general one: refused or stopping, repair, replacement, disqualification,
// process limit, then an ordinary failure that spends one attempt. An earlier check moved down
// would have its case treated as a crash.
void SidecarSupervisor::run_loop(std::stop_token stop) {
  // Takes mutex_, so it must not be called with the lock held.
  const auto stopping = [&] {
    locking::Lock lock(mutex_);
    return state_.stopping() || stop.stop_requested();
  };
  const RestartDelays delays{config_.timings.restart_short, config_.timings.restart_medium,
                             config_.timings.restart_long};
  std::uint32_t failed_attempts = 0;
  // Ends at the user's process limit in a row: each waits longer, up to the longest back-off.
  std::uint32_t limit_ends = 0;
  bool repair = false;
  while (!stopping()) {
    // Checked again for each launch, so that every child runs from a file verified for that
    // launch. On failure verify_executable has already set the status, and the loop just ends.
    auto executable = verify_executable();
    if (!executable)
      break;
    Attempt attempt = run_attempt(*executable, stop);
    if (attempt.refused || stopping())
      break;
    // A repair is not a crash: the loop ends without a restart and the repair launches again.
    if (!attempt.launch_failure && !attempt.disqualification &&
        attempt.exit_code == kRepairExitStatus) {
      repair = repair_requested(attempt, delays, stop);
      break;
    }
    bool replaced = false;
    {
      // promote_runtime marked this generation before it terminated the child. The mark is taken
      // off here, so that it counts for this one end only.
      locking::Lock lock(mutex_);
      replaced = state_.promotion_replaces == attempt.generation;
      if (replaced)
        state_.promotion_replaces.reset();
    }
    if (replaced) {
      // The launch was stopped by us to change runtimes, so earlier failures no longer count and
      // the next launch follows without a wait.
      failed_attempts = 0;
      continue;
    }
    // Stopped by us for its health reply: nothing restarted, and the same file would only be
    // disqualified again.
    if (attempt.disqualification) {
      set_status(SidecarStatus::unavailable, attempt.disqualification);
      if (config_.runtime_setup)
        (void)config_.runtime_setup->fail_sidecar_promotion(
            promotion_failure(attempt.disqualification->code));
      break;
    }

    const bool at_limit = ended_at_process_limit(attempt);
    // Counts limit ends in a row only. Two of them followed by an ordinary crash bring it back to
    // 0, and the next limit end starts at the shortest wait again.
    limit_ends = at_limit ? limit_ends + 1 : 0;
    SidecarFailure failure =
        attempt.launch_failure ? *attempt.launch_failure
                               : ended_attempt_failure(attempt.disqualification,
                                                       attempt.startup_failure, attempt.ready_seen);
    if (at_limit)
      failure = SidecarFailure{kProcessLimitText, true, SidecarFailureCode::process_limit};
    if (config_.runtime_setup)
      (void)config_.runtime_setup->fail_sidecar_promotion(promotion_failure(failure.code));
    // Only an end nobody announced: not a launch that never ran, not a service we stopped for
    // its health reply, not one that reported its own start-up failure, not the limit.
    if (!at_limit && !attempt.launch_failure && !attempt.disqualification &&
        !attempt.startup_failure && config_.diagnostics.unexpected_exit)
      config_.diagnostics.unexpected_exit();
    emit_sidecar_restart_activity(increment_restart_count(), attempt.exit_code);
    if (at_limit) {
      // Not the service's fault: no attempt of the budget is spent, and it is launched again
      // once there is room.
      set_status(SidecarStatus::recovering, failure);
      // Once until a launch is healthy again, however often it is launched meanwhile.
      bool say = false;
      {
        locking::Lock lock(mutex_);
        // exchange returns the old value. The first limit end finds false and logs, and later ones
        // find true and stay silent until the flag is reset.
        say = !std::exchange(state_.process_limit_said, true);
      }
      if (say)
        log::always("{}", kProcessLimitText);
      if (!wait_for_process_room(delays, limit_ends, stop))
        break;
      continue;
    }
    // Held at kMaxFailedAttempts, so restart_step is never asked about a higher count, however
    // long the failures go on.
    failed_attempts = std::min(failed_attempts + 1, kMaxFailedAttempts);
    const RestartStep step = restart_step(failed_attempts, std::move(failure), delays);
    set_status(step.status, step.failure);
    // A step without a back-off means the budget is used up, and a false back_off means a stop.
    // Both end the loop with the status set just above.
    if (!step.back_off || !back_off(*step.back_off, stop))
      break;
  }
  // The repair is decided before the loop is seen to end, so whoever waits for the end finds it
  // started or deferred.
  const bool repairing = repair && !stopping() && admit_runtime_repair();
  // The loop has to be marked as ended before start() asks for the next one, since at most one may
  // be active.
  end_run_loop();
  if (repairing)
    (void)start();
}

// Tells run_loop whether a repair may follow this exit. False means the repairs are used up or a
// stop arrived during the back-off.
bool SidecarSupervisor::repair_requested(const Attempt& attempt, const RestartDelays& delays,
                                         std::stop_token stop) {
  // Its use of the runtime ended in order: the exit may settle it, whatever the repair runs on.
  if (config_.runtime_setup)
    config_.runtime_setup->record_repair_exit(attempt.generation);
  std::uint32_t failed = 0;
  {
    locking::Lock lock(mutex_);
    // The count is that of failed repairs: 0 lets this one go ahead at once, while any higher
    // number is put through the same restart steps as crashes.
    failed = state_.count_repair_request();
  }
  if (failed == 0)
    return true;
  // A repair that did not lead to a healthy launch failed: the next waits out the back-off, and
  // the last pauses recovery instead of repairing again.
  RestartStep step = restart_step(
      failed, ended_attempt_failure(std::nullopt, attempt.startup_failure, attempt.ready_seen),
      delays);
  set_status(step.status, step.failure);
  if (!step.back_off) {
    if (config_.runtime_setup)
      (void)config_.runtime_setup->fail_sidecar_promotion(promotion_failure(step.failure.code));
    return false;
  }
  return back_off(*step.back_off, stop);
}

// For callers outside the run loop. The loop itself does the same two steps, but with end_run_loop
// between them.
void SidecarSupervisor::begin_runtime_repair() {
  if (admit_runtime_repair())
    (void)start();
}

// True means that a repair run was registered with the manager, and only then may the caller start
// a new loop. False covers no manager, a closed gate and a refused run.
bool SidecarSupervisor::admit_runtime_repair() {
  const auto& manager = config_.runtime_setup;
  if (!manager)
    return false;
  auto guard = manager->repair_gate()->enter();
  if (!guard) {
    // Closed for an update or the exit: whoever reopens it resumes the repair.
    manager->repair_deferred().store(true);
    return false;
  }
  // The mark is cleared before the run begins: from here the repair is no longer owed, and a later
  // reopening of the gate must not start a second one.
  manager->repair_deferred().store(false);
  manager->prepare_repair();
  // The guard moves into the run, so the gate stays entered for as long as the run keeps it and
  // not just for this call.
  return manager->begin_registered(runtime::manager::SetupMode::repair, std::move(*guard));
}

// Replaces the running child when its runtime is out of date, or starts a loop when nothing runs.
// The manager has to be asked without mutex_, so the generation and child seen before the question
// are compared again after it, and the question is repeated if the child changed.
void SidecarSupervisor::promote_runtime() {
  const auto& manager = config_.runtime_setup;
  if (!manager)
    return;
  std::shared_ptr<ChildHandle> replaced;
  for (;;) {
    std::uint64_t current = 0;
    std::shared_ptr<ChildHandle> asked_about;
    {
      locking::Lock lock(mutex_);
      current = state_.generation;
      asked_about = state_.child;
    }
    // Asked without our lock: the manager's lock comes first.
    if (!manager->launched_runtime_outdated(current))
      return;
    locking::Lock lock(mutex_);
    // A newer launch needs no help from here: run_attempt asks the manager about it once its child
    // is stored.
    if (state_.stopping() || state_.generation != current)
      return;
    // A child stored while the manager was asked may have registered its runtime since: the
    // answer was about the state before it, so ask again.
    if (state_.child != asked_about)
      continue;
    if (state_.child && !state_.generation_retired) {
      // Set before the child is told to stop. Otherwise the run loop could see the end first and
      // count it as an unexpected exit.
      state_.promotion_replaces = current;
      replaced = state_.child;
    }
    break;
  }
  if (replaced) {
    replaced->terminate(config_.timings.kill_grace);
    return;
  }
  // Nothing runs (the loop ended or never began): launch on the new runtime.
  (void)start();
}

// Reads only the configuration and no shared state, so verify_ahead can run it on another thread.
SidecarSupervisor::Verification SidecarSupervisor::check_binary() const {
  return security::verify_sidecar_binary(
      config_.locations, config_.expected_digest
                             ? std::optional<std::string_view>(*config_.expected_digest)
                             : std::nullopt);
}

// Starts the check early, so that the first launch need not wait for all of it. The result is kept
// in ahead_ under its own mutex until verify_executable collects it.
void SidecarSupervisor::verify_ahead() {
  auto self = shared_from_this();
  auto check = config_.runtime->spawn([self] { return self->check_binary(); });
  locking::Lock lock(ahead_mutex_);
  ahead_ = std::move(check);
}

std::optional<security::VerifiedExecutable> SidecarSupervisor::verify_executable() {
  std::optional<async_runtime::JoinHandle<Verification>> ahead;
  {
    locking::Lock lock(ahead_mutex_);
    // The swap takes the early result away, so it serves one launch at most and later launches
    // check the file afresh. The join below happens after the lock is released, because the check
    // may still be running.
    ahead.swap(ahead_);
  }
  std::optional<Verification> checked;
  if (ahead) {
    // A join without a result, as when the task could not do its work, is not a failed
    // verification. The check is then made on this thread.
    if (auto joined = ahead->join())
      checked.emplace(std::move(*joined));
  }
  if (!checked)
    checked.emplace(check_binary());
  auto& verified = *checked;
  if (verified)
    return std::move(*verified);
  // The verifier's own text names paths: the page gets the fixed one.
  set_status(SidecarStatus::verification_failed,
             SidecarFailure{std::string(kVerificationFailedText), false,
                            SidecarFailureCode::startup_failed});
  return std::nullopt;
}

// Takes one launch from waiting for the runtime to the end of the child. The generation is opened
// first, then come the options, the process, the owner's registration and the storing of the
// child. The call returns only when follow_child has seen the child end, or earlier when there is
// none.
SidecarSupervisor::Attempt SidecarSupervisor::run_attempt(
    const security::VerifiedExecutable& executable, std::stop_token stop) {
  Attempt attempt;
  wait_for_initial_runtime_setup(stop);
  // A token that could not be made does not return at once. The launch is still opened with an
  // empty token and then takes the common failure path below, so it has a generation like any
  // other.
  auto token = random::token(48, random::kAlphanumeric);
  std::uint64_t generation = 0;
  std::string nonce;
  std::optional<secret::SecretString> launch_token;
  if (token)
    launch_token = token->clone();
  {
    locking::Lock lock(mutex_);
    const bool begun = state_.prepare_launch(std::move(launch_token), config_.clock->now());
    // Read in the same locked section that opened the launch. After the lock is released another
    // thread may move the number on.
    generation = state_.generation;
    attempt.generation = generation;
    nonce = state_.app_instance_nonce;
    // Sent before the refusal is looked at, so that a status changed by prepare_launch is reported
    // either way.
    emit_status_locked();
    if (!begun) {
      attempt.refused = true;
      return attempt;
    }
  }

  std::optional<ChildProcess> child;
  LaunchRuntime launched;
  std::string failure_text(kLaunchFailedText);
  if (token) {
    if (auto options = launch_options(executable, *token, nonce, launched)) {
      if (auto started = ChildProcess::start(std::move(*options), *config_.clock))
        child.emplace(std::move(*started));
      else
        attempt.process_limit = started.error().process_limit();
    } else {
      failure_text = std::move(options.error());
    }
  }
  if (!child) {
    {
      locking::Lock lock(mutex_);
      // A shutdown waits while a launch is under way, because a child may still appear. Clearing
      // the flag and then notifying tells it that none will come.
      state_.launch_in_progress = false;
    }
    lifecycle_changed_.notify();
    // The system's own text is dropped: it may name private paths.
    attempt.launch_failure =
        SidecarFailure{std::move(failure_text), true, SidecarFailureCode::launch_failed};
    return attempt;
  }

  // The runtime knows what this launch runs on before a promotion can see the child: a child
  // found without its owner would count as outdated and be replaced for nothing. Outside our
  // lock: the manager's lock comes first.
  if (launched.identity && config_.runtime_setup)
    config_.runtime_setup->register_runtime_owner(generation, *launched.identity);
  bool stored = false;
  {
    locking::Lock lock(mutex_);
    // Refused when the state no longer wants a child, for example after a stop during the launch.
    stored = state_.store_launched_child(child->handle());
    if (stored) {
      state_.child_on_ready_runtime = launched.ready;
      if (state_.generation == generation)
        state_.runtime_label = launched.label;
    }
  }
  // A child that was not stored is told to stop but is still followed below, so its end is waited
  // for and reported like any other.
  if (!stored)
    child->handle()->terminate(config_.timings.kill_grace);
  lifecycle_changed_.notify();
  if (stored && config_.hooks.child_stored)
    config_.hooks.child_stored(generation);
  // A run that ended while this launch was being made asked to promote before there was a child
  // to replace: do it now.
  if (stored && config_.runtime_setup &&
      config_.runtime_setup->launched_runtime_outdated(generation))
    promote_runtime();
  if (stored) {
    emit_status_change();
    spawn_startup_deadline(generation);
    // The first health probe follows the service's ready line; its client (libcurl, loaded on
    // first use) is made while the service starts. Loading a library holds back every thread
    // this process starts, and little else starts now.
    loopback_client::prepare();
  }
  follow_child(*child, generation, attempt, stop);
  return attempt;
}

// Holds back the first launch only: generation 0 means that no launch has been opened yet. It must
// therefore run before prepare_launch.
void SidecarSupervisor::wait_for_initial_runtime_setup(std::stop_token stop) {
  if (!config_.runtime_setup)
    return;
  {
    locking::Lock lock(mutex_);
    if (state_.generation != 0)
      return;
  }
  // A quick start-up setup lets the first launch run on the runtime; a slow one is not waited
  // out, whatever it ends with.
  (void)config_.runtime_setup->wait_for_initial_setup(
      Deadline::after(*config_.clock, config_.timings.initial_setup_wait), std::move(stop));
}

// Reads the child's events until its end. Inside the switch, continue asks for the next event,
// while break leaves the switch and then the loop. Lines are handled on this thread, so further
// output waits until the current line is dealt with.
void SidecarSupervisor::follow_child(ChildProcess& child, std::uint64_t generation,
                                     Attempt& attempt, std::stop_token stop) {
  DiagnosticOutput output;
  for (;;) {
    ChildEvent event = child.next_event(stop);
    switch (event.kind) {
      case ChildEvent::Kind::stdout_bytes:
        // One chunk may hold several lines or only part of one. `output` keeps the unfinished rest
        // for the next chunk.
        for (const auto& line : output.push(event.bytes))
          handle_stdout_line(line, generation, attempt);
        continue;
      case ChildEvent::Kind::stderr_bytes:
        if (!event.bytes.empty())
          set_health_error_if_empty(kStderrText);
        continue;
      case ChildEvent::Kind::terminated:
        // Text after the last newline would be lost at the end of the stream. It is handled as a
        // line of its own before the exit is recorded.
        if (auto last = output.finish())
          handle_stdout_line(*last, generation, attempt);
        attempt.exit_code = event.exit_code;
        // Recorded before clear_child notifies: shutdown_for_update wakes on that notice and reads
        // the exit from its record. The 0 given for a missing code has no meaning beside
        // without_code.
        record_update_exit(
            generation, event.exit_code ? UpdateExitKind::with_code : UpdateExitKind::without_code,
            event.exit_code.value_or(0), true);
        break;
      case ChildEvent::Kind::stream_ended:
        record_update_exit(generation, UpdateExitKind::without_code, 0, false);
        break;
    }
    break;
  }
  {
    locking::Lock lock(mutex_);
    // Copied before clear_child changes the state, because run_loop judges the attempt only
    // afterwards.
    attempt.disqualification = state_.disqualification;
    attempt.came_up = state_.healthy_generation == generation;
  }
  clear_child();
  emit_status_change();
}

// True when the whole wait has passed, false when a stop came first. The end time is fixed once,
// so notices about other changes lead to another look at the state and do not lengthen the wait.
bool SidecarSupervisor::back_off(async_runtime::Duration wait, std::stop_token stop) {
  // The wait also ends early when a stop is requested, so quitting never waits it out.
  const auto until = Deadline::after(*config_.clock, wait);
  for (;;) {
    const auto seen = lifecycle_changed_.generation();
    {
      locking::Lock lock(mutex_);
      if (state_.stopping())
        return false;
    }
    auto woke = lifecycle_changed_.wait(seen, until, stop);
    if (!woke)
      return woke.error() != async_runtime::WaitError::stopped;
  }
}

// No value means that the room is unknown. Both callers then act as if there were enough, so that
// a missing answer never holds up a launch.
std::optional<std::uint64_t> SidecarSupervisor::process_room() const {
  if (config_.process_room)
    return config_.process_room();
  // Asked of the kernel, up to what a launch needs.
  return process_room_of_this_user(config_.process_room_needed);
}

// Separates a full process table from a faulty service, since only the latter spends the restart
// budget. A refused launch says so itself, and a child that died before it was healthy is judged
// by the room left now.
bool SidecarSupervisor::ended_at_process_limit(const Attempt& attempt) const {
  if (attempt.process_limit)
    return true;
  // The agent service cannot say it ran out of threads; an end before it came up, near the
  // limit, was that.
  if (attempt.launch_failure || attempt.disqualification || attempt.startup_failure ||
      attempt.came_up)
    return false;
  const auto room = process_room();
  // With 40 needed, a room of 39 counts as the limit and a room of 40 does not.
  return room && *room < config_.process_room_needed;
}

bool SidecarSupervisor::wait_for_process_room(const RestartDelays& delays, std::uint32_t limit_ends,
                                              std::stop_token stop) {
  // Starts from the number of limit ends in a row and grows on each pass. With 1 the waits are
  // first, second, later, later and so on; with 5 the longest comes at once, as min(6, 3) keeps
  // the count at 3.
  for (std::uint32_t wait = limit_ends;; wait = std::min(wait + 1, 3u)) {
    if (!back_off(wait <= 1 ? delays.first : wait == 2 ? delays.second : delays.later, stop))
      return false;
    const auto room = process_room();
    if (!room || *room >= config_.process_room_needed)
      return true;
    // A set-up that came to wait for this agent service meanwhile is told why it does not come.
    if (config_.runtime_setup)
      (void)config_.runtime_setup->fail_sidecar_promotion(
          runtime::manager::SidecarFailureCode::process_limit);
  }
}

void SidecarSupervisor::end_run_loop() {
  {
    locking::Lock lock(mutex_);
    state_.run_loop_active = false;
  }
  lifecycle_changed_.notify();
}

// Offers a line to one reader after another: diagnostics, the update acknowledgement, the start-up
// events and last the live event route. The first that takes it ends the search, so the order
// decides who gets a line that two could read.
void SidecarSupervisor::handle_stdout_line(const std::string& line, std::uint64_t generation,
                                           Attempt& attempt) {
  if (config_.diagnostics.accept_line &&
      config_.diagnostics.accept_line(line, diagnostic_receipt(generation)))
    return;
  if (handle_update_shutdown_ack(line, generation))
    return;
  auto startup = parse_sidecar_startup_event(line);
  if (!startup) {
    if (config_.route_event &&
        live_event_delivery::update_lost(config_.route_event(line, generation))) {
      set_health_error_if_empty(kUndeliveredText);
    }
    return;
  }
  if (auto* ready = std::get_if<StartupReady>(&*startup)) {
    // Noted even if the endpoint is refused below. It tells ended_attempt_failure how far the
    // service got.
    attempt.ready_seen = true;
    bool accepted = false;
    {
      locking::Lock lock(mutex_);
      accepted = state_.record_ready_endpoint(generation, ready->host, ready->port);
    }
    if (accepted)
      get_health();
  } else if (std::get_if<StartupCompleted>(&*startup)) {
    std::optional<std::uint64_t> mark;
    {
      locking::Lock lock(mutex_);
      // The mark is the probe number to get past. A probe up to that number may have asked before
      // the start-up was complete, so its answer does not describe the finished service.
      mark = state_.accept_startup_completion(generation);
    }
    if (!mark)
      return;
    get_health();
    bool again = false;
    {
      locking::Lock lock(mutex_);
      // get_health may have joined a probe that was already out. With a mark of 4 and 4 as the
      // newest accepted probe, 4 <= 4 asks once more; with 5 accepted the answer is new enough.
      again = state_.generation_live(generation) && state_.probe_accepted_up_to <= *mark;
    }
    if (again)
      get_health();
    if (config_.on_startup_completed)
      config_.on_startup_completed(generation);
  } else if (auto* failed = std::get_if<StartupFailed>(&*startup)) {
    // Only recorded here. The attempt goes on until the child ends, and run_loop then uses this in
    // place of a general exit failure.
    attempt.startup_failure = failed->failure;
    set_failure_details(failed->failure);
  }
}

// ---------------------------------------------------------------------------------------------
// Health probes

SidecarHealth SidecarSupervisor::get_health() {
  // Callers share one probe at a time. The state either starts a probe and gives a ticket to send,
  // or names the one in flight to wait for, or has nothing to ask. The call blocks until that
  // probe is finished, so it must not be made with mutex_ held.
  std::uint64_t ticket_number = 0;
  std::optional<ProbeTicket> to_send;
  {
    locking::Lock lock(mutex_);
    auto [kind, number, ticket] = state_.begin_health_probe();
    if (kind == SupervisorState::ProbeStart::none)
      return state_.health_snapshot();
    ticket_number = number;
    to_send = std::move(ticket);
  }
  if (to_send)
    spawn_probe(std::move(*to_send));
  for (;;) {
    const auto seen = probe_finished_.generation();
    {
      locking::Lock lock(mutex_);
      // Compares the number and not just whether a probe is out: a later probe may already have
      // taken the place of ours, which is then finished too.
      if (!state_.probe_in_flight || state_.probe_in_flight->second != ticket_number) {
        return state_.health_snapshot();
      }
    }
    (void)probe_finished_.wait(seen, Deadline::never());
  }
}

namespace {

// Turns one GET /health into a health value or a text for the page. No reply and a cut-off body
// both read as reconnecting, a status outside 200 to 299 is named, and a body that cannot be read
// is an invalid response. It touches no shared state, so it runs without the lock.
std::expected<SidecarApiHealth, std::string> ask_health(const SupervisorConfig& config,
                                                        const ProbeTicket& probe) {
  const auto& timings = config.timings;
  std::expected<SidecarApiHealth, std::string> result =
      std::unexpected(std::string(loopback_client::kReconnectingText));
  loopback_client::SidecarConnection connection(probe.host, probe.token.clone(), probe.port);
  if (auto request =
          loopback_client::loopback_request(connection, loopback_client::Method::get, "/health");
      !request) {
    result = std::unexpected(request.error());
  } else if (auto reply = request->send(Deadline::after(*config.clock, timings.probe_timeout));
             !reply) {
    result = std::unexpected(std::string(loopback_client::kReconnectingText));
  } else if (reply->status < 200 || reply->status > 299) {
    result =
        std::unexpected("sidecar health returned " + loopback_client::status_line(reply->status));
  } else if (!reply->body_complete) {
    result = std::unexpected(std::string(loopback_client::kReconnectingText));
  } else {
    auto value = json::parse(reply->body, loopback_client::reply_read_options());
    auto health =
        value ? read_api_health(*value)
              : std::expected<SidecarApiHealth, json::ReadError>(std::unexpected(value.error()));
    if (health) {
      result = std::move(*health);
    } else {
      result = std::unexpected(loopback_client::invalid_response_error());
    }
  }
  return result;
}

}  // namespace

void SidecarSupervisor::spawn_probe(ProbeTicket ticket) {
  auto self = shared_from_this();
  // Shared with the task: a probe no thread could be made for runs on the caller's, which
  // waits for it anyway, so that the user's process limit never reads as a service that does
  // not answer.
  auto held = std::make_shared<ProbeTicket>(std::move(ticket));
  const auto probe = [self, held] { self->finish_probe(*held, ask_health(self->config_, *held)); };
  if (config_.runtime->spawn(probe).refused())
    probe();
}

// Applies one probe's result. What follows from it is decided under the lock and carried out after
// it, because the manager, the child and the callbacks must not be called with mutex_ held.
void SidecarSupervisor::finish_probe(const ProbeTicket& ticket,
                                     std::expected<SidecarApiHealth, std::string> result) {
  std::shared_ptr<ChildHandle> disqualified;
  bool confirmed = false;
  bool proved_runtime = false;
  std::optional<UpgradeSnapshotTicket> snapshot_ticket;
  {
    locking::Lock lock(mutex_);
    const auto outcome =
        state_.finish_health_probe(ticket, std::move(result), config_.clock->now());
    // Both outcomes prove that the service answers, which is enough for diagnostics. Only
    // runtime_ready, with the generation still live, also settles the promotion.
    confirmed = outcome == SupervisorState::ProbeOutcome::runtime_ready ||
                outcome == SupervisorState::ProbeOutcome::runtime_pending;
    emit_status_locked();
    if (outcome == SupervisorState::ProbeOutcome::disqualified) {
      // Moved out of the state, so that no other path can use or stop this child. The run loop
      // keeps its own handle and still sees the end, where it finds the disqualification.
      disqualified = std::move(state_.child);
    }
    proved_runtime = outcome == SupervisorState::ProbeOutcome::runtime_ready &&
                     state_.generation_live(ticket.generation);
    // Only the newest probe's evidence counts.
    if (ticket.sequence == state_.probe_accepted_up_to &&
        upgrade_snapshot_ready(state_, ticket.generation, ticket.sequence))
      snapshot_ticket = UpgradeSnapshotTicket{*state_.health.build_id, state_.runtime_label,
                                              ticket.generation, ticket.sequence};
  }
  // Outside our lock: the manager's lock comes first.
  if (proved_runtime && config_.runtime_setup)
    (void)config_.runtime_setup->complete_sidecar_promotion();
  if (snapshot_ticket)
    spawn_upgrade_snapshot_acknowledgement(std::move(*snapshot_ticket));
  // Sent after the state has taken the result, so the callers waiting in get_health return the new
  // snapshot.
  probe_finished_.notify();
  // Called after each probe. It does nothing unless the state has a reconnect pending, so a failed
  // probe starts the watch and a good one does not.
  spawn_reconnect();
  if (disqualified)
    disqualified->terminate(config_.timings.kill_grace);
  // The runtime's owners hear of a launch only once it runs on the ready runtime.
  if (proved_runtime && config_.on_healthy_launch)
    config_.on_healthy_launch(ticket.generation);
  if (confirmed && config_.diagnostics.healthy)
    config_.diagnostics.healthy();
}

// ---------------------------------------------------------------------------------------------
// Upgrade snapshot acknowledgement

void SidecarSupervisor::spawn_upgrade_snapshot_acknowledgement(UpgradeSnapshotTicket ticket) {
  {
    locking::Lock lock(mutex_);
    // One task for each generation: a second good probe finds the number already there and leaves.
    // The conditions are tested again because the lock was released after finish_probe made the
    // ticket.
    if (state_.upgrade_ack_task == ticket.generation ||
        !upgrade_snapshot_ready(state_, ticket.generation, ticket.probe))
      return;
    state_.upgrade_ack_task = ticket.generation;
  }
  config_.runtime->spawn(
      [self = shared_from_this(), ticket = std::move(ticket)](std::stop_token stop) {
        self->acknowledge_upgrade_snapshot(ticket, std::move(stop));
      });
}

// Settles a healthy launch in one of two ways. If the manager accepts the runtime's health, the
// service is told and the runtime housekeeping follows. Otherwise only the storage housekeeping is
// claimed and acknowledged. Either way the claim is made under the locks, and the request is sent
// without them.
void SidecarSupervisor::acknowledge_upgrade_snapshot(const UpgradeSnapshotTicket& ticket,
                                                     std::stop_token stop) {
  const auto& manager = config_.runtime_setup;
  // Nothing is decided while the start-up run may still change the runtime.
  if (manager && !manager->wait_for_initial_setup(Deadline::never(), stop))
    return;
  {
    locking::Lock lock(mutex_);
    // Given back before the claim is tried, so that a later probe may start another task if this
    // one gets nowhere. A number that belongs to a newer generation is left alone.
    if (state_.upgrade_ack_task == ticket.generation)
      state_.upgrade_ack_task.reset();
  }
  std::optional<runtime::manager::RuntimeHealthClaim> claim;
  if (manager && ticket.runtime_label) {
    // The callback answers the manager under both locks: nullopt refuses the claim, and a value
    // accepts it and says whether the service reported its storage capability.
    claim = manager->accept_runtime_health(
        ticket.generation, *ticket.runtime_label, [&]() -> std::optional<bool> {
          // Under the manager's lock: ours comes second.
          locking::Lock lock(mutex_);
          if (state_.upgrade_ack_claimed == ticket.generation ||
              !runtime_health_matches(state_, ticket.generation, ticket.probe, ticket.build_id,
                                      *ticket.runtime_label))
            return std::nullopt;
          // Marks the claim as taken for this generation, so the check above refuses a second one
          // until retry_runtime_health_after_setup clears it.
          state_.upgrade_ack_claimed = ticket.generation;
          return state_.storage_capability_reported;
        });
  }
  if (claim) {
    bool housekept = post_upgrade_snapshot_health(ticket);
    if (housekept && config_.runtime_housekeeping) {
      auto job = config_.runtime->spawn([this, &ticket, &claim] {
        return config_.runtime_housekeeping(ticket.generation, ticket.probe, ticket.build_id,
                                            *claim);
      });
      auto joined = job.join(Deadline::never(), stop);
      // A join that ended without a result counts as not housekept, just like a job that returned
      // false.
      housekept = joined && *joined;
    }
    if (!housekept) {
      log::always("{}", kHousekeepingNotConfirmedText);
      if (manager->record_housekeeping_failure(ticket.generation))
        manager->notify_runtime_healthy();
    }
    return;
  }

  // Expects to be called without mutex_. When a manager is there it runs inside the manager's
  // call, which keeps the lock order, and learns from launch_ready whether the child must be on
  // the ready runtime.
  const auto claim_locked = [&](bool launch_ready) {
    locking::Lock lock(mutex_);
    if (!state_.storage_capability_reported || (launch_ready && !state_.child_on_ready_runtime))
      return false;
    if (ticket.runtime_label && !runtime_health_matches(state_, ticket.generation, ticket.probe,
                                                        ticket.build_id, *ticket.runtime_label))
      return false;
    return claim_upgrade_snapshot_acknowledgement(state_, ticket);
  };
  const bool claimed =
      manager ? manager->claim_storage_housekeeping(claim_locked) : claim_locked(false);
  if (claimed && !post_upgrade_snapshot_health(ticket))
    log::always("{}", kHousekeepingNotConfirmedText);
}

bool SidecarSupervisor::post_upgrade_snapshot_health(const UpgradeSnapshotTicket& ticket) {
  auto connection = connection_with_generation();
  // A new launch may have taken over since the ticket was made, and its service must not be sent
  // the old build's acknowledgement.
  if (!connection || connection->second != ticket.generation)
    return false;
  auto request = loopback_client::loopback_request(connection->first, loopback_client::Method::post,
                                                   kUpgradeSnapshotHealthPath);
  if (!request)
    return false;
  request->json_body(health_acknowledgement(ticket));
  auto reply = request->send(Deadline::after(*config_.clock, config_.acknowledgement_limit));
  if (!reply || reply->status < 200 || reply->status > 299 || !reply->body_complete)
    return false;
  // A reply from a generation that ended meanwhile proves nothing.
  return connection_is_current(ticket.generation) && acknowledged(reply->body);
}

// The same match that the claim used, for housekeeping that wants to check again before it changes
// something. Without a reported storage capability the answer is no.
bool SidecarSupervisor::runtime_health_is_current(std::uint64_t generation, std::uint64_t probe,
                                                  std::string_view build_id,
                                                  std::string_view runtime_label) const {
  locking::Lock lock(mutex_);
  return state_.storage_capability_reported &&
         runtime_health_matches(state_, generation, probe, build_id, runtime_label);
}

// Lets the running launch confirm its health a second time after a setup run. Each condition
// guards against rearming a launch that is ending, not on the ready runtime, or on another one
// than the label names.
void SidecarSupervisor::retry_runtime_health_after_setup(std::string_view runtime_label,
                                                         std::uint64_t generation) {
  {
    locking::Lock lock(mutex_);
    if (generation != state_.generation || state_.generation_retired || !state_.host ||
        !state_.token || !state_.child || !state_.child_on_ready_runtime || state_.stopping() ||
        state_.runtime_label != runtime_label)
      return;
    state_.upgrade_ack_claimed.reset();
  }
  // On a task of its own, because get_health blocks until the probe is done and the caller here is
  // the manager's promoter.
  config_.runtime->spawn([self = shared_from_this()] { (void)self->get_health(); });
}

json::Value SidecarSupervisor::get_sidecar_health() {
  return to_json(get_health());
}

std::expected<json::Value, std::string> SidecarSupervisor::retry_sidecar_startup() {
  {
    // The old reconnect is ended first, so that its watch does not report on top of the new start.
    locking::Lock lock(mutex_);
    state_.end_reconnect();
  }
  // Asked for by the user: repairs asked for before count no longer.
  if (start_run_loop(true))
    return to_json(snapshot());
  // Reached when no new loop could begin, usually because one is active. The answer then comes
  // from a probe and not from a restart.
  SidecarHealth health = get_health();
  if (health.status == SidecarStatus::unavailable ||
      health.status == SidecarStatus::verification_failed) {
    locking::Lock lock(mutex_);
    // A bad status alone is not an error while a live child is there, as the page then gets the
    // health itself. Only with nothing left to recover is the retry reported as refused.
    if (!state_.child || state_.generation_retired) {
      return std::unexpected(std::string(kRetryRefusedText));
    }
  }
  return to_json(health);
}

// ---------------------------------------------------------------------------------------------
// Start-up window and reconnect

void SidecarSupervisor::spawn_startup_deadline(std::uint64_t generation) {
  // One sleeping task for each launch. It hands over the generation it was made for, so that a
  // window left from an earlier launch can be told from the current one. A stop ends it without
  // touching the state.
  auto self = shared_from_this();
  config_.runtime->spawn([self, generation](std::stop_token stop) {
    if (!async_runtime::sleep_for(*self->config_.clock, self->config_.timings.startup_window,
                                  stop)) {
      return;
    }
    locking::Lock lock(self->mutex_);
    self->state_.expire_startup_window(generation, self->config_.clock->now(),
                                       self->config_.timings.startup_window);
    self->emit_status_locked();
  });
}

// For readers that lost their connection. A reply about a launch that has ended, or about one
// being stopped, is no reason to reconnect.
void SidecarSupervisor::reconnect_after_read_failure(std::uint64_t generation) {
  {
    locking::Lock lock(mutex_);
    auto& s = state_;
    if (!s.generation_live(generation) || s.stopping())
      return;
    s.begin_reconnect(config_.clock->now());
    // Once the window has run out, the status that went with it stays: another failed read must
    // not turn it back into recovering.
    if (s.reconnect != ReconnectPhase::expired) {
      s.health.status = SidecarStatus::recovering;
      s.health.last_error = std::string(loopback_client::kReconnectingText);
      s.health.last_error_code.reset();
    }
    emit_status_locked();
  }
  spawn_reconnect();
}

// Watches over one reconnect: asks for health at growing intervals until the service answers or
// the window ends. The generation and epoch identify the reconnect it was started for, and it
// leaves as soon as they no longer match.
void SidecarSupervisor::spawn_reconnect() {
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  TimePoint started;
  {
    locking::Lock lock(mutex_);
    auto& s = state_;
    if (s.reconnect != ReconnectPhase::pending)
      return;
    // Moving from pending to watched under the lock lets one caller through, so there are never
    // two watches for one reconnect.
    s.reconnect = ReconnectPhase::watched;
    generation = s.generation;
    epoch = s.reconnect_epoch;
    started = *s.reconnect_started;
  }
  auto self = shared_from_this();
  const auto task =
      config_.runtime->spawn([self, generation, epoch, started](std::stop_token stop) {
        const auto& clock = *self->config_.clock;
        // Counted from when the reconnect began and not from now, so a watch that starts late does
        // not extend the window.
        const auto deadline = Deadline::at(clock, started + self->config_.timings.reconnect_window);
        const auto pending = [&] {
          locking::Lock lock(self->mutex_);
          return self->state_.reconnect_pending(generation, epoch);
        };
        // With a window of 10 s, delays of 1, 2, 4 and 8 s and quick probes, the service is asked
        // at 1, 3 and 7 s. The last wake is cut from 15 to 10 s and ends the watch. If the delays
        // run out sooner, the reconnect expires then.
        for (const auto delay : self->config_.timings.reconnect_delays) {
          if (deadline.expired())
            break;
          const auto wake = Deadline::after(clock, delay).earliest(deadline);
          if (!async_runtime::sleep_until(wake, stop))
            return;
          // Only a wake that was cut to the window's end stops here. One that was due earlier but
          // came late still gets its probe.
          if (deadline.expired() && wake.when() == deadline.when())
            break;
          // Checked on both sides of the probe: another caller's probe may have settled the
          // reconnect during the sleep, and our own may just have done so.
          if (!pending())
            return;
          self->get_health();
          if (!pending())
            return;
        }
        locking::Lock lock(self->mutex_);
        self->state_.expire_reconnect(generation, epoch);
        self->emit_status_locked();
      });
  if (task.refused()) {
    // The service may well answer: what is missing is a thread to keep asking it. Said as the
    // limit; the next probe tries the watch again.
    locking::Lock lock(mutex_);
    auto& s = state_;
    if (s.reconnect_pending(generation, epoch)) {
      // Back from watched to pending, or the next finish_probe would find nothing to start and the
      // reconnect would stay unwatched.
      s.reconnect = ReconnectPhase::pending;
      s.health.status = SidecarStatus::recovering;
      s.health.last_error = kNoWatchText;
      s.health.last_error_code = SidecarFailureCode::process_limit;
    }
    emit_status_locked();
  }
}

// ---------------------------------------------------------------------------------------------
// Quit and shutdown

void SidecarSupervisor::begin_app_quit() {
  locking::Lock lock(mutex_);
  // The quitting flag and the end of the reconnect go together under one lock, so no watch can be
  // started in between.
  state_.quitting = true;
  state_.end_reconnect();
  emit_status_locked();
}

// Asks the child to end by a line on its stdin and waits until it is gone. An error means that the
// deadline passed. A line that could not be written also returns success but sets write_failed, so
// the caller has to look at both.
std::expected<void, async_runtime::WaitError> SidecarSupervisor::signal_shutdown_and_wait(
    const Deadline& deadline, bool* write_failed) {
  bool written = false;
  for (;;) {
    const auto seen = lifecycle_changed_.generation();
    bool keep_waiting = false;
    std::shared_ptr<ChildHandle> to_signal;
    {
      locking::Lock lock(mutex_);
      auto& s = state_;
      s.request_shutdown(ShutdownPhase::requested);
      // Three cases: a child that has not had the line is written to, one that has is waited for,
      // and with no child only a launch under way is waited for, since it may still store one that
      // needs the line.
      if (s.child && !written) {
        to_signal = s.child;
        keep_waiting = true;
      } else if (written) {
        keep_waiting = s.child != nullptr;
      } else {
        keep_waiting = s.launch_in_progress;
      }
    }
    if (to_signal) {
      // Without our lock, and no longer than the exit allows.
      const auto limit = Deadline::after(*config_.clock, config_.timings.stdin_write_limit);
      if (!to_signal->write_stdin(std::string(kShutdownLine) + "\n", limit.earliest(deadline))) {
        bool gone = false;
        {
          locking::Lock lock(mutex_);
          // The write also fails on a child that has just exited. If the state now holds none or
          // another one, the loop starts again and does not report a failure.
          gone = state_.child != to_signal;
        }
        // One that ended meanwhile needs no line; a launch under way still gets it.
        if (gone)
          continue;
        if (write_failed)
          *write_failed = true;
        return {};
      }
      written = true;
    }
    if (!keep_waiting)
      return {};
    CALDERMOSS_CHECK(lifecycle_changed_.wait(seen, deadline));
  }
}

void SidecarSupervisor::request_shutdown() {
  std::shared_ptr<ChildHandle> child;
  {
    locking::Lock lock(mutex_);
    state_.request_shutdown(ShutdownPhase::forced);
    // Taken out of the state in the same step that sets the forced phase, so two callers cannot
    // both stop it.
    child = std::move(state_.child);
  }
  if (child)
    child->terminate(config_.timings.kill_grace);
  lifecycle_changed_.notify();
}

// Tries the orderly way first and falls back to signals. "killed" means that termination was
// begun, not that the child is gone; wait_for_run_loop_end waits for that.
ShutdownResult SidecarSupervisor::shutdown_with_deadline(const Deadline& deadline) {
  begin_app_quit();
  bool write_failed = false;
  auto waited = signal_shutdown_and_wait(deadline, &write_failed);
  if (waited && !write_failed)
    return ShutdownResult::stopped;
  request_shutdown();
  return ShutdownResult::killed;
}

// True once no loop is active, which is also the answer when none was ever started. False means
// that the deadline passed first.
bool SidecarSupervisor::wait_for_run_loop_end(const Deadline& deadline) {
  for (;;) {
    const auto seen = lifecycle_changed_.generation();
    {
      locking::Lock lock(mutex_);
      if (!state_.run_loop_active)
        return true;
    }
    if (!lifecycle_changed_.wait(seen, deadline))
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Update shutdown

bool SidecarSupervisor::handle_update_shutdown_ack(std::string_view line,
                                                   std::uint64_t reader_generation) {
  // A line that mentions an acknowledgement is used up here even if no update shutdown is under
  // way or the record does not accept it, so it never reaches the live event route.
  if (!mentions_acknowledgement(line))
    return false;
  {
    locking::Lock lock(mutex_);
    if (state_.update_shutdown)
      state_.update_shutdown->accept(line, reader_generation);
  }
  lifecycle_changed_.notify();
  return true;
}

// Called at each child's end, but it matters only for the launch that an update shutdown was
// recorded for.
void SidecarSupervisor::record_update_exit(std::uint64_t generation, UpdateExitKind kind, int code,
                                           bool terminated) {
  locking::Lock lock(mutex_);
  auto& record = state_.update_shutdown;
  if (!record || record->generation != generation)
    return;
  record->exit_kind = kind;
  record->exit_code = code;
  // Once true it stays true, so a later report without a real exit cannot take it back.
  record->terminated = record->terminated || terminated;
}

// Needs a stored child as well, which connection_is_current does not ask for: during the launch's
// clean-up the endpoint alone proves nothing about an exit.
bool SidecarSupervisor::can_probe_exit_settlement(std::uint64_t generation) const {
  locking::Lock lock(mutex_);
  return state_.child && !state_.generation_retired && generation == state_.generation &&
         state_.host && state_.token && state_.shutdown == ShutdownPhase::none;
}

// Gives whether the shutdown asked for by this ticket is confirmed, and the generation it stopped.
// It can only be true once the child is gone from the state and while the shutdown still stands.
std::pair<bool, std::uint64_t> SidecarSupervisor::update_shutdown_generation(
    const RestartTicket& ticket) const {
  locking::Lock lock(mutex_);
  const auto& s = state_;
  if (s.child || s.shutdown == ShutdownPhase::none || !s.update_shutdown ||
      !s.update_shutdown->matches(ticket))
    return {false, 0};
  const auto& record = *s.update_shutdown;
  if (record.settled_without_child) {
    // Nothing was running, so there is no generation to name. It holds only while no launch has
    // begun or left a child since.
    const bool confirmed = ticket.handoff_mode() && !s.launch_in_progress && !s.child_launched;
    return {confirmed, 0};
  }
  // The stopped launch must be followed directly: if 7 was stopped, the state has to stand at 8,
  // and 9 would mean that another launch came between. The highest value is kept as it is, so that
  // the sum does not wrap to 0.
  const std::uint64_t next = record.generation == std::numeric_limits<std::uint64_t>::max()
                                 ? record.generation
                                 : record.generation + 1;
  const bool confirmed =
      s.generation == next && record.outcome(ticket) == UpdateShutdownOutcome::confirmed;
  return {confirmed, record.generation};
}

// Stops the service for an update and succeeds only on proof that it ended as asked. The first
// loop waits for a moment when the child to stop is certain and records the shutdown, then the
// frame is written, and the second loop waits for the evidence. The ticket's deadline covers all
// of it.
std::expected<void, std::string> SidecarSupervisor::shutdown_for_update(const RestartTicket& ticket,
                                                                        std::stop_token stop) {
  const auto failed = [] { return std::unexpected(std::string(kUpdateShutdownNotConfirmedText)); };
  const auto deadline = Deadline::at(*config_.clock, ticket.deadline);
  // Stage 1: the frame, or the childless stop in hand-off mode.
  std::shared_ptr<ChildHandle> to_signal;
  std::string frame;
  for (;;) {
    const auto seen = lifecycle_changed_.generation();
    {
      locking::Lock lock(mutex_);
      auto& s = state_;
      if (deadline.expired() || !ticket.native_fenced || s.shutdown != ShutdownPhase::none)
        return failed();
      bool send = false;
      if (ticket.handoff_mode()) {
        // During a promotion the old child is about to be replaced by a new one. Stopping in that
        // gap would miss the new child, so the loop waits until it is settled.
        const bool promoting = s.promotion_replaces.has_value() && s.run_loop_active;
        if (!s.launch_in_progress && !promoting) {
          if (s.child) {
            if (s.generation_retired)
              return failed();
            send = true;
          } else {
            if (s.child_launched)
              return failed();
            s.update_shutdown = UpdateShutdownState::begin(ticket, s.generation);
            s.update_shutdown->settled_without_child = true;
            s.request_shutdown(ShutdownPhase::requested);
            s.update_stop = true;
            return {};
          }
        }
      } else {
        // Outside hand-off mode the ticket names the exact launch to stop. Any other one, or none,
        // fails at once with no waiting.
        if (s.generation != ticket.generation || s.generation_retired || !s.child)
          return failed();
        send = true;
      }
      if (send) {
        frame = shutdown_frame(ticket, s.generation);
        // The record is stored before the frame is written, so that an acknowledgement arriving
        // right after the write finds something to be checked against.
        s.update_shutdown = UpdateShutdownState::begin(ticket, s.generation);
        s.request_shutdown(ShutdownPhase::requested);
        s.update_stop = true;
        to_signal = s.child;
        break;
      }
    }
    // A launch or a promotion restart is under way: its end decides what is stopped.
    if (!lifecycle_changed_.wait(seen, deadline, stop))
      return failed();
  }
  // Without our lock: an agent service that does not read it fails the shutdown at its deadline.
  if (!to_signal->write_stdin(frame, deadline))
    return failed();
  // Stage 2: the acknowledgement, the clean exit and the generation moved on.
  for (;;) {
    const auto seen = lifecycle_changed_.generation();
    if (update_shutdown_generation(ticket).first)
      return {};
    {
      locking::Lock lock(mutex_);
      // Fails early when the record is gone or already shows a bad end, and does not wait for the
      // deadline.
      if (!state_.update_shutdown ||
          state_.update_shutdown->outcome(ticket) == UpdateShutdownOutcome::failed)
        return failed();
    }
    if (!lifecycle_changed_.wait(seen, deadline, stop))
      return failed();
  }
}

// Takes back a stop made by shutdown_for_update when the update does not go ahead. It works only
// for the same ticket and only while the shutdown is still in its requested phase; a quit or a
// forced shutdown is not undone. It does not launch anything itself.
bool SidecarSupervisor::resume_after_update_shutdown(const RestartTicket& ticket) {
  {
    locking::Lock lock(mutex_);
    auto& s = state_;
    if (!s.update_stop || s.quitting || s.shutdown != ShutdownPhase::requested ||
        !s.update_shutdown || !s.update_shutdown->matches(ticket))
      return false;
    s.shutdown = ShutdownPhase::none;
    s.update_stop = false;
  }
  lifecycle_changed_.notify();
  return true;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> task_shutdown_identity(std::string_view machine_id,
                                                  std::string_view boot_id) {
  // Brings the spellings of one id together: a 36-character form with four dashes and capital
  // letters becomes the same 32 lower-case digits as the plain form.
  std::string id;
  for (char c : machine_id) {
    if (c == '-' || c == '\n' || c == ' ')
      continue;
    id.push_back(text::ascii_lower(c));
  }
  // Anything but 32 hex digits is refused, as are 32 zeros and an empty boot id, since none of
  // them would tell one machine or boot from another.
  if (id.size() != 32 || !digest::is_lower_hex(id) || id == std::string(32, '0') ||
      boot_id.empty()) {
    return std::nullopt;
  }
  // The prefix keeps this hash apart from other hashes of the same id, and the id itself is not
  // passed on. The result is two hashes of 64 digits joined by ':', 129 characters in all; the
  // second part changes with each boot.
  auto host = digest::sha256_hex("caldermoss-task-shutdown-v1:" + id);
  auto boot = digest::sha256_hex(boot_id);
  if (!host || !boot)
    return std::nullopt;
  return *host + ":" + *boot;
}

std::optional<std::string> current_task_shutdown_identity() {
  // The machine's host UUID on Linux is its machine id.
  std::ifstream in("/etc/machine-id");
  std::string machine_id;
  // Only the first line is used. When the file cannot be read there is no identity, and
  // launch_options then sends an empty value.
  if (!in || !std::getline(in, machine_id))
    return std::nullopt;
  auto boot = boot_identity::current();
  if (!boot)
    return std::nullopt;
  return task_shutdown_identity(machine_id, *boot);
}

}  // namespace caldermoss::sidecar
