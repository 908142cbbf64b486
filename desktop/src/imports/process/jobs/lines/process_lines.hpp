#pragma once

// The agent service's requests for imported-command jobs, routed to the job service.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "imports/process/jobs/process_jobs.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::imports::process_lines {

struct Services {
  platform::App app;
  std::shared_ptr<process_jobs::NativeImportProcessJobs> jobs;
};

// Looked up for each line: the services exist only once the application does.
using FindServices = std::function<std::optional<Services>()>;

// "project.import.process_requested". Lines that arrive before the services exist are ignored.
std::expected<void, std::string> register_lines(sidecar::live_event_delivery::LineRegistry&,
                                                FindServices find);

}  // namespace caldermoss::imports::process_lines
