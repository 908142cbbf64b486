/*
 * Flattens the launch material into name and value strings for a process environment. Single paths
 * and texts go in as they are, while lists pass through path_list to fit into one variable.
 */
#include "runtime/contracts/launch_material.hpp"

#include <nlohmann/json.hpp>

#include "json/strict_json.hpp"

namespace caldermoss::runtime::contracts {

namespace {

// An empty list gives [] and two paths give ["/a","/b"], so a path holding a colon or a space
// needs no separator rule. A byte that is not UTF-8 comes out as the replacement character, and
// that entry then no longer names the same file.
std::string path_list(const std::vector<std::filesystem::path>& paths) {
  json::Value array = json::Value::array();
  for (const auto& p : paths)
    array.push_back(p.string());
  // Paths come from canonicalisation and may hold bytes that are not UTF-8; dump replaces those
  // rather than failing, as an environment value must always be produced.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> launch_environment(
    const RuntimeLaunchMaterial& m) {
  // Every variable is present even when its field is empty.
  return {
      {"CALDERMOSS_RUNTIME_ROOT", m.root.string()},
      {"CALDERMOSS_RUNTIME_BUNDLE_VERSION", m.bundle_version},
      {"CALDERMOSS_RUNTIME_BUILD_ID", m.build_id},
      {"CALDERMOSS_RUNTIME_PYTHON", m.python.string()},
      {"CALDERMOSS_RUNTIME_NODE", m.node.string()},
      {"CALDERMOSS_ARTIFACT_RENDERER_CHROMIUM", m.chromium.string()},
      {"CALDERMOSS_RUNTIME_GIT", m.git.string()},
      {"CALDERMOSS_RUNTIME_GH", m.gh.string()},
      {"CALDERMOSS_RUNTIME_PATH_ENTRIES", path_list(m.path_entries)},
      {"CALDERMOSS_RUNTIME_LIBRARY_PATHS", path_list(m.library_paths)},
      {"CALDERMOSS_RUNTIME_FONT_CONFIG", m.font_config.string()},
      {"CALDERMOSS_RUNTIME_TASK_TOOL_CATALOG", m.task_tool_catalog.string()},
      {"CALDERMOSS_RUNTIME_PYTHON_BOOTSTRAP", m.python_bootstrap.string()},
      {"CALDERMOSS_RUNTIME_CACHE_ROOTS", path_list(m.cache_roots)},
      {"CALDERMOSS_RUNTIME_REPAIR_OCCURRED", m.repair_occurred ? "1" : "0"},
  };
}

}  // namespace caldermoss::runtime::contracts
