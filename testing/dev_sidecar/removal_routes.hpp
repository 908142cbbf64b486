#pragma once

// The agent-service side of project and task removals, from memory: a deletion records a
// stopping removal, a settle finishes it, a confirmed project removal leaves the saved list, an
// acknowledgement dismisses it, and nothing is ever revealed. Anything finer is scripted.

#include <memory>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> removal_routes();

}  // namespace caldermoss::dev_sidecar
