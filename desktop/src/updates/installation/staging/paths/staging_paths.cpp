/*
 * Keeps one update's files in a private directory of its own and guards every access to it. A
 * stage holds both the directory's path and an open handle; operations work relative to the
 * handle, and validation proves that the path still leads to the same directory. Downloads are
 * created under a partial name and get their final name by a hard link followed by an unlink.
 * Operations that remove or rename a held file first prove that the name still belongs to the
 * caller's open handle.
 */
#include "updates/installation/staging/paths/staging_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "data_folder/data_folder.hpp"
#include "digest/digest.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "runtime/store/store.hpp"
#include "secret_vault/filesystem.hpp"

namespace caldermoss::updates::staging_paths {
namespace {

namespace vault_fs = secret_vault::filesystem::platform;
using runtime::store::entry_status;

// In the order of the kinds.
constexpr std::array<std::string_view, 3> kFileNames = {"updater.bin", "runtime.manifest.json",
                                                        "runtime.tar.gz"};
// Indexed by kind like the table above, so a new kind needs an entry at the same position in both.
constexpr std::array<std::string_view, 3> kPartialNames = {
    "updater.bin.part", "runtime.manifest.json.part", "runtime.tar.gz.part"};

std::unexpected<UpdateError> stage_invalid() {
  return std::unexpected(UpdateError::stage_invalid);
}
std::unexpected<UpdateError> storage_failed() {
  return std::unexpected(UpdateError::storage_failed);
}

// One component of this directory; a name that could reach elsewhere is never a stage file.
bool stage_name(std::string_view name) {
  // Names are later passed as C strings, which end at the first NUL. Without this test the name
  // checked could differ from the name opened.
  return owned_files::valid_name(name) && name.find('\0') == std::string_view::npos;
}

bool private_directory(const std::filesystem::path& path) {
  return vault_fs::validate_private_path(path, true).has_value();
}

bool private_file(const std::filesystem::path& path) {
  return vault_fs::validate_private_path(path, false).has_value();
}

// Below the data folder the test is purely textual: "/d/a/../b" normalizes to "/d/b" and so fails.
// Elsewhere the file system resolves the path, and a link in any component makes the result
// differ.
bool canonical_as(const std::filesystem::path& path) {
  // Below the held data folder no link is followed on the way, and the held folder's path is its
  // real one.
  if (data_folder::below(path))
    return path.lexically_normal() == path;
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(path, ec);
  return !ec && resolved == path;
}

// A data directory others could rename things in cannot hold a private stage.
std::expected<void, UpdateError> check_data_directory(const std::filesystem::path& path) {
  // The directory must belong to the effective user and be writable by neither group nor others:
  // mode 0755 passes, while 0775 leaves 020 under the mask and fails.
  const auto st = entry_status(path);
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 022) != 0)
    return stage_invalid();
  return {};
}

// Accepts a level that exists and is private, or makes it when create is set. Parents must have
// been handled already, since only one level is made.
std::expected<void, UpdateError> descend(const std::filesystem::path& level, bool create) {
  if (entry_status(level)) {
    if (!private_directory(level))
      return stage_invalid();
    return {};
  }
  // errno is still the one left by entry_status, so no other call may come between. Anything but a
  // missing entry is refused even when create is set.
  if (errno != ENOENT || !create)
    return stage_invalid();
  auto entry = data_folder::open_entry(level);
  if (!entry)
    return storage_failed();
  // Made relative to the opened parent. If the name has appeared since the check, mkdirat fails
  // and does not adopt it.
  if (::mkdirat(entry->folder.get(), entry->name.c_str(), 0700) != 0)
    return storage_failed();
  // The new name is recorded in the parent, so the parent is what gets synced.
  if (!owned_files::full_sync(entry->folder.get()))
    return storage_failed();
  if (!private_directory(level))
    return stage_invalid();
  return {};
}

}  // namespace

// The kind is used as an index without a range check, so it must be one of the declared kinds.
std::string_view file_name(ArtifactKind kind) {
  return kFileNames[static_cast<std::size_t>(kind)];
}

std::string_view partial_name(ArtifactKind kind) {
  return kPartialNames[static_cast<std::size_t>(kind)];
}

// Hex digits alone can't form a slash or "..", so an accepted id is exactly one path component.
bool valid_transaction_id(std::string_view id) {
  return id.size() == 64 && digest::is_lower_hex(id);
}

