/*
 * Runs runtime setup in the background, one run at a time, and keeps the status shown to the rest
 * of the application. begin admits a run and spawns a worker, which runs the installer as a second
 * job, waits for it and hands the outcome to finish. A successful run stops at finalizing until
 * complete_sidecar_promotion moves it to ready. The status, launch material and run flags are
 * guarded by mutex_, while the cancel flag is atomic.
 */
#include "runtime_setup/manager/manager.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "runtime_setup/state_file/state_file.hpp"
#include "runtime_setup/store/store.hpp"

namespace caldermoss::runtime_setup::manager {

namespace {

// Kept below the 1.0 set by complete_sidecar_promotion, so progress does not look complete while
// promotion is outstanding.
constexpr double kFinalizingProgress = 0.99;

// Feeds can_cancel in transition: extracting gives true, finalizing gives false. It does not gate
// request_cancel, which sets its flag in any state.
bool cancellable(RuntimeSetupStatusKind kind) {
  return kind == RuntimeSetupStatusKind::extracting || kind == RuntimeSetupStatusKind::verifying;
}

}  // namespace

// begin_registered calls shared_from_this, which throws std::bad_weak_ptr unless a shared_ptr
// already owns the manager.
std::shared_ptr<RuntimeSetupManager> RuntimeSetupManager::create(ManagerConfig config) {
  return std::shared_ptr<RuntimeSetupManager>(new RuntimeSetupManager(std::move(config)));
}

RuntimeSetupManager::RuntimeSetupManager(ManagerConfig config) : config_(std::move(config)) {}

bool RuntimeSetupManager::begin(SetupMode mode) {
  auto guard = setup_gate_->enter();
  if (!guard)
    return false;
  return begin_registered(mode, std::move(*guard));
}

// The guard is held until running_ is set, so a run is always covered by one or the other. Testing
// and setting running_ under one lock means that of two simultaneous calls only one can start a
// run.
bool RuntimeSetupManager::begin_registered(SetupMode mode,
                                           admission::NativeAdmission::Guard guard) {
  std::unique_lock lock(mutex_);
  // finish clears running_ before promotion is done, so running_ alone would admit a new run
  // during finalizing and withdraw the launch material being promoted.
  if (running_ || status_.status == RuntimeSetupStatusKind::finalizing ||
      status_.status == RuntimeSetupStatusKind::ready) {
    lock.unlock();
    guard.release();
    return false;
  }
  // The old material stays stored but is not handed out until this run succeeds.
  launch_ready_ = false;
  running_ = true;
  status_.status = RuntimeSetupStatusKind::not_initialized;
  status_.progress = 0.0;
  status_.can_retry = false;
  status_.can_repair = false;
  status_.error_code.reset();
  // Copied under the lock because status_ may change once it is released.
  RuntimeSetupStatus admitted = status_;
  lock.unlock();
  guard.release();
  cancel_requested_.store(false, std::memory_order_release);

  // The worker writes this same status to the file before the installer starts.
  publish(admitted);
  // The captured shared_ptr keeps the manager alive until the worker ends, even if its other
  // owners let go.
  config_.runtime->spawn([self = shared_from_this(), mode,
                          admitted = std::move(admitted)](std::stop_token stop) mutable {
    self->run_worker(mode, std::move(admitted), std::move(stop));
  });
  return true;
}

void RuntimeSetupManager::run_worker(SetupMode mode, RuntimeSetupStatus admitted,
                                     std::stop_token stop) {
  // The installer gets its own job so that losing it shows up as a failed join and finish still
  // runs. Otherwise running_ would stay true and begin would refuse every later run.
  auto job = config_.runtime->spawn([self = shared_from_this(), mode, admitted] {
    self->persist_status(admitted);
    return self->run_setup(mode);
  });
  // A job that threw, never ran or was abandoned at shutdown still ends the run.
  auto joined = job.join(async_runtime::Deadline::never(), stop);
  const SetupOutcome outcome =
      joined ? std::move(*joined) : SetupOutcome(std::unexpected(error::codes::setup_failed));
  // Moving the agent service onto the new runtime is the supervisor's, once it asks for it.
  (void)finish(outcome);
}

SetupOutcome RuntimeSetupManager::run_setup(SetupMode mode) {
  if (!config_.install)
    return std::unexpected(error::codes::setup_failed);
  // Called without mutex_ held, since the installer may report through transition, progress and
  // update_disk, which lock it. The cancel flag is passed by reference, so a request made during
  // the run is visible at once.
  return config_.install(*this, mode, cancel_requested_);
}

bool RuntimeSetupManager::finish(const SetupOutcome& outcome) {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Set after a failure too and not cleared by later runs: it says that the first run has ended,
    // not that it succeeded.
    initial_setup_finished_ = true;
    if (outcome) {
      launch_ = outcome->launch;
      launch_ready_ = true;
      status_.status = RuntimeSetupStatusKind::finalizing;
      status_.progress = kFinalizingProgress;
      status_.error_code.reset();
      status_.can_cancel = false;
      status_.can_retry = false;
      status_.can_repair = false;
      status_.active_bundle_version = outcome->bundle_version;
      status_.candidate_bundle_version.reset();
    } else {
      launch_ready_ = false;
      contracts::apply_failure(status_, outcome.error().code());
    }
    // Written and sent under the lock, so no later change can overtake the final status.
    persist_status(status_);
    // Here emit runs with mutex_ held, unlike in transition, so the callback must not call methods
    // that take the lock.
    publish(status_);
  }
  setup_finished_.notify();
  return outcome.has_value();
}

