#pragma once

// The installation an uninstall removes, and its move to the user's Trash. An installation is
// the directory above `bin/` that holds `bin/app`, `bin/caldermoss-utility` and
// `share/caldermoss`, and is not a build tree (no `CMakeCache.txt` beside `bin/`); the Trash is
// the freedesktop one in the user's data directory.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace caldermoss::maintenance::installed {

inline constexpr std::string_view kNotInstalled =
    "Open the installed Caldermoss app in Applications to uninstall it.";
inline constexpr std::string_view kTrashRefused =
    "Cleanup finished. Move Caldermoss to the Trash in your file manager to finish uninstalling.";

// The installation that `executable` runs from, checked to be a complete one and a real
// directory.
std::expected<std::filesystem::path, std::string> bundle_of(
    const std::filesystem::path& executable);
// The same for the running executable.
std::expected<std::filesystem::path, std::string> bundle();

// `home_trash` is the Trash directory (normally $XDG_DATA_HOME/Trash). Moves `path` into its
// `files` with an `info` record beside it, in one rename: nothing is ever copied or deleted, so
// an installation on another volume is refused rather than half moved.
std::expected<void, std::string> trash(const std::filesystem::path& path,
                                       const std::filesystem::path& home_trash);
// $XDG_DATA_HOME/Trash, or ~/.local/share/Trash; empty when neither can be told.
std::filesystem::path home_trash();

// bundle(), then trash() on it.
std::expected<void, std::string> uninstall();

}  // namespace caldermoss::maintenance::installed
