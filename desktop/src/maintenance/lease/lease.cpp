#include "maintenance/lease/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "admission/admission.hpp"
#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "unix_socket/instance_claim.hpp"

namespace caldermoss::maintenance {

LibraryLock& LibraryLock::operator=(LibraryLock&& other) noexcept {
  if (this != &other) {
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

namespace lease {
namespace {

namespace vault_fs = secret_vault::filesystem;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

int try_lock(int fd, int operation) {
  int rc = 0;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The writer record must not name a process that is still there.
std::expected<void, std::string> no_live_writer(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kWriterRecordName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return {};
    return fail(texts::kCleanup);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return fail(texts::kUnexpectedEntry);
  if (st.st_size > static_cast<off_t>(kWriterRecordCap))
    return fail(texts::kSaving);

  unique_fd::UniqueFd dir(
      ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir)
    return fail(texts::kCleanup);
  auto bytes = owned_files::read_capped(dir.get(), kWriterRecordName, kWriterRecordCap,
                                        owned_files::Ownership::any);
  if (!bytes) {
    if (bytes.error().kind == owned_files::FileErrorKind::too_large)
      return fail(texts::kSaving);
    return fail(texts::kCleanup);
  }
  CALDERMOSS_TRY(writer, read_writer(*bytes));
  // A record left by a writer that died is stale and stays where it is.
  if (admission::process_is_gone(static_cast<std::int32_t>(writer.pid)))
    return {};
  return fail(texts::kSaving);
}

// The entry itself, never what a link names; a folder goes whole.
void remove_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode))
    (void)files::remove(path);
  else
    (void)::unlink(path.c_str());
}

std::expected<std::vector<std::string>, std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec)
    return fail(texts::kCleanup);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

namespace {

// Written by another process; what else it notes there is its own.
constexpr auto kWriter = json::record::fields<Writer>(
    json::record::Options{
        .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    json::record::required<json::record::Int<std::uint32_t>>("pid", &Writer::pid));

}  // namespace

std::expected<Writer, std::string> read_writer(std::string_view bytes) {
  auto writer = json::record::read_text(kWriter, bytes, {.max_bytes = kWriterRecordCap});
  if (!writer)
    return fail(texts::kSaving);
  return *writer;
}

std::expected<unique_fd::UniqueFd, std::string> lease(const std::filesystem::path& data_dir) {
  if (!data_dir.is_absolute())
    return fail(texts::kUnexpectedEntry);
  struct stat st {};
  if (::lstat(data_dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return fail(texts::kCleanup);
    std::error_code ec;
    std::filesystem::create_directories(data_dir.parent_path(), ec);
    // The data directory holds the vault and the application's records: owner-only.
    if (ec || (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST))
      return fail(texts::kCleanup);
    if (::lstat(data_dir.c_str(), &st) != 0)
      return fail(texts::kCleanup);
  }
  if (!S_ISDIR(st.st_mode))
    return fail(texts::kUnexpectedEntry);

  const auto lock_path = data_dir / kLibraryLockName;
  auto created = vault_fs::platform::open_private_file(lock_path, true);
  if (created)
    return std::move(*created);
  if (created.error() != secret_vault::VaultError::in_use)
    return fail(texts::kCleanup);
  auto existing = vault_fs::platform::open_private_file(lock_path, false);
  if (!existing)
    return fail(texts::kUnexpectedEntry);
  return std::move(*existing);
}

std::expected<LibraryLock, std::string> application(const std::filesystem::path& data_dir) {
  CALDERMOSS_TRY(fd, lease(data_dir));
  if (try_lock(fd.get(), LOCK_SH) != 0)
    return fail(texts::kSaving);  // `fd` closes the file
  return LibraryLock(std::move(fd));
}

std::expected<std::optional<LibraryLock>, std::string> try_exclusive(
    const std::filesystem::path& data_dir) {
  CALDERMOSS_TRY(fd, lease(data_dir));
  const int error = try_lock(fd.get(), LOCK_EX);
  if (error == EWOULDBLOCK)
    return std::nullopt;
  if (error != 0)
    return fail(texts::kCleanup);
  return LibraryLock(std::move(fd));
}

std::expected<Exclusive, std::string> exclusive(const std::filesystem::path& data_dir) {
  CALDERMOSS_TRY(library, try_exclusive(data_dir));
  if (!library)
    return fail(texts::kSaving);
  // From here on a failure drops `library` (and the vault lock once taken) on the way out.
  auto vault = vault_fs::VaultLock::acquire(data_dir);
  if (!vault)
    return fail(texts::kSaving);
  Exclusive held(std::move(*vault), std::move(*library));
  CALDERMOSS_CHECK(no_live_writer(data_dir));
  return held;
}

std::expected<std::vector<std::string>, std::string> finish_uninstall(
    const std::filesystem::path& data_dir, Exclusive held) {
  held.vault_.reset();
  CALDERMOSS_CHECK(files::remove(data_dir / vault_fs::kLockFileName));
  // Gone while the library lock still keeps every start out. Whatever stands at the claim's name
  // (a file of another user, a link, a folder) is this folder's own entry; what cannot be removed
  // is told below with the rest.
  remove_entry(data_dir / platform::detail::kInstanceClaimName);
  const auto lock_path = data_dir / kLibraryLockName;
  if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT)
    return fail(texts::kCleanup);
  held.library_.release();
  if (::rmdir(data_dir.c_str()) == 0 || errno == ENOENT)
    return std::vector<std::string>{};
  if (errno != ENOTEMPTY && errno != EEXIST)
    return fail(texts::kCleanup);
  return entries_of(data_dir);
}

}  // namespace lease
}  // namespace caldermoss::maintenance
