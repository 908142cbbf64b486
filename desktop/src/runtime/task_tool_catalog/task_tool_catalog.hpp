#pragma once

// The runtime's inventory of the command-line tools agent tasks may run. Before its path is
// handed to the agent service it is checked against the fixed vocabulary of components and tools,
// and every path it names must resolve to a real entry inside the runtime version. The check only
// reads; every failure is the one catalog code.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "named_enum/named_enum.hpp"
#include "runtime/error/error.hpp"

namespace caldermoss::runtime::task_tool_catalog {

using error::RuntimeSetupError;

// The catalog is small; a file beyond this is refused rather than read whole.
inline constexpr std::size_t kMaxCatalogBytes = 1024 * 1024;

enum class TaskToolIsolation : std::uint8_t { standard, python, libreoffice };
inline constexpr auto kTaskToolIsolationNames =
    named_enum::name_table<TaskToolIsolation::libreoffice>({"standard", "python", "libreoffice"});
constexpr const auto& enum_names(TaskToolIsolation) {
  return kTaskToolIsolationNames;
}

struct TaskToolComponent {
  std::string id;
  std::vector<std::string> requires_components;
};

struct TaskTool {
  std::string id;
  std::string component_id;
  std::vector<std::string> aliases;
  std::string executable;
  std::vector<std::string> argument_prefix;
  TaskToolIsolation isolation = TaskToolIsolation::standard;
  std::string version;
};

struct TaskToolCatalog {
  std::string kind;
  std::uint32_t schema_version = 0;
  std::string target;
  std::vector<TaskToolComponent> components;
  std::string python_bootstrap;
  std::string font_catalog;
  std::vector<TaskTool> tools;
};

// Reads the JSON text of a catalog: every member required, none unknown or repeated, only white
// space after the object.
std::expected<TaskToolCatalog, RuntimeSetupError> read_catalog(std::string_view text);

// The canonical path of `relative` inside `base` (a directory when `want_directory`, else a
// regular file): no absolute path, no "..", no link as the entry itself, and a canonical path that
// stays inside `base`. An empty path names `base` itself.
std::expected<std::filesystem::path, RuntimeSetupError> resolved_entry(
    const std::filesystem::path& base, std::string_view relative, bool want_directory);

// "pythonBootstrap" (a directory holding a regular "sitecustomize.py") and "fontCatalog".
std::expected<void, RuntimeSetupError> validate_catalog_support_files(
    const std::filesystem::path& version_root, const TaskToolCatalog& catalog);

// Every tool against the known-tool table, in the listed order.
std::expected<void, RuntimeSetupError> validate_tools(const std::filesystem::path& version_root,
                                                      const std::vector<TaskTool>& tools,
                                                      const std::set<std::string>& component_ids);

// The whole check of the catalog file `catalog_path` of the version at `version_root` (both
// canonical) for the runtime target `os`-`arch`.
std::expected<void, RuntimeSetupError> validate_task_tool_catalog(
    const std::filesystem::path& version_root, const std::filesystem::path& catalog_path,
    std::string_view os, std::string_view arch);

}  // namespace caldermoss::runtime::task_tool_catalog
