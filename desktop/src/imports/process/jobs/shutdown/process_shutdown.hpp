#pragma once

// The job service's share of the application's exit and of the restart before an update: no
// imported command outlives the application unnoticed. Every job's worker is stopped and waited
// for; retained runs have their guard children ended, their guards settled and their final
// result delivered again from the record on disk.

#include <chrono>
#include <expected>
#include <string>

#include "imports/process/delivery/process_delivery.hpp"
#include "imports/process/jobs/process_jobs.hpp"
#include "imports/process/run/process_run.hpp"

namespace caldermoss::imports::process_shutdown {

using source_fault::SourceFault;

inline constexpr std::chrono::milliseconds kChildFinish = std::chrono::seconds(10);
// How long one call waits, in all, for jobs to end and retained guard children to finish: the
// application's exit gives each of its passes a limit, and what is not done by then is left to
// the next pass or run.
inline constexpr std::chrono::milliseconds kPassWait = std::chrono::seconds(12);

// True when every job was released and every retained run ended, settled and delivered.
std::expected<bool, std::string> shutdown(process_jobs::NativeImportProcessJobs& service,
                                          std::chrono::milliseconds child_finish = kChildFinish,
                                          std::chrono::milliseconds pass_wait = kPassWait);

// Sends the terminal record of a retained run again, as it is on disk.
std::expected<void, SourceFault> resend_terminal(const process_jobs::RetainedProcess& process);

}  // namespace caldermoss::imports::process_shutdown
