/*
 * Keeps the table of imported-command jobs and carries each from request to outcome. A request is
 * registered under the admission gate and handed to a worker on the runtime; the outcome then
 * decides whether the entry leaves the table. An unreleased job stays registered, which keeps its
 * reference taken and the update path from reporting idle. For a new agent service the processes
 * folder is checked and swept before the ready request is sent. The job table, the retained runs
 * and the files each have a lock of their own.
 */
#include "imports/process/jobs/process_jobs.hpp"

#include <nlohmann/json.hpp>

#include "data_folder/data_folder.hpp"
#include "file_access/private_records.hpp"
#include "imports/process/exchange/process_exchange.hpp"
#include "imports/process/types/process_types.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "log/log.hpp"
#include "owned_files/owned_files.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::process_jobs {
namespace {

void write_line(std::string_view text) {
  log::always("{}", text);
}

}  // namespace

// ---- ExecutionJob ----

void ExecutionJob::bind(std::string import_ref) {
  // `ExecutionJobs::revoke` takes this mutex while it holds the table's, so nothing that holds
  // this one may call into the table.
  std::lock_guard lock(mutex_);
  bound_import_ref_ = std::move(import_ref);
}

std::optional<std::string> ExecutionJob::bound_import_ref() const {
  std::lock_guard lock(mutex_);
  return bound_import_ref_;
}

void ExecutionJob::store_outcome(bool released) {
  // Whoever sees `finished_` true may read `released_` at once, as the shutdown does after its
  // wait, so the answer has to be in place first.
  released_.store(released);
  finished_.store(true);
  done_.notify();
}

std::expected<void, async_runtime::WaitError> ExecutionJob::wait(
    const async_runtime::Deadline& deadline, std::stop_token stop) const {
  // Read before the first `finished()` test: an outcome stored between that test and the wait has
  // already moved the generation past `seen`, so the wait returns instead of sleeping through it.
  auto seen = done_.generation();
  while (!finished()) {
    auto next = done_.wait(seen, deadline, stop);
    if (!next)
      return std::unexpected(next.error());
    seen = *next;
  }
  return {};
}

// ---- ExecutionJobs ----

SharedJob ExecutionJobs::get(const std::string& job_ref) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(job_ref);
  return it == table_.end() ? nullptr : it->second;
}

std::expected<std::vector<std::pair<std::string, SharedJob>>, std::string> ExecutionJobs::close() {
  std::lock_guard lock(mutex_);
  // Set under the lock that `insert` takes, so a racing request either is in the list returned
  // here or gets no job.
  closed_ = true;
  std::vector<std::pair<std::string, SharedJob>> out;
  out.reserve(table_.size());
  for (const auto& [ref, job] : table_) {
    // Stop callbacks registered on the token run on this thread with the table locked, so they
    // must not call back into the table.
    job->request_stop();
    out.emplace_back(ref, job);
  }
  return out;
}

void ExecutionJobs::remove(const std::string& job_ref, const SharedJob& job) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(job_ref);
  // Once a reference has left the table it can be registered again; comparing the pointer keeps a
  // late removal of the old job from dropping the new one.
  if (it != table_.end() && it->second == job)
    table_.erase(it);
}

SharedJob ExecutionJobs::insert(const std::string& job_ref) {
  std::lock_guard lock(mutex_);
  // Finished but unreleased jobs count too: with 64 entries of any state the next request is
  // refused, and so is a second one for a reference still in the table.
  if (closed_ || table_.size() >= kMaxJobs || table_.contains(job_ref))
    return nullptr;
  auto job = std::make_shared<ExecutionJob>();
  table_.emplace(job_ref, job);
  return job;
}

void ExecutionJobs::revoke(const std::string& import_ref) {
  std::lock_guard lock(mutex_);
  for (const auto& [ref, job] : table_) {
    // A job that is not bound yet holds no value, which equals no string, not even an empty one,
    // so it is left running.
    if (job->bound_import_ref() == import_ref)
      job->request_stop();
  }
}

std::size_t ExecutionJobs::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

bool ExecutionJobs::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- NativeImportProcessJobs ----

NativeImportProcessJobs::NativeImportProcessJobs(JobsOptions options)
    : selections_(std::move(options.selections)),
      processes_root_(std::move(options.processes_root)),
      runtime_(std::move(options.runtime)),
      worker_(std::move(options.worker)),
      sweep_(std::move(options.sweep)),
      settle_preview_(std::move(options.settle_preview)),
      clock_(options.clock),
      exchange_limit_(options.exchange_limit) {}

