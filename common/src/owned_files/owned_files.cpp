/*
 * Builds files in two stages and reads them back with checks made on the open descriptor. Data for
 * a new file goes through write_all and full_sync under a temporary name held by a StagedFile, and
 * publish then gives it its final name and flushes the directory. Until publish succeeds the
 * StagedFile owns the temporary entry, and its destructor removes it. Names pass valid_name before
 * they reach a system call, which keeps each operation inside the directory it was given. The one
 * state shared between calls is a process-wide flag that selects how publish moves a file.
 */
#include "owned_files/owned_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include "data_folder/data_folder.hpp"
#include "random/random.hpp"
#include "result/try.hpp"

namespace caldermoss::owned_files {

using unique_fd::UniqueFd;
namespace {

// Set once a file system answered that it has no exclusive rename; from then on records are
// published with link and unlink.
std::atomic<bool> g_no_exclusive_rename{false};

// Bounds the draws in StagedFile::write; a name already taken is the one failure that leads to
// another draw.
constexpr int kMaxTemporaryAttempts = 64;
// Shared by StagedFile::write and temporary_name, which must agree on the length or leftovers
// would not be recognised.
constexpr std::size_t kTemporarySuffix = 6;

int dup_cloexec(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

std::expected<void, int> write_all(int fd, std::span<const std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Resumes after a short write: with 10 bytes and a first result of 4, the next call starts at
    // offset 4 and asks for 6.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(errno);
    }
    // No progress and no errno: without this exit the loop would never end.
    if (n == 0)
      return std::unexpected(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

bool unshared_directory(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return false;
  // Compared by whole component, so "/a/..b" passes while "/a/../b" does not.
  for (const auto& part : path) {
    if (part == "..")
      return false;
  }
  struct stat st {};
  // A folder of the data folder this process holds is the one held there, wherever that went.
  if (data_folder::below(path)) {
    const auto folder = data_folder::open_folder(path);
    if (!folder || ::fstat(folder->get(), &st) != 0)
      return false;
  } else if (::lstat(path.c_str(), &st) != 0) {
    return false;
  }
  // The lstat above does not follow a final link, so a link fails S_ISDIR here. For the write
  // bits, 0755 & 022 is 0 and passes, while 0775 & 022 is 020 and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  for (char c : name) {
    // A slash would let a name leave its directory, and a NUL would cut it short once it is passed
    // as a C string.
    if (c == '\0' || c == '/' || c == '\\')
      return false;
  }
  return true;
}

std::expected<void, int> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR)
      return std::unexpected(errno);
  }
  return {};
}

std::expected<void, FileError> sync_directory(int dirfd) {
  const UniqueFd dup(dup_cloexec(dirfd));
  if (!dup)
    return std::unexpected(FileError{FileErrorKind::dup_failed, errno});
  auto synced = full_sync(dup.get());
  if (!synced)
    return std::unexpected(FileError{FileErrorKind::sync_failed, synced.error()});
  return {};
}

std::expected<RenameOutcome, int> rename_no_replace(int from_dir, std::string_view from_name,
                                                    int to_dir, std::string_view to_name) {
  if (!valid_name(from_name) || !valid_name(to_name))
    return std::unexpected(EINVAL);
  // A string_view need not end in NUL, so both names are copied before c_str() is used.
  const std::string from(from_name);
  const std::string to(to_name);
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) {
    return RenameOutcome::moved;
  }
  if (errno == EEXIST || errno == ENOTEMPTY)
    return RenameOutcome::exists;
  if (errno == EXDEV)
    return RenameOutcome::cross_device;
  return std::unexpected(errno);
}

bool temporary_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp";
  // The length test comes first, so exactly six characters are left to check: ".tmpab12Z9" is
  // accepted, ".tmpab12Z" and ".tmpab-2Z9" are not.
  return name.size() == kPrefix.size() + kTemporarySuffix && name.starts_with(kPrefix) &&
         name.substr(kPrefix.size()).find_first_not_of(random::kAlphanumeric) ==
             std::string_view::npos;
}

StagedFile::StagedFile(UniqueFd dirfd, UniqueFd fd, std::string temporary)
    : dirfd_(std::move(dirfd)), fd_(std::move(fd)), temporary_(std::move(temporary)) {}

// The source is marked published, so its destructor leaves the temporary file to the new owner.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : dirfd_(std::move(other.dirfd_)),
      fd_(std::move(other.fd_)),
      temporary_(std::move(other.temporary_)),
      published_(std::exchange(other.published_, true)) {}

StagedFile::~StagedFile() {
  discard();
}

