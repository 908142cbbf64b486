#pragma once

// The worker of one imported-command job, from its claim to the release of its record: reserve
// the job on disk, claim its grant, accept the grant only for this job and this application
// instance, bind the job to the grant's import, hand it to the granted run, and report a command
// that never launched.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "imports/process/jobs/process_jobs.hpp"

namespace caldermoss::imports::process_worker {

inline constexpr std::string_view kClaimPath = "/project-imports/process/native/claim";
inline constexpr std::string_view kLateTaskUnchecked =
    "Late task shutdown could not be checked; owned files remain retained.";

// The recovery of a task removed while its job ran: project, task and run of the grant.
using LateTaskRemoval = std::function<std::expected<void, std::string>(
    const platform::App& app, const std::string& project_id, const std::string& task_id,
    const std::string& run_id)>;

struct WorkerOptions {
  process_jobs::RunGranted run_granted;
  // Empty: no removal can be recovered here, so there is nothing to check.
  LateTaskRemoval late_task_removal;
};

// Runs on the calling thread until the job's outcome is stored.
void run_job(const process_jobs::JobRequest& request, const WorkerOptions& options);

// The worker the job service runs for every accepted request.
process_jobs::JobWorker worker(WorkerOptions options);

}  // namespace caldermoss::imports::process_worker
