#pragma once

// The task-environment routes with their quiet defaults: nothing pending, every preflight
// admitted, every report taken. Tests script other answers. A report's project values are never
// written to the request log: only their names and lengths.

#include <httplib.h>

#include <memory>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> task_environment_routes();

// The body as the request log keeps it.
ordered_json logged_body(const httplib::Request& req);

}  // namespace caldermoss::dev_sidecar
