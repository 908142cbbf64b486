#include "updates/transaction/store/locks.hpp"

#include <sys/file.h>

#include <cerrno>

#include "data_folder/data_folder.hpp"
#include "owned_files/owned_files.hpp"

namespace caldermoss::updates::locks {

std::expected<unique_fd::UniqueFd, UpdateError> open_lock(const std::filesystem::path& directory,
                                                          std::string_view name) {
  // In the folder the held data folder has at `directory`: a lock taken in a folder now at that
  // path would keep out nobody who writes the store.
  auto folder = data_folder::open_folder(directory);
  if (!folder)
    return std::unexpected(UpdateError::storage_failed);
  bool made = false;
  auto lock = owned_files::open_private_file(folder->get(), name, true, &made);
  if (!lock || (made && !owned_files::sync_directory(folder->get())))
    return std::unexpected(UpdateError::storage_failed);
  return std::move(*lock);
}

std::expected<Locked, UpdateError> try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK)
      return Locked::busy;
    return std::unexpected(UpdateError::storage_failed);
  }
  return Locked::held;
}

}  // namespace caldermoss::updates::locks
