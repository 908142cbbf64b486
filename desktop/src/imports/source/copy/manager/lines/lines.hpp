#pragma once

// The agent service's copy events and import changes, routed to the copy service.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "imports/source/copy/manager/dispatch/dispatch.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::imports::source_copy_manager::lines {

struct Services {
  std::shared_ptr<NativeCopyImports> copies;
  dispatch::CopyServices copy;
  // The imported-command jobs of a cancelled import are stopped here; may be empty.
  std::function<void(const std::string& import_ref)> revoke_processes = {};
};

// Looked up for each line: the services exist only once the application does.
using FindServices = std::function<std::optional<Services>()>;

// "project.import.copy" and "project.import.changed". Lines that arrive before the services
// exist are ignored.
std::expected<void, std::string> register_lines(sidecar::live_event_delivery::LineRegistry&,
                                                FindServices find);

}  // namespace caldermoss::imports::source_copy_manager::lines
