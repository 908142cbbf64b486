#pragma once

// The fixed texts every maintenance step ends with when it cannot go on. Callers pass them on
// unchanged, so the user sees the same sentence whichever check stopped the run.

#include <string_view>

namespace caldermoss::maintenance::texts {

inline constexpr std::string_view kUnexpectedEntry =
    "Caldermoss found an unexpected file, link or project location. Cleanup stopped to protect "
    "your work.";
inline constexpr std::string_view kCleanup =
    "Caldermoss couldn\u2019t finish cleanup. Check file permissions and free space, then try "
    "again. Your project folders stay on this computer.";
inline constexpr std::string_view kSaving =
    "Caldermoss couldn\u2019t finish saving your work. Your projects are safe. Open Caldermoss to "
    "try again.";

}  // namespace caldermoss::maintenance::texts
