/*
 * Resolves a path into an open folder and an entry name, then opens, checks, creates or renames
 * the entry relative to that descriptor, so a folder swapped at the path midway doesn't redirect
 * those steps. Status checks demand the right kind, our ownership and an exact mode. New files
 * pass through one helper that creates, writes and flushes; the atomic write adds a rename and a
 * directory flush around it. The lock holds a flock on a file inside the directory and remembers
 * the directory's device and inode for later comparison.
 */
#include "secret_vault/filesystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "data_folder/data_folder.hpp"
#include "digest/digest.hpp"
#include "file_access/held_entry.hpp"
#include "owned_files/owned_files.hpp"
#include "random/random.hpp"
#include "result/try.hpp"

namespace caldermoss::secret_vault::filesystem {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

std::unexpected<VaultError> fail(VaultError e) {
  return std::unexpected(e);
}

// Checks the status of an entry that must be a private directory.
std::expected<void, VaultError> check_directory_status(const struct stat& st) {
  // The kind is tested before the owner and mode, so a link or file in this place is reported as
  // unsafe_path and not as a permission problem.
  if (!S_ISDIR(st.st_mode))
    return fail(VaultError::unsafe_path);
  // The mode must match exactly, not just be strict enough: 0750 and 0500 are both refused. The
  // mask leaves the setuid, setgid and sticky bits out of the comparison.
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != kDirectoryMode)
    return fail(VaultError::unsafe_permissions);
  return {};
}

// Checks the status of an entry that must be a private file.
std::expected<void, VaultError> check_file_status(const struct stat& st) {
  // More than one link means the same content can be reached under another name, perhaps outside
  // the private directory.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return fail(VaultError::unsafe_path);
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != kFileMode)
    return fail(VaultError::unsafe_permissions);
  return {};
}

// The folder holding the entry `path` names, and its name. In the held data folder that folder
// is reached through the one held (the held folder itself is "." in it), so a path that now
// names another folder, or none, is never written; elsewhere it is the path's parent, opened
// only as far as the path's own calls would reach it.
struct Place {
  PrivateFile folder;
  std::string name;
};
std::expected<Place, VaultError> place_of(const std::filesystem::path& path) {
  // The outer result is empty when the path is not in the held folder. A failure inside it means
  // the path belongs there but could not be reached, and that must end the call; falling through
  // would open whatever is at the path now.
  if (auto held = file_access::held_entry(path)) {
    if (!*held)
      return fail(VaultError::storage_io);
    return Place{std::move((*held)->folder), std::move((*held)->name)};
  }
  // "/a/b" gives folder "/a" and name "b", a bare "b" gives "." and "b", and "/a/b/", which has no
  // filename, gives the path itself and ".".
  const bool named = path.has_filename();
  const auto folder = !named ? path : path.has_parent_path() ? path.parent_path() : ".";
  // O_PATH needs no read permission on the folder and is enough as a base for the *at calls, but
  // such a descriptor can't be flushed.
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail(VaultError::storage_io);
  return Place{PrivateFile(fd), named ? path.filename().native() : "."};
}

// The entry itself, a link as the link.
std::expected<struct stat, VaultError> status_of(const std::filesystem::path& path) {
  CALDERMOSS_TRY(place, place_of(path));
  struct stat st {};
  if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(VaultError::storage_io);
  return st;
}

std::expected<void, VaultError> check_private_directory(const std::filesystem::path& path) {
  CALDERMOSS_TRY(st, status_of(path));
  return check_directory_status(st);
}

// The path a directory is known by: in the held data folder the path as written (it names the
// entry there, whatever is at it now), elsewhere its canonical form.
std::expected<std::filesystem::path, VaultError> root_path(const std::filesystem::path& path) {
  if (data_folder::below(path)) {
    // A trailing slash survives normalising and leaves an empty filename, so it is cut off here.
    // Without that, "x/vault/" and "x/vault" would compare as different roots in assert_root.
    auto normal = path.lexically_normal();
    if (!normal.has_filename())
      normal = normal.parent_path();
    return normal;
  }
  std::error_code ec;
  // Resolves links and needs the path to exist, so a directory that is gone ends as storage_io.
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec)
    return fail(VaultError::storage_io);
  return resolved;
}

