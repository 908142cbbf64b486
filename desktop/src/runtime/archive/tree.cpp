/*
 * Walks, empties and hashes a runtime tree through directory descriptors instead of full paths.
 * DirectoryWalk opens the components from walk_parts one below the other and keeps that chain
 * between calls, so the next path reopens only what differs. Removal is a recursion between
 * remove_entry_at and clear_directory, each level working on a descriptor opened by the level
 * above.
 */
#include "runtime/archive/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "digest/digest.hpp"
#include "result/try.hpp"

namespace caldermoss::runtime::archive {

namespace codes = error::codes;
using unique_fd::UniqueFd;

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

RuntimeSetupError open_failure(int err) {
  // ELOOP is O_NOFOLLOW meeting a link, ENOTDIR a file where a directory must be.
  return err == ELOOP || err == ENOTDIR ? codes::path_invalid : codes::io_failed;
}

}  // namespace

Result<UniqueFd> open_real_directory(int at, const char* name) {
  UniqueFd fd(::openat(at, name, kDirectoryFlags));
  if (!fd)
    return std::unexpected(open_failure(errno));
  return fd;
}

std::vector<std::string_view> walk_parts(std::string_view path) {
  auto parts = path_components(path);
  if (!parts.empty() && parts.front() == ".")
    parts.erase(parts.begin());
  return parts;
}

// The descriptor handed back stays owned by the walk, and a later call with other parts may close
// it. With a/b/c open and a/b/d asked for at count 3, two steps match, c is closed and only d is
// opened.
Result<std::optional<int>> DirectoryWalk::open_chain(const std::vector<std::string_view>& parts,
                                                     std::size_t count, bool create) {
  std::size_t common = 0;
  while (common < chain_.size() && common < count && chain_[common].name == parts[common])
    ++common;
  chain_.resize(common);
  while (chain_.size() < count) {
    int at = chain_.empty() ? root_.get() : chain_.back().fd.get();
    std::string name(parts[chain_.size()]);
    // An existing entry is accepted here because the openat below still refuses anything but a
    // real directory.
    if (create && ::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(codes::io_failed);
    UniqueFd fd(::openat(at, name.c_str(), kDirectoryFlags));
    if (!fd) {
      if (errno == ENOENT && !create)
        return std::optional<int>();
      return std::unexpected(open_failure(errno));
    }
    chain_.push_back(Step{std::move(name), std::move(fd)});
  }
  return std::optional<int>(count == 0 ? root_.get() : chain_[count - 1].fd.get());
}

Result<std::optional<int>> DirectoryWalk::parent(const std::vector<std::string_view>& parts,
                                                 bool create) {
  if (parts.empty())
    return std::unexpected(codes::path_invalid);
  return open_chain(parts, parts.size() - 1, create);
}

Result<int> DirectoryWalk::directory(const std::vector<std::string_view>& parts) {
  CALDERMOSS_TRY(fd, open_chain(parts, parts.size(), true));
  // With create set, a missing directory is made or reported as an error, so the optional always
  // holds a value here.
  return *fd;
}

Result<void> clear_directory(int dir) {
  UniqueFd listing(::dup(dir));
  if (!listing)
    return std::unexpected(codes::io_failed);
  DIR* stream = ::fdopendir(listing.get());
  if (!stream)
    return std::unexpected(codes::io_failed);
  // The stream owns the descriptor from here on and closedir closes it. The duplicate shares its
  // read position with dir, so the rewind is needed to list from the start.
  listing.release();
  ::rewinddir(stream);
  // Names are gathered before anything is removed, since deleting entries during readdir can
  // disturb the listing.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
  }
  int read_error = errno;
  ::closedir(stream);
  if (read_error != 0)
    return std::unexpected(codes::io_failed);
  for (const auto& name : names)
    CALDERMOSS_CHECK(remove_entry_at(dir, name.c_str()));
  return {};
}

Result<void> remove_entry_at(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return {};
  if (S_ISDIR(st.st_mode)) {
    CALDERMOSS_TRY(inner, open_real_directory(dir, name));
    CALDERMOSS_CHECK(clear_directory(inner.get()));
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0)
      return std::unexpected(codes::io_failed);
    return {};
  }
  if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT)
    return std::unexpected(codes::io_failed);
  return {};
}

Result<std::string> hash_open_file(int fd, const StopSignal& stop) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(codes::io_failed);
  if (!S_ISREG(st.st_mode))
    return std::unexpected(codes::path_invalid);
  // A file opened without blocking (so a pipe put in its place cannot hang us) reads normally.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0)
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Keeps the reason for a stop, as the callback can only answer false. It is tested before done,
  // so a stop is not reported as io_failed.
  std::optional<RuntimeSetupError> stopped;
  auto done = digest::sha256_descriptor(fd, [&] {
    auto go_on = stop.check();
    if (!go_on)
      stopped = go_on.error();
    return go_on.has_value();
  });
  if (stopped)
    return std::unexpected(*stopped);
  if (!done)
    return std::unexpected(codes::io_failed);
  return digest::hex(std::span<const unsigned char>(*done));
}

}  // namespace caldermoss::runtime::archive
