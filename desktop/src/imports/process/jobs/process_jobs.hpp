#pragma once

// The one owner of imported-command jobs. The agent service asks for a job by an event line; the
// job is registered here (at most 64, one per reference) and runs on a worker thread of its own
// until its native effects are settled and it is released. The service also announces itself to
// each newly ready agent service, stops the jobs of a cancelled import, and tells the update and
// exit paths whether anything is still running.

#include <atomic>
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
#include <utility>
#include <vector>

#include "admission/admission.hpp"
#include "async_runtime/clock.hpp"
#include "async_runtime/notifier.hpp"
#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "imports/process/grant/process_grant.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::process_jobs {

using source_fault::SourceFault;

inline constexpr std::size_t kMaxJobs = 64;
inline constexpr std::string_view kReadyPath = "/project-imports/process/native/ready";
inline constexpr std::string_view kProcessOwnershipUnavailable =
    "Import process ownership is unavailable.";
inline constexpr std::string_view kImportOwnershipUnavailable = "Import ownership is unavailable.";
inline constexpr std::string_view kSweepIncomplete =
    "Temporary process files could not be fully cleaned; owned files remain available for the "
    "next startup.";
inline constexpr std::string_view kNotRegistered =
    "Native process ownership could not be registered.";
// Said once, with the folder (below the data folder) in place of {}.
inline constexpr std::string_view kFolderRefused =
    "Imported commands cannot run: \"{}\" in the Caldermoss data folder is a link, another "
    "user's or not a private folder. Move it out of the data folder, then start Caldermoss again.";

// One registered job, shared by the table, its worker, the shutdown and any waiter.
class ExecutionJob {
 public:
  ExecutionJob() = default;
  ExecutionJob(const ExecutionJob&) = delete;
  ExecutionJob& operator=(const ExecutionJob&) = delete;

  // Handed to the run, which watches it while it drives the command.
  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stop_requested() const { return stop_.stop_requested(); }
  void request_stop() { stop_.request_stop(); }

  // Set once the claim is accepted, so that cancelling the import stops this job.
  void bind(std::string import_ref);
  std::optional<std::string> bound_import_ref() const;

  bool finished() const { return finished_.load(); }
  bool released() const { return released_.load(std::memory_order_acquire); }
  // `released` first, then `finished`, then every waiter wakes.
  void store_outcome(bool released);
  // Until the job has finished; no wake-up is lost.
  std::expected<void, async_runtime::WaitError> wait(const async_runtime::Deadline& deadline,
                                                     std::stop_token stop = {}) const;

 private:
  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::optional<std::string> bound_import_ref_;
  mutable async_runtime::Notifier done_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> released_{false};
};

using SharedJob = std::shared_ptr<ExecutionJob>;

// The job table and the service's admission gate.
class ExecutionJobs {
 public:
  ExecutionJobs() = default;

  const std::shared_ptr<admission::NativeAdmission>& admission() const { return admission_; }

  SharedJob get(const std::string& job_ref) const;
  // Closes the table for good and asks every registered job to stop; the jobs stay registered.
  std::expected<std::vector<std::pair<std::string, SharedJob>>, std::string> close();
  // Removes the entry only when it is that very job.
  void remove(const std::string& job_ref, const SharedJob& job);
  // A new job, unless the table is closed or full or already holds the reference.
  SharedJob insert(const std::string& job_ref);
  // Stops every job bound to the import.
  void revoke(const std::string& import_ref);
  std::size_t size() const;
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SharedJob> table_;
  bool closed_ = false;
  std::shared_ptr<admission::NativeAdmission> admission_ = admission::NativeAdmission::create();
};

// A guard child and its result delivery that outlived the job's worker. What it holds is the
// granted run's; the service only keeps it until the shutdown takes it.
struct RetainedProcess;

class NativeImportProcessJobs;

// What a job's worker is given when its request is accepted.
struct JobRequest {
  std::shared_ptr<NativeImportProcessJobs> service;
  platform::App app;
  std::string job_ref;
  SharedJob job;
  std::uint64_t generation = 0;
};

// Runs one job to its end on the calling thread and stores its outcome in the job.
using JobWorker = std::function<void(const JobRequest&)>;

// A claimed and accepted job, handed to the run that launches and drives its command.
struct GrantedRun {
  std::shared_ptr<NativeImportProcessJobs> service;
  platform::App app;
  std::shared_ptr<sidecar::SidecarSupervisor> supervisor;
  std::uint64_t generation = 0;  // the agent-service launch the job belongs to
  process_grant::ProcessGrant grant;
  SharedJob job;
  std::filesystem::path processes_root;
};

// True when the job may be released; a failure text when the command was never launched.
using RunGranted = std::function<std::expected<bool, std::string>(const GrantedRun&)>;

