#pragma once

// Terminal sessions held in memory. There is no shell behind them: input comes straight back as
// "terminal.output" lines on stdout and a stop is announced as a "terminal.status" line, so the
// application's terminal path can be driven end to end.

#include <memory>

#include "support.hpp"

namespace caldermoss::dev_sidecar {

std::unique_ptr<RouteFamily> terminal_routes();

// Whether any session of this process still runs (restart preparation reports it as busy).
bool terminal_session_running();

}  // namespace caldermoss::dev_sidecar
