#pragma once

// Phone previews and mobile QA with quiet defaults: a test-app preparation starts and a cancel
// cancels, signing set-up sessions answer from memory, native previews are idle and screenshots
// are a blank JPEG. The Expo token, project values and typed text never reach the request log.

#include <httplib.h>

#include <memory>
#include <optional>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> phone_routes();

// The body as the request log keeps it, for the requests that carry values.
std::optional<ordered_json> phone_logged_body(const httplib::Request& req);

}  // namespace caldermoss::dev_sidecar
