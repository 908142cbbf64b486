/*
 * Finds or makes the claim's file in a data folder, locks its first byte, asks who holds that
 * lock, and reads or replaces the text inside. A start gets a descriptor from open_instance_claim
 * and passes that same descriptor to the functions that take, check and write the claim, because
 * the lock belongs to the open file behind it. instance_claim_held works from a path alone and
 * opens a descriptor of its own. Both ways of opening accept a file only when private_file agrees.
 */
#include "unix_socket/instance_claim.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "owned_files/owned_files.hpp"

namespace caldermoss::platform::detail {
namespace {

// Reads errno itself, so it has to be called before anything else that may change errno.
Error claim_error(std::string_view what, const std::filesystem::path& where) {
  return Error{fmt::format("{} {}: {}", what, where.string(), std::strerror(errno))};
}

// The zeroed struct matters: the open-file-description lock commands require l_pid to be 0 on
// entry. The byte need not exist, so an empty file can be locked and truncating the file leaves
// the lock alone.
flock first_byte(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

// The mask 07777 takes in the set-id and sticky bits, so 04600 fails just as 0640 does. A link
// count of 1 rules out a second hard link and also a file already removed from its folder, whose
// count is 0.
bool private_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 07777) == 0600 &&
         st.st_nlink == 1;
}

std::unexpected<ClaimError> fault(ClaimFault kind, std::string message) {
  return std::unexpected(ClaimError{kind, std::move(message)});
}

// Opened as it stands: a link is not followed, a FIFO does not wait for a writer, and a folder
// or a file of another owner or mode is refused by name. Nothing when there is none.
std::expected<std::optional<UniqueFd>, ClaimError> open_existing(
    int dir, const std::filesystem::path& path) {
  // The name is a string_view, which promises no closing NUL, hence the temporary string; it lives
  // until openat returns.
  UniqueFd fd(::openat(dir, std::string(kInstanceClaimName).c_str(),
                       O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // Absence is a success with an empty optional, so the caller can tell "make one" from a real
    // error.
    if (errno == ENOENT)
      return std::nullopt;
    // These mean that something at the name is in the way: ELOOP is a link, EISDIR a folder, ENXIO
    // for instance a socket, ETXTBSY a program that is running.
    if (errno == ELOOP || errno == EISDIR || errno == EACCES || errno == EPERM || errno == ENXIO ||
        errno == ETXTBSY)
      return fault(ClaimFault::unusable, unusable_claim_text(path));
    // The file may well exist here: opening for writing is what a read-only file system refuses.
    if (errno == EROFS)
      return fault(ClaimFault::cannot_make, claim_error("cannot open", path).message);
    return fault(ClaimFault::failed, claim_error("cannot open", path).message);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fault(ClaimFault::failed, claim_error("cannot read", path).message);
  // Judged through the descriptor, not the name, so the file checked is the very file handed back
  // even if the name is changed meanwhile.
  if (!private_file(st))
    return fault(ClaimFault::unusable, unusable_claim_text(path));
  // Blocking from here on, as every other file of the folder.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

std::string unusable_claim_text(const std::filesystem::path& file) {
  return fmt::format(
      "Caldermoss can\u2019t use {}: it is not a private file of this user (another user, a "
      "restore or a sync tool left it there). Remove it, then open Caldermoss again.",
      file.string());
}

std::string private_files_not_kept_text(const std::filesystem::path& data_dir) {
  return fmt::format(
      "Caldermoss can\u2019t keep its data in {}: the disk it is on cannot keep a file private to "
      "one user (like an exFAT or NTFS disk, it keeps no Unix permissions). Set XDG_DATA_HOME to a "
      "folder on a disk that keeps them, then open Caldermoss again.",
      data_dir.string());
}

std::string locks_refused_text(const std::filesystem::path& data_dir) {
  return fmt::format(
      "Caldermoss can\u2019t lock files in {}: the disk or network share that holds it does not "
      "allow locks now. Check that it is reachable, then open Caldermoss again.",
      data_dir.string());
}

std::expected<UniqueFd, ClaimError> open_instance_claim(const std::filesystem::path& data_dir) {
  // Serves the messages only; the file is opened and made relative to the folder's descriptor.
  const auto path = data_dir / kInstanceClaimName;
  // Whose folder it is is learnt from the folder opened, so that what is made is made there.
  UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES)
      return fault(ClaimFault::not_ours, claim_error("cannot open", data_dir).message);
    return fault(ClaimFault::failed, claim_error("cannot open", data_dir).message);
  }
  struct stat folder {};
  if (::fstat(dir.get(), &folder) != 0)
    return fault(ClaimFault::failed, claim_error("cannot read", data_dir).message);
  // Only noted here and acted on after the look for an existing file: root with a user's HOME is
  // told of an unusable file when the user's is there, and of a foreign folder when none is.
  const bool ours = folder.st_uid == ::getuid();
  // Two rounds settle a race between starts: the first finds no file, loses the making with
  // EEXIST, and the second opens what the winner made. If the file is gone again by then and the
  // making loses once more, the loop ends in "keeps changing".
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto existing = open_existing(dir.get(), path);
    if (!existing)
      return std::unexpected(std::move(existing).error());
    if (*existing)
      return std::move(**existing);
    // Nothing is made in a folder before it is known to be this user's.
    if (!ours)
      return fault(ClaimFault::not_ours, fmt::format("{} is not this user's", data_dir.string()));
    // O_EXCL lets just one of several simultaneous starts make the file; the others get EEXIST.
    UniqueFd made(::openat(dir.get(), std::string(kInstanceClaimName).c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made) {
      // A folder whose file system shows its own modes is no place for the claim, rather than
      // a folder where someone left a file: nothing is left to remove, so the next start says
      // the same.
      if (!owned_files::made_private(dir.get(), kInstanceClaimName, made.get()))
        return fault(ClaimFault::failed, private_files_not_kept_text(data_dir));
      return made;
    }
    if (errno == EEXIST)
      continue;  // another start made it a moment ago
    if (errno == EROFS || errno == ENOSPC || errno == EDQUOT || errno == EACCES || errno == EPERM)
      return fault(ClaimFault::cannot_make, claim_error("cannot make", path).message);
    return fault(ClaimFault::failed, claim_error("cannot make", path).message);
  }
  return fault(ClaimFault::failed, fmt::format("{} keeps changing", path.string()));
}

// lstat looks at the name itself, so a link put there does not match even if it leads to the held
// file. Checking the mode and owner of one result is enough, since equal device and inode mean
// both are the same file. A failure of either call counts as no.
bool claim_at_its_name(int fd, const std::filesystem::path& data_dir) {
  const auto path = data_dir / kInstanceClaimName;
  struct stat held {};
  struct stat there {};
  return fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 &&
         held.st_dev == there.st_dev && held.st_ino == there.st_ino && private_file(there);
}

// A write lock needs a descriptor open for writing, as open_instance_claim gives. Taking it again
// on the same open file succeeds, so true does not mean that the claim was free of this caller
// before.
std::expected<bool, int> take_instance_claim(int fd) {
  flock lock = first_byte(F_WRLCK);
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES)
      return false;
    if (errno != EINTR)
      return std::unexpected(errno);
  }
  return true;
}

