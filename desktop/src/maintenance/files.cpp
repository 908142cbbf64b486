/*
 * Checks and removes maintenance entries by path, using lstat so that a symbolic link is judged as
 * itself. In both functions an absent path is an ordinary result, and errors come back as one of
 * two fixed texts.
 */
#include "maintenance/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "maintenance/texts.hpp"

namespace caldermoss::maintenance::files {

std::expected<bool, std::string> regular(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return false;
    return std::unexpected(std::string(texts::kCleanup));
  }
  // A link count above one means the same contents are reachable under another name, so such a
  // file is refused like a link.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return std::unexpected(std::string(texts::kUnexpectedEntry));
  }
  return true;
}

std::expected<void, std::string> remove(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return {};
    return std::unexpected(std::string(texts::kCleanup));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string(texts::kUnexpectedEntry));
  }
  // remove_all removes links themselves and never descends through them.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec)
    return std::unexpected(std::string(texts::kCleanup));
  return {};
}

}  // namespace caldermoss::maintenance::files
