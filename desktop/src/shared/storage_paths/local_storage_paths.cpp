#include "shared/storage_paths/local_storage_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "result/try.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::storage {

namespace {

std::string system_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

// mkdir -p where every directory this creates is owner-only; existing ones are left as they are.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return std::unexpected(system_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT)
      return std::unexpected(system_text(errno));
    missing.push_back(p);
    if (p == p.parent_path())
      break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(system_text(errno));
    }
  }
  return {};
}

}  // namespace

std::expected<LocalStoragePaths, std::string> ensure_local_storage_paths(
    const std::filesystem::path& app_data_dir) {
  if (app_data_dir.empty())
    return std::unexpected(system_text(ENOENT));
  LocalStoragePaths paths;
  paths.app_data_dir = app_data_dir;
  paths.database_path = app_data_dir / "caldermoss.db";
  paths.object_store_dir = app_data_dir / "objects";
  paths.projects_dir = paths.object_store_dir / "projects";

  // In the data folder this copy holds, by its descriptor: a folder moved away is never made
  // again at its old path.
  if (const auto at = data_folder::below(app_data_dir)) {
    const auto objects = data_folder::make_below(at->folder, at->rest / "objects" / "projects");
    if (!objects)
      return std::unexpected(system_text(objects.error()));
    const unique_fd::UniqueFd database(::openat(at->folder, (at->rest / "caldermoss.db").c_str(),
                                                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!database)
      return std::unexpected(system_text(errno));
    return paths;
  }
  CALDERMOSS_CHECK(create_private_directories(paths.projects_dir));
  // Opening for append never changes an existing database.
  const unique_fd::UniqueFd database(
      ::open(paths.database_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!database)
    return std::unexpected(system_text(errno));
  return paths;
}

}  // namespace caldermoss::storage
