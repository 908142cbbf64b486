#pragma once

// Restart preparation: the pause of the task queue and the quiescence check the application asks
// for before it exits into an update, and the update-shutdown frame on stdin. The frame is
// acknowledged as settled (then the process exits with 0) in the mode "update-ack", refused in
// "update-refuse" (not settled, and it keeps running) and met with silence otherwise. The two
// routes answer only in those modes and in "update-silent", so that an ordinary exit is not
// held up by an agent service that will never acknowledge.

#include <memory>
#include <optional>
#include <string>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

enum class UpdateShutdownMode { off, silent, acknowledge, refuse };

std::unique_ptr<RouteFamily> update_routes(UpdateShutdownMode mode);

// The acknowledgement line for a stdin line that is an update-shutdown frame, in `mode`; none for
// any other line, and in silence.
std::optional<std::string> update_shutdown_reply(const std::string& line, UpdateShutdownMode mode);

}  // namespace caldermoss::dev_sidecar
