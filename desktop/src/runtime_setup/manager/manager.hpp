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

#include "admission/admission.hpp"
#include "async_runtime/async_runtime.hpp"
#include "json/strict_json.hpp"
#include "runtime_setup/contracts/launch_material.hpp"
#include "runtime_setup/contracts/status.hpp"
#include "runtime_setup/error/error.hpp"
#include "runtime_setup/update_runtime/update_runtime.hpp"

namespace caldermoss::runtime_setup::manager {

using contracts::RuntimeLaunchMaterial;
using contracts::RuntimeSetupStatus;
using contracts::RuntimeSetupStatusKind;
using error::RuntimeSetupError;

inline constexpr std::string_view kStatusEvent = "caldermoss://runtime-setup-status";

using update_runtime::SetupMode;

// What a successful installation leaves active.
struct InstalledRuntime {
  RuntimeLaunchMaterial launch;
  std::string bundle_version;
  std::optional<update_runtime::RuntimeActivation> activation;  // as the update store took it
};

class RuntimeSetupManager;

// Installs, verifies or reuses the required runtime and activates it. It reports its phases
// through the manager and gives up with RUNTIME_SETUP_CANCELLED once the flag is set.
using Installer = std::function<std::expected<InstalledRuntime, RuntimeSetupError>(
    RuntimeSetupManager&, SetupMode, const std::atomic<bool>& cancel)>;

// Sends one event to every window; a failed send is the sink's own business.
using EventSink = std::function<void(std::string_view event, const json::Value& payload)>;

struct ManagerConfig {
  std::shared_ptr<async_runtime::Runtime> runtime;
  // None when the application data directory could not be resolved: the status is then kept in
  // memory only.
  std::optional<std::filesystem::path> app_data_dir;
  EventSink emit;
  Installer install;
};

// The result of one run.
using SetupOutcome = std::expected<InstalledRuntime, RuntimeSetupError>;

// What the agent service and the children are started with. Material and identity are only
// handed out once a run succeeded and until the next run begins.
struct SidecarRuntimeLaunch {
  std::optional<RuntimeLaunchMaterial> launch;
  bool ready = false;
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
  // ready. False when nothing changed (no material handed out, or already ready).
  bool complete_sidecar_promotion();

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

  void run_worker(SetupMode mode, RuntimeSetupStatus admitted, std::stop_token stop);
  SetupOutcome run_setup(SetupMode mode);
  // True when the run produced a runtime.
  bool finish(const SetupOutcome& outcome);
  void persist_status(const RuntimeSetupStatus& status) const;
  void publish(const RuntimeSetupStatus& status) const;

  ManagerConfig config_;
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> repair_deferred_{false};
  std::shared_ptr<admission::NativeAdmission> setup_gate_ = admission::NativeAdmission::create();
  std::shared_ptr<admission::NativeAdmission> repair_gate_ = admission::NativeAdmission::create();
  mutable async_runtime::Notifier setup_finished_;

  mutable std::mutex mutex_;
  RuntimeSetupStatus status_;                    // guarded by mutex_
  std::optional<RuntimeLaunchMaterial> launch_;  // guarded by mutex_
  bool launch_ready_ = false;                    // guarded by mutex_
  bool running_ = false;                         // guarded by mutex_
  bool initial_setup_finished_ = false;          // guarded by mutex_; never reset
};

// Begins the first run at start-up; a refusal changes nothing.
void start_runtime_setup(RuntimeSetupManager& manager);

}  // namespace caldermoss::runtime_setup::manager
