#pragma once

// Owns runtime setup for the life of the application: admits one setup run at a time, runs the
// installer on the async runtime, keeps the status the page shows, publishes every change as an
// event and mirrors it into "setup-state.json", and hands the active runtime's launch material to
// whoever starts processes on it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "admission/admission.hpp"
#include "async_runtime/async_runtime.hpp"
#include "json/strict_json.hpp"
#include "locking/locking.hpp"
#include "runtime/contracts/launch_material.hpp"
#include "runtime/contracts/status.hpp"
#include "runtime/error/error.hpp"
#include "runtime/ownership/runtime_ownership.hpp"
#include "runtime/repair_journal/identity/identity.hpp"
#include "runtime/retirement/versions/versions.hpp"
#include "runtime/update/transaction/update_transaction.hpp"
#include "runtime/update/version/update_runtime.hpp"

namespace caldermoss::runtime::manager {

using contracts::RuntimeLaunchMaterial;
using contracts::RuntimeSetupStatus;
using contracts::RuntimeSetupStatusKind;
using error::RuntimeSetupError;
using repair_journal::DirectoryIdentity;
using runtime_ownership::RuntimeUseLease;

inline constexpr std::string_view kStatusEvent = "caldermoss://runtime-setup-status";

// How long the agent service has to prove itself on a newly activated runtime.
inline constexpr async_runtime::Duration kHealthWindow = std::chrono::seconds(600);
// How long a run may wait for the store's locks.
inline constexpr async_runtime::Duration kRunLockWindow = std::chrono::seconds(1800);

using update_runtime::SetupMode;

// What a successful installation leaves active.
struct InstalledRuntime {
  RuntimeLaunchMaterial launch;
  std::string bundle_version;
  std::optional<update_runtime::RuntimeActivation> activation;  // as the update store took it
  std::optional<DirectoryIdentity> identity;                    // of the active version directory
};

class RuntimeSetupManager;

// Installs, verifies or reuses the required runtime and activates it. It reports its phases
// through the manager and gives up with RUNTIME_SETUP_CANCELLED once `cancel` is requested.
using Installer = std::function<std::expected<InstalledRuntime, RuntimeSetupError>(
    RuntimeSetupManager&, SetupMode, std::stop_token cancel)>;

// Records that this process uses the installed version directory; the lease comes back when this
// process may close that use again at exit.
using BeginUse = std::function<std::expected<std::optional<RuntimeUseLease>, RuntimeSetupError>(
    const InstalledRuntime&, std::stop_token cancel, async_runtime::TimePoint deadline)>;
// Closes the lease's use: settled, or awaiting the exit of `pid`.
using FinishUse = std::function<std::expected<void, RuntimeSetupError>(
    const RuntimeUseLease&, bool awaiting_exit, std::uint32_t pid,
    async_runtime::TimePoint deadline)>;

// For an installation that brings no activation to prove: the activation that lets an older
// version retire once the agent service proved the installed one, if there is one.
using EmbeddedActivation = std::function<
    std::expected<std::optional<update_runtime::RuntimeActivation>, RuntimeSetupError>(
        const InstalledRuntime&, std::stop_token cancel, async_runtime::TimePoint deadline)>;

// Sends one event to every window; a failed send is the sink's own business.
using EventSink = std::function<void(std::string_view event, const json::Value& payload)>;

struct ManagerConfig {
  std::shared_ptr<async_runtime::Runtime> runtime;
  // None when the application data directory could not be resolved: the status is then kept in
  // memory only.
  std::optional<std::filesystem::path> app_data_dir;
  EventSink emit;
  Installer install;
  // Empty: the runtime store's own receipts below app_data_dir.
  BeginUse begin_use;
  FinishUse finish_use;
  // Empty: nothing older waits to be retired.
  EmbeddedActivation embedded_activation;
  // How retirement reads a version's manifest; empty: the packaged requirement must match and the
  // release manifest files are read.
  retirement::ManifestReader read_manifest;
  // Where the runtime's health is recorded; empty: no update transaction is kept.
  std::shared_ptr<update_transaction::UpdateTransaction> transaction;
  // Tells the application's updates that the runtime proved healthy; empty: nobody listens.
  std::function<void()> runtime_healthy;
  // Times the health window and the pauses between attempts on a busy update store.
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  async_runtime::Duration health_window = kHealthWindow;
};

// The agent service's failures that end a promotion.
enum class SidecarFailureCode : std::uint8_t {
  storage_writer_in_use,
  startup_failed,
  launch_failed,
  unexpected_exit,
  process_limit,  // it could not start for the user's process limit
};

// What the housekeeping after an accepted health proof reached, per agent-service generation.
struct HousekeepingState {
  enum class Kind : std::uint8_t { none, accepted, deferred };
  Kind kind = Kind::none;
  std::uint64_t generation = 0;
};

// Handed to the housekeeping that follows an accepted health proof.
struct RuntimeHealthClaim {
  update_runtime::RuntimeActivation activation;
  async_runtime::TimePoint deadline;
  DirectoryIdentity identity;
  RuntimeSetupStatus status;
};

// The result of one run.
using SetupOutcome = std::expected<InstalledRuntime, RuntimeSetupError>;

// What the agent service and the children are started with. Material and identity are only
// handed out once a run succeeded and until the next run begins.
struct SidecarRuntimeLaunch {
  std::optional<RuntimeLaunchMaterial> launch;
  bool ready = false;
  std::optional<DirectoryIdentity> identity;
};

class RuntimeSetupManager : public std::enable_shared_from_this<RuntimeSetupManager> {
 public:
  static std::shared_ptr<RuntimeSetupManager> create(ManagerConfig config);

