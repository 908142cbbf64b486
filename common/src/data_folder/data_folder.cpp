/*
 * Keeps one folder open for the whole process and reaches paths below it through that descriptor
 * instead of by name. hold() sets the folder, and below() decides whether a path lies in it. The
 * open and status calls ask below() first, then either walk down from the descriptor or go by the
 * ordinary path. Failures come back as errno values.
 */
#include "data_folder/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "locking/locking.hpp"

namespace caldermoss::data_folder {
namespace {

struct Held {
  locking::Mutex mutex;
  std::filesystem::path real CALDERMOSS_GUARDED_BY(mutex);
  // Set once, then only ever pointed at another folder by dup3, so a reader never meets a
  // descriptor that was closed (or reused) under it.
  std::atomic<int> fd{-1};
};
Held& held() {
  static Held* const state = new Held;  // never destroyed: a late writer may still ask
  return *state;
}

// The held folder's real path and descriptor (-1 while none is held), read together.
struct Snapshot {
  // A copy, usable after the lock is released; the descriptor stays owned by the held state, so
  // callers must not close it.
  std::filesystem::path real;
  int fd = -1;
};
Snapshot snapshot() {
  auto& state = held();
  locking::Lock lock(state.mutex);
  return Snapshot{state.real, state.fd.load()};
}

}  // namespace

// The first call fixes the real path and takes over the descriptor. A later call for the same path
// puts its folder under the same descriptor number, and its own descriptor closes on return. A
// call for another path changes nothing.
void hold(const std::filesystem::path& real, unique_fd::UniqueFd folder) {
  if (!folder)
    return;
  auto& state = held();
  locking::Lock lock(state.mutex);
  const int now = state.fd.load();
  if (now < 0) {
    state.real = real.lexically_normal();
    state.fd.store(folder.release());
    return;
  }
  if (state.real != real.lexically_normal())
    return;
  (void)::dup3(folder.get(), now, O_CLOEXEC);
}

// Purely lexical, so the path need not exist. With /srv/data held, /srv/data/a/../b gives "b",
// /srv/data itself gives ".", and /srv/data2 gives "../data2", which is refused.
std::optional<Below> below(const std::filesystem::path& path) {
  const auto [real, fd] = snapshot();
  if (fd < 0 || !path.is_absolute())
    return std::nullopt;
  const auto rest = path.lexically_normal().lexically_relative(real);
  if (rest.empty() || *rest.begin() == "..")
    return std::nullopt;
  return Below{fd, rest};
}

// Waits until the real path names the held folder itself, compared by device and inode, or until
// the bound has passed. It checks before it looks at the time, so a zero bound still gets one
// check; a bound of 30 ms can end at about 40. With no folder held there is nothing to wait for.
bool wait_at_its_path(std::chrono::milliseconds bound) {
  constexpr auto kStep = std::chrono::milliseconds(20);
  const auto until = std::chrono::steady_clock::now() + bound;
  while (true) {
    // Read again each round, since hold() may have put another folder under the descriptor
    // meanwhile.
    const auto [real, fd] = snapshot();
    if (fd < 0)
      return true;
    struct stat held_st {};
    struct stat there {};
    if (::fstat(fd, &held_st) == 0 && ::stat(real.c_str(), &there) == 0 &&
        held_st.st_dev == there.st_dev && held_st.st_ino == there.st_ino)
      return true;
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(kStep);
  }
}

namespace {

// Each part of `rest` below `folder` opened in turn as a folder, no link followed; with `make`, a
// missing part made owner-only first (whatever the umask took away).
std::expected<unique_fd::UniqueFd, int> walk_below(int folder, const std::filesystem::path& rest,
                                                   bool make) {
  // Works on a duplicate, so the caller's descriptor stays open and a `rest` of "." returns the
  // folder itself under a new descriptor.
  unique_fd::UniqueFd at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!at)
    return std::unexpected(errno);
  for (const auto& part : rest) {
    const auto& name = part.native();
    if (name.empty() || name == ".")
      continue;
    if (name == "..")
      return std::unexpected(EINVAL);
    // A part that already exists, perhaps just made by another process, is entered with its mode
    // left alone; only a part made here gets the fchmod.
    const bool made = make && ::mkdirat(at.get(), name.c_str(), 0700) == 0;
    if (make && !made && errno != EEXIST)
      return std::unexpected(errno);
    unique_fd::UniqueFd next(
        ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next)
      return std::unexpected(errno);
    if (made && ::fchmod(next.get(), 0700) != 0)
      return std::unexpected(errno);
    at = std::move(next);
  }
  return at;
}

std::expected<unique_fd::UniqueFd, int> open_by_path(const std::filesystem::path& path, bool make) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  unique_fd::UniqueFd fd(::open(path.c_str(), kFlags));
  if (fd || !make || errno != ENOENT)
    return fd ? std::expected<unique_fd::UniqueFd, int>(std::move(fd)) : std::unexpected(errno);
  // Make from the deepest part that exists, each made part owner-only whatever the umask says.
  const auto normal = path.lexically_normal();
  auto existing = normal;
  std::vector<std::filesystem::path> missing;
  // Collects the missing names deepest first: for /a/b/c where only /a exists, that is c, then b.
  // They are joined in reverse below to give b/c.
  while (existing.has_relative_path()) {
    struct stat st {};
    if (::stat(existing.c_str(), &st) == 0)
      break;
    if (errno != ENOENT)
      return std::unexpected(errno);
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  // Links are followed in the part that already exists; only the parts below it are opened without
  // following any.
  unique_fd::UniqueFd at(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at)
    return std::unexpected(errno);
  std::filesystem::path rest;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    rest /= *it;
  return walk_below(at.get(), rest, true);
}

}  // namespace

