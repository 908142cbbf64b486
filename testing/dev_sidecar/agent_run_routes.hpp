#pragma once

// The agent-service side of agent runs, provider availability, agent settings and costs, from
// memory: runs are made, read, listed and cancelled; the settings keep what was saved; the
// availability is clear and the cost records are empty. Anything finer is scripted by the tests.

#include <memory>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> agent_run_routes();

}  // namespace caldermoss::dev_sidecar
