#pragma once

// The fixed user messages of maintenance start-up and its file checks.

#include <string_view>

#include "maintenance/files/messages.hpp"

namespace caldermoss::maintenance::texts {

// There is no key to hold at launch on this platform: the way back to Reset or Uninstall is the
// command line.
inline constexpr std::string_view kInterrupted =
    "Cleanup was interrupted. Reopen Caldermoss from a terminal with --reset-caldermoss or "
    "--uninstall-caldermoss, then choose Reset or Uninstall to finish.";

inline constexpr std::string_view kRelaunchFailed =
    "Reset finished. Open Caldermoss again to start setup.";

}  // namespace caldermoss::maintenance::texts
