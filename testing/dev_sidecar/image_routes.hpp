#pragma once

// The agent-service side of image attempts: phase posts and the readiness answer are accepted,
// and what an attempt delivers (its result image, or each file of a file set) is staged as an
// owner-only file in DEV_SIDECAR_IMAGE_STAGING when that names a directory. Claims are scripted
// by the tests.

#include <memory>
#include <string>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> image_routes(std::string staging_dir);

}  // namespace caldermoss::dev_sidecar