// Opens the stage for an id, or makes it when create is set. The result has passed validation and
// owns the directory's handle.
std::expected<OwnedStage, UpdateError> OwnedStage::directory(
    const std::filesystem::path& app_data_directory, std::string_view id, bool create) {
  if (!app_data_directory.is_absolute())
    return stage_invalid();
  // Must come before lexically_normal, which removes ".." as text and could name another place
  // than the file system would when a link precedes it.
  for (const auto& part : app_data_directory)
    if (part == "..")
      return stage_invalid();
  if (!valid_transaction_id(id))
    return stage_invalid();
  CALDERMOSS_CHECK(check_data_directory(app_data_directory));
  std::filesystem::path path = app_data_directory.lexically_normal();
  // Outside the data folder, links in the given path are resolved now. Otherwise validate, which
  // demands the canonical form, would refuse a directory reached through a link.
  if (!data_folder::below(path)) {
    std::error_code ec;
    path = std::filesystem::canonical(app_data_directory, ec);
    if (ec)
      return stage_invalid();
  }
  // Each level is checked or made before the next is appended, so nothing is created below a
  // folder that has not passed.
  for (std::string_view level : {kStoreDirectory, kStagingDirectory, id}) {
    path /= level;
    CALDERMOSS_CHECK(descend(path, create));
  }
  auto fd = data_folder::open_folder(path);
  if (!fd)
    return stage_invalid();
  OwnedStage stage(std::move(path), std::move(*fd));
  CALDERMOSS_CHECK(stage.validate());
  return stage;
}

// Compares device and inode of the path with those of the held handle, so a directory swapped in
// under the same name is noticed.
std::expected<void, UpdateError> OwnedStage::validate() const {
  if (!private_directory(path_))
    return stage_invalid();
  const auto at_path = entry_status(path_);
  struct stat held {};
  if (!at_path || ::fstat(directory_.get(), &held) != 0 || at_path->st_dev != held.st_dev ||
      at_path->st_ino != held.st_ino)
    return stage_invalid();
  if (!canonical_as(path_))
    return stage_invalid();
  return {};
}

// The returned handle is a regular file with a single name that passed the privacy check. Without
// create it is read-only, with create write-only and new.
std::expected<UniqueFd, UpdateError> OwnedStage::open_file(std::string_view name,
                                                           bool create) const {
  CALDERMOSS_CHECK(validate());
  if (!stage_name(name))
    return stage_invalid();
  const std::string entry(name);
  // O_EXCL refuses an existing name, O_NOFOLLOW a link as the last component, and O_NONBLOCK keeps
  // the open from waiting on a FIFO before the type check can refuse it.
  const int flags = create ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                           : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd file(::openat(directory_.get(), entry.c_str(), flags, 0600));
  if (!file)
    return stage_invalid();
  struct stat st {};
  // A second hard link would let the content be reached under another name. It also means a file
  // is refused while promote has both names on it.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
    return stage_invalid();
  if (!private_file(path_ / entry))
    return stage_invalid();
  // The privacy check went through the path and not the handle, so the path is tied to the held
  // directory once more.
  CALDERMOSS_CHECK(validate());
  return file;
}