std::expected<unique_fd::UniqueFd, int> make_below(int folder, const std::filesystem::path& rest) {
  return walk_below(folder, rest, true);
}

std::expected<unique_fd::UniqueFd, int> open_folder(const std::filesystem::path& path, bool make) {
  if (const auto at = below(path))
    return walk_below(at->folder, at->rest, make);
  return open_by_path(path, make);
}

// Splits a path into an open parent folder and a last name, so the caller can act on the entry
// relative to that descriptor. The entry itself need not exist.
std::expected<Entry, int> open_entry(const std::filesystem::path& path, bool make_folders) {
  auto normal = path.lexically_normal();
  // Drops a trailing slash: "a/b/" has no file name, "a/b" has "b".
  if (!normal.has_filename() && normal.has_relative_path())
    normal = normal.parent_path();
  // The held folder's parent lies outside it, so the folder is opened itself and named "." within.
  if (const auto at = below(normal); at && at->rest == ".") {
    auto folder = walk_below(at->folder, ".", false);
    if (!folder)
      return std::unexpected(folder.error());
    return Entry{std::move(*folder), "."};
  }
  auto name = normal.filename().native();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(EINVAL);
  auto folder = open_folder(normal.parent_path(), make_folders);
  if (!folder)
    return std::unexpected(folder.error());
  return Entry{std::move(*folder), std::move(name)};
}

// Describes a link itself, not its target. Below the held folder, a link among the parent folders
// is an error as well.
std::expected<struct stat, int> status(const std::filesystem::path& path) {
  struct stat st {};
  if (!below(path)) {
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(errno);
    return st;
  }
  const auto entry = open_entry(path);
  if (!entry)
    return std::unexpected(entry.error());
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(errno);
  return st;
}

// Below the held folder the answer is only normalised, so it comes back even for a path that does
// not exist. Elsewhere links are resolved and a missing path gives nothing.
std::optional<std::filesystem::path> known_path(const std::filesystem::path& path) {
  if (below(path))
    return path.lexically_normal();
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec)
    return std::nullopt;
  return real;
}

}  // namespace caldermoss::data_folder