std::expected<PrivateFile, VaultError> open_directory(const std::filesystem::path& path) {
  if (data_folder::below(path)) {
    auto held = data_folder::open_folder(path);
    if (!held)
      return fail(VaultError::storage_io);
    return std::move(*held);
  }
  // Opened for reading because the result is listed or flushed, which the O_PATH descriptor from
  // place_of does not allow.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail(VaultError::storage_io);
  return PrivateFile(fd);
}

// The status is taken from the open descriptor and not from the name, so the file checked is the
// very file returned, even if the name is changed in between.
std::expected<PrivateFile, VaultError> open_private_at(int folder, const std::string& name,
                                                       bool create_new) {
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  if (create_new)
    flags |= O_CREAT | O_EXCL;
  // The mode matters only when the file is created. The umask can take bits away but never add
  // them, so an unusual umask leads to a refusal by the check below, not to wider access.
  const int fd = ::openat(folder, name.c_str(), flags, kFileMode);
  if (fd < 0) {
    // With O_EXCL even a dangling link at the name counts as existing. Callers rely on this
    // separate error: VaultLock::acquire takes it as the sign to open the file that is there.
    if (create_new && errno == EEXIST)
      return fail(VaultError::in_use);
    // A link as the last component, or a directory where a file belongs.
    if (errno == ELOOP || errno == EISDIR)
      return fail(VaultError::unsafe_path);
    return fail(VaultError::storage_io);
  }
  PrivateFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(VaultError::storage_io);
  CALDERMOSS_CHECK(check_file_status(st));
  return file;
}

// Success means the bytes have been flushed, so a caller may rename the file into place straight
// away. The new name itself still needs a flush of the directory.
std::expected<void, VaultError> write_new_at(int folder, const std::string& name,
                                             std::span<const std::byte> bytes) {
  CALDERMOSS_TRY(file, open_private_at(folder, name, true));
  if (!owned_files::write_all(file.get(), bytes))
    return fail(VaultError::storage_io);
  return sync_file(file);
}

}  // namespace

namespace platform {

std::expected<PrivateFile, VaultError> open_private_file(const std::filesystem::path& path,
                                                         bool create_new) {
  CALDERMOSS_TRY(place, place_of(path));
  return open_private_at(place.folder.get(), place.name, create_new);
}

std::expected<void, VaultError> validate_private_path(const std::filesystem::path& path,
                                                      bool is_directory) {
  CALDERMOSS_TRY(st, status_of(path));
  if (S_ISLNK(st.st_mode))
    return fail(VaultError::unsafe_path);
  return is_directory ? check_directory_status(st) : check_file_status(st);
}

std::expected<void, VaultError> create_private_directory(const std::filesystem::path& path) {
  CALDERMOSS_TRY(place, place_of(path));
  if (::mkdirat(place.folder.get(), place.name.c_str(), kDirectoryMode) != 0)
    return fail(VaultError::storage_io);
  // The umask applies to mkdirat as well, so the mode actually given is read back before the
  // directory is accepted.
  struct stat st {};
  if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(VaultError::storage_io);
  return check_directory_status(st);
}

std::expected<void, VaultError> sync_directory(const std::filesystem::path& path) {
  CALDERMOSS_TRY(dir, open_directory(path));
  if (!owned_files::full_sync(dir.get()))
    return fail(VaultError::storage_io);
  return {};
}

}  // namespace platform

