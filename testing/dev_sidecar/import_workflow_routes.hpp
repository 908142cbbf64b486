#pragma once

// The agent-service side of an import's source choice that a script cannot answer ahead of time:
// committing a selection echoes the native side's own pick back as the receipt, one revision on.
// Everything else of the import workflow is scripted by the tests.

#include <memory>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> import_workflow_routes();

}  // namespace caldermoss::dev_sidecar
