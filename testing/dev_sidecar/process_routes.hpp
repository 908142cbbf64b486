#pragma once

// The imported-command job routes: the native owner's ready request, the claim of a job's grant,
// the input poll and the event appends. Grants come from DEV_SIDECAR_PROCESS_GRANTS, a directory
// holding `<jobRef>.json` for each job this launch may hand over; a job without one is refused.
// Polls answer no input and appends are acknowledged as current; scripted replies replace any of
// them for a test.

#include <memory>
#include <string>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> process_routes(std::string grants_dir);

}  // namespace caldermoss::dev_sidecar