std::expected<secret::SecretBuffer, VaultError> read_private(const std::filesystem::path& path) {
  CALDERMOSS_TRY(file, platform::open_private_file(path, false));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return fail(VaultError::storage_io);
  const auto size = static_cast<std::size_t>(st.st_size);
  // A file of exactly the cap, 4194304 bytes, is accepted; one byte more is refused before a
  // buffer is allocated.
  if (size > kReadPrivateCap)
    return fail(VaultError::unsupported_format);
  // Sized once so the bytes never move; one spare byte tells a file that grew meanwhile.
  secret::SecretBuffer bytes(size + 1);
  std::size_t done = 0;
  // A read may return less than asked, so only 0 counts as the end. A 100-byte file has a 101-byte
  // buffer: one read gives 100, the next asks for the spare byte, gets 0 and stops. An empty file
  // ends on its first read.
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.bytes().data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(VaultError::storage_io);
    }
    if (n == 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  // Reached only when the file was at the cap at fstat and the spare byte was filled too, which
  // means it has since passed the limit.
  if (done > kReadPrivateCap)
    return fail(VaultError::unsupported_format);
  bytes.resize(done);
  return bytes;
}

std::expected<void, VaultError> write_private_new(const std::filesystem::path& path,
                                                  std::span<const std::byte> bytes) {
  CALDERMOSS_TRY(place, place_of(path));
  return write_new_at(place.folder.get(), place.name, bytes);
}

std::expected<void, VaultError> write_private_atomic(const std::filesystem::path& path,
                                                     std::span<const std::byte> bytes) {
  // Both parts are needed: the parent is checked and flushed by its own path, and the filename is
  // the rename target. A bare "file" or a path ending in a slash is refused.
  if (!path.has_parent_path() || !path.has_filename())
    return fail(VaultError::unsafe_path);
  const auto parent = path.parent_path();
  if (auto ok = check_private_directory(parent); !ok)
    return ok;
  // One folder for every step: the temporary is made, renamed and flushed where the target is.
  CALDERMOSS_TRY(target, place_of(path));
  const int folder = target.folder.get();
  struct stat st {};
  // A rename would silently replace a link or a file with looser permissions, so whatever is at
  // the target is checked first. Only ENOENT counts as a free name; other failures stop the write.
  if (::fstatat(folder, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return fail(VaultError::storage_io);
  } else if (S_ISLNK(st.st_mode)) {
    return fail(VaultError::unsafe_path);
  } else if (auto ok = check_file_status(st); !ok) {
    return ok;
  }

  // The random name keeps writers in the same directory apart. Should the name exist anyway,
  // exclusive creation fails with in_use and leaves that file as it is.
  std::array<std::byte, 16> name_bytes{};
  if (!random::fill(name_bytes))
    return fail(VaultError::storage_io);
  const auto temporary = std::string(kAtomicWritePrefix) + digest::hex(name_bytes);
  if (auto written = write_new_at(folder, temporary, bytes); !written)
    return written;
  // Comes after the flush in write_new_at, so the target name never refers to content that is not
  // yet on disk. Until this call succeeds the old content stays in place.
  if (::renameat(folder, temporary.c_str(), folder, target.name.c_str()) != 0) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return fail(VaultError::storage_io);
  }
  // Makes the rename itself durable. An error from here is returned although the new content is
  // already visible at the path, so a failure does not prove that the old content is still there.
  return platform::sync_directory(parent);
}

std::expected<void, VaultError> sync_directory(const std::filesystem::path& path) {
  return platform::sync_directory(path);
}

std::expected<void, VaultError> sync_file(const PrivateFile& file) {
  if (!owned_files::full_sync(file.get()))
    return fail(VaultError::storage_io);
  return {};
}

std::expected<void, VaultError> publish_directory(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination) {
  CALDERMOSS_TRY(from, place_of(source));
  CALDERMOSS_TRY(to, place_of(destination));
  auto moved =
      owned_files::rename_no_replace(from.folder.get(), from.name, to.folder.get(), to.name);
  if (!moved)
    return fail(VaultError::storage_io);
  switch (*moved) {
    case owned_files::RenameOutcome::moved:
      return {};
    case owned_files::RenameOutcome::exists:
      return fail(VaultError::in_use);
    // A rename can't cross file systems, and no copy is attempted because that would not put the
    // directory in place in one step.
    case owned_files::RenameOutcome::cross_device:
      break;
  }
  return fail(VaultError::storage_io);
}

