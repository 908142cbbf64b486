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

#include "digest/digest.hpp"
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
  if (!S_ISDIR(st.st_mode))
    return fail(VaultError::unsafe_path);
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != kDirectoryMode)
    return fail(VaultError::unsafe_permissions);
  return {};
}

// Checks the status of an entry that must be a private file.
std::expected<void, VaultError> check_file_status(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return fail(VaultError::unsafe_path);
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != kFileMode)
    return fail(VaultError::unsafe_permissions);
  return {};
}

std::expected<void, VaultError> check_private_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(VaultError::storage_io);
  return check_directory_status(st);
}

std::expected<std::filesystem::path, VaultError> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec)
    return fail(VaultError::storage_io);
  return resolved;
}

std::expected<PrivateFile, VaultError> open_directory(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail(VaultError::storage_io);
  return PrivateFile(fd);
}

}  // namespace

namespace platform {

std::expected<PrivateFile, VaultError> open_private_file(const std::filesystem::path& path,
                                                         bool create_new) {
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  if (create_new)
    flags |= O_CREAT | O_EXCL;
  const int fd = ::open(path.c_str(), flags, kFileMode);
  if (fd < 0) {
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

std::expected<void, VaultError> validate_private_path(const std::filesystem::path& path,
                                                      bool is_directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(VaultError::storage_io);
  if (S_ISLNK(st.st_mode))
    return fail(VaultError::unsafe_path);
  return is_directory ? check_directory_status(st) : check_file_status(st);
}

std::expected<void, VaultError> create_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), kDirectoryMode) != 0)
    return fail(VaultError::storage_io);
  return check_private_directory(path);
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
  if (size > kReadPrivateCap)
    return fail(VaultError::unsupported_format);
  // Sized once so the bytes never move; one spare byte tells a file that grew meanwhile.
  secret::SecretBuffer bytes(size + 1);
  std::size_t done = 0;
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
  if (done > kReadPrivateCap)
    return fail(VaultError::unsupported_format);
  bytes.resize(done);
  return bytes;
}

std::expected<void, VaultError> write_private_new(const std::filesystem::path& path,
                                                  std::span<const std::byte> bytes) {
  CALDERMOSS_TRY(file, platform::open_private_file(path, true));
  if (!owned_files::write_all(file.get(), bytes))
    return fail(VaultError::storage_io);
  return sync_file(file);
}

std::expected<void, VaultError> write_private_atomic(const std::filesystem::path& path,
                                                     std::span<const std::byte> bytes) {
  if (!path.has_parent_path() || !path.has_filename())
    return fail(VaultError::unsafe_path);
  const auto parent = path.parent_path();
  if (auto ok = check_private_directory(parent); !ok)
    return ok;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return fail(VaultError::storage_io);
  } else if (auto ok = platform::validate_private_path(path, false); !ok) {
    return ok;
  }

  std::array<std::byte, 16> name_bytes{};
  if (!random::fill(name_bytes))
    return fail(VaultError::storage_io);
  const auto temporary = parent / (std::string(kAtomicWritePrefix) + digest::hex(name_bytes));
  if (auto written = write_private_new(temporary, bytes); !written)
    return written;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return fail(VaultError::storage_io);
  }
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
  CALDERMOSS_TRY(from, open_directory(source.has_parent_path() ? source.parent_path() : "."));
  CALDERMOSS_TRY(to,
                 open_directory(destination.has_parent_path() ? destination.parent_path() : "."));
  auto moved = owned_files::rename_no_replace(from.get(), source.filename().native(), to.get(),
                                              destination.filename().native());
  if (!moved)
    return fail(VaultError::storage_io);
  switch (*moved) {
    case owned_files::RenameOutcome::moved:
      return {};
    case owned_files::RenameOutcome::exists:
      return fail(VaultError::in_use);
    case owned_files::RenameOutcome::cross_device:
      break;
  }
  return fail(VaultError::storage_io);
}

std::expected<void, VaultError> validate_vault_entries(const std::filesystem::path& directory) {
  if (auto ok = check_private_directory(directory); !ok)
    return ok;
  CALDERMOSS_TRY(handle, open_directory(directory));
  // fdopendir takes over its own duplicate so both handles close independently.
  const int listing_fd = ::fcntl(handle.get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0)
    return fail(VaultError::storage_io);
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return fail(VaultError::storage_io);
  }
  std::expected<void, VaultError> result;
  for (;;) {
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
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0)
    return fail(VaultError::storage_io);
  if (!S_ISDIR(st.st_mode))
    return fail(VaultError::unsafe_path);
  const auto lock_path = directory / kLockFileName;
  auto file = platform::open_private_file(lock_path, true);
  if (!file && file.error() == VaultError::in_use)
    file = platform::open_private_file(lock_path, false);
  if (!file)
    return std::unexpected(file.error());
  while (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    return fail(errno == EWOULDBLOCK ? VaultError::in_use : VaultError::storage_io);
  }
  CALDERMOSS_TRY(root, canonical_path(directory));
  return VaultLock(std::move(root), std::move(*file));
}

VaultLock& VaultLock::operator=(VaultLock&& other) noexcept {
  if (this != &other) {
    release();
    root_ = std::move(other.root_);
    file_ = std::move(other.file_);
  }
  return *this;
}

VaultLock::~VaultLock() {
  release();
}

void VaultLock::release() noexcept {
  if (file_.get() >= 0)
    ::flock(file_.get(), LOCK_UN);
  file_ = PrivateFile();
}

std::expected<void, VaultError> VaultLock::assert_root(const std::filesystem::path& path) const {
  CALDERMOSS_TRY(resolved, canonical_path(path));
  if (resolved != root_)
    return fail(VaultError::unsafe_path);
  return {};
}

}  // namespace caldermoss::secret_vault::filesystem
