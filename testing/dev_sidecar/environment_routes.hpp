#pragma once

// The environment step of imports, kept in memory for this launch: an authority for each import
// the application asks about (bound to the native generation it sends), the import's view, and
// the inspection the application reports, which the view then carries. A reported inspection is
// reviewed at once and every key found in it is asked for; the save intent and the outcome of
// the save then move that request to saved.

#include <memory>
#include <string>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

// `project_id` (DEV_SIDECAR_ENVIRONMENT_PROJECT) is the project every import's values belong to.
std::unique_ptr<RouteFamily> environment_routes(std::string project_id);

}  // namespace caldermoss::dev_sidecar
