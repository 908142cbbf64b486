#pragma once

// Handle-relative access to a runtime tree: every step opens the next directory with O_NOFOLLOW
// from the one before, so a symbolic link anywhere in a parent chain stops the walk instead of
// redirecting it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/archive/archive.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::archive {

// Opens a directory that must be a directory itself (not a link to one).
// RUNTIME_PATH_INVALID for a link or a non-directory, RUNTIME_IO_FAILED otherwise.
Result<unique_fd::UniqueFd> open_real_directory(int at, const char* name);

// The directories of one root, walked by handles. Keeps the chain it opened last, since archive
// entries come grouped by directory.
class DirectoryWalk {
 public:
  explicit DirectoryWalk(unique_fd::UniqueFd root) : root_(std::move(root)) {}

  int root() const { return root_.get(); }

  // The directory that holds the last of `parts`. With `create`, missing directories are made
  // (0777 before the umask); without it, a missing one gives nothing. A link or a file in the
  // chain gives RUNTIME_PATH_INVALID.
  Result<std::optional<int>> parent(const std::vector<std::string_view>& parts, bool create);
  // The directory named by all of `parts`, made when missing.
  Result<int> directory(const std::vector<std::string_view>& parts);

 private:
  Result<std::optional<int>> open_chain(const std::vector<std::string_view>& parts,
                                        std::size_t count, bool create);

  struct Step {
    std::string name;
    unique_fd::UniqueFd fd;
  };
  unique_fd::UniqueFd root_;
  std::vector<Step> chain_;
};

// The parts of a relative path as they are walked: without "." components.
std::vector<std::string_view> walk_parts(std::string_view path);

// Removes `name` in `dir` and, for a directory, everything in it, without following links.
// Nothing there is success.
Result<void> remove_entry_at(int dir, const char* name);
// Empties the directory `dir`.
Result<void> clear_directory(int dir);

// SHA-256 of an open file as lower-case hex, read in 64 KiB chunks with `stop` checked before
// each. RUNTIME_PATH_INVALID when it is not a regular file.
Result<std::string> hash_open_file(int fd, const StopSignal& stop);

}  // namespace caldermoss::runtime::archive
