#pragma once

// The fixed user messages of maintenance start-up and its file checks.

#include <string_view>

#include "maintenance/files/messages.hpp"

namespace caldermoss::maintenance::texts {

inline constexpr std::string_view kInterrupted =
    "Cleanup was interrupted. Hold Option on Mac or Shift on Windows while reopening Caldermoss, "
    "then choose Reset or Uninstall to finish.";

}  // namespace caldermoss::maintenance::texts
