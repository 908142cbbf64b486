#pragma once

// Project previews kept in memory: saved specs per project, their runtime records, the
// preparation and start of one preview or a stack, the two admissions (legacy values, admitted
// launches) and the assistant's action reports. Start bodies that carry values reach the request
// log with each value object reduced to its member names.

#include <httplib.h>

#include <memory>
#include <optional>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> preview_routes();

// The body as the request log keeps it, for a start body that carries values; nothing otherwise.
std::optional<ordered_json> preview_logged_body(const httplib::Request& req);

}  // namespace caldermoss::dev_sidecar