std::shared_ptr<NativeImportProcessJobs> NativeImportProcessJobs::create(JobsOptions options) {
  // The constructor is private, which `std::make_shared` cannot reach, and shared ownership is
  // required because the tasks use `shared_from_this`.
  return std::shared_ptr<NativeImportProcessJobs>(new NativeImportProcessJobs(std::move(options)));
}

std::filesystem::path NativeImportProcessJobs::processes_root_in(
    const std::filesystem::path& app_data_dir) {
  return app_data_dir / "project-imports-native" / "processes";
}

void NativeImportProcessJobs::register_generation(
    std::shared_ptr<const sidecar::SidecarSupervisor> supervisor, std::uint64_t generation) {
  if (!runtime_)
    return;
  runtime_->spawn([self = shared_from_this(), supervisor = std::move(supervisor), generation] {
    self->register_now(supervisor, generation);
  });
}

void NativeImportProcessJobs::register_generation(const platform::App& app,
                                                  std::uint64_t generation) {
  auto supervisor = app.state<sidecar::SidecarSupervisor>();
  if (!supervisor)
    return;
  // Only a live agent service on the ready runtime owns imports: one that came up while the
  // runtime was still pending is not told, nor is one replaced since its probe.
  const auto launch = (*supervisor)->launch_facts(generation);
  if (!launch.live || !launch.on_ready_runtime)
    return;
  register_generation(std::shared_ptr<const sidecar::SidecarSupervisor>(*supervisor), generation);
}

void NativeImportProcessJobs::register_now(
    const std::shared_ptr<const sidecar::SidecarSupervisor>& supervisor, std::uint64_t generation) {
  if (!selections_)
    return;
  auto native = selections_->current_generation();
  if (!native)
    return;
  // A refused folder is said instead: nothing in it can be swept. A guard folder that is refused
  // is said too, as the sweep passes it by.
  if (processes_root_ && !refused_folder()) {
    say_refused_guard();
    std::expected<void, SourceFault> swept;
    {
      // Held for the sweep alone; the enclosing block lets it go before the exchange below, which
      // has a limit of its own (5000 ms by default).
      std::lock_guard lock(file_lock_);
      try {
        swept = sweep_ ? sweep_(*processes_root_) : source_guard::sweep(*processes_root_);
      } catch (...) {
        // A sweep that throws counts as an incomplete one, so the ready request is still sent.
        swept = std::unexpected(SourceFault(SourceFault::Kind::EvidenceIncomplete));
      }
    }
    if (!swept)
      write_line(kSweepIncomplete);
  }
  json::Value body = json::Value::object();
  body["nativeGeneration"] = *native;
  const process_exchange::Connection connection{supervisor, generation, clock_, exchange_limit_};
  auto ack = process_exchange::exchange<process_types::ExecutionAcknowledgedForm>(
      connection, kReadyPath, body,
      [](const process_types::ExecutionAcknowledged& a) { return a.accepted; });
  if (!ack)
    write_line(kNotRegistered);
}

void NativeImportProcessJobs::requested(const platform::App& app, const std::string& job_ref,
                                        std::uint64_t generation) {
  SharedJob job;
  {
    // The gate is held until the job is in the table and let go at the end of this block, before
    // any worker starts.
    auto guard = jobs_.admission()->enter();
    if (!guard || !safe_text::uuid(job_ref))
      return;
    job = jobs_.insert(job_ref);
    if (!job)
      return;
  }
  JobRequest request{shared_from_this(), app, job_ref, job, generation};
  if (!runtime_ || !worker_) {
    job->store_outcome(false);
    return;
  }
  // Whatever ends the task without an outcome (a worker that threw, a runtime that shut down
  // before running it) leaves the job finished and unreleased, so it stays registered.
  auto unsettled = std::shared_ptr<void>(nullptr, [job](void*) {
    // A `shared_ptr` given a deleter calls it even for a null pointer, here when the last copy
    // goes, whether or not the task ever ran. The test keeps an outcome the worker has already
    // stored.
    if (!job->finished())
      job->store_outcome(false);
  });
  runtime_->spawn([request, unsettled] {
    try {
      request.service->worker_(request);
    } catch (...) {
      request.job->store_outcome(false);
    }
  });
}

