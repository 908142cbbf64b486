#pragma once

// The lock that lets one process at a time act for a Docker job directory: the job's owner child
// holds it for its whole life, and a recovery takes it before it touches the job's resources. It
// is an advisory lock on the open file `owner.lock`, so the system drops it with the process that
// held it, however that process ended.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "source_fault/source_fault.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::previews::docker_ownership_lock {

using source_fault::SourceFault;

inline constexpr std::string_view kLockFile = "owner.lock";

class OwnerLock {
 public:
  OwnerLock(OwnerLock&& other) noexcept
      : file_(std::move(other.file_)),
        owner_(other.owner_),
        held_(std::exchange(other.held_, false)) {}
  OwnerLock& operator=(OwnerLock&&) noexcept;
  // Unlocks when still held by this process; always closes the file.
  ~OwnerLock();

  bool held() const { return held_; }
  // Unlocks. ShutdownUnconfirmed in a process other than the one that took it (a forked child
  // shares the open file, and its unlock would free the lock under its parent), or when the
  // unlock fails.
  std::expected<void, SourceFault> release();

 private:
  friend std::expected<OwnerLock, SourceFault> lock(const std::filesystem::path& job_directory);
  OwnerLock(unique_fd::UniqueFd file, pid_t owner) : file_(std::move(file)), owner_(owner) {}
  void unlock_if_held() noexcept;

  unique_fd::UniqueFd file_;
  pid_t owner_ = -1;
  bool held_ = true;
};

// Takes the lock of a private job directory (owned by us, no group or other bits, named by its
// canonical path): the directory's own fault when it is not one, AccessDenied when `owner.lock`
// cannot be opened or created, ShutdownUnconfirmed while any other open file holds the lock, in
// this process or another.
std::expected<OwnerLock, SourceFault> lock(const std::filesystem::path& job_directory);

}  // namespace caldermoss::previews::docker_ownership_lock