  RuntimeSetupManager(const RuntimeSetupManager&) = delete;
  RuntimeSetupManager& operator=(const RuntimeSetupManager&) = delete;

  // Starts a run unless the setup gate is closed, a run is in progress, or the runtime is
  // finalizing or ready. True when a run started.
  bool begin(SetupMode mode);
  // As begin, for a caller that already entered a gate; the guard is released before the run's
  // first event.
  bool begin_registered(SetupMode mode, admission::NativeAdmission::Guard guard);

  RuntimeSetupStatus snapshot() const;
  SidecarRuntimeLaunch sidecar_launch() const;
  // True when no run is in progress and the runtime is ready.
  bool update_idle() const;

  // The installer's reports. transition writes the status file; progress and update_disk only
  // send the event, so frequent reports stay cheap.
  void transition(RuntimeSetupStatusKind kind, double progress,
                  std::optional<std::string> active_bundle_version,
                  std::optional<std::string> candidate_bundle_version);
  void progress(double value);
  void update_disk(std::uint64_t required_bytes, std::uint64_t available_bytes,
                   std::optional<std::string> candidate_bundle_version);

  // The agent service proved healthy on the material handed out: a finalizing runtime becomes
  // ready. False when nothing changed (no material handed out, already ready, or a health proof
  // of a new activation is still awaited).
  bool complete_sidecar_promotion();
  // The promoted agent service could not be launched or started: the runtime is not handed out
  // again until a new run succeeds. False when the status was not finalizing.
  bool fail_sidecar_promotion(SidecarFailureCode code);

  // Whether the agent service of `generation` must be (re)started to run on the active runtime.
  bool launched_runtime_outdated(std::uint64_t generation) const;
  // A launch of `generation` runs on `identity`. Only the first generation on a run's runtime
  // owns that run's use lease; any other drops it, so nobody settles a use still shared.
  void register_runtime_owner(std::uint64_t generation, const DirectoryIdentity& identity);

