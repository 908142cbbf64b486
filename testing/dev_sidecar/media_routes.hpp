#pragma once

// The agent-service side of media generation: phase reports, results and the readiness record
// are accepted (the last one kept for GET /media-generation/native/readiness), and the page's
// settings, local speech and generation routes answer from memory. Claims are scripted by the
// tests.

#include <memory>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> media_routes();

}  // namespace caldermoss::dev_sidecar
