#pragma once

// The agent-service side of the key flows: the analysis capabilities (one Gemini model, the id
// taken from DEV_SIDECAR_ANALYSIS_MODEL when set) and the two readiness routes the application
// announces keys to, which accept any JSON object; tests read what was sent from the
// request log.

#include <memory>
#include <string>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> key_routes(std::string analysis_model);

}  // namespace caldermoss::dev_sidecar
