#include "file_access/held_entry.hpp"

#include <fcntl.h>

#include <cerrno>

namespace caldermoss::file_access {
namespace {

// "dir/" names what "dir" does.
std::filesystem::path without_trailing_separator(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path())
    normal = normal.parent_path();
  return normal;
}

}  // namespace

std::optional<std::expected<data_folder::Entry, int>> held_entry(const std::filesystem::path& path,
                                                                 bool make_folders) {
  const auto normal = without_trailing_separator(path);
  const auto at = data_folder::below(normal);
  if (!at)
    return std::nullopt;
  if (at->rest == ".") {
    auto folder = data_folder::open_folder(normal);
    if (!folder)
      return std::unexpected(folder.error());
    return data_folder::Entry{std::move(*folder), "."};
  }
  return data_folder::open_entry(normal, make_folders);
}

std::optional<std::expected<struct stat, int>> held_status(const std::filesystem::path& path) {
  auto entry = held_entry(path);
  if (!entry)
    return std::nullopt;
  if (!*entry)
    return std::unexpected((*entry).error());
  struct stat st {};
  if (::fstatat((*entry)->folder.get(), (*entry)->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(errno);
  return st;
}

Fault held_walk_fault(int error) {
  return error == ENOTDIR || error == ELOOP ? faults::unsafe_path() : faults::access_denied();
}

}  // namespace caldermoss::file_access
