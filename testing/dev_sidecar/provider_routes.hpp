#pragma once

// The coding-agent command lines, held in memory: readiness, availability, install status and
// runs, sign-in status and sessions. Nothing is installed and no agent runs: an install run
// finishes at once and marks its command line installed; a sign-in session writes its output and
// state changes as "provider_sign_in.output" and "provider_sign_in.status" lines on stdout and
// signs in when a line of input ends. Typed input is never logged: the request log keeps only its
// length.

#include <httplib.h>

#include <memory>
#include <optional>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> provider_routes();

// The body of a sign-in input as the request log keeps it, or nothing for any other request.
std::optional<ordered_json> provider_logged_body(const httplib::Request& req);

}  // namespace caldermoss::dev_sidecar