// Cleans the guards of stopped payloads below the processes root, under the file lock.
using PayloadSweep = std::function<std::expected<void, SourceFault>(const std::filesystem::path&)>;

// Settles a preview job from its files alone (processes root, job, preview, native generation):
// true when nothing of it can still run or remain.
using PreviewSettle = std::function<std::expected<bool, SourceFault>(
    const std::filesystem::path&, const std::string&, const std::string&, const std::string&)>;

struct JobsOptions {
  std::shared_ptr<source_registry::SourceSelections> selections;
  // Absent when the application data directory could not be resolved.
  std::optional<std::filesystem::path> processes_root;
  std::shared_ptr<async_runtime::Runtime> runtime;
  JobWorker worker;
  // Empty: the guard sweep of the processes root.
  PayloadSweep sweep;
  // Empty: no preview can be settled from its files.
  PreviewSettle settle_preview;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  async_runtime::Duration exchange_limit = std::chrono::milliseconds(5000);
};

class NativeImportProcessJobs : public std::enable_shared_from_this<NativeImportProcessJobs> {
 public:
  static std::shared_ptr<NativeImportProcessJobs> create(JobsOptions options);

  // `<data dir>/project-imports-native/processes`.
  static std::filesystem::path processes_root_in(const std::filesystem::path& app_data_dir);

  // A newly launched agent service reported ready: sweeps stopped payloads, then sends it the
  // ready request, on the runtime. Failures are written to standard error only.
  void register_generation(std::shared_ptr<const sidecar::SidecarSupervisor> supervisor,
                           std::uint64_t generation);
  // From the application's supervisor, only while that generation is live on the ready runtime.
  void register_generation(const platform::App& app, std::uint64_t generation);
  // The same task, on the calling thread.
  void register_now(const std::shared_ptr<const sidecar::SidecarSupervisor>& supervisor,
                    std::uint64_t generation);

  // An agent-service request for a job. Every refusal is silent.
  void requested(const platform::App& app, const std::string& job_ref, std::uint64_t generation);
  // The import was cancelled: its bound jobs are asked to stop.
  void revoke(const std::string& import_ref) { jobs_.revoke(import_ref); }
  // True when no job is registered and no process retained.
  std::expected<bool, std::string> update_idle() const;
  // Closes the table early in an exit; running jobs see their stop flag.
  std::expected<void, std::string> begin_shutdown();
  // The processes root, the folder that holds it or its claims folder, where one is there but is
  // not a private folder of this user (a link, another user's, not a directory): nothing of a
  // job may be written there, or read as the job's. Its fault, said once for the run on standard
  // error with the folder it names; nothing while each is private or not made yet.
  std::optional<SourceFault> refused_folder() const;
  // For a preview job whose own records are gone: true once the imported command's preview is
  // settled. Never for a job that is still registered and unreleased.
  bool settle_preview(const std::string& job_ref, const std::string& preview_id) const;

  ExecutionJobs& jobs() { return jobs_; }
  const ExecutionJobs& jobs() const { return jobs_; }
  const std::optional<std::filesystem::path>& processes_root() const { return processes_root_; }
  const std::shared_ptr<source_registry::SourceSelections>& selections() const {
    return selections_;
  }
  const async_runtime::Clock& clock() const { return *clock_; }
  async_runtime::Duration exchange_limit() const { return exchange_limit_; }
  // Serialises the blocking work over the processes directory.
  std::mutex& file_lock() const { return file_lock_; }

  // Retained runs, kept by job reference until the shutdown takes them.
  void retain(const std::string& job_ref, std::shared_ptr<RetainedProcess> process);
  std::vector<std::pair<std::string, std::shared_ptr<RetainedProcess>>> take_retained();
  bool retained_empty() const;

  // Stores the job's outcome and, when released, takes it out of the table.
  void finish(const std::string& job_ref, const SharedJob& job, bool released);

 private:
  explicit NativeImportProcessJobs(JobsOptions options);
  static std::optional<SourceFault> not_private(const std::filesystem::path& folder);
  // The line of kFolderRefused for `folder`, the first time only.
  void say_refused(const std::filesystem::path& folder) const;
  // Says the first guard folder of the processes root that is not private.
  void say_refused_guard() const;

  std::shared_ptr<source_registry::SourceSelections> selections_;
  std::optional<std::filesystem::path> processes_root_;
  std::shared_ptr<async_runtime::Runtime> runtime_;
  JobWorker worker_;
  PayloadSweep sweep_;
  PreviewSettle settle_preview_;
  const async_runtime::Clock* clock_;
  async_runtime::Duration exchange_limit_;
  ExecutionJobs jobs_;
  mutable std::mutex retained_mutex_;
  std::map<std::string, std::shared_ptr<RetainedProcess>> retained_;
  mutable std::mutex file_lock_;
  mutable std::atomic<bool> refusal_said_{false};
};

}  // namespace caldermoss::imports::process_jobs
