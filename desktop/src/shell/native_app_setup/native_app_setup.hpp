#pragma once

// The set-up hook: runs once on the main thread when the loop is ready and the configured windows
// exist, and brings the native side up in its fixed order. A failure stops the application.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace caldermoss::native_app_setup {

struct Options {
  // The process arguments, argument 0 first.
  std::vector<std::string> args;
  // Ends the process at once with a status.
  std::function<void(int)> exit_now;

  // How long the start waits for another process to let go of the update store.
  std::chrono::milliseconds update_store_wait{3000};
};

// The options of the running process.
Options process_options();

std::expected<void, std::string> configure(platform::App& app, const Options& options);

// The hook to install on the builder.
platform::SetupHook hook(Options options = process_options());

}  // namespace caldermoss::native_app_setup
