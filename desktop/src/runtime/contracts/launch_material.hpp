#pragma once

// What the agent service of the active runtime is started with: canonical paths inside one
// version directory, handed over as environment variables. It is never written to disk.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace caldermoss::runtime::contracts {

struct RuntimeLaunchMaterial {
  std::filesystem::path root;
  std::string bundle_version;
  std::string build_id;
  std::filesystem::path python;
  std::filesystem::path node;
  std::filesystem::path chromium;
  std::filesystem::path git;
  std::filesystem::path gh;
  std::vector<std::filesystem::path> path_entries;
  std::vector<std::filesystem::path> library_paths;
  std::filesystem::path font_config;
  std::filesystem::path task_tool_catalog;
  std::filesystem::path python_bootstrap;
  std::vector<std::filesystem::path> cache_roots;
  bool repair_occurred = false;
  friend bool operator==(const RuntimeLaunchMaterial&, const RuntimeLaunchMaterial&) = default;
};

// One (name, value) pair per field, in field order; lists are JSON arrays of the paths.
std::vector<std::pair<std::string, std::string>> launch_environment(
    const RuntimeLaunchMaterial& material);

}  // namespace caldermoss::runtime::contracts
