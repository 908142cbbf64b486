#pragma once

// The fixed user messages of maintenance start-up and its file checks.

#include <string_view>

namespace caldermoss::maintenance::texts {

inline constexpr std::string_view kCleanup =
    "Caldermoss couldn\u2019t finish cleanup. Check file permissions and free space, then try "
    "again. Your project folders stay on this computer.";
inline constexpr std::string_view kUnexpectedEntry =
    "Caldermoss found an unexpected file, link or project location. Cleanup stopped to protect "
    "your work.";
inline constexpr std::string_view kSaving =
    "Caldermoss couldn\u2019t finish saving your work. Your projects are safe. Open Caldermoss to "
    "try again.";
inline constexpr std::string_view kInterrupted =
    "Cleanup was interrupted. Hold Option on Mac or Shift on Windows while reopening Caldermoss, "
    "then choose Reset or Uninstall to finish.";

}  // namespace caldermoss::maintenance::texts
