/*
 * Shuts down the import jobs and reports whether everything was settled. It closes the job list,
 * waits for the jobs, then stops the drivers of each retained process, cleans up and sends the
 * stored exit record again. A process that cannot be settled goes back to the service, and the
 * answer becomes false. An error is returned only when the job list cannot be closed.
 */
#include "project_imports/process_shutdown/process_shutdown.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "project_imports/process_settlement/process_settlement.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::project_imports::process_shutdown {
namespace {

using Kind = SourceFault::Kind;
using process_delivery::ProcessDeliveryRecord;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

std::expected<ProcessDeliveryRecord, SourceFault> read_terminal(
    const process_delivery::ProcessDelivery& delivery) {
  const auto path = delivery.directory() / process_delivery::kTerminalFile;
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO, which the regular-file check below then turns away.
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return fault(Kind::AccessDenied);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fault(Kind::AccessDenied);
  // The file must belong to the effective user and give group and others no permission: mode 0600
  // passes, 0640 does not.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fault(Kind::UnsafePath);
  if (!S_ISREG(st.st_mode) || st.st_size > 2097152)
    return fault(Kind::LimitExceeded);
  // The extra byte reveals growth after fstat: for a file of 100 bytes the buffer holds 101, so a
  // longer file ends with 101 read, which differs from 100. A shortened file fails the same
  // comparison.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fault(Kind::AccessDenied);
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  if (got != static_cast<std::size_t>(st.st_size))
    return fault(Kind::SourceChanged);
  bytes.resize(got);
  auto record = ProcessDeliveryRecord::read(bytes);
  if (!record)
    return fault(Kind::EvidenceIncomplete);
  return std::move(*record);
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
  // The stored record must name this job and this generation and be an exit, or it would report
  // some other event as the end of this process.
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
  auto outcome = process_exchange::exchange<process_types::ExecutionAcknowledged>(
      delivery.connection(), process_delivery::kAppendPath, record->to_json(),
      [](const process_types::ExecutionAcknowledged& ack) { return ack.accepted; });
  // With a record still pending, the delivery itself takes the outcome, good or bad. With none
  // pending, only the success of the exchange counts.
  if (delivery.pending())
    return delivery.accept_reply(outcome);
  if (!outcome)
    return fault(Kind::EvidenceIncomplete);
  return {};
}

std::expected<bool, std::string> shutdown(process_jobs::NativeImportProcessJobs& service,
                                          std::chrono::milliseconds child_finish) {
  auto listed = service.jobs().close();
  if (!listed)
    return std::unexpected(listed.error());
  // These waits have no deadline, so the retained processes are not touched until each listed
  // job's wait has returned.
  for (const auto& [job_ref, job] : *listed)
    (void)job->wait(async_runtime::Deadline::never());

  bool clean = true;
  for (auto& [job_ref, process] : service.take_retained()) {
    auto& drivers = process->processes.retained;
    for (auto& driver : drivers) {
      driver.cancel();
      driver.close_input();
      // The time is given to each driver in turn, not shared among them. Cancelling and closing
      // the input come first so that the driver has reason to end within it.
      if (!driver.finish(child_finish))
        clean = false;
    }
    // Asks again without waiting and drops the drivers that have finished. One that ended late is
    // dropped too, though `clean` stays false.
    std::erase_if(drivers, [](auto& driver) {
      return driver.finish(std::chrono::milliseconds(0)).has_value();
    });
    // The record is sent only after cleanup succeeds. If either step fails, the process is handed
    // back to the service and its job is not finished.
    if (!process_settlement::cleanup(process->processes) || !resend_terminal(*process)) {
      clean = false;
      service.retain(job_ref, std::move(process));
      continue;
    }
    if (auto job = service.jobs().get(job_ref))
      service.finish(job_ref, job, true);
  }
  // Comes last because the finish calls above may still change a job's state.
  for (const auto& [job_ref, job] : *listed) {
    if (!job->released())
      clean = false;
  }
  return clean;
}

}  // namespace caldermoss::project_imports::process_shutdown
