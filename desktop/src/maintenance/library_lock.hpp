#pragma once

// `library.lock` in the data directory: every running copy of the application holds it shared for
// its whole life; maintenance holds it exclusively, so neither can start under the other.

#include <expected>
#include <filesystem>
#include <string>

namespace caldermoss::maintenance {

inline constexpr const char* kLibraryLockName = "library.lock";

class LibraryLock {
 public:
  LibraryLock() = default;
  explicit LibraryLock(int fd) : fd_(fd) {}
  LibraryLock(LibraryLock&& other) noexcept;
  LibraryLock& operator=(LibraryLock&& other) noexcept;
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  ~LibraryLock() { release(); }

  bool held() const { return fd_ >= 0; }

  // Unlocks (a failure is ignored) and closes the file.
  void release() noexcept;

 private:
  int fd_ = -1;
};

// Makes sure `data_dir` is a real directory (creating it owner-only when absent) and opens its
// lock file, creating it as a private file when needed. Returns the open descriptor, unlocked.
std::expected<int, std::string> open_lock_file(const std::filesystem::path& data_dir);

// The shared lock of a running application, taken without waiting. A lock held exclusively by a
// maintenance run fails with the saving message.
std::expected<LibraryLock, std::string> lock_shared(const std::filesystem::path& data_dir);

}  // namespace caldermoss::maintenance
