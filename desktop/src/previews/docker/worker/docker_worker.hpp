#pragma once

// The desktop side's owner of Docker preview jobs. The agent service wakes it with a line; it
// claims the job's grant, prepares what the owner child needs and hands the job to the owner
// launch, then recovers the job directory and reports the final event. It also announces this
// process to each new agent-service launch, recovers what earlier runs left behind, stops jobs on
// request and tells the update and exit paths whether Docker work is still going on.
//
// It never talks to Docker itself, and to disk only through the job directory and recovery; the
// steps that reach further (Docker, the tool runtime, the vault, the owner child) are given to it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "admission/admission.hpp"
#include "async_runtime/clock.hpp"
#include "async_runtime/runtime.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "previews/docker/contract/docker_contract.hpp"
#include "previews/docker/drive/docker_drive.hpp"
#include "previews/docker/events/docker_events.hpp"
#include "previews/docker/registry/docker_registry.hpp"
#include "secret/secret_buffer.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::previews::docker_worker {

using docker_contract::DockerEvent;
using docker_contract::DockerGrant;
using docker_contract::DockerInit;
using docker_drive::DockerHttp;
using source_fault::SourceFault;

inline constexpr std::string_view kRuntimeUnavailable = "Preview runtime unavailable.";
inline constexpr std::string_view kOwnershipUnavailable = "Preview ownership unavailable.";
inline constexpr std::string_view kOwnershipNeedsReview = "Saved Preview ownership needs review.";
inline constexpr std::string_view kCleanupStillPending =
    "Previous Docker Preview cleanup is still pending. Retry after Docker is available.";
inline constexpr std::string_view kGrantInvalid = "Preview grant is invalid.";
inline constexpr std::string_view kGrantChanged = "Preview grant changed.";
inline constexpr std::string_view kOwnershipNotSaved = "Preview ownership could not be saved.";
inline constexpr std::string_view kToolsUnavailable = "Preview tools unavailable.";
inline constexpr std::string_view kDockerUnavailable = "Docker unavailable.";
inline constexpr std::string_view kJobsStillRunning =
    "Docker Preview jobs did not stop in time. Their cleanup runs at the next start.";

inline constexpr std::chrono::seconds kShutdownLimit{70};

// The job's owner child, run to its end on the calling thread. The job's stop is shared: the
// launch requests it too when the agent service no longer wants the job.
using Launch =
    std::function<std::expected<void, SourceFault>(DockerInit, DockerHttp, std::stop_source)>;
// Brings one job directory to rest (job directory, the job's project) and gives its final event.
using Recover = std::function<std::expected<DockerEvent, SourceFault>(const std::filesystem::path&,
                                                                      const std::string&)>;
// The daemon that the job's Docker commands reach, as its compact JSON record.
using SelectDaemon = std::function<std::expected<std::string, SourceFault>(std::stop_token)>;
// The verified tool runtime of the moment; none ready is a fault too.
using CaptureTools = std::function<
    std::expected<imports::source_import_runtime::NativeImportRuntime, SourceFault>()>;
// The grant's approved project values at its metadata revision, confirmed still current; the
// failure is a user text without any value.
using ProjectValues =
    std::function<std::expected<std::map<std::string, secret::SecretString>, std::string>(
        const DockerGrant&)>;
// Whether a preview that ran as an imported command under this job reference was settled now.
using SettleImported = std::function<bool(const std::string& job_ref, const std::string& preview)>;

struct Steps {
  Launch launch;
  Recover recover;
  Recover recover_and_retire;
  docker_registry::SettledCheck settled;
  SelectDaemon select_daemon;
  CaptureTools capture_tools;
  ProjectValues project_values;
  SettleImported settle_imported;  // empty: no imported preview is ever settled here
};

// The steps that reach Docker, the owner child and recovery, as the application runs them. The
// others need the application's services and are left to its set-up.
Steps docker_steps();

struct WorkerOptions {
  // Without a pool no task is started: wake-ups and registrations are dropped.
  std::shared_ptr<async_runtime::Runtime> runtime;
  // Without one every request fails as not ready.
  std::shared_ptr<const sidecar::SidecarSupervisor> supervisor;
  // The application data directory in canonical form; none when it could not be resolved.
  std::optional<std::filesystem::path> app_data;
  Steps steps;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  async_runtime::Duration request_limit = docker_drive::kRequestLimit;
  async_runtime::Duration shutdown_limit = kShutdownLimit;
};

