/*
 * Sends a path to the data folder helpers only when it lies at or below the held folder; the empty
 * outer optional, distinct from an errno inside it, leaves every other path to the caller.
 */
#include "file_access/held_entry.hpp"

#include <fcntl.h>

#include <cerrno>

namespace caldermoss::file_access {
std::optional<std::expected<data_folder::Entry, int>> held_entry(const std::filesystem::path& path,
                                                                 bool make_folders) {
  if (!data_folder::below(path))
    return std::nullopt;
  return data_folder::open_entry(path, make_folders);
}

std::optional<std::expected<struct stat, int>> held_status(const std::filesystem::path& path) {
  if (!data_folder::below(path))
    return std::nullopt;
  return data_folder::status(path);
}

Fault held_walk_fault(int error) {
  return error == ENOTDIR || error == ELOOP ? faults::unsafe_path() : faults::access_denied();
}

}  // namespace caldermoss::file_access