// Removes the entry before either descriptor closes: unlinkat needs the directory, and the file
// stays held open for as long as its temporary name exists. Marking it published makes a second
// call harmless.
void StagedFile::discard() noexcept {
  if (!published_ && dirfd_ && !temporary_.empty()) {
    // Cleanup often runs while a failure is being returned, so the caller's errno is kept.
    const int saved = errno;
    ::unlinkat(dirfd_.get(), temporary_.c_str(), 0);
    errno = saved;
  }
  published_ = true;
  fd_.reset();
  dirfd_.reset();
}

std::expected<StagedFile, FileError> StagedFile::write(int dirfd, std::span<const std::byte> bytes,
                                                       mode_t mode) {
  UniqueFd dir(dup_cloexec(dirfd));
  if (!dir)
    return std::unexpected(FileError{FileErrorKind::dup_failed, errno});
  UniqueFd fd;
  std::string name;
  for (int attempt = 0; attempt < kMaxTemporaryAttempts; ++attempt) {
    auto suffix = random::token(kTemporarySuffix, random::kAlphanumeric);
    if (!suffix)
      return std::unexpected(FileError{FileErrorKind::create_failed, 0});
    name = ".tmp" + std::string(suffix->reveal());
    // O_CREAT with O_EXCL fails on any existing entry, a link included, so the file written to is
    // always a new one.
    fd.reset(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode));
    if (fd || errno != EEXIST)
      break;
  }
  if (!fd)
    return std::unexpected(FileError{FileErrorKind::create_failed, errno});
  // Taken before fd is moved from; the number stays valid as long as staged lives.
  const int raw = fd.get();
  // From here staged owns the entry, so each early return below also removes the temporary file.
  StagedFile staged(std::move(dir), std::move(fd), std::move(name));
  if (auto written = write_all(raw, bytes); !written)
    return std::unexpected(FileError{FileErrorKind::write_failed, written.error()});
  // Flushed before any publish can happen, so the final name is never given to contents that were
  // not yet flushed.
  if (auto synced = full_sync(raw); !synced)
    return std::unexpected(FileError{FileErrorKind::sync_failed, synced.error()});
  return staged;
}

