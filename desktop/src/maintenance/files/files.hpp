#pragma once

// The guarded file layer of maintenance. Nothing here follows a symbolic link or leaves the file
// system a removal started on, and anything that is not plainly ours stops the run with the
// unexpected-entry text rather than being skipped. Every failure is one of the fixed texts of
// messages.hpp.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::maintenance::files {

// What one examination of an entry reported (the entry itself, never a link's target).
using Metadata = struct ::stat;

// The entry itself (in the data folder this process holds, where `path` is below it): nullopt
// when absent, errno for any other failure.
std::expected<std::optional<Metadata>, int> examine(const std::filesystem::path& path);

// The folder `path` names, for a step done in it by descriptor: in the data folder this process
// holds where `path` is at or below it, by path otherwise (as the utility, which holds none, goes).
std::expected<unique_fd::UniqueFd, int> open_folder(const std::filesystem::path& path);

// Makes `path` a new owner-only file holding `bytes`, at its name (never over an entry there),
// and flushes it and its folder; in the held data folder as `open_folder` goes.
std::expected<void, std::string> write_new(const std::filesystem::path& path,
                                           std::string_view bytes);

// Removes a regular file or a whole directory tree; an absent path is success. The tree is walked
// through directory handles: a link inside it is removed as a link, and a directory on another
// device (a mount that appeared after the checks) stops the removal with the unexpected-entry
// text.
std::expected<void, std::string> remove(const std::filesystem::path& path);

// Absent, or a regular file with exactly one link. A link, another kind of entry or a second hard
// link is the unexpected-entry text.
std::expected<std::optional<Metadata>, std::string> regular(const std::filesystem::path& path);

// Absent, or any entry that is not a symbolic link.
std::expected<std::optional<Metadata>, std::string> metadata(const std::filesystem::path& path);

// True for a real directory, false when absent; anything else is the unexpected-entry text.
std::expected<bool, std::string> directory(const std::filesystem::path& path);

// Whether `a` lies inside `b` (or is it), ignoring letter case and comparing whole components;
// without `one_way` also whether `b` lies inside `a`.
bool overlaps(const std::filesystem::path& a, const std::filesystem::path& b, bool one_way);

// `path` (a workspace, another data directory) must overlap none of `targets`, neither as written
// nor once both are resolved. A path that does not exist is compared as written only.
std::expected<void, std::string> protect(const std::filesystem::path& path,
                                         std::span<const std::filesystem::path> targets,
                                         bool one_way);

}  // namespace caldermoss::maintenance::files
