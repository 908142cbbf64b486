/*
 * Turns a path into a ConfinedFile and later reopens it with proof that it is still the same file.
 * confine_regular_file resolves root and candidate and records the identity that lstat saw;
 * open_verified walks from the root's handle down to the file and compares that identity before it
 * hands out a descriptor; verify_unchanged compares once more on the open descriptor after the
 * bytes are read. The recorded identity links the three steps, so a caller keeps the ConfinedFile
 * for as long as it reads.
 */
#include "media/playback/confinement/confinement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace caldermoss::media_playback::confinement {
namespace fs = std::filesystem;
namespace {

// The change time is kept beside the modification time because a program can set the latter back,
// while the former moves with each change of the inode. A chmod or a new hard link therefore ends
// the match too.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{
      .device = static_cast<std::int64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec),
      .modified_nanos = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
      .changed_seconds = static_cast<std::int64_t>(st.st_ctim.tv_sec),
      .changed_nanos = static_cast<std::int64_t>(st.st_ctim.tv_nsec),
      .size = static_cast<std::uint64_t>(st.st_size),
  };
}

// Reads errno, so it must follow the failing call directly, before another call can overwrite it.
IoError system_error() {
  return IoError{std::error_code(errno, std::generic_category()), {}};
}

IoError refused(std::string_view text) {
  return IoError{std::make_error_code(std::errc::permission_denied), std::string(text)};
}

// lstat describes a link itself and not its target, so a symbolic link never passes the S_ISREG
// test below.
std::optional<struct stat> link_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  return st;
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  auto result = fs::canonical(path, ec);
  if (ec)
    return std::nullopt;
  return result;
}

}  // namespace

// Whole components are compared, so /data/ab is not below /data/a although the text begins with
// it.
bool starts_with(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r)
      return false;
  }
  return true;
}

std::optional<ConfinedFile> confine_regular_file(const fs::path& root, const fs::path& candidate,
                                                 std::uint64_t expected_size) {
  auto canonical_root = resolved(root);
  if (!canonical_root)
    return std::nullopt;
  // A root that resolves to the filesystem root is refused, since every absolute path would lie
  // below it.
  auto root_status = link_status(*canonical_root);
  if (!root_status || !S_ISDIR(root_status->st_mode) ||
      *canonical_root == canonical_root->root_path())
    return std::nullopt;

  auto first = link_status(candidate);
  if (!first || !S_ISREG(first->st_mode) ||
      static_cast<std::uint64_t>(first->st_size) != expected_size)
    return std::nullopt;
  auto canonical_candidate = resolved(candidate);
  if (!canonical_candidate || !starts_with(*canonical_candidate, *canonical_root) ||
      *canonical_candidate == *canonical_root)
    return std::nullopt;
  // The given path and its resolved form must name the same file, so a link among the
  // candidate's directories cannot carry it out of the root unnoticed.
  auto second = link_status(*canonical_candidate);
  if (!second || identity_of(*second) != identity_of(*first))
    return std::nullopt;
  return ConfinedFile{*canonical_root, *canonical_candidate, identity_of(*first)};
}

std::expected<unique_fd::UniqueFd, IoError> open_verified(const ConfinedFile& file) {
  // Being strictly below the root also guarantees that parts has at least one element, which
  // parts.back() needs.
  if (!starts_with(file.path, file.root) || file.path == file.root)
    return std::unexpected(refused(kConfinementChanged));
  unique_fd::UniqueFd dir(
      ::open(file.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir)
    return std::unexpected(system_error());
  // For root /data/p and path /data/p/a/b.mp4 the root has three components ("/", "data", "p"),
  // which leaves "a" and "b.mp4" in parts.
  std::vector<fs::path> parts(
      std::next(file.path.begin(), std::distance(file.root.begin(), file.root.end())),
      file.path.end());
  // O_NOFOLLOW covers only the last component of a path, so each directory is opened on its own,
  // relative to the one before.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    unique_fd::UniqueFd next(
        ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next)
      return std::unexpected(system_error());
    dir = std::move(next);
  }
  // Non-blocking, so a FIFO in the file's place answers at once instead of holding the worker.
  unique_fd::UniqueFd fd(::openat(dir.get(), parts.back().c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(system_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(system_error());
  if (!S_ISREG(st.st_mode) || identity_of(st) != file.identity)
    return std::unexpected(refused(kConfinementChanged));

  // The descriptor matches by now; this checks the place. The path must still resolve to itself
  // and name the same file, which fails if a directory above it was swapped for a link during the
  // walk.
  std::error_code ec;
  auto again = fs::canonical(file.path, ec);
  if (ec)
    return std::unexpected(IoError{ec, {}});
  if (again != file.path || !starts_with(again, file.root))
    return std::unexpected(refused(kConfinementChanged));
  auto now = link_status(again);
  if (!now)
    return std::unexpected(system_error());
  if (identity_of(*now) != file.identity)
    return std::unexpected(refused(kConfinementChanged));
  return fd;
}

// Asks the descriptor and not the path, so the file compared is the one the bytes came from.
std::expected<void, IoError> verify_unchanged(const ConfinedFile& file, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(system_error());
  if (identity_of(st) != file.identity)
    return std::unexpected(refused(kChangedWhileReading));
  return {};
}

}  // namespace caldermoss::media_playback::confinement
