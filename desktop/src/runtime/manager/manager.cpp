/*
 * Runs runtime setup on a worker and keeps the status that the launch, the page and the status
 * file follow. A run goes from begin through run_worker and run_setup to finish, which leaves a
 * success at finalizing and then calls the promoter. From there complete_sidecar_promotion makes
 * it ready, unless an activation awaits its health proof; then accept_runtime_health must do so
 * before the deadline that watch_health_deadline enforces. State lives under mutex_, and changes
 * to be mirrored get a number there. Writing the file and telling the page happen after the
 * unlock, and a number that comes late is dropped.
 */
#include "runtime/manager/manager.hpp"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "log/log.hpp"
#include "runtime/repair_journal/replacement/replacement.hpp"
#include "runtime/store/state_file/state_file.hpp"
#include "runtime/store/store.hpp"

namespace caldermoss::runtime::manager {

namespace {

// Short of 1.0, which is set when the runtime becomes ready.
constexpr double kFinalizingProgress = 0.99;

bool cancellable(RuntimeSetupStatusKind kind) {
  return kind == RuntimeSetupStatusKind::extracting || kind == RuntimeSetupStatusKind::verifying;
}

// The closure owns its copy of the directory, so it does not depend on the configuration it was
// made from.
BeginUse store_begin_use(std::optional<std::filesystem::path> app_data_dir) {
  return [app_data_dir = std::move(app_data_dir)](const InstalledRuntime& installed,
                                                  std::stop_token cancel,
                                                  async_runtime::TimePoint deadline)
             -> std::expected<std::optional<RuntimeUseLease>, RuntimeSetupError> {
    // An installer that names no directory leaves nothing to record a use of.
    if (!installed.identity)
      return std::nullopt;
    auto journal = repair_journal::make_repair_journal();
    return runtime_ownership::begin_runtime_use(app_data_dir, *journal, installed.launch.root,
                                                *installed.identity, cancel, deadline);
  };
}

FinishUse store_finish_use(std::optional<std::filesystem::path> app_data_dir) {
  return [app_data_dir = std::move(app_data_dir)](const RuntimeUseLease& lease, bool awaiting_exit,
                                                  std::uint32_t pid,
                                                  async_runtime::TimePoint deadline) {
    return runtime_ownership::finish_runtime_use(app_data_dir, lease, awaiting_exit, pid, deadline);
  };
}

}  // namespace

// An activation that displaced nothing, with neither key set, can become ready without a proof.
bool needs_health_proof(const update_runtime::RuntimeActivation& activation) {
  return activation.previous_key.has_value() || activation.replacement_key.has_value();
}

std::string_view failure_text(SidecarFailureCode code) {
  switch (code) {
    case SidecarFailureCode::storage_writer_in_use:
      return error::codes::sidecar_storage_writer_in_use.code();
    case SidecarFailureCode::startup_failed:
      return error::codes::sidecar_startup_failed.code();
    case SidecarFailureCode::launch_failed:
      return error::codes::sidecar_launch_failed.code();
    case SidecarFailureCode::process_limit:
      return error::codes::sidecar_process_limit.code();
    // Shares the return below the switch, which also answers for a value outside the enumeration.
    case SidecarFailureCode::unexpected_exit:
      break;
  }
  return error::codes::sidecar_unexpected_exit.code();
}

// Tasks hold the manager through shared_from_this, which works only for an object owned by a
// shared_ptr.
std::shared_ptr<RuntimeSetupManager> RuntimeSetupManager::create(ManagerConfig config) {
  return std::shared_ptr<RuntimeSetupManager>(new RuntimeSetupManager(std::move(config)));
}

RuntimeSetupManager::RuntimeSetupManager(ManagerConfig config) : config_(std::move(config)) {
  if (!config_.clock)
    config_.clock = &async_runtime::steady_clock();
  if (!config_.begin_use) {
    config_.begin_use = store_begin_use(config_.app_data_dir);
    // Set only for the default begin_use with a data directory; run_setup then takes the store's
    // install lock itself.
    store_use_ = config_.app_data_dir.has_value();
  }
  if (!config_.finish_use)
    config_.finish_use = store_finish_use(config_.app_data_dir);
  // Housekeeping dereferences the transaction unchecked, so a null one is replaced here.
  if (!config_.transaction)
    config_.transaction = std::make_shared<update_transaction::NoTransaction>();
}

// The gate's guard is passed on and stays held until the run is registered or refused, so no gap
// opens between admission and registration.
bool RuntimeSetupManager::begin(SetupMode mode) {
  auto guard = setup_gate_->enter();
  if (!guard)
    return false;
  return begin_registered(mode, std::move(*guard));
}

// Does the admission: refuses, or resets the state of the last run and starts a worker. The return
// value says whether a run was admitted, not whether it succeeded.
bool RuntimeSetupManager::begin_registered(SetupMode mode,
                                           admission::NativeAdmission::Guard guard) {
  locking::UniqueLock lock(mutex_);
  // A finished runtime is not set up again from here; a repair first calls prepare_repair, whose
  // status repair_required passes this test.
  if (running_ || status_.status == RuntimeSetupStatusKind::finalizing ||
      status_.status == RuntimeSetupStatusKind::ready) {
    lock.unlock();
    guard.release();
    return false;
  }
  // Copied before anything changes, so a failed copy leaves the state as it was.
  RuntimeSetupStatus admitted = status_;
  admitted.status = RuntimeSetupStatusKind::not_initialized;
  admitted.progress = 0.0;
  admitted.can_retry = false;
  admitted.can_repair = false;
  admitted.error_code.reset();
  // One copy is moved into the state under the lock, the other goes to the page and the worker.
  RuntimeSetupStatus stored = admitted;
  // The old material stays stored but is not handed out until this run succeeds.
  launch_ready_ = false;
  // From here to the permit, what belonged to the previous activation is cleared, so its proof or
  // deadline cannot act on the new run. ended_uses_ stays, because run_setup still has to close
  // those uses.
  running_ = true;
  pending_activation_.reset();
  use_lease_.reset();
  runtime_owner_.reset();
  active_identity_.reset();
  health_deadline_.reset();
  housekeeping_ = {};
  retirement_permit_.reset();
  status_ = std::move(stored);
  // Taken under the same lock as the state change, so the order of the numbers is the order of the
  // states.
  const std::uint64_t change = next_change();
  // A stop source cannot be reset once it was asked to stop, so each run gets a new one.
  cancel_ = std::stop_source();
  std::stop_token cancel = cancel_.get_token();
  lock.unlock();
  guard.release();

  // The worker writes this same status to the file before the installer starts.
  publish(admitted, change);
  const auto worker =
      config_.runtime->spawn([self = shared_from_this(), mode, admitted = std::move(admitted),
                              change, cancel = std::move(cancel)](std::stop_token stop) mutable {
        self->run_worker(mode, std::move(admitted), change, std::move(cancel), std::move(stop));
      });
  // No thread for the run (the user's process limit): it ends as a failed one, so that no launch
  // waits for it and a retry can begin again.
  if (worker.refused())
    (void)finish(std::unexpected(error::codes::setup_failed));
  return true;
}

// Carries one run to its end on the worker; an exception from the installer becomes a failed
// outcome, so that finish is still reached.
void RuntimeSetupManager::run_worker(SetupMode mode, RuntimeSetupStatus admitted,
                                     std::uint64_t change, std::stop_token cancel,
                                     std::stop_token stop) {
  // This task is already on the pool that grows when every worker is busy, so the blocking run
  // goes on here: handing it to a task of its own and waiting for that cost two thread switches
  // on the way to the first launch.
  const SetupOutcome outcome = [&]() -> SetupOutcome {
    try {
      // Uses the number that publish already used; the file and the page count separately, so it
      // is not dropped as old.
      persist_status(admitted, change);
      return run_setup(mode, cancel);
    } catch (...) {
      // A run that threw still ends, as a failed one.
      return std::unexpected(error::codes::setup_failed);
    }
  }();
  // A failed run has nothing to promote, and a stopping pool should not start new work.
  if (!finish(outcome) || stop.stop_requested())
    return;
  std::function<void(SetupMode)> promoter;
  {
    locking::Lock lock(promoter_mutex_);
    // Copied out so that the promoter runs without the lock and may itself call set_promoter.
    promoter = promoter_;
  }
  if (promoter)
    promoter(mode);
}

void RuntimeSetupManager::set_promoter(std::function<void(SetupMode)> promoter) {
  locking::Lock lock(promoter_mutex_);
  promoter_ = std::move(promoter);
}

// Order matters: install, take the store's lock, settle the activation, close old uses on the same
// directory, then begin the new use. The lease and the identity are stored only after all of that
// succeeded.
SetupOutcome RuntimeSetupManager::run_setup(SetupMode mode, std::stop_token cancel) {
  if (!config_.install)
    return std::unexpected(error::codes::setup_failed);
  // Counted from before the installer, so the steps after it share what is left of the window.
  const auto deadline = config_.clock->now() + kRunLockWindow;
  SetupOutcome installed = config_.install(*this, mode, cancel);
  if (!installed)
    return installed;
  // The steps from here to the use receipt each take the store's install lock; the run takes it
  // once for all of them, and nothing can change the store between them.
  // The steps find the store by the data directory's canonical path, as it is named here; where
  // that cannot be had, they take the lock themselves and report what they find.
  std::optional<store::HeldInstallLock> held;
  std::error_code unresolved;
  // store_use_ is true only with a data directory, so the dereference holds. In the other case the
  // path is empty and no lock is taken here.
  const auto data_dir = store_use_ && installed->identity
                            ? std::filesystem::canonical(*config_.app_data_dir, unresolved)
                            : std::filesystem::path();
  if (!data_dir.empty() && !unresolved) {
    const store::RuntimeStore runtime_store(data_dir);
    auto lock = runtime_store.wait_for_lock(cancel, deadline, *config_.clock);
    if (!lock)
      return std::unexpected(lock.error());
    held.emplace(runtime_store, std::move(*lock));
  }
  // An activation that already awaits a proof came with the install and must not be replaced by
  // the embedded one.
  if (config_.embedded_activation &&
      !(installed->activation && needs_health_proof(*installed->activation))) {
    auto activation = config_.embedded_activation(*installed, cancel, deadline);
    if (!activation)
      return std::unexpected(activation.error());
    // An empty answer leaves the activation as the installer returned it.
    if (*activation)
      installed->activation = std::move(*activation);
  }
  // A repair that kept the directory an ended use was recorded on: that use is closed first, so
  // this run's use is this process's again and can be closed at exit.
  std::vector<RuntimeUseLease> kept_directory;
  if (installed->identity) {
    locking::Lock lock(mutex_);
    // Uses on other directories move to the front. With uses on A, B, A and A installed, B stays
    // and both of A are moved out to be closed.
    const auto on_it = std::stable_partition(
        ended_uses_.begin(), ended_uses_.end(),
        [&](const RuntimeUseLease& use) { return use.receipt.directory != *installed->identity; });
    std::move(on_it, ended_uses_.end(), std::back_inserter(kept_directory));
    ended_uses_.erase(on_it, ended_uses_.end());
  }
  // Runs outside mutex_, since finish_use is a configured callback that may do disk work. A use
  // that cannot be closed is logged and does not fail the run.
  for (const RuntimeUseLease& use : kept_directory)
    if (!config_.finish_use(use, false, 0, deadline))
      log::always("Local runtime process settlement could not be recorded.");
  auto lease = config_.begin_use(*installed, cancel, deadline);
  if (!lease)
    return std::unexpected(lease.error());
  std::optional<DirectoryIdentity> identity = installed->identity;
  {
    locking::Lock lock(mutex_);
    // Lease and identity change under one lock, so register_runtime_owner cannot see the lease of
    // one directory with the identity of another.
    use_lease_.swap(*lease);
    active_identity_.swap(identity);
  }
  return installed;
}

// Ends a run, whether the worker finished it or no thread could be had. It returns true for a
// successful setup, which run_worker needs in order to call the promoter.
bool RuntimeSetupManager::finish(const SetupOutcome& outcome) {
  // Everything that can fail is made before the lock; under it only moves and swaps.
  std::optional<RuntimeLaunchMaterial> launch;
  std::optional<update_runtime::RuntimeActivation> activation;
  std::optional<std::string> active_version;
  if (outcome) {
    launch = outcome->launch;
    // Only an activation that needs a proof is kept as pending; its absence later lets
    // complete_sidecar_promotion set ready.
    if (outcome->activation && needs_health_proof(*outcome->activation))
      activation = outcome->activation;
    active_version = outcome->bundle_version;
  }
  std::optional<async_runtime::TimePoint> deadline;
  // The health window starts when setup ends, so the launch that follows has to fit in it.
  if (activation)
    deadline = config_.clock->now() + config_.health_window;
  std::optional<std::string> watched_key;
  if (activation)
    watched_key = activation->active_key;
  RuntimeSetupStatus finished;
  std::uint64_t change = 0;
  {
    locking::Lock lock(mutex_);
    RuntimeSetupStatus failed;
    if (!outcome)
      failed = status_;
    running_ = false;
    // Set after a failure too, or those waiting for the first setup would wait until their
    // deadline.
    initial_setup_finished_ = true;
    if (outcome) {
      // The old material ends up in the local variable and is freed after the lock.
      launch_.swap(launch);
      launch_ready_ = true;
      status_.status = RuntimeSetupStatusKind::finalizing;
      status_.progress = kFinalizingProgress;
      status_.error_code.reset();
      status_.can_cancel = false;
      status_.can_retry = false;
      status_.can_repair = false;
      status_.active_bundle_version.swap(active_version);
      status_.candidate_bundle_version.reset();
      pending_activation_.swap(activation);
      health_deadline_ = deadline;
    } else {
      launch_ready_ = false;
      // Works on the copy, so an exception from it cannot leave a half-edited status.
      contracts::apply_failure(failed, outcome.error().code());
      status_ = std::move(failed);
    }
    finished = status_;
    change = next_change();
  }
  // The launch waits for this and not for the file: the file and the page follow, and a later
  // change cannot be overtaken by them.
  setup_finished_.notify();
  persist_status(finished, change);
  publish(finished, change);
  // The task gets its own deadline and key, which it later compares with the state to tell whether
  // its activation is still the awaited one.
  if (deadline && watched_key)
    config_.runtime->spawn([self = shared_from_this(), when = *deadline,
                            key = std::move(*watched_key)](std::stop_token stop) mutable {
      self->watch_health_deadline(when, std::move(key), std::move(stop));
    });
  return outcome.has_value();
}

// Sleeps until the health deadline and then fails the run, if it still waits for that proof. A
// stop during the sleep changes nothing.
void RuntimeSetupManager::watch_health_deadline(async_runtime::TimePoint deadline, std::string key,
                                                std::stop_token stop) {
  if (!async_runtime::sleep_until(async_runtime::Deadline::at(*config_.clock, deadline), stop))
    return;
  // Only the deadline of the activation still awaited counts: a newer run, an accepted proof or
  // a failure already moved on.
  (void)change_status(
      [&](RuntimeSetupStatus& next) {
        // change_status calls this with mutex_ held; the assertion states that inside the lambda,
        // where it cannot be seen.
        mutex_.assert_held();
        if (health_deadline_ != deadline || next.status != RuntimeSetupStatusKind::finalizing ||
            !pending_activation_ || pending_activation_->active_key != key)
          return false;
        contracts::apply_failure(next, error::codes::update_health_timed_out.code());
        return true;
      },
      [&] {
        mutex_.assert_held();
        // The pending activation is left in place, so health_rearm_key can still name its key
        // after the timeout.
        health_deadline_.reset();
        launch_ready_ = false;
      });
}

// One way to change the status: `edit` judges and alters a copy, and a false from it leaves
// everything as it was. `commit` changes the other fields under the same lock and must not throw,
// because the new status is already in place.
bool RuntimeSetupManager::change_status(const std::function<bool(RuntimeSetupStatus&)>& edit,
                                        const std::function<void()>& commit) {
  RuntimeSetupStatus copy;
  std::uint64_t change = 0;
  {
    locking::Lock lock(mutex_);
    // The change works on a copy; the other fields change only once nothing can fail any more,
    // so a failed allocation leaves the state as it was.
    RuntimeSetupStatus next = status_;
    if (!edit(next))
      return false;
    copy = next;
    status_ = std::move(next);
    if (commit)
      commit();
    change = next_change();
  }
  persist_status(copy, change);
  publish(copy, change);
  return true;
}

RuntimeSetupStatus RuntimeSetupManager::snapshot() const {
  locking::Lock lock(mutex_);
  return status_;
}

// launch_ can still hold the material of an earlier run, so it is handed out only when
// launch_ready_ says that it is current.
SidecarRuntimeLaunch RuntimeSetupManager::sidecar_launch() const {
  locking::Lock lock(mutex_);
  SidecarRuntimeLaunch out;
  out.ready = launch_ready_;
  if (launch_ready_) {
    out.launch = launch_;
    out.identity = active_identity_;
  }
  return out;
}

// Finalizing does not count as idle, as a launch or a health proof is still outstanding then.
bool RuntimeSetupManager::update_idle() const {
  locking::Lock lock(mutex_);
  return !running_ && status_.status == RuntimeSetupStatusKind::ready;
}

// Sets the status without regard to the previous one and clears the error; passing no version
// clears that version too. Unlike progress and update_disk, it also writes the status file.
void RuntimeSetupManager::transition(RuntimeSetupStatusKind kind, double progress,
                                     std::optional<std::string> active_bundle_version,
                                     std::optional<std::string> candidate_bundle_version) {
  RuntimeSetupStatus copy;
  std::uint64_t change = 0;
  {
    locking::Lock lock(mutex_);
    status_.status = kind;
    status_.progress = contracts::clamp_progress(progress);
    status_.active_bundle_version = std::move(active_bundle_version);
    status_.candidate_bundle_version = std::move(candidate_bundle_version);
    status_.error_code.reset();
    status_.can_cancel = cancellable(kind);
    copy = status_;
    change = next_change();
  }
  persist_status(copy, change);
  publish(copy, change);
}

// Goes to the page but not to the file, so frequent reports cost no disk writes. The number is
// still used up, which keeps later changes in order.
void RuntimeSetupManager::progress(double value) {
  RuntimeSetupStatus copy;
  std::uint64_t change = 0;
  {
    locking::Lock lock(mutex_);
    status_.progress = contracts::clamp_progress(value);
    copy = status_;
    change = next_change();
  }
  publish(copy, change);
}

// The sizes reach the file with the next change that is persisted.
void RuntimeSetupManager::update_disk(std::uint64_t required_bytes, std::uint64_t available_bytes,
                                      std::optional<std::string> candidate_bundle_version) {
  RuntimeSetupStatus copy;
  std::uint64_t change = 0;
  {
    locking::Lock lock(mutex_);
    status_.required_disk_bytes = required_bytes;
    status_.available_disk_bytes = available_bytes;
    status_.candidate_bundle_version = std::move(candidate_bundle_version);
    copy = status_;
    change = next_change();
  }
  publish(copy, change);
}

bool RuntimeSetupManager::complete_sidecar_promotion() {
  // With an activation awaiting its proof, only the proof makes the runtime ready.
  return change_status([&](RuntimeSetupStatus& next) {
    mutex_.assert_held();
    if (!launch_ready_ || next.status == RuntimeSetupStatusKind::ready || pending_activation_)
      return false;
    next.status = RuntimeSetupStatusKind::ready;
    next.progress = 1.0;
    next.error_code.reset();
    next.can_cancel = false;
    next.can_retry = false;
    next.can_repair = false;
    return true;
  });
}

// Accepts a failure only while finalizing: after the health deadline has failed the run, a late
// report returns false and does not replace the error.
bool RuntimeSetupManager::fail_sidecar_promotion(SidecarFailureCode code) {
  return change_status(
      [&](RuntimeSetupStatus& next) {
        mutex_.assert_held();
        if (!launch_ready_ || next.status != RuntimeSetupStatusKind::finalizing)
          return false;
        next.status = RuntimeSetupStatusKind::failed;
        next.error_code = std::string(failure_text(code));
        next.can_retry = true;
        return true;
      },
      [&] {
        mutex_.assert_held();
        launch_ready_ = false;
      });
}

// Tells whether the given launch runs something other than the active directory. If generation 3
// was launched from A and a repair made B active, the answer for 3 is true; with nothing ready it
// is false.
bool RuntimeSetupManager::launched_runtime_outdated(std::uint64_t generation) const {
  locking::Lock lock(mutex_);
  if (!launch_ready_ || !active_identity_)
    return false;
  return !launched_runtime_ || launched_runtime_->first != generation ||
         launched_runtime_->second != *active_identity_;
}

// The first generation launched from the active directory owns the use lease, and registering it
// again changes nothing. A second generation, or a launch from another directory, drops the lease,
// so the use can no longer be settled as that of a single process.
void RuntimeSetupManager::register_runtime_owner(std::uint64_t generation,
                                                 const DirectoryIdentity& identity) {
  std::optional<RuntimeUseLease> dropped;
  std::optional<std::pair<std::uint64_t, DirectoryIdentity>> launched{std::in_place, generation,
                                                                      identity};
  {
    locking::Lock lock(mutex_);
    if (active_identity_ && *active_identity_ == identity) {
      if (!runtime_owner_)
        runtime_owner_ = generation;
      else if (*runtime_owner_ != generation)
        use_lease_.swap(dropped);
    } else {
      use_lease_.swap(dropped);
    }
    // Recorded in each case, since the health proof compares against the latest launch.
    launched_runtime_.swap(launched);
  }
  // The dropped lease and the old launch record are freed here, outside the lock.
}

// Turns a health report into ready or failed, if it comes in time from the launch that runs the
// pending activation. The claim it returns is what finish_runtime_housekeeping works from.
std::optional<RuntimeHealthClaim> RuntimeSetupManager::accept_runtime_health(
    std::uint64_t generation, std::string_view key,
    const std::function<std::optional<bool>()>& claim) {
  std::optional<RuntimeHealthClaim> claimed;
  RuntimeSetupStatus copy;
  std::uint64_t change = 0;
  {
    locking::Lock lock(mutex_);
    if (!health_deadline_ || !pending_activation_ || !launched_runtime_ ||
        status_.status != RuntimeSetupStatusKind::finalizing || !launch_ready_ ||
        config_.clock->now() >= *health_deadline_ || pending_activation_->active_key != key ||
        launched_runtime_->first != generation || !active_identity_ ||
        *active_identity_ != launched_runtime_->second)
      return std::nullopt;
    // Asked under the lock, so the conditions just checked still hold when the answer is stored.
    // No answer changes nothing, and a later report may still succeed within the deadline.
    const std::optional<bool> storage_confirmed = claim ? claim() : std::nullopt;
    if (!storage_confirmed)
      return std::nullopt;
    RuntimeSetupStatus next = status_;
    if (*storage_confirmed) {
      next.status = RuntimeSetupStatusKind::ready;
      next.progress = 1.0;
      next.error_code.reset();
      next.can_retry = false;
      // The deadline is copied into the claim before it is cleared below, because housekeeping is
      // bound by it as well.
      claimed = RuntimeHealthClaim{*pending_activation_, *health_deadline_,
                                   launched_runtime_->second, next};
    } else {
      next.status = RuntimeSetupStatusKind::failed;
      next.error_code = std::string(error::codes::storage_health_unconfirmed.code());
      next.can_retry = true;
    }
    copy = next;
    status_ = std::move(next);
    // Disarms the watcher and makes a second report for the same activation return nothing.
    health_deadline_.reset();
    if (*storage_confirmed)
      housekeeping_ = {HousekeepingState::Kind::accepted, generation};
    else
      launch_ready_ = false;
    change = next_change();
  }
  persist_status(copy, change);
  publish(copy, change);
  return claimed;
}

// Looks neither at the status nor at the deadline, so it also answers after a failed proof.
std::optional<std::string> RuntimeSetupManager::health_rearm_key(std::uint64_t generation) const {
  locking::Lock lock(mutex_);
  if (!pending_activation_ || !launched_runtime_ || launched_runtime_->first != generation ||
      active_identity_ != launched_runtime_->second)
    return std::nullopt;
  return pending_activation_->active_key;
}

// Refused during a run and while a launch awaits its proof. After a failure launch_ready_ is
// false, so the claim goes ahead and is told so.
bool RuntimeSetupManager::claim_storage_housekeeping(
    const std::function<bool(bool launch_ready)>& claim) const {
  locking::Lock lock(mutex_);
  if (running_ ||
      (launch_ready_ && pending_activation_ && status_.status != RuntimeSetupStatusKind::ready))
    return false;
  return claim && claim(launch_ready_);
}

// Moves accepted to deferred once; a repeat, or a report from another generation, returns false.
bool RuntimeSetupManager::record_housekeeping_failure(std::uint64_t generation) {
  locking::Lock lock(mutex_);
  if (housekeeping_.kind != HousekeepingState::Kind::accepted ||
      housekeeping_.generation != generation)
    return false;
  housekeeping_.kind = HousekeepingState::Kind::deferred;
  return true;
}

void RuntimeSetupManager::notify_runtime_healthy() const {
  if (config_.runtime_healthy)
    config_.runtime_healthy();
}

bool RuntimeSetupManager::has_deferred_housekeeping() const {
  locking::Lock lock(mutex_);
  return !running_ && status_.status == RuntimeSetupStatusKind::ready &&
         housekeeping_.kind == HousekeepingState::Kind::deferred;
}

bool RuntimeSetupManager::can_settle_runtime_use(std::uint64_t generation) const {
  locking::Lock lock(mutex_);
  return use_lease_ && runtime_owner_ == generation;
}

// Takes the lease and the ended uses out under the lock, so a second call for the same generation
// records nothing twice.
void RuntimeSetupManager::record_runtime_shutdown(std::uint64_t generation, bool awaiting_exit,
                                                  std::uint32_t pid,
                                                  async_runtime::TimePoint deadline) {
  std::optional<RuntimeUseLease> lease;
  std::vector<RuntimeUseLease> ended;
  {
    locking::Lock lock(mutex_);
    if (runtime_owner_ != generation || !use_lease_)
      return;
    lease.swap(use_lease_);
    ended.swap(ended_uses_);
  }
  bool recorded = static_cast<bool>(config_.finish_use(*lease, awaiting_exit, pid, deadline));
  // finish_use stands before the &&, so an earlier failure does not keep the remaining uses from
  // being recorded.
  for (const RuntimeUseLease& use : ended)
    recorded = config_.finish_use(use, awaiting_exit, pid, deadline) && recorded;
  if (!recorded)
    log::always("Local runtime process settlement could not be recorded.");
}

// Sets the lease aside instead of settling it: run_setup closes it if the repair kept the
// directory, otherwise record_runtime_shutdown does.
void RuntimeSetupManager::record_repair_exit(std::uint64_t generation) {
  locking::Lock lock(mutex_);
  if (runtime_owner_ != generation || !use_lease_)
    return;
  ended_uses_.push_back(std::move(*use_lease_));
  use_lease_.reset();
}

// Leaves a status that begin accepts. `dropped` is declared before the lock and so is destroyed
// after it, which frees the old material outside the lock.
void RuntimeSetupManager::prepare_repair() {
  std::optional<RuntimeLaunchMaterial> dropped;
  locking::Lock lock(mutex_);
  launch_.swap(dropped);
  launch_ready_ = false;
  status_.status = RuntimeSetupStatusKind::repair_required;
}

void RuntimeSetupManager::request_cancel() {
  std::stop_source cancel;
  {
    locking::Lock lock(mutex_);
    // Copies of a stop source share one state, so a request on the copy reaches the run's token.
    cancel = cancel_;
  }
  // Outside the lock: the request runs the callbacks of whoever waits on the run's token.
  cancel.request_stop();
}

bool RuntimeSetupManager::cancel_requested() const {
  locking::Lock lock(mutex_);
  return cancel_.stop_requested();
}

std::expected<void, async_runtime::WaitError> RuntimeSetupManager::wait_for_initial_setup(
    const async_runtime::Deadline& deadline, std::stop_token stop) const {
  // The generation is taken before the check, so a run that finishes in between still wakes us.
  auto seen = setup_finished_.generation();
  // A wake-up is only a hint; the flag is checked again each time, and a passed deadline or a stop
  // ends the wait with an error.
  for (;;) {
    {
      locking::Lock lock(mutex_);
      if (initial_setup_finished_)
        return {};
    }
    auto next = setup_finished_.wait(seen, deadline, stop);
    if (!next)
      return std::unexpected(next.error());
    seen = *next;
  }
}

void RuntimeSetupManager::persist_status(const RuntimeSetupStatus& status,
                                         std::uint64_t change) const noexcept {
  // The in-memory status stays authoritative: a file that cannot be written changes nothing.
  if (!config_.app_data_dir)
    return;
  locking::Lock lock(mirror_mutex_);
  // If change 7 was written before 6 arrives, 6 is dropped and the file keeps the newer state.
  if (change <= persisted_change_)
    return;
  // Noted before the write, so a failed write is not made up for until the next change.
  persisted_change_ = change;
  try {
    const store::RuntimeStore runtime_store(*config_.app_data_dir);
    (void)state_file::atomic_write_json(runtime_store.setup_status_path(),
                                        contracts::to_json(status));
  } catch (...) {
  }
}

void RuntimeSetupManager::publish(const RuntimeSetupStatus& status,
                                  std::uint64_t change) const noexcept {
  if (!config_.emit)
    return;
  // The lock is held through emit, so the page receives the changes in rising order.
  locking::Lock lock(mirror_mutex_);
  if (change <= published_change_)
    return;
  published_change_ = change;
  try {
    config_.emit(kStatusEvent, contracts::to_json(status));
  } catch (...) {
    // A page that cannot be told changes nothing about the run.
  }
}

void start_runtime_setup(RuntimeSetupManager& manager) {
  (void)manager.begin(SetupMode::startup);
}

}  // namespace caldermoss::runtime::manager
