#pragma once

// Asking a running `app` to save its work and quit before the utility clears its data. The
// exchange is two files in the data directory and one extra launch of the application:
//   request  .uninstall-<32 lowercase hex>       "save", a new owner-only file
//   launch   app --caldermoss-save-for-uninstall <token>
//   reply    .uninstall-<token>.done             the quitting process id, 4 native-endian bytes
// Both files are removed again whatever the outcome.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"

namespace caldermoss::utility::handoff {

struct Options {
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  // Counted from the end of the launch.
  async_runtime::Duration reply_deadline = std::chrono::seconds(150);
  async_runtime::Duration poll_interval = std::chrono::milliseconds(100);
  // A launch hands its arguments to the running copy and ends at once, or waits for a copy that
  // is already quitting to end (up to three minutes); one that is still running after this is
  // stopped and counts as refused.
  async_runtime::Duration launch_limit = std::chrono::seconds(200);
  // Waits for the process that wrote the reply to be gone (the saving text when it stays);
  // without it, 30 seconds looked at every 100 ms.
  std::function<std::expected<void, std::string>(std::int32_t pid)> wait_for_exit;
};

// How a hand-off that ran its course ended.
enum class Handed {
  quit,       // the running copy took the request, saved, quit and is gone
  not_taken,  // the launch ended without a copy taking it: the copy was quitting already, or gone
};

// `executable` is an open descriptor of the verified `bin/app`: that very file is launched, so a
// path swapped after the check cannot run in its place. The descriptor stays the caller's.
// Blocks for up to the launch, the reply deadline and the exit wait. Failures are the fixed
// maintenance texts.
std::expected<Handed, std::string> request_save_for_uninstall(
    const std::filesystem::path& data_directory, int executable, const Options& options = {});

}  // namespace caldermoss::utility::handoff
