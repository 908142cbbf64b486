#pragma once

// `library.lock` in the data directory: every running copy of the application holds it shared for
// its whole life; maintenance holds it exclusively, so neither can start under the other.

#include <expected>
#include <filesystem>
#include <string>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::maintenance {

inline constexpr const char* kLibraryLockName = "library.lock";

class LibraryLock {
 public:
  LibraryLock() = default;
  explicit LibraryLock(unique_fd::UniqueFd fd) : fd_(std::move(fd)) {}
  LibraryLock(LibraryLock&& other) noexcept = default;
  LibraryLock& operator=(LibraryLock&& other) noexcept;
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  ~LibraryLock() { release(); }

  bool held() const { return static_cast<bool>(fd_); }

  // Unlocks (a failure is ignored) and closes the file.
  void release() noexcept;

 private:
  unique_fd::UniqueFd fd_;
};

// Makes sure `data_dir` is a real directory (creating it owner-only when absent) and opens its
// lock file, creating it as a private file when needed. Returns the open descriptor, unlocked.
std::expected<unique_fd::UniqueFd, std::string> open_lock_file(
    const std::filesystem::path& data_dir);

// The shared lock of a running application, taken without waiting. A lock held exclusively by a
// maintenance run fails with the saving message.
std::expected<LibraryLock, std::string> lock_shared(const std::filesystem::path& data_dir);

}  // namespace caldermoss::maintenance
