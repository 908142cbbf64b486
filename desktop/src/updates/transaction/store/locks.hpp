#pragma once

// The lock files of the update store. A lock is an exclusive flock taken without waiting on an
// empty private file; closing the file releases it, and the file stays for the next holder.

#include <expected>
#include <filesystem>
#include <string_view>

#include "runtime/update/error/error.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::updates::locks {

using error::UpdateError;

inline constexpr std::string_view kStoreLockName = "store.lock";
inline constexpr std::string_view kTransferLockName = "transfer.lock";

// The lock file `name` in `directory`, created as a private file (and the directory synced) when
// missing, otherwise opened only when it is private. Not locked yet.
std::expected<unique_fd::UniqueFd, UpdateError> open_lock(const std::filesystem::path& directory,
                                                          std::string_view name);

enum class Locked { held, busy };

// An exclusive flock without waiting: busy when another open file holds it, in this process or
// another.
std::expected<Locked, UpdateError> try_lock(int fd);

}  // namespace caldermoss::updates::locks
