#pragma once

// The fixed user messages of maintenance start-up and its file checks.

#include <string_view>

#include "maintenance/files/messages.hpp"

namespace caldermoss::maintenance::texts {

// There is no key to hold at launch on this platform, and without a display the app's own
// maintenance flags are declined: the way back to Reset or Uninstall is the utility.
inline constexpr std::string_view kInterrupted =
    "Cleanup was interrupted. Open Caldermoss Utility, then choose Reset settings or Uninstall "
    "Caldermoss to finish.";

inline constexpr std::string_view kRelaunchFailed =
    "Reset finished. Open Caldermoss again to start setup.";

}  // namespace caldermoss::maintenance::texts
