#pragma once

// Lexical guards for paths named inside a runtime bundle. They read nothing from disk, so the
// manifest rules can use them before anything is extracted.

#include <expected>
#include <filesystem>
#include <string_view>

#include "runtime_setup/error/error.hpp"

namespace caldermoss::runtime_setup::manifest::paths {

// `root` joined with `relative` when every component of `relative` is a name or "."; an absolute
// path or a ".." anywhere gives RUNTIME_PATH_INVALID. Empty and repeated separators and "." are
// dropped, so "./a//b/" lands on root/a/b, and an empty path gives the root itself.
std::expected<std::filesystem::path, error::RuntimeSetupError> confined_path(
    const std::filesystem::path& root, std::string_view relative);

// True when a link at `link_path` (relative to the tree's root) pointing at `target` stays inside
// the root when the target is walked from the link's directory. An empty or absolute target is
// never confined, and neither is an absolute link path.
bool symlink_target_is_confined(std::string_view link_path, std::string_view target);

}  // namespace caldermoss::runtime_setup::manifest::paths
