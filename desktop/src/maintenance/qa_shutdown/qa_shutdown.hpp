#pragma once

// Browser and mobile tests keep their state in the data directory while they run; maintenance
// may start only once they left nothing there but the desktop's folder-view file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace caldermoss::maintenance::qa_shutdown {

inline constexpr std::string_view kTestNeedsCleanup =
    "A previous browser or mobile test still needs cleanup. Open Caldermoss and check Setup, then "
    "try again. If the app is in the Trash, put it back first.";

std::expected<void, std::string> verify(const std::filesystem::path& data);

}  // namespace caldermoss::maintenance::qa_shutdown