std::expected<void, VaultError> validate_vault_entries(const std::filesystem::path& directory) {
  // The status is taken without following a link, but the open that comes after may follow one.
  // Comparing device and inode afterwards catches a directory exchanged between the two.
  CALDERMOSS_TRY(checked, status_of(directory));
  CALDERMOSS_CHECK(check_directory_status(checked));
  CALDERMOSS_TRY(handle, open_directory(directory));
  // The entries listed are those of the directory checked.
  struct stat listed {};
  if (::fstat(handle.get(), &listed) != 0 || listed.st_dev != checked.st_dev ||
      listed.st_ino != checked.st_ino)
    return fail(VaultError::storage_io);
  // fdopendir takes over its own duplicate so both handles close independently.
  const int listing_fd = ::fcntl(handle.get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0)
    return fail(VaultError::storage_io);
  DIR* dir = ::fdopendir(listing_fd);
  // On failure fdopendir does not take the descriptor over, so it is still ours to close.
  if (dir == nullptr) {
    ::close(listing_fd);
    return fail(VaultError::storage_io);
  }
  // Failures inside the loop are stored here and break out instead of returning, so closedir runs
  // on every path.
  std::expected<void, VaultError> result;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // cleared before each call because earlier calls may have left a value in it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0)
        result = fail(VaultError::storage_io);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    struct stat st {};
    if (::fstatat(handle.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = fail(VaultError::storage_io);
      break;
    }
    if (auto ok = check_file_status(st); !ok) {
      result = ok;
      break;
    }
  }
  ::closedir(dir);
  return result;
}

std::expected<VaultLock, VaultError> VaultLock::acquire(const std::filesystem::path& directory) {
  CALDERMOSS_TRY(st, status_of(directory));
  if (!S_ISDIR(st.st_mode))
    return fail(VaultError::unsafe_path);
  const auto lock_path = directory / kLockFileName;
  // Creation is tried first. An existing lock file is normal, since it outlives its holder, so
  // in_use at this point only means that it must be opened instead; whether the vault is really in
  // use is decided by flock.
  auto file = platform::open_private_file(lock_path, true);
  if (!file && file.error() == VaultError::in_use)
    file = platform::open_private_file(lock_path, false);
  if (!file)
    return std::unexpected(file.error());
  // The lock belongs to this open file, so a second acquire in the same process is refused too.
  // The kernel drops it when the last descriptor closes, so a crash leaves no stale lock behind.
  while (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    return fail(errno == EWOULDBLOCK ? VaultError::in_use : VaultError::storage_io);
  }
  CALDERMOSS_TRY(root, root_path(directory));
  return VaultLock(std::move(root), std::move(*file), Identity{st.st_dev, st.st_ino});
}

VaultLock& VaultLock::operator=(VaultLock&& other) noexcept {
  if (this != &other) {
    // Our own lock is given up before the other one is taken over. The self-assignment test above
    // keeps this from dropping a lock that should stay.
    release();
    root_ = std::move(other.root_);
    file_ = std::move(other.file_);
    identity_ = other.identity_;
  }
  return *this;
}

VaultLock::~VaultLock() {
  release();
}

void VaultLock::release() noexcept {
  // Unlocking explicitly frees the lock even while a forked child still holds a copy of the
  // descriptor; closing alone would not.
  if (file_.get() >= 0)
    ::flock(file_.get(), LOCK_UN);
  file_ = PrivateFile();
}

std::expected<void, VaultError> VaultLock::assert_root(const std::filesystem::path& path) const {
  CALDERMOSS_TRY(resolved, root_path(path));
  // Outside the held folder both sides are canonical, so different spellings and links to the same
  // directory compare equal.
  if (resolved != root_)
    return fail(VaultError::unsafe_path);
  // In the held folder root_path only tidies the text, so equal paths don't prove an equal
  // directory. The device and inode saved by acquire settle it.
  if (data_folder::below(path)) {
    // In the held folder the path names there the very directory locked.
    CALDERMOSS_TRY(st, status_of(path));
    if (Identity{st.st_dev, st.st_ino} != identity_)
      return fail(VaultError::unsafe_path);
  }
  return {};
}

}  // namespace caldermoss::secret_vault::filesystem