std::expected<bool, std::string> NativeImportProcessJobs::update_idle() const {
  if (jobs_.size() > 0)
    return false;
  return retained_empty();
}

std::expected<void, std::string> NativeImportProcessJobs::begin_shutdown() {
  auto closed = jobs_.close();
  // The list of jobs is dropped: `close` can be repeated, and the shutdown calls it again for the
  // jobs still registered then.
  if (!closed)
    return std::unexpected(std::move(closed.error()));
  return {};
}

std::optional<SourceFault> NativeImportProcessJobs::refused_folder() const {
  if (!processes_root_)
    return std::nullopt;
  // Each holds the next: one not made yet has nothing below it.
  for (const auto& folder : {processes_root_->parent_path(), *processes_root_,
                             *processes_root_ / source_guard::kClaimsDirectory}) {
    // Only a definite "not there" ends the walk early. A lookup that failed goes on to the privacy
    // check.
    if (const auto there = source_guard::entry_exists(folder); there && !*there)
      return std::nullopt;
    if (auto refused = not_private(folder)) {
      say_refused(folder);
      return refused;
    }
  }
  return std::nullopt;
}

std::optional<SourceFault> NativeImportProcessJobs::not_private(
    const std::filesystem::path& folder) {
  auto held = file_access::private_records::private_directory(folder);
  if (held)
    return std::nullopt;
  return held.error();
}

void NativeImportProcessJobs::say_refused(const std::filesystem::path& folder) const {
  // `exchange` returns the earlier value, so of several threads one writes the line. The flag is
  // shared by all folders: after the first refusal, another folder is not named.
  if (refusal_said_.exchange(true))
    return;
  // Named below the data folder, whose own place is the user's to keep private.
  const auto data = processes_root_->parent_path().parent_path();
  // For the processes root itself the name becomes `project-imports-native/processes`. The path is
  // worked out from its text alone, so a link is named and not followed. The message must keep its
  // `{}`, or `replace` throws.
  std::string line(kFolderRefused);
  line.replace(line.find("{}"), 2, folder.lexically_relative(data).string());
  log::write_always(line);
}

void NativeImportProcessJobs::say_refused_guard() const {
  // The guards as the data folder this process holds has them.
  const auto root = data_folder::open_folder(*processes_root_);
  if (!root)
    return;
  for (const auto& name : owned_files::names_in(root->get())) {
    // Guard folders are named by UUID; other entries, such as the claims folder, are passed by.
    if (!safe_text::uuid(name))
      continue;
    if (not_private(*processes_root_ / name)) {
      say_refused(*processes_root_ / name);
      return;
    }
  }
}

bool NativeImportProcessJobs::settle_preview(const std::string& job_ref,
                                             const std::string& preview_id) const {
  // `finish` stores the outcome before it removes the entry, so a released job may still be found
  // here for a moment and does not block the settling.
  if (auto job = jobs_.get(job_ref); job && !job->released())
    return false;
  if (!processes_root_ || !selections_ || !settle_preview_)
    return false;
  auto native = selections_->current_generation();
  if (!native)
    return false;
  auto settled = settle_preview_(*processes_root_, job_ref, preview_id, *native);
  // A fault counts as not settled, the same as a plain false.
  return settled && *settled;
}

void NativeImportProcessJobs::retain(const std::string& job_ref,
                                     std::shared_ptr<RetainedProcess> process) {
  std::lock_guard lock(retained_mutex_);
  retained_.insert_or_assign(job_ref, std::move(process));
}

std::vector<std::pair<std::string, std::shared_ptr<RetainedProcess>>>
NativeImportProcessJobs::take_retained() {
  std::lock_guard lock(retained_mutex_);
  // Copied and cleared under one lock, so each run goes to a single caller, which must retain
  // again what it could not settle.
  std::vector<std::pair<std::string, std::shared_ptr<RetainedProcess>>> out(retained_.begin(),
                                                                            retained_.end());
  retained_.clear();
  return out;
}

bool NativeImportProcessJobs::retained_empty() const {
  std::lock_guard lock(retained_mutex_);
  return retained_.empty();
}

void NativeImportProcessJobs::finish(const std::string& job_ref, const SharedJob& job,
                                     bool released) {
  // Stored before the removal, so the reference cannot be registered anew while this job still
  // looks unfinished.
  job->store_outcome(released);
  if (released)
    jobs_.remove(job_ref, job);
}

}  // namespace caldermoss::imports::process_jobs
