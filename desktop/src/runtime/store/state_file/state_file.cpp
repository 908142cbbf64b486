#include "runtime/store/state_file/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "owned_files/owned_files.hpp"
#include "random/random.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::state_file {

namespace fs = std::filesystem;
using namespace error::codes;

fs::path backup_path(const fs::path& path) {
  fs::path backup = path;
  backup.replace_extension("previous");
  return backup;
}

namespace {

constexpr std::string_view kTemporaryPrefix = ".runtime-state-";
constexpr std::size_t kTemporarySuffix = 10;
constexpr std::string_view kTemporaryExtension = ".tmp";

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<void, RuntimeSetupError> atomic_write_json(const fs::path& path,
                                                         const json::Value& record) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename())
    return std::unexpected(state_write_failed);

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return std::unexpected(io_failed);
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0)
    return std::unexpected(io_failed);
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(path_invalid);

  auto suffix = random::token(kTemporarySuffix, random::kAlphanumeric);
  if (!suffix)
    return std::unexpected(io_failed);
  const fs::path temporary =
      parent / (std::string(kTemporaryPrefix) + std::string(suffix->reveal()) +
                std::string(kTemporaryExtension));

  auto text = json::write_pretty(record, 2);
  if (!text)
    return std::unexpected(state_write_failed);

  // Held open until the temporary name is gone: a start-up sweep takes a temporary file that no
  // process has open for one whose writer was killed.
  unique_fd::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd)
    return std::unexpected(io_failed);
  if (!owned_files::write_all(fd.get(), *text) || !owned_files::full_sync(fd.get())) {
    ::unlink(temporary.c_str());
    return std::unexpected(io_failed);
  }

  const fs::path backup = backup_path(path);
  if (exists_no_follow(path)) {
    if ((::unlink(backup.c_str()) != 0 && errno != ENOENT) ||
        ::rename(path.c_str(), backup.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return std::unexpected(io_failed);
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    if (exists_no_follow(backup))
      (void)::rename(backup.c_str(), path.c_str());
    ::unlink(temporary.c_str());
    return std::unexpected(io_failed);
  }
  fd.reset();
  if (exists_no_follow(backup) && ::unlink(backup.c_str()) != 0)
    return std::unexpected(io_failed);
  return {};
}

bool temporary_name(std::string_view name) {
  const std::size_t size = kTemporaryPrefix.size() + kTemporarySuffix + kTemporaryExtension.size();
  return name.size() == size && name.starts_with(kTemporaryPrefix) &&
         name.ends_with(kTemporaryExtension) &&
         name.substr(kTemporaryPrefix.size(), kTemporarySuffix)
                 .find_first_not_of(random::kAlphanumeric) == std::string_view::npos;
}

}  // namespace caldermoss::runtime::state_file
