#pragma once

// The running application's side of a maintenance action: it never does the work itself. It
// starts a maintenance child, quits in the coordinated way and, once shut down, hands the child
// its receipt. The same post-shutdown slot finishes the utility's save request and the
// qualification quit.

#include <expected>
#include <string>
#include <string_view>

#include "maintenance/plan/plan.hpp"

namespace caldermoss::platform {
class App;
}

namespace caldermoss::maintenance {

inline constexpr std::string_view kDeliveryFailed =
    "Caldermoss couldn't deliver the cleanup confirmation.";

// Starts the maintenance child for an approved `action`, records it for after the shutdown and
// asks the application to quit with status 0. A refusal leaves the application running and the
// slot as it was.
std::expected<void, std::string> start(platform::App& app, Action action);

// Whether a hand-off waits for the shutdown.
bool requested(const platform::App& app);

// At the end of the shutdown, before the process exits: finishes the recorded hand-off, if any.
// `completed` tells whether the shutdown ran to its end; a child whose parent did not shut down
// cleanly gets no receipt. A failure is one line on standard error.
void after_shutdown(platform::App& app, bool completed);

}  // namespace caldermoss::maintenance
