#pragma once

// Lexical guards for paths named inside a runtime bundle. They read nothing from disk, so the
// manifest rules can use them before anything is extracted.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error/error.hpp"

namespace caldermoss::runtime::manifest::paths {

// Paths inside a runtime tree are compared by components: repeated and trailing separators and
// inner "." make no difference; a leading "." stays a component of its own.
std::vector<std::string_view> path_components(std::string_view path);
// One text per equal path (components joined by "/", a leading "/" kept for absolute paths).
std::string path_key(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
// True when `path` equals `root` or lies beneath it.
bool path_within(std::string_view path, std::string_view root);
// Relative, without ".." (a leading "." is fine).
bool is_confined_relative(std::string_view path);

// `root` joined with `relative` when every component of `relative` is a name or "."; an absolute
// path or a ".." anywhere gives RUNTIME_PATH_INVALID. Empty and repeated separators and "." are
// dropped, so "./a//b/" lands on root/a/b, and an empty path gives the root itself.
std::expected<std::filesystem::path, error::RuntimeSetupError> confined_path(
    const std::filesystem::path& root, std::string_view relative);

// True when a link at `link_path` (relative to the tree's root) pointing at `target` stays inside
// the root when the target is walked from the link's directory. An empty or absolute target is
// never confined, and neither is an absolute link path.
bool symlink_target_is_confined(std::string_view link_path, std::string_view target);

}  // namespace caldermoss::runtime::manifest::paths
