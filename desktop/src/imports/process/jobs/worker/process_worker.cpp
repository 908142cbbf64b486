#include "imports/process/jobs/worker/process_worker.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "file_access/private_records.hpp"
#include "imports/process/delivery/process_delivery.hpp"
#include "imports/process/exchange/process_exchange.hpp"
#include "imports/process/grant/process_grant.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "log/log.hpp"

namespace caldermoss::imports::process_worker {
namespace {

using process_grant::ProcessGrant;
using process_types::ExitEvent;
using process_types::ProcessEvent;
using process_types::TaskProviderTarget;

// The command never ran: it is over, and nothing of it is left.
ProcessEvent never_launched_exit(std::string settlement_ref) {
  ExitEvent exit;
  exit.exitCode = 1;
  exit.settlementRef = std::move(settlement_ref);
  exit.shutdownConfirmed = true;
  exit.cleanupConfirmed = true;
  return ProcessEvent{std::move(exit)};
}

// Records the decision and tells the agent service; true once the exit was accepted.
bool report_never_launched(const ProcessGrant& grant, const std::filesystem::path& root,
                           const process_exchange::Connection& connection) {
  namespace claims = source_guard::claims;
  const auto binding = process_grant::guard_binding(grant);
  auto settlement = claims::never_launched(root, binding);
  if (!settlement || !*settlement)
    return false;
  auto claim = claims::path(root, binding);
  if (!claim)
    return false;
  process_delivery::ProcessDelivery delivery(*claim, grant.common.jobRef,
                                             grant.common.nativeGeneration, connection);
  if (delivery.send(never_launched_exit(**settlement)))
    return true;
  if (!delivery.recover_pending())
    return false;
  return delivery.closed();
}

// The job's folders were refused: nothing was reserved or launched, and the agent service hears
// so rather than waiting for the job. True once it took the fault.
bool report_refused(const ProcessGrant& grant, const process_exchange::Connection& connection) {
  // No folder: a fault is never written down, and nothing may be where the refused one leads.
  process_delivery::ProcessDelivery delivery({}, grant.common.jobRef, grant.common.nativeGeneration,
                                             connection);
  if (delivery.send(ProcessEvent::fault("unavailable", true)))
    return true;
  if (!delivery.recover_pending())
    return false;
  return delivery.closed();
}

// A run that was killed while it waited for a claim leaves its reservation behind, and the agent
// service asks for the same job again. Once nothing of that run can hold the job, the claim is
// this run's to make.
bool take_over_earlier_claim(process_jobs::NativeImportProcessJobs& service,
                             const std::filesystem::path& root, const std::string& job_ref,
                             const std::string& native) {
  const std::lock_guard lock(service.file_lock());
  return source_guard::claims::release_stale(root, job_ref, native).has_value();
}

void write_line(std::string_view text) {
  log::always("{}", text);
}

}  // namespace

void run_job(const process_jobs::JobRequest& request, const WorkerOptions& options) {
  auto& service = *request.service;
  const auto unreleased = [&] { request.job->store_outcome(false); };

  auto found = request.app.state<sidecar::SidecarSupervisor>();
  if (!found)
    return unreleased();
  const std::shared_ptr<sidecar::SidecarSupervisor> supervisor = *found;
  const auto& root = service.processes_root();
  if (!root || !service.selections())
    return unreleased();
  auto native = service.selections()->current_generation();
  if (!native)
    return unreleased();
  // The reservation makes the processes root itself; what holds it may not exist yet either.
  // Where one of them is refused, nothing is made or reserved: the job is claimed only to be
  // answered with its refusal.
  const auto refused = service.refused_folder();
  if (!refused && (!file_access::private_records::create_private_directories(root->parent_path()) ||
                   !take_over_earlier_claim(service, *root, request.job_ref, *native) ||
                   !source_guard::claims::prepare(*root, request.job_ref, *native)))
    return unreleased();

  const process_exchange::Connection connection{supervisor, request.generation, &service.clock(),
                                                service.exchange_limit()};
  json::Value body = json::Value::object();
  body["jobRef"] = request.job_ref;
  body["nativeGeneration"] = *native;
  auto grant = process_exchange::exchange<process_grant::ProcessGrantForm>(
      connection, kClaimPath, body, [](const ProcessGrant& g) { return g.valid(); });
  // The agent service did not hand the job over: nothing of it exists here but the reservation.
  if (!grant)
    return service.finish(request.job_ref, request.job, true);

  // A reply from a replaced launch, or a grant for another job or another instance, is not ours
  // to run, and not ours to forget either.
  if (supervisor->generation() != request.generation || !grant->valid() ||
      grant->common.jobRef != request.job_ref || grant->common.nativeGeneration != *native)
    return unreleased();

  if (refused)
    return service.finish(request.job_ref, request.job, report_refused(*grant, connection));

  request.job->bind(grant->common.importRef);

  bool released = false;
  auto ran = options.run_granted
                 ? options.run_granted(process_jobs::GrantedRun{request.service, request.app,
                                                                supervisor, request.generation,
                                                                *grant, request.job, *root})
                 : std::expected<bool, std::string>(std::unexpected(std::string("no granted run")));
  if (ran)
    released = *ran;
  else
    released = report_never_launched(*grant, *root, connection);
  service.finish(request.job_ref, request.job, released);

  if (released && supervisor->generation() == request.generation)
    return;
  const auto* task = std::get_if<TaskProviderTarget>(&grant->common.target.value);
  if (task == nullptr || !options.late_task_removal)
    return;
  auto checked =
      options.late_task_removal(request.app, grant->common.projectId, task->taskId, task->runId);
  if (!checked)
    write_line(kLateTaskUnchecked);
}

process_jobs::JobWorker worker(WorkerOptions options) {
  return [options = std::move(options)](const process_jobs::JobRequest& request) {
    run_job(request, options);
  };
}

}  // namespace caldermoss::imports::process_worker