  // The agent service of `generation` proved healthy on the runtime `key`. `claim` is the
  // supervisor's once-per-generation check, asked under the manager's lock; it tells whether the
  // agent service confirmed its storage health, or none when it does not claim. Gives the claim
  // for the housekeeping that follows, or none when the proof was refused or storage was not
  // confirmed.
  std::optional<RuntimeHealthClaim> accept_runtime_health(
      std::uint64_t generation, std::string_view key,
      const std::function<std::optional<bool>()>& claim);
  // After a retry or repair run: the key of the activation still awaiting its proof, when the
  // agent service of `generation` already runs on the new runtime (no restart will prove it).
  std::optional<std::string> health_rearm_key(std::uint64_t generation) const;
  // Whether the agent service may be told to housekeep its upgrade snapshot now: not while a run
  // is in progress or a health proof is awaited. `claim` is the supervisor's, asked under the
  // manager's lock with whether the runtime is handed out.
  bool claim_storage_housekeeping(const std::function<bool(bool launch_ready)>& claim) const;
  // Housekeeping after an accepted proof of `generation` failed; true when that was recorded.
  bool record_housekeeping_failure(std::uint64_t generation);
  bool has_deferred_housekeeping() const;
  // Tells the application's updates that the runtime proved healthy, also when its housekeeping
  // was deferred.
  void notify_runtime_healthy() const;

  // After the agent service acknowledged an accepted proof: retires what the activation replaced
  // and records the runtime's health in the update transaction, retrying a busy store for a
  // while. `health_is_current` is the supervisor's check that the proof still holds. A permit the
  // retirement hands back is kept for shutdown.
  std::expected<void, RuntimeSetupError> finish_runtime_housekeeping(
      const RuntimeHealthClaim& claim, const std::function<bool()>& health_is_current);
  // Shutdown, once nothing runs from the runtime any more: finishes a kept retirement. A failure
  // is one line on standard error.
  void retry_runtime_retirement_after_shutdown();

  // Exit: whether `generation` holds this process's use of the runtime, and closing that use.
  // Settlement never fails the caller; a failure is one line on standard error.
  bool can_settle_runtime_use(std::uint64_t generation) const;
  // Closes the use of `generation` together with the uses kept by record_repair_exit.
  void record_runtime_shutdown(std::uint64_t generation, bool awaiting_exit, std::uint32_t pid,
                               async_runtime::TimePoint deadline);
  // The agent service of `generation` ended in order, asking for its runtime to be repaired. Its
  // use of the runtime is over but not closed: the lease it owns is kept for the exit to close
  // (or for the repair, when it keeps the same directory), rather than dropped by the next run.
  void record_repair_exit(std::uint64_t generation);

  // Called after each run that produced a runtime, to move the agent service onto it.
  void set_promoter(std::function<void(SetupMode)> promoter);

  // The supervisor's runtime repair: no launch may use the old runtime, and a run may start even
  // though the runtime was finalizing or ready. Neither written nor sent; the run does that.
  void prepare_repair();

  // Asks the running installer to stop, when the status says it may.
  void request_cancel();
  bool cancel_requested() const;

  // Waits until a run has finished since the application started.
  std::expected<void, async_runtime::WaitError> wait_for_initial_setup(
      const async_runtime::Deadline& deadline, std::stop_token stop = {}) const;

  const std::shared_ptr<admission::NativeAdmission>& setup_gate() const { return setup_gate_; }
  const std::shared_ptr<admission::NativeAdmission>& repair_gate() const { return repair_gate_; }
  std::atomic<bool>& repair_deferred() { return repair_deferred_; }

 private:
  explicit RuntimeSetupManager(ManagerConfig config);

  void run_worker(SetupMode mode, RuntimeSetupStatus admitted, std::uint64_t change,
                  std::stop_token cancel, std::stop_token stop);
  SetupOutcome run_setup(SetupMode mode, std::stop_token cancel);
  // True when the run produced a runtime.
  bool finish(const SetupOutcome& outcome);
  void watch_health_deadline(async_runtime::TimePoint deadline, std::string key,
                             std::stop_token stop);
  // Changes the status under the lock, then writes and sends it; false when `edit` refused.
  // `commit` changes the other fields once the new status is in place; it must not fail.
  bool change_status(const std::function<bool(RuntimeSetupStatus&)>& edit,
                     const std::function<void()>& commit = {});
  // The number of the next status change; taken under the lock with the copy it numbers.
  std::uint64_t next_change() CALDERMOSS_REQUIRES(mutex_) { return ++status_changes_; }
  // Each takes only a copy newer than the last it wrote or sent, so that a slower writer cannot
  // put an older status over a newer one; neither holds the main lock.
  void persist_status(const RuntimeSetupStatus& status, std::uint64_t change) const noexcept;
  void publish(const RuntimeSetupStatus& status, std::uint64_t change) const noexcept;