// Saved jobs of one preview only.
struct PreviewFilter {
  std::string project_id;
  std::string preview_id;
};

class NativeDockerJobs final : public docker_events::DockerJobs,
                               public std::enable_shared_from_this<NativeDockerJobs> {
 public:
  // Fails with kRuntimeUnavailable when the native generation cannot be drawn.
  static std::expected<std::shared_ptr<NativeDockerJobs>, std::string> create(
      WorkerOptions options);
  // The data directory as the jobs name it (WorkerOptions::app_data): the data folder this copy
  // holds at the real path it was claimed at, never resolved again, which would name whatever is
  // at the path by then; resolved by name only where none is held. None when that fails.
  static std::optional<std::filesystem::path> app_data_of(const std::filesystem::path& data_dir);

  const std::string& native_generation() const { return native_generation_; }
  const std::shared_ptr<admission::NativeAdmission>& admission() const { return admission_; }

  DockerHttp http(std::uint64_t generation) const;

  // A launch of the agent service is ready: it hears `ready`, then every saved job that is not
  // running is recovered. Returns at once.
  void register_generation(std::uint64_t generation);
  // A job's wake-up; dropped silently while the gate is closed, at shutdown or while the same job
  // runs. Returns at once.
  void requested(std::string job_ref, std::string project_id, std::string preview_id,
                 std::uint64_t generation) override;
  // A cleanup request of the agent service. Returns at once.
  void recover(std::string job_ref, std::string project_id, std::uint64_t generation) override;

  // Recovers every saved job not running (of one preview with a filter); `retire` also removes
  // their checkouts. Blocking file and process work.
  std::expected<void, std::string> recover_saved(const std::optional<PreviewFilter>& filter,
                                                 bool retire) const;
  // Asks the project's jobs (of one preview when given) to stop; waits for nothing.
  void cancel(const std::string& project_id, const std::optional<std::string>& preview_id);
  // False while a job runs or a saved job is still pending.
  std::expected<bool, std::string> update_idle() const;
  // Accepts no more jobs nor recoveries, stops the running jobs and waits, within the shutdown
  // limit, for them and for the recoveries already under way (a recovery holds its job's lock,
  // which a later one would meet).
  bool shutdown_active();
  // shutdown_active, then the saved jobs are recovered without retiring their checkouts. The
  // failure is a user text that says what was left.
  std::expected<void, std::string> shutdown();

  bool active(const std::string& job_ref) const;
  bool closing() const { return closing_.load(std::memory_order_acquire); }

 private:
  struct Active {
    std::string project_id;
    std::string preview_id;
    std::stop_source cancel;
  };

  NativeDockerJobs(WorkerOptions options, std::string native_generation);

  void run_job(const std::string& job_ref, const std::string& project_id,
               const std::string& preview_id, std::stop_source cancel, std::uint64_t generation);
  std::expected<DockerInit, std::string> prepare(const docker_registry::RequestScope& scope,
                                                 const std::filesystem::path& job,
                                                 const DockerHttp& http) const;
  void run_cleanup(const std::string& job_ref, const std::string& project_id,
                   std::uint64_t generation);
  void remove(const std::string& job_ref);
  // A recovery run outside any job (after a registration, or for a cleanup request) is counted
  // while it runs; none is begun once the shutdown has.
  bool enter_recovery();
  void leave_recovery();
  // Leaves the recovery entered before it, however the recovery ends.
  struct RecoveryTurn {
    NativeDockerJobs& jobs;
    ~RecoveryTurn() { jobs.leave_recovery(); }
  };

  WorkerOptions options_;
  std::string native_generation_;
  std::shared_ptr<admission::NativeAdmission> admission_ = admission::NativeAdmission::create();
  std::atomic<bool> closing_{false};
  mutable std::mutex mutex_;
  std::condition_variable_any removed_;
  std::unordered_map<std::string, Active> active_;  // guarded by mutex_
  std::size_t recovering_ = 0;                      // guarded by mutex_
};

}  // namespace caldermoss::previews::docker_worker
