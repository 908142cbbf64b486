#pragma once

// The storage routes and the home overview, kept in SQLite and an object directory at the paths
// the application prepared for this launch.

#include <memory>
#include <string>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> storage_routes(std::string app_data, std::string sqlite_path,
                                            std::string object_dir);

}  // namespace caldermoss::dev_sidecar