RuntimeSetupStatus RuntimeSetupManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// When not ready, launch keeps its default value, so material from an earlier run is not exposed.
SidecarRuntimeLaunch RuntimeSetupManager::sidecar_launch() const {
  std::lock_guard lock(mutex_);
  SidecarRuntimeLaunch out;
  out.ready = launch_ready_;
  if (launch_ready_)
    out.launch = launch_;
  return out;
}

bool RuntimeSetupManager::update_idle() const {
  std::lock_guard lock(mutex_);
  return !running_ && status_.status == RuntimeSetupStatusKind::ready;
}

// Both versions are replaced, not merged: passing nullopt clears the stored one.
void RuntimeSetupManager::transition(RuntimeSetupStatusKind kind, double progress,
                                     std::optional<std::string> active_bundle_version,
                                     std::optional<std::string> candidate_bundle_version) {
  RuntimeSetupStatus copy;
  {
    std::lock_guard lock(mutex_);
    status_.status = kind;
    status_.progress = contracts::clamp_progress(progress);
    status_.active_bundle_version = std::move(active_bundle_version);
    status_.candidate_bundle_version = std::move(candidate_bundle_version);
    status_.error_code.reset();
    status_.can_cancel = cancellable(kind);
    copy = status_;
  }
  persist_status(copy);
  publish(copy);
}

// Sent to listeners but not written to the status file, which keeps the progress last persisted.
void RuntimeSetupManager::progress(double value) {
  RuntimeSetupStatus copy;
  {
    std::lock_guard lock(mutex_);
    status_.progress = contracts::clamp_progress(value);
    copy = status_;
  }
  publish(copy);
}

void RuntimeSetupManager::update_disk(std::uint64_t required_bytes, std::uint64_t available_bytes,
                                      std::optional<std::string> candidate_bundle_version) {
  RuntimeSetupStatus copy;
  {
    std::lock_guard lock(mutex_);
    status_.required_disk_bytes = required_bytes;
    status_.available_disk_bytes = available_bytes;
    status_.candidate_bundle_version = std::move(candidate_bundle_version);
    copy = status_;
  }
  publish(copy);
}

bool RuntimeSetupManager::complete_sidecar_promotion() {
  RuntimeSetupStatus copy;
  {
    std::lock_guard lock(mutex_);
    // A repeated call after success returns false and sends no second event.
    if (!launch_ready_ || status_.status == RuntimeSetupStatusKind::ready)
      return false;
    status_.status = RuntimeSetupStatusKind::ready;
    status_.progress = 1.0;
    status_.error_code.reset();
    status_.can_cancel = false;
    status_.can_retry = false;
    status_.can_repair = false;
    copy = status_;
  }
  persist_status(copy);
  publish(copy);
  return true;
}

// Only raises the flag; stopping is up to the installer. The next admitted run clears it.
void RuntimeSetupManager::request_cancel() {
  cancel_requested_.store(true, std::memory_order_release);
}

bool RuntimeSetupManager::cancel_requested() const {
  return cancel_requested_.load(std::memory_order_acquire);
}

std::expected<void, async_runtime::WaitError> RuntimeSetupManager::wait_for_initial_setup(
    const async_runtime::Deadline& deadline, std::stop_token stop) const {
  // The generation is taken before the check, so a run that finishes in between still wakes us.
  auto seen = setup_finished_.generation();
  // A wake-up alone proves nothing, so the flag is checked again under the lock each time round.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (initial_setup_finished_)
        return {};
    }
    auto next = setup_finished_.wait(seen, deadline, stop);
    if (!next)
      return std::unexpected(next.error());
    seen = *next;
  }
}

void RuntimeSetupManager::persist_status(const RuntimeSetupStatus& status) const {
  // The in-memory status stays authoritative: a file that cannot be written changes nothing.
  if (!config_.app_data_dir)
    return;
  const store::RuntimeStore runtime_store(*config_.app_data_dir);
  (void)state_file::atomic_write_json(runtime_store.setup_status_path(),
                                      contracts::to_json(status));
}

void RuntimeSetupManager::publish(const RuntimeSetupStatus& status) const {
  if (config_.emit)
    config_.emit(kStatusEvent, contracts::to_json(status));
}

void start_runtime_setup(RuntimeSetupManager& manager) {
  (void)manager.begin(SetupMode::startup);
}

}  // namespace caldermoss::runtime_setup::manager
