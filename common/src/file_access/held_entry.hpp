#pragma once

// A path at or below the data folder this process holds names an entry of the held folder, not
// whatever is at that path now: the folder, or one on the way to it, may since have been moved
// aside or swapped for another. A helper that is handed such a path acts in the held folder; any
// other path (and every path where nothing is held) stays the caller's, opened as it always was.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>

#include "data_folder/data_folder.hpp"
#include "file_access/faults.hpp"

namespace caldermoss::file_access {

// The folder holding the entry `path` names, opened through the held folder (no link followed on
// the way; with `make_folders` the missing ones made owner-only), and the entry's name: "." in
// the held folder for the held folder itself, so nothing done to it reaches its old path. Nothing
// when `path` is not at or below the held folder; the errno of the step that failed otherwise.
std::optional<std::expected<data_folder::Entry, int>> held_entry(const std::filesystem::path& path,
                                                                 bool make_folders = false);

// The entry `held_entry` finds, examined as itself (a link as the link).
std::optional<std::expected<struct stat, int>> held_status(const std::filesystem::path& path);

// A step of theirs that failed, as the file layer says it: a link or no folder on the way is an
// unsafe path, anything else access denied.
Fault held_walk_fault(int error);

}  // namespace caldermoss::file_access
