#pragma once

// Quiet answers for the activity reads, so that `make run` can call them without a script: every
// session is an empty finished one, no parent has activity, the timeline is empty and no run
// keeps an image. Tests script the answers they need instead.

#include <memory>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> agent_activity_routes();

}  // namespace caldermoss::dev_sidecar
