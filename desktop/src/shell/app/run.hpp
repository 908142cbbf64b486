#pragma once

// The desktop application's start-up, from the generated context to the end of the run loop.

#include <expected>
#include <functional>
#include <string_view>

#include "framework/context.hpp"
#include "framework/error.hpp"

namespace caldermoss::app {

inline constexpr int kFatalStatus = 101;

// A start that cannot make a thread or a process it needs because the user runs as many as
// the system lets them ends with 1 and this line.
inline constexpr std::string_view kProcessLimitText = platform::kProcessLimitLine;

using ContextFactory = std::function<std::expected<platform::Context, platform::Error>()>;

// Builds the context on its own thread with an 8 MiB stack, lets maintenance start-up take the
// library lock, assembles and builds the application and runs its loop. Returns the status the
// process ends with: the loop's, 1 for a refused start, 101 when the context cannot be made or
// the application cannot be built.
int run(const ContextFactory& make_context);

// `run` with the generated context.
int run();

}  // namespace caldermoss::app
