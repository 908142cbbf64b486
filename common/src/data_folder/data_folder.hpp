#pragma once

// The data folder this process holds, by its descriptor. A copy writes the files of its data
// folder in the folder it holds the claim of, never by a path that may since name another folder
// (the folder or one on the way to it moved aside, swapped for a copy, mounted over) or none (a
// writer that makes its parents would make the folder again at its old place):
//
//   auto entry = data_folder::open_entry(path, /*make_folders=*/true);
//   ... ::openat(entry->folder.get(), entry->name.c_str(), ...) ...
//
// Where nothing is held (a test, the utility, a helper process), or for a path outside the
// folder, the same calls go by path.

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::data_folder {

// Holds the folder open as `folder` (a descriptor the call takes), whose real path is `real`.
// Held again (the claim taken again on the folder now at that path), the descriptor number given
// out before names the new folder from then on: a writer that asked before goes on in one folder
// or the other, never in a closed descriptor. Another `real` is refused: one data folder per
// process.
void hold(const std::filesystem::path& real, unique_fd::UniqueFd folder);

// The held folder's descriptor and `path` relative to it ("." for the folder itself), when `path`
// is spelled at or below the held folder's real path; nothing otherwise.
struct Below {
  int folder = -1;
  std::filesystem::path rest;
};
std::optional<Below> below(const std::filesystem::path& path);

// For a writer that can only go by path (a library over SQLite): waits, at most `bound`, until the
// folder at the held folder's path is the held folder again (it was moved aside and back, or the
// claim is being taken again at the path). True at once where nothing is held or the folder is
// in place; false when the bound passed first.
bool wait_at_its_path(std::chrono::milliseconds bound);

// Opens `rest` below `folder` as a folder, making each part that is missing (owner-only), without
// following a link on the way: the descriptor, or the errno of the first step that failed.
std::expected<unique_fd::UniqueFd, int> make_below(int folder, const std::filesystem::path& rest);

// Opens the folder `path` names (read-only, close-on-exec): at or below the held folder through
// its descriptor, following no link on the way (ENOTDIR where a part is one) and, with `make`,
// making each missing part owner-only; by path otherwise, a link as the last part refused and,
// with `make`, the missing parts made owner-only too. The descriptor, or the errno of the step
// that failed.
std::expected<unique_fd::UniqueFd, int> open_folder(const std::filesystem::path& path,
                                                    bool make = false);

// The folder that holds `path`'s last part, opened as `open_folder` does, and that part's name:
// for a writer that makes, replaces or removes one entry. For the held folder's own path, the
// held folder and "." (nothing done to it reaches its old path). A trailing "/" names what the
// path without it does; EINVAL for a path without a name.
struct Entry {
  unique_fd::UniqueFd folder;
  std::string name;
};
std::expected<Entry, int> open_entry(const std::filesystem::path& path, bool make_folders = false);

// The entry `path` names, examined as itself (a link as the link): in the held folder at or below
// it, by path elsewhere. The errno when it cannot be examined.
std::expected<struct stat, int> status(const std::filesystem::path& path);

// The path a folder is known by: at or below the held folder, as written (it names the entry
// there, whatever is at the path now); elsewhere its real path. Nothing when that cannot be found.
std::optional<std::filesystem::path> known_path(const std::filesystem::path& path);

}  // namespace caldermoss::data_folder
