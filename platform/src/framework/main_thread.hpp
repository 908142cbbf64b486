#pragma once

// Work that only the main thread may do (native choosers and windows): asking whether the caller
// is that thread, and queueing a task there with an answer saying whether it was queued.

#include <functional>

#include "framework/app.hpp"

namespace caldermoss::platform {

// Whether the caller is the thread that runs the application's loop.
bool on_main_thread(const App& app);

// As App::run_on_main_thread, but false (and the task dropped) once the loop has ended.
bool try_run_on_main_thread(const App& app, std::function<void()> task);

}  // namespace caldermoss::platform
