#pragma once

// Where the agent service keeps the product's data, inside the application data directory. The
// application makes sure the places exist before every launch; the agent service fills them.

#include <expected>
#include <filesystem>
#include <string>

namespace caldermoss::storage {

struct LocalStoragePaths {
  std::filesystem::path app_data_dir;
  std::filesystem::path database_path;     // caldermoss.db
  std::filesystem::path object_store_dir;  // objects
  std::filesystem::path projects_dir;      // objects/projects
};

// Creates the missing directories (owner-only, 0700) and an empty caldermoss.db (0600) when it
// does not exist; an existing database is never truncated. The error is the system's text.
std::expected<LocalStoragePaths, std::string> ensure_local_storage_paths(
    const std::filesystem::path& app_data_dir);

}  // namespace caldermoss::storage
