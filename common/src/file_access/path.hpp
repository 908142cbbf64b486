#pragma once

// Names and paths as the file layer accepts them.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "file_access/faults.hpp"

namespace caldermoss::file_access {

// One path component as UTF-8 text: not empty, not "." or "..", and no NUL, "/" or "\".
// The result is usable with the *at calls through c_str().
std::expected<std::string, Fault> component(std::string_view name);

// The system's canonical absolute path: every link, "." and ".." resolved. The system's error is
// returned unchanged.
std::expected<std::filesystem::path, std::error_code> canonicalize(
    const std::filesystem::path& path);

// An absolute path as it really is: its longest existing part with every link, "." and ".."
// resolved, the rest appended as written (normalised). For a base directory found once at
// start-up (a home on another disk); what is named below it is never resolved through this, so
// a link there is still seen for what it is. EINVAL for a relative path.
std::expected<std::filesystem::path, std::error_code> real_base(const std::filesystem::path& path);

// True when both paths have the same components.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The path as text, for an environment value or an argument; UnsafePath when it is not UTF-8.
std::expected<std::string, Fault> path_text(const std::filesystem::path& path);

}  // namespace caldermoss::file_access