// The kernel overwrites the struct with the conflicting lock, or sets F_UNLCK when there is none.
// A POSIX lock of process 4321 yields 4321; an open-file-description lock reports -1 and yields
// nothing. An empty answer therefore does not mean that the claim is free.
std::optional<pid_t> claim_holder(int fd) {
  flock lock = first_byte(F_WRLCK);
  int rc = 0;
  do {
    rc = ::fcntl(fd, F_OFD_GETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || lock.l_type == F_UNLCK || lock.l_pid <= 0)
    return std::nullopt;
  return lock.l_pid;
}

std::expected<bool, Error> instance_claim_held(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kInstanceClaimName;
  // A fresh open is a separate open file, which is why this process's own claim shows up as a
  // conflict. Closing it on return does not drop that claim, as it would with a classic POSIX
  // lock. Reading rights suffice for asking.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR)
      return false;
    if (errno == ELOOP || errno == EACCES || errno == EPERM || errno == ENXIO)
      return std::unexpected(Error{unusable_claim_text(path)});
    return std::unexpected(claim_error("cannot open", path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(claim_error("cannot read", path));
  // A folder at the name can be opened read-only, so it is refused here and not by the errno
  // checks above.
  if (!private_file(st))
    return std::unexpected(Error{unusable_claim_text(path)});
  // Asks only: the answer names a conflicting lock without taking anything.
  flock lock = first_byte(F_WRLCK);
  int rc = 0;
  do {
    rc = ::fcntl(fd.get(), F_OFD_GETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == ENOLCK || errno == EINVAL)
      return std::unexpected(Error{locks_refused_text(data_dir)});
    return std::unexpected(claim_error("cannot ask the lock of", path));
  }
  // Asking with a write lock makes a read lock of another program count as held too.
  return lock.l_type != F_UNLCK;
}

// pread leaves the file offset alone and each round continues after the bytes already got, so
// short reads add up. With a limit of 100, a file of 250 bytes yields its first 100 without an
// error.
std::expected<std::string, Error> read_instance_claim(int fd, std::size_t limit) {
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, text.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(Error{fmt::format("cannot read the claim: {}", std::strerror(errno))});
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// The old text goes first, so a shorter new text leaves no tail of the old one. Until the loop
// ends a reader may find the file empty or partly written, and a failed write leaves it so.
std::expected<void, Error> write_instance_claim(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0)
    return std::unexpected(Error{fmt::format("cannot write the claim: {}", std::strerror(errno))});
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::unexpected(
          Error{fmt::format("cannot write the claim: {}", std::strerror(errno))});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace caldermoss::platform::detail
