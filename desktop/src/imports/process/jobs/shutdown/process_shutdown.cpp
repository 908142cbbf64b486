#include "imports/process/jobs/shutdown/process_shutdown.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "file_access/private_records.hpp"
#include "imports/process/settlement/process_settlement.hpp"
#include "source_fault/inspection.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::process_shutdown {
namespace {

using Kind = SourceFault::Kind;
using process_delivery::ProcessDeliveryRecord;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

std::expected<ProcessDeliveryRecord, SourceFault> read_terminal(
    const process_delivery::ProcessDelivery& delivery) {
  return file_access::private_records::read_record<ProcessDeliveryRecord>(
      delivery.directory(), process_delivery::kTerminalFile);
}

}  // namespace

std::expected<void, SourceFault> resend_terminal(const process_jobs::RetainedProcess& process) {
  if (!process.delivery)
    return fault(Kind::EvidenceIncomplete);
  auto& delivery = *process.delivery;
  auto record = read_terminal(delivery);
  if (!record)
    return std::unexpected(record.error());
  const auto& owner = process.processes.owner.binding();
  if (record->jobRef != owner.jobRef || record->nativeGeneration != owner.nativeGeneration ||
      record->event.kind() != process_types::EventKind::exit)
    return fault(Kind::EvidenceIncomplete);
  if (const auto& pending = delivery.pending()) {
    // The record in memory and the one on disk must be the same exit.
    auto held = pending->write();
    auto stored = record->write();
    if (!held || !stored || *held != *stored)
      return fault(Kind::EvidenceIncomplete);
  }
  auto outcome = process_exchange::exchange<process_types::ExecutionAcknowledgedForm>(
      delivery.connection(), process_delivery::kAppendPath, record->to_json(),
      [](const process_types::ExecutionAcknowledged& ack) { return ack.accepted; });
  if (delivery.pending())
    return delivery.accept_reply(outcome);
  if (!outcome)
    return fault(Kind::EvidenceIncomplete);
  return {};
}

std::expected<bool, std::string> shutdown(process_jobs::NativeImportProcessJobs& service,
                                          std::chrono::milliseconds child_finish,
                                          std::chrono::milliseconds pass_wait) {
  using std::chrono::steady_clock;
  const auto until = steady_clock::now() + pass_wait;
  const auto left = [&] {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(until - steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  auto listed = service.jobs().close();
  if (!listed)
    return std::unexpected(listed.error());
  // A job still running when the wait is over is not released, which the end below reports;
  // it goes on by itself, and the next pass finds what it retained.
  for (const auto& [job_ref, job] : *listed)
    (void)job->wait(async_runtime::Deadline::after(async_runtime::steady_clock(), left()));

  bool clean = true;
  for (auto& [job_ref, process] : service.take_retained()) {
    auto& drivers = process->processes.retained;
    for (auto& driver : drivers) {
      driver.cancel();
      driver.close_input();
      auto finished = driver.finish(std::min(child_finish, left()));
      // A guard child that ended by itself left its job to whoever settles it: this quit ends
      // what it left now, rather than a later run.
      if (!finished)
        finished = driver.settle_stopped(std::min(child_finish, left()));
      // One still there cannot go on: it is killed and its job ended before the quit reports.
      if (!finished)
        finished = driver.end_stuck(std::min(child_finish, left()));
      if (!finished)
        clean = false;
    }
    std::erase_if(drivers, [](auto& driver) {
      return driver.finish(std::chrono::milliseconds(0)).has_value();
    });
    if (!process_settlement::cleanup(process->processes, left()) || !resend_terminal(*process)) {
      clean = false;
      service.retain(job_ref, std::move(process));
      continue;
    }
    if (auto job = service.jobs().get(job_ref))
      service.finish(job_ref, job, true);
  }
  for (const auto& [job_ref, job] : *listed) {
    if (!job->released())
      clean = false;
  }
  // What an earlier run in this boot could not confirm stays this quit's to report until it is.
  if (const auto& root = service.processes_root()) {
    // Without this run's own generation no guard can be told to be an earlier run's: nothing is
    // settled, and a stopped one keeps the quit unconfirmed.
    std::optional<std::string> current;
    if (const auto& selections = service.selections()) {
      if (auto generation = selections->current_generation())
        current = std::move(*generation);
    }
    std::lock_guard lock(service.file_lock());
    auto settled =
        process_settlement::settle_stopped(*root, current, std::min(child_finish, left()));
    if (!settled || *settled != process_settlement::StoppedRuns::confirmed)
      clean = false;
  }
  return clean;
}

}  // namespace caldermoss::imports::process_shutdown
