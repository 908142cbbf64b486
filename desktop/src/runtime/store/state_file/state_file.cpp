/*
 * Replaces a JSON state file so that an interrupted write still leaves a complete record, old or
 * new. atomic_write_json flushes a temporary file, moves the old target to its backup, renames the
 * temporary into place and then drops the backup; readers that fall back to the backup rely on
 * this order. Names are resolved against one open parent descriptor, so the steps stay in the same
 * folder even if its path changes.
 */
#include "runtime/store/state_file/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "data_folder/data_folder.hpp"
#include "owned_files/owned_files.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::state_file {

namespace fs = std::filesystem;
using namespace error::codes;

// The result depends on the stem alone, so two state files in one folder must not differ just in
// their extension.
fs::path backup_path(const fs::path& path) {
  fs::path backup = path;
  backup.replace_extension("previous");
  return backup;
}

namespace {

constexpr std::string_view kTemporaryPrefix = ".runtime-state-";
constexpr std::size_t kTemporarySuffix = 10;
constexpr std::string_view kTemporaryExtension = ".tmp";

// A link counts as present even when it dangles; any fstatat failure reads as absent.
bool exists_no_follow(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder `parent`, made where it is missing: below the data folder this process holds, through
// its descriptor, so that a folder moved away is never made again at its old path; elsewhere by
// path.
std::expected<unique_fd::UniqueFd, RuntimeSetupError> open_parent(const fs::path& parent) {
  if (const auto at = data_folder::below(parent)) {
    auto dir = data_folder::make_below(at->folder, at->rest);
    if (!dir)
      return std::unexpected(dir.error() == ENOTDIR || dir.error() == ELOOP ? path_invalid
                                                                            : io_failed);
    return std::move(*dir);
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return std::unexpected(io_failed);
  struct stat st {};
  // lstat reports a link or a plain file as path_invalid; O_NOFOLLOW then refuses a link put there
  // in between.
  if (::lstat(parent.c_str(), &st) != 0)
    return std::unexpected(io_failed);
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(path_invalid);
  unique_fd::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir)
    return std::unexpected(io_failed);
  return dir;
}

}  // namespace

std::expected<void, RuntimeSetupError> atomic_write_json(const fs::path& path,
                                                         const json::Value& record) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename())
    return std::unexpected(state_write_failed);
  CALDERMOSS_TRY(dir, open_parent(parent));
  const int at = dir.get();

  auto suffix = random::token(kTemporarySuffix, random::kAlphanumeric);
  if (!suffix)
    return std::unexpected(io_failed);
  const std::string temporary = std::string(kTemporaryPrefix) + std::string(suffix->reveal()) +
                                std::string(kTemporaryExtension);
  const std::string name = path.filename().string();
  const std::string backup = backup_path(path).filename().string();

  // Serialised before the file is created, so a record that cannot be written leaves nothing
  // behind.
  auto text = json::write_pretty(record, 2);
  if (!text)
    return std::unexpected(state_write_failed);

  // Held open until the temporary name is gone: a start-up sweep takes a temporary file that no
  // process has open for one whose writer was killed.
  unique_fd::UniqueFd fd(
      ::openat(at, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd)
    return std::unexpected(io_failed);
  // Flushed before the rename, so the target name does not come to point at bytes that are still
  // unwritten.
  if (!owned_files::write_all(fd.get(), *text) || !owned_files::full_sync(fd.get())) {
    ::unlinkat(at, temporary.c_str(), 0);
    return std::unexpected(io_failed);
  }

  // A stale backup is dropped only when a target exists to take its place. With the target
  // missing, the backup may be the last good record and stays until the new one is in.
  if (exists_no_follow(at, name)) {
    if ((::unlinkat(at, backup.c_str(), 0) != 0 && errno != ENOENT) ||
        ::renameat(at, name.c_str(), at, backup.c_str()) != 0) {
      ::unlinkat(at, temporary.c_str(), 0);
      return std::unexpected(io_failed);
    }
  }
  // Puts the old record back under its name; if that fails too, readers still find it as the
  // backup.
  if (::renameat(at, temporary.c_str(), at, name.c_str()) != 0) {
    if (exists_no_follow(at, backup))
      (void)::renameat(at, backup.c_str(), at, name.c_str());
    ::unlinkat(at, temporary.c_str(), 0);
    return std::unexpected(io_failed);
  }
  fd.reset();
  if (exists_no_follow(at, backup) && ::unlinkat(at, backup.c_str(), 0) != 0)
    return std::unexpected(io_failed);
  return {};
}

// The length is compared first, so substr stays in range: 15 + 10 + 4 = 29 characters, of which
// the middle ten must be alphanumeric.
bool temporary_name(std::string_view name) {
  const std::size_t size = kTemporaryPrefix.size() + kTemporarySuffix + kTemporaryExtension.size();
  return name.size() == size && name.starts_with(kTemporaryPrefix) &&
         name.ends_with(kTemporaryExtension) &&
         name.substr(kTemporaryPrefix.size(), kTemporarySuffix)
                 .find_first_not_of(random::kAlphanumeric) == std::string_view::npos;
}

}  // namespace caldermoss::runtime::state_file
