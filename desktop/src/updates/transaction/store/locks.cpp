#include "updates/transaction/store/locks.hpp"

#include <sys/file.h>

#include <cerrno>

#include "secret_vault/filesystem.hpp"

namespace caldermoss::updates::locks {

namespace vault_fs = secret_vault::filesystem;

std::expected<unique_fd::UniqueFd, UpdateError> open_lock(const std::filesystem::path& directory,
                                                          std::string_view name) {
  const auto path = directory / name;
  auto created = vault_fs::platform::open_private_file(path, true);
  if (created) {
    if (!vault_fs::sync_directory(directory))
      return std::unexpected(UpdateError::storage_failed);
    return std::move(*created);
  }
  if (created.error() != secret_vault::VaultError::in_use)
    return std::unexpected(UpdateError::storage_failed);
  auto existing = vault_fs::platform::open_private_file(path, false);
  if (!existing)
    return std::unexpected(UpdateError::storage_failed);
  return std::move(*existing);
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
