#pragma once

// The Docker preview job routes under /project-previews/docker/native/. Jobs come from
// DEV_SIDECAR_DOCKER_JOBS, a directory holding `<jobRef>.json`, the grant of each job this
// service hands out (its `nativeGeneration` filled from the claim when it is null or absent).
// Once a launch has heard `ready`, each job there is announced once with its
// `project.preview.docker_requested` line, and each `<jobRef>.cleanup` file once with a
// `project.preview.docker_cleanup_requested` line; a `<jobRef>.announced` (or
// `<jobRef>.cleanup-announced`) marker keeps it from being announced again by a later launch.
// Appends are taken in sequence from 1; polls answer `cancel` once `<jobRef>.withdrawn` exists
// and `current` false once `<jobRef>.stale` does. What the desktop sent is in the request log.

#include <memory>
#include <string>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> docker_routes(std::string jobs_dir);

}  // namespace caldermoss::dev_sidecar