// Absence is a success with an empty optional; other failures are errors.
std::expected<std::optional<UniqueFd>, UpdateError> OwnedStage::open_optional(
    std::string_view name) const {
  CALDERMOSS_CHECK(validate());
  if (!stage_name(name))
    return stage_invalid();
  const std::string entry(name);
  struct stat st {};
  // Looked up separately because open_file reports every failed open as stage_invalid, which would
  // hide that the file is merely missing.
  if (::fstatat(directory_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return std::nullopt;
    return stage_invalid();
  }
  CALDERMOSS_TRY(file, open_file(name, false));
  CALDERMOSS_CHECK(check_name(name, file.get()));
  return std::optional<UniqueFd>(std::move(file));
}

// Proves that name still refers to the very file open as fd, by device and inode. The descriptor
// is only borrowed and stays open.
std::expected<void, UpdateError> OwnedStage::check_name(std::string_view name, int fd) const {
  CALDERMOSS_CHECK(validate());
  if (!stage_name(name))
    return stage_invalid();
  const std::string entry(name);
  struct stat named {};
  struct stat held {};
  if (::fstatat(directory_.get(), entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(named.st_mode) || !private_file(path_ / entry) || ::fstat(fd, &held) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return stage_invalid();
  return {};
}

// Confirms the stage but not that the file exists.
std::expected<std::filesystem::path, UpdateError> OwnedStage::artifact_path(
    ArtifactKind kind) const {
  CALDERMOSS_CHECK(validate());
  return path_ / file_name(kind);
}

// A partial left by an earlier attempt makes this fail, so it has to be removed first.
std::expected<UniqueFd, UpdateError> OwnedStage::create_partial(ArtifactKind kind) const {
  return open_file(partial_name(kind), true);
}

// The partial handle must be the one open on the partial name. If the final name is taken, linkat
// fails and both files stay as they were.
std::expected<void, UpdateError> OwnedStage::promote(ArtifactKind kind, int partial) const {
  const std::string from(partial_name(kind));
  const std::string to(file_name(kind));
  CALDERMOSS_CHECK(check_name(from, partial));
  // A hard link never replaces: a file already under the final name stays, and so does ours.
  if (::linkat(directory_.get(), from.c_str(), directory_.get(), to.c_str(), 0) != 0)
    return stage_invalid();
  // The final name exists before the partial one goes, so the content has a name at every moment.
  CALDERMOSS_CHECK(unlink(from));
  // Both changes are in the same directory, so one sync covers them. The file's own data is not
  // synced here.
  if (!owned_files::full_sync(directory_.get()))
    return storage_failed();
  return {};
}

// Removes whatever carries the name, and a missing file is a failure. Callers that hold the file
// run check_name first.
std::expected<void, UpdateError> OwnedStage::unlink(std::string_view name) const {
  CALDERMOSS_CHECK(validate());
  if (!stage_name(name))
    return stage_invalid();
  const std::string entry(name);
  if (::unlinkat(directory_.get(), entry.c_str(), 0) != 0)
    return storage_failed();
  return {};
}

std::expected<void, UpdateError> OwnedStage::remove_partial(ArtifactKind kind, int partial) const {
  CALDERMOSS_CHECK(check_name(partial_name(kind), partial));
  return unlink(partial_name(kind));
}

std::expected<void, UpdateError> OwnedStage::remove_catalog(int catalog) const {
  CALDERMOSS_CHECK(check_name(kCatalogName, catalog));
  return unlink(kCatalogName);
}

// There is no handle from the caller here, so open_optional does the checks. A missing partial
// counts as done.
std::expected<void, UpdateError> OwnedStage::remove_catalog_partial() const {
  CALDERMOSS_TRY(partial, open_optional(kCatalogPartialName));
  if (!partial)
    return {};
  partial->reset();
  return unlink(kCatalogPartialName);
}

std::expected<std::vector<std::string>, UpdateError> OwnedStage::entries() const {
  CALDERMOSS_CHECK(validate());
  // fdopendir takes over a duplicate so that the stage keeps its handle.
  const int listing_fd = ::fcntl(directory_.get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0)
    return stage_invalid();
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return stage_invalid();
  }
  // The duplicate shares the handle's position, which an earlier listing left at the end.
  ::rewinddir(listing);
  std::vector<std::string> names;
  bool complete = true;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      complete = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(listing);
  // A broken listing is not returned as a short one, because remove_if_empty takes an empty list
  // to mean that nothing is left.
  if (!complete)
    return stage_invalid();
  return names;
}

// Succeeds only for a stage without entries. Afterwards the handle refers to a removed directory,
// so later calls on this stage fail in validate.
std::expected<void, UpdateError> OwnedStage::remove_if_empty() const {
  CALDERMOSS_TRY(names, entries());
  if (!names.empty())
    return stage_invalid();
  CALDERMOSS_CHECK(validate());
  auto entry = data_folder::open_entry(path_);
  // The removal itself refuses a directory with content, so a file that appears after the listing
  // is not lost and the call reports storage_failed.
  if (!entry || ::unlinkat(entry->folder.get(), entry->name.c_str(), AT_REMOVEDIR) != 0)
    return storage_failed();
  if (!owned_files::full_sync(entry->folder.get()))
    return storage_failed();
  return {};
}

std::expected<std::pair<std::filesystem::path, std::filesystem::path>, UpdateError>
OwnedStage::retained_runtime_artifacts() const {
  // Both files are opened only for the checks that opening makes. The handles close on return and
  // the caller gets just the paths.
  CALDERMOSS_TRY(manifest, open_file(file_name(ArtifactKind::runtime_manifest), false));
  CALDERMOSS_TRY(archive, open_file(file_name(ArtifactKind::runtime_archive), false));
  return std::pair(path_ / file_name(ArtifactKind::runtime_manifest),
                   path_ / file_name(ArtifactKind::runtime_archive));
}

}  // namespace caldermoss::updates::staging_paths
