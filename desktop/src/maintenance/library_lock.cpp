/*
 * Opens the lock file of a data directory, checks that it is private and takes a shared lock on
 * it. lock_shared gets an unlocked descriptor from open_lock_file, hands it to a LibraryLock and
 * then tries the lock, so a failed try closes the file on the way out. The lock lasts as long as
 * the LibraryLock that holds the descriptor.
 */
#include "maintenance/library_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "maintenance/texts.hpp"
#include "result/try.hpp"

namespace caldermoss::maintenance {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// An existing lock file must be ours alone: a regular file with one link, owned by us, 0600.
bool private_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return false;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0600;
}

}  // namespace

LibraryLock& LibraryLock::operator=(LibraryLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far goes first. Without the check above, a self-assignment would drop its
    // own lock.
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void LibraryLock::release() noexcept {
  if (!fd_)
    return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

std::expected<unique_fd::UniqueFd, std::string> open_lock_file(
    const std::filesystem::path& data_dir) {
  if (!data_dir.is_absolute())
    return fail(texts::kUnexpectedEntry);
  struct stat st {};
  // lstat does not follow a link, so a link in place of the folder fails the directory check
  // below.
  if (::lstat(data_dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return fail(texts::kCleanup);
    std::error_code ec;
    if (data_dir.has_parent_path())
      std::filesystem::create_directories(data_dir.parent_path(), ec);
    // EEXIST means another process made the folder first; the second lstat then judges what is
    // there.
    if (ec || (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST))
      return fail(texts::kCleanup);
    if (::lstat(data_dir.c_str(), &st) != 0)
      return fail(texts::kCleanup);
  }
  if (!S_ISDIR(st.st_mode))
    return fail(texts::kUnexpectedEntry);

  const std::filesystem::path lock_path = data_dir / kLibraryLockName;
  // O_EXCL separates a file made here, whose mode may be set, from one already there, which is
  // inspected and left as it is.
  unique_fd::UniqueFd fd(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) {
    // The umask may only take bits away; make sure the mode is exactly owner read-write.
    if (::fchmod(fd.get(), 0600) != 0)
      return fail(texts::kCleanup);
    return fd;
  }
  if (errno != EEXIST)
    return fail(texts::kCleanup);
  fd.reset(::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return fail(texts::kUnexpectedEntry);
  if (!private_file(fd.get()))
    return fail(texts::kUnexpectedEntry);
  return fd;
}

std::expected<LibraryLock, std::string> lock_shared(const std::filesystem::path& data_dir) {
  CALDERMOSS_TRY(fd, open_lock_file(data_dir));
  const int raw = fd.get();
  LibraryLock lock(std::move(fd));
  int rc = 0;
  do {
    rc = ::flock(raw, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return fail(texts::kSaving);  // `lock` closes the file
  return lock;
}

}  // namespace caldermoss::maintenance
