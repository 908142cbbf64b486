/*
 * Runs Docker preview jobs as runtime tasks, from the service's request to the reported outcome,
 * and cleans up jobs left on disk. requested() enters a job in active_ and run_job() claims,
 * launches, recovers and reports it; recover() answers cleanup requests, and register_generation()
 * announces the worker and sweeps saved jobs. mutex_ guards active_ and recovering_, and removed_
 * is signalled when either shrinks, which shutdown waits for. The tasks hold a shared pointer to
 * the object, so it outlives them.
 */
#include "previews/docker/worker/docker_worker.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "data_folder/data_folder.hpp"
#include "previews/docker/ownership/docker_ownership.hpp"
#include "random/random.hpp"
#include "safe_text/safe_text.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::previews::docker_worker {
namespace {

namespace registry = docker_registry;
using docker_drive::Route;
using Kind = SourceFault::Kind;

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The result is "failed" in either use; `confirmed` is what tells a settled cleanup from one still
// pending.
DockerEvent finished(std::string receipt, std::string reason, bool confirmed) {
  DockerEvent::Finished end;
  end.receiptRef = std::move(receipt);
  end.result = "failed";
  end.cleanupConfirmed = confirmed;
  end.trackedUnchanged = false;
  end.reason = std::move(reason);
  return DockerEvent{std::move(end)};
}

// A value that is no object, a missing member and a member of another type all give nullopt, so
// the caller needs only one test.
std::optional<std::string> string_member(const json::Value& value, const char* name) {
  if (!value.is_object())
    return std::nullopt;
  auto found = value.find(name);
  if (found == value.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::optional<std::filesystem::path> NativeDockerJobs::app_data_of(
    const std::filesystem::path& data_dir) {
  return data_folder::known_path(data_dir);
}

std::expected<std::shared_ptr<NativeDockerJobs>, std::string> NativeDockerJobs::create(
    WorkerOptions options) {
  // The UUID stands for this object as long as it lives. prepare() compares it with the one in the
  // grant, so a grant issued to an earlier instance is refused.
  auto generation = random::uuid_v4();
  if (!generation)
    return failure(kRuntimeUnavailable);
  return std::shared_ptr<NativeDockerJobs>(
      new NativeDockerJobs(std::move(options), std::move(*generation)));
}

NativeDockerJobs::NativeDockerJobs(WorkerOptions options, std::string native_generation)
    : options_(std::move(options)), native_generation_(std::move(native_generation)) {}

// Two generations go in: the fixed one of this object and the number that came with the request.
// That is why a client is built for each task and not kept.
DockerHttp NativeDockerJobs::http(std::uint64_t generation) const {
  return DockerHttp(native_generation_, options_.supervisor, generation, options_.clock,
                    options_.request_limit);
}

bool NativeDockerJobs::active(const std::string& job_ref) const {
  std::lock_guard lock(mutex_);
  return active_.contains(job_ref);
}

void NativeDockerJobs::remove(const std::string& job_ref) {
  {
    // The change is made under the lock so that the waiting shutdown cannot miss it. The signal
    // comes after the lock is released, so the woken thread does not run straight into it.
    std::lock_guard lock(mutex_);
    active_.erase(job_ref);
  }
  removed_.notify_all();
}

// The test and the count share the lock under which shutdown_active() sets closing_. A recovery is
// thus either counted before the shutdown looks, and waited for, or refused. Each true result
// needs one leave_recovery(), or the shutdown waits out its whole limit.
bool NativeDockerJobs::enter_recovery() {
  std::lock_guard lock(mutex_);
  if (closing())
    return false;
  ++recovering_;
  return true;
}

void NativeDockerJobs::leave_recovery() {
  {
    std::lock_guard lock(mutex_);
    --recovering_;
  }
  removed_.notify_all();
}

// ---- registration ----

void NativeDockerJobs::register_generation(std::uint64_t generation) {
  if (!options_.runtime)
    return;
  auto self = shared_from_this();
  (void)options_.runtime->spawn([self, generation] {
    // The result of the ready call is ignored, so saved jobs are swept even when the service did
    // not answer.
    const DockerHttp client = self->http(generation);
    (void)client.post(Route::ready, client.ready_body());
    // Once the shutdown has begun, it recovers the saved jobs itself.
    if (!self->enter_recovery())
      return;
    const RecoveryTurn turn{*self};
    (void)self->recover_saved(std::nullopt, true);
  });
}

// ---- jobs ----

void NativeDockerJobs::requested(std::string job_ref, std::string project_id,
                                 std::string preview_id, std::uint64_t generation) {
  // The gate stays held until the job is registered, so an update closing it never sees half
  // of a registration.
  auto admitted = admission_->enter();
  if (!admitted || closing() || !options_.runtime)
    return;
  // Copies of a stop_source share one state. The copy in active_ and the one in the task are
  // therefore the same switch, and a stop requested through the map reaches the running job.
  const std::stop_source cancel;
  {
    std::lock_guard lock(mutex_);
    // Looked at again under the lock, which the shutdown holds when it begins.
    if (closing() || active_.contains(job_ref))
      return;
    // Must happen before the spawn: the task removes the entry when it ends, and an entry added
    // after that would never be erased.
    active_.emplace(job_ref, Active{project_id, preview_id, cancel});
  }
  auto self = shared_from_this();
  // Tells a task that has already run from one that was dropped, as both can be finished by the
  // time of the check below. One that ran has erased its own entry, and a second removal could hit
  // a newer job with the same job_ref.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto task = options_.runtime->spawn([self, ran, job_ref, project_id = std::move(project_id),
                                       preview_id = std::move(preview_id), cancel, generation] {
    ran->store(true, std::memory_order_release);
    self->run_job(job_ref, project_id, preview_id, cancel, generation);
  });
  // A runtime that is shutting down never runs the task: the entry must not stay behind.
  if (task.finished() && !ran->load(std::memory_order_acquire))
    remove(job_ref);
}

void NativeDockerJobs::run_job(const std::string& job_ref, const std::string& project_id,
                               const std::string& preview_id, std::stop_source cancel,
                               std::uint64_t generation) {
  // Removes the entry on every way out, exceptions included. As the first local it is destroyed
  // last, after the completion is posted; until then active() keeps recover_saved() away from this
  // job and a repeated request is ignored.
  struct Leave {
    NativeDockerJobs* jobs;
    const std::string& ref;
    ~Leave() { jobs->remove(ref); }
  } leave{this, job_ref};

  const DockerHttp client = http(generation);
  if (!options_.app_data)
    return;
  const registry::RequestScope scope{job_ref, project_id, preview_id};
  auto job = registry::request(registry::root_of(*options_.app_data), scope);
  if (!job)
    return;
  // A failed preparation or launch is not reported by itself. Both paths go on to the recovery
  // below, and the event it returns is what the service receives.
  auto init = prepare(scope, *job, client);
  if (!init) {
    // The only failure before launch that recovery must be able to tell apart.
    if (init.error() == kDockerUnavailable)
      (void)registry::record_prelaunch_failure(*job);
  } else if (options_.steps.launch) {
    (void)options_.steps.launch(std::move(*init), client, std::move(cancel));
  }
  if (!options_.steps.recover)
    return;
  auto event = options_.steps.recover(*job, project_id);
  // A job that could not be recovered stays pending for the next registration or job.
  if (event)
    (void)client.complete(job_ref, *event);
}

std::expected<DockerInit, std::string> NativeDockerJobs::prepare(
    const registry::RequestScope& scope, const std::filesystem::path& job,
    const DockerHttp& client) const {
  // Cleans up earlier jobs of the same preview before a new grant is claimed, and gives up if any
  // is still pending. The present job is already in active_, so recover_saved() passes over it.
  if (auto saved = recover_saved(PreviewFilter{scope.projectId, scope.previewId}, true); !saved)
    return std::unexpected(std::move(saved.error()));
  auto grant = client.post<DockerGrant>(
      Route::claim, client.job_body(scope.jobRef),
      [](const json::Value& value) { return DockerGrant::from_json(value); });
  if (!grant)
    return std::unexpected(std::move(grant.error()));
  if (!grant->validate())
    return failure(kGrantInvalid);
  // validate() looks at the grant alone. These comparisons tie it to this request and to this
  // instance, before anything about it is saved.
  if (grant->jobRef != scope.jobRef || grant->projectId != scope.projectId ||
      grant->previewId != scope.previewId || grant->nativeGeneration != native_generation_)
    return failure(kGrantChanged);
  if (!registry::prepare(job, *grant))
    return failure(kOwnershipNotSaved);
  if (!options_.steps.capture_tools)
    return failure(kToolsUnavailable);
  auto tools = options_.steps.capture_tools();
  if (!tools)
    return failure(kToolsUnavailable);
  if (!options_.steps.select_daemon)
    return failure(kDockerUnavailable);
  auto daemon = options_.steps.select_daemon(std::stop_token());
  if (!daemon)
    return failure(kDockerUnavailable);
  std::map<std::string, secret::SecretString> environment;
  // Without a metadataRevision no project values are fetched and the environment stays empty.
  if (grant->metadataRevision) {
    if (!options_.steps.project_values)
      return failure(kOwnershipUnavailable);
    auto values = options_.steps.project_values(*grant);
    if (!values)
      return std::unexpected(std::move(values.error()));
    environment = std::move(*values);
  }
  DockerInit init;
  // The grant is empty after this move, so all steps that read it have to stand above.
  init.grant = std::move(*grant);
  init.appData = options_.app_data->string();
  init.ownerRoot = job.string();
  init.daemon = std::move(*daemon);
  init.git = std::move(*tools);
  init.environment = std::move(environment);
  return init;
}

// ---- cleanup requests ----

void NativeDockerJobs::recover(std::string job_ref, std::string project_id,
                               std::uint64_t generation) {
  if (!options_.runtime)
    return;
  auto self = shared_from_this();
  (void)options_.runtime->spawn(
      [self, job_ref = std::move(job_ref), project_id = std::move(project_id), generation] {
        self->run_cleanup(job_ref, project_id, generation);
      });
}

void NativeDockerJobs::run_cleanup(const std::string& job_ref, const std::string& project_id,
                                   std::uint64_t generation) {
  const DockerHttp client = http(generation);
  auto claimed = client.post(Route::claim_cleanup, client.job_body(job_ref));
  if (!claimed)
    return;
  const auto claimed_project = string_member(*claimed, "projectId");
  const auto claimed_job = string_member(*claimed, "jobRef");
  const auto preview_id = string_member(*claimed, "previewId");
  // An empty optional is unequal to any string, so a missing projectId or jobRef counts as a
  // mismatch. There is nothing to compare the preview id with, so its form is checked instead.
  if (claimed_project != project_id || claimed_job != job_ref || !preview_id ||
      !safe_text::uuid(*preview_id))
    return;
  {
    // A job that still runs in this process is told to stop before its cleanup starts; the lock is
    // not held during the cleanup itself.
    std::lock_guard lock(mutex_);
    if (auto found = active_.find(job_ref); found != active_.end())
      found->second.cancel.request_stop();
  }

  // Gathers every way to fail into one result, so that a single call below answers the service.
  // Any fault turns into an unconfirmed "cleanup_pending" event that carries the job_ref as its
  // receipt.
  auto cleaned = [&]() -> std::expected<DockerEvent, SourceFault> {
    if (!options_.app_data)
      return std::unexpected(SourceFault(Kind::AccessDenied));
    const auto job = registry::root_of(*options_.app_data) / job_ref;
    // A preview that ran as an imported command has no job directory here. Any other failure
    // to look counts as a directory, whose request then cannot be read.
    const auto found = docker_ownership::record_exists(job.parent_path(), job_ref);
    const bool absent = found && !*found;
    if (absent && options_.steps.settle_imported &&
        options_.steps.settle_imported(job_ref, *preview_id)) {
      // No recovery ran that could supply a receipt, so a new reference is made for the event.
      auto receipt = source_fault::new_ref();
      if (!receipt)
        return std::unexpected(receipt.error());
      return finished(std::move(*receipt), "runtime_failed", true);
    }
    auto request = registry::read_request(job);
    if (!request)
      return std::unexpected(request.error());
    // The job directory was found by job_ref alone, so the project in its saved request is
    // compared before anything is recovered.
    if (request->projectId != project_id)
      return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
    if (!options_.steps.recover_and_retire)
      return std::unexpected(SourceFault(Kind::DependencyUnavailable));
    // The shutdown recovers the job once it has begun; it then stays pending for the service.
    if (!enter_recovery())
      return std::unexpected(SourceFault(Kind::ShutdownUnconfirmed));
    const RecoveryTurn turn{*this};
    return options_.steps.recover_and_retire(job, project_id);
  }();
  const DockerEvent event =
      cleaned ? std::move(*cleaned) : finished(job_ref, "cleanup_pending", false);
  (void)client.post(Route::complete_cleanup, client.event_body(job_ref, event.to_json()));
}

// ---- saved jobs ----

std::expected<void, std::string> NativeDockerJobs::recover_saved(
    const std::optional<PreviewFilter>& filter, bool retire) const {
  if (!options_.app_data)
    return failure(kOwnershipUnavailable);
  const auto root = registry::root_of(*options_.app_data);
  auto pending = registry::pending(root, options_.steps.settled);
  if (!pending)
    return failure(kOwnershipNeedsReview);
  // A missing step is an error only once a job needs it; with nothing pending the function still
  // succeeds.
  const Recover& step = retire ? options_.steps.recover_and_retire : options_.steps.recover;
  // One failure does not end the loop: the remaining jobs still get their turn, and the caller
  // learns at the end that at least one is left.
  bool incomplete = false;
  for (const auto& scope : *pending) {
    if (filter && (scope.projectId != filter->project_id || scope.previewId != filter->preview_id))
      continue;
    // A running job is never recovered under its feet.
    if (active(scope.jobRef))
      continue;
    if (!step || !step(root / scope.jobRef, scope.projectId))
      incomplete = true;
  }
  if (incomplete)
    return failure(kCleanupStillPending);
  return {};
}

// ---- stops ----

void NativeDockerJobs::cancel(const std::string& project_id,
                              const std::optional<std::string>& preview_id) {
  std::lock_guard lock(mutex_);
  // Without a preview_id all jobs of the project are stopped. The entries stay in place, as each
  // job removes its own when it ends.
  for (auto& [job_ref, job] : active_) {
    if (job.project_id == project_id && (!preview_id || job.preview_id == *preview_id))
      job.cancel.request_stop();
  }
}

// True needs both no active job and no pending one on disk. An error means that this could not be
// determined, which a caller must not take for idle.
std::expected<bool, std::string> NativeDockerJobs::update_idle() const {
  {
    std::lock_guard lock(mutex_);
    if (!active_.empty())
      return false;
  }
  if (!options_.app_data)
    return failure(kOwnershipUnavailable);
  auto pending = registry::pending(registry::root_of(*options_.app_data), options_.steps.settled);
  if (!pending)
    return failure(kOwnershipNeedsReview);
  return pending->empty();
}

bool NativeDockerJobs::shutdown_active() {
  // Taken before the lock, so time spent waiting for the mutex counts towards the limit.
  const auto deadline = async_runtime::Deadline::after(*options_.clock, options_.shutdown_limit);
  std::unique_lock lock(mutex_);
  // Set while the lock is held: a job registered earlier is in active_ and gets its stop in the
  // loop below, and a later one sees the flag and turns back.
  closing_.store(true, std::memory_order_release);
  for (auto& [job_ref, job] : active_)
    job.cancel.request_stop();
  // The lock is given up while waiting, or the tasks could not erase their entries. Reaching the
  // deadline gives no value, hence false.
  return async_runtime::wait_until(lock, removed_, deadline, {},
                                   [this] { return active_.empty() && recovering_ == 0; })
      .has_value();
}

std::expected<void, std::string> NativeDockerJobs::shutdown() {
  // Saved jobs are touched only after all tasks have ended, so that no job is recovered while it
  // or another recovery still works on it.
  if (!shutdown_active())
    return failure(kJobsStillRunning);
  // At exit the resources are settled, but the checkouts stay for the next start to retire.
  return recover_saved(std::nullopt, false);
}

}  // namespace caldermoss::previews::docker_worker