std::expected<void, FileError> StagedFile::publish(std::string_view name) {
  // Refuses a second publish and a moved-from value. A failed move changes neither member, so
  // after EEXIST the same value can still be published under another name.
  if (published_ || !dirfd_)
    return std::unexpected(FileError{FileErrorKind::publish_failed, 0});
  if (!valid_name(name))
    return std::unexpected(FileError{FileErrorKind::invalid_name, 0});
  const std::string target(name);
  const int dir = dirfd_.get();
  bool moved = false;
  // Relaxed order is enough, as the flag guards no other data: a thread that misses the update
  // just tries the rename once more and falls back itself.
  if (!g_no_exclusive_rename.load(std::memory_order_relaxed)) {
    if (::renameat2(dir, temporary_.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
    } else if (errno == EINVAL || errno == ENOSYS) {
      g_no_exclusive_rename.store(true, std::memory_order_relaxed);
    } else {
      return std::unexpected(FileError{FileErrorKind::publish_failed, errno});
    }
  }
  if (!moved) {
    // link() refuses an existing name, so this never replaces either.
    if (::linkat(dir, temporary_.c_str(), dir, target.c_str(), 0) != 0) {
      return std::unexpected(FileError{FileErrorKind::publish_failed, errno});
    }
    ::unlinkat(dir, temporary_.c_str(), 0);
  }
  // Set before the directory flush, because the file already has its final name even if that flush
  // fails.
  published_ = true;
  fd_.reset();
  auto synced = full_sync(dir);
  dirfd_.reset();
  if (!synced)
    return std::unexpected(FileError{FileErrorKind::sync_failed, synced.error()});
  return {};
}

std::expected<void, FileError> write_new_private_file(int dirfd, std::string_view name,
                                                      std::span<const std::byte> bytes) {
  // Checked ahead of the write, so a bad name costs no temporary file.
  if (!valid_name(name))
    return std::unexpected(FileError{FileErrorKind::invalid_name, 0});
  CALDERMOSS_TRY(staged, StagedFile::write(dirfd, bytes));
  return staged.publish(name);
}

std::expected<void, FileError> write_new_private_file(int dirfd, std::string_view name,
                                                      std::string_view bytes) {
  return write_new_private_file(dirfd, name, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::expected<std::string, FileError> read_capped(int dirfd, std::string_view name,
                                                  std::uint64_t max, Ownership ownership) {
  if (!valid_name(name))
    return std::unexpected(FileError{FileErrorKind::invalid_name, 0});
  const std::string file(name);
  const UniqueFd owned(
      ::openat(dirfd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!owned)
    return std::unexpected(FileError{FileErrorKind::open_failed, errno});
  const int fd = owned.get();

  struct stat st {};
  // The checks below use the open descriptor, not the name, so they describe the very file that is
  // read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0)
    return std::unexpected(FileError{FileErrorKind::stat_failed, errno});
  // 0600 and 0400 pass; 0640 & 0077 is 040 and fails. This precedes the type check, so a directory
  // with mode 0755 gives not_owner_only.
  if (ownership == Ownership::owner_only &&
      (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)) {
    return std::unexpected(FileError{FileErrorKind::not_owner_only, 0});
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(FileError{FileErrorKind::not_regular, 0});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size < 0 || size > max) {
    return std::unexpected(FileError{FileErrorKind::too_large, 0});
  }

  // A file that grew past its examined size is noticed.
  auto out = read_to_end(fd, size, static_cast<std::size_t>(size));
  // The examined size served as the cap, so too_large here means growth: a file examined at 100
  // bytes that yields 101 ends up here, whatever the caller's max.
  if (!out && out.error().kind == FileErrorKind::too_large)
    return std::unexpected(FileError{FileErrorKind::size_changed, 0});
  // Catches a file that shrank.
  if (out && out->size() != size)
    return std::unexpected(FileError{FileErrorKind::size_changed, 0});
  return out;
}

std::expected<unique_fd::UniqueFd, FileError> open_private_file(int dirfd, std::string_view name,
                                                                bool make, bool* made) {
  // Cleared first, so every failure and every open of an existing file reports false.
  if (made != nullptr)
    *made = false;
  if (!valid_name(name))
    return std::unexpected(FileError{FileErrorKind::invalid_name, 0});
  const std::string file(name);
  // The second pass is for a file that appeared between the failed open and the exclusive create.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(
        ::openat(dirfd, file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(FileError{FileErrorKind::stat_failed, errno});
      // A second hard link also gives not_regular, since the file could then be reached under
      // another name.
      if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return std::unexpected(FileError{FileErrorKind::not_regular, 0});
      // Stricter than read_capped: the mode must be exactly 0600, so 0400 and 04600 are both
      // refused.
      if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600)
        return std::unexpected(FileError{FileErrorKind::not_owner_only, 0});
      // Blocking from here on, as every other file.
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENOENT || !make)
      return std::unexpected(FileError{FileErrorKind::open_failed, errno});
    UniqueFd created(
        ::openat(dirfd, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (created) {
      if (!made_private(dirfd, file, created.get()))
        return std::unexpected(FileError{FileErrorKind::modes_not_kept, 0});
      if (made != nullptr)
        *made = true;
      return created;
    }
    if (errno != EEXIST)
      return std::unexpected(FileError{FileErrorKind::create_failed, errno});
    // Another process made it a moment ago: open that one.
  }
  return std::unexpected(FileError{FileErrorKind::open_failed, EEXIST});
}

bool made_private(int dirfd, std::string_view name, int fd) {
  const auto is_private = [](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0600;
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && is_private(st))
    return true;
  // A umask of 0277 turns the requested 0600 into 0400; fchmod ignores the umask and restores it.
  // The second fstat checks what the file system really kept.
  if (::fchmod(fd, 0600) == 0 && ::fstat(fd, &st) == 0 && is_private(st))
    return true;
  const std::string file(name);
  struct stat there {};
  // Removal goes by name, so device and inode are compared first to spare a different file that
  // has taken the name.
  if (::fstat(fd, &st) == 0 && ::fstatat(dirfd, file.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      there.st_dev == st.st_dev && there.st_ino == st.st_ino)
    (void)::unlinkat(dirfd, file.c_str(), 0);
  return false;
}

std::expected<std::string, FileError> read_to_end(int fd, std::uint64_t max, std::size_t expected) {
  std::string out;
  // Room for what is expected at once: a private record may hold a secret, and a string that grows
  // leaves its earlier buffers behind.
  out.reserve(expected);
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(FileError{FileErrorKind::read_failed, errno});
    }
    if (n == 0)
      return out;
    // Tested before the append, so out never exceeds max. A file of exactly max bytes passes,
    // because the next read returns 0.
    if (out.size() + static_cast<std::uint64_t>(n) > max)
      return std::unexpected(FileError{FileErrorKind::too_large, 0});
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace caldermoss::owned_files