  ManagerConfig config_;
  // The use receipts are the runtime store's own, below the application data directory.
  bool store_use_ = false;
  std::atomic<bool> repair_deferred_{false};
  std::shared_ptr<admission::NativeAdmission> setup_gate_ = admission::NativeAdmission::create();
  std::shared_ptr<admission::NativeAdmission> repair_gate_ = admission::NativeAdmission::create();
  mutable async_runtime::Notifier setup_finished_;
  mutable locking::Mutex promoter_mutex_;
  std::function<void(SetupMode)> promoter_ CALDERMOSS_GUARDED_BY(promoter_mutex_);

  mutable locking::Mutex mutex_;
  RuntimeSetupStatus status_ CALDERMOSS_GUARDED_BY(mutex_);
  std::optional<RuntimeLaunchMaterial> launch_ CALDERMOSS_GUARDED_BY(mutex_);
  bool launch_ready_ CALDERMOSS_GUARDED_BY(mutex_) = false;
  bool running_ CALDERMOSS_GUARDED_BY(mutex_) = false;
  bool initial_setup_finished_ CALDERMOSS_GUARDED_BY(mutex_) = false;  // never reset
  // Cancels the current or latest run; each run gets a fresh one.
  std::stop_source cancel_ CALDERMOSS_GUARDED_BY(mutex_);
  // The activation whose health proof is awaited, and until when.
  std::optional<update_runtime::RuntimeActivation> pending_activation_
      CALDERMOSS_GUARDED_BY(mutex_);
  std::optional<async_runtime::TimePoint> health_deadline_ CALDERMOSS_GUARDED_BY(mutex_);
  std::optional<RuntimeUseLease> use_lease_ CALDERMOSS_GUARDED_BY(mutex_);
  // See record_repair_exit.
  std::vector<RuntimeUseLease> ended_uses_ CALDERMOSS_GUARDED_BY(mutex_);
  std::optional<std::uint64_t> runtime_owner_ CALDERMOSS_GUARDED_BY(mutex_);
  std::optional<DirectoryIdentity> active_identity_ CALDERMOSS_GUARDED_BY(mutex_);
  // The generation of the latest registered launch and what it runs on.
  std::optional<std::pair<std::uint64_t, DirectoryIdentity>> launched_runtime_
      CALDERMOSS_GUARDED_BY(mutex_);
  HousekeepingState housekeeping_ CALDERMOSS_GUARDED_BY(mutex_);
  std::optional<retirement::RetirementPermit> retirement_permit_ CALDERMOSS_GUARDED_BY(mutex_);
  std::uint64_t status_changes_ CALDERMOSS_GUARDED_BY(mutex_) = 0;

  // Never held together with the main lock.
  mutable locking::Mutex mirror_mutex_;
  mutable std::uint64_t persisted_change_ CALDERMOSS_GUARDED_BY(mirror_mutex_) = 0;
  mutable std::uint64_t published_change_ CALDERMOSS_GUARDED_BY(mirror_mutex_) = 0;
};

// Whether an activation still needs the agent service's proof: it replaced or keeps an older
// version that may only go once the new one is known to work.
bool needs_health_proof(const update_runtime::RuntimeActivation& activation);

std::string_view failure_text(SidecarFailureCode code);

// Begins the first run at start-up; a refusal changes nothing.
void start_runtime_setup(RuntimeSetupManager& manager);

}  // namespace caldermoss::runtime::manager
