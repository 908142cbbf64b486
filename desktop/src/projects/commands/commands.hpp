#pragma once

// The project commands: list, read, create, archive and restore; the workspace folder; the
// workspace root for new projects; the active project of a scope; settings and guidelines. Each
// sends one request to the agent service and answers its reply as the typed record, written
// afresh.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "projects/arguments/arguments.hpp"
#include "projects/records/records.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::projects::commands {

using sidecar::SidecarSupervisor;
using Result = std::expected<json::Value, std::string>;

inline constexpr std::string_view kNotLocalFolderText =
    "Selected workspace folder is not a local filesystem path.";
inline constexpr std::string_view kNotUtf8FolderText =
    "Selected workspace folder path is not valid UTF-8.";

// "/projects?includeArchived=..." with the trimmed query when one is left.
std::string project_list_path(bool include_archived, const std::optional<std::string>& query);
std::string active_project_context_path(records::ActiveProjectScope scope,
                                        const std::optional<std::string>& scope_id);
// What the folder dialog answered, as a local path: a plain path unchanged, a file URL decoded.
std::expected<std::string, std::string> local_folder(std::string_view chosen);

Result list_projects(SidecarSupervisor& s, std::optional<bool> include_archived,
                     std::optional<std::string> query);
Result get_project(SidecarSupervisor& s, std::string project_id);
Result create_project(const SidecarSupervisor& s, std::string name,
                      std::optional<std::string> description);
Result archive_project(const SidecarSupervisor& s, std::string project_id);
Result restore_project(const SidecarSupervisor& s, std::string project_id);

Result open_project_workspace(const SidecarSupervisor& s, std::string project_id);
Result recheck_project_workspace(const SidecarSupervisor& s, std::string project_id);

Result get_forvale_workspace_root(const SidecarSupervisor& s);
Result choose_forvale_workspace_root(platform::Dialogs& dialogs, const SidecarSupervisor& s);
Result use_default_forvale_workspace_root(const SidecarSupervisor& s);

Result get_active_project_context(SidecarSupervisor& s, records::ActiveProjectScope scope,
                                  std::optional<std::string> scope_id);
Result set_active_project(const SidecarSupervisor& s, records::ActiveProjectScope scope,
                          std::optional<std::string> scope_id, std::string project_id,
                          records::ActiveProjectSource source, std::optional<std::string> set_by);
Result clear_active_project_context(const SidecarSupervisor& s, records::ActiveProjectScope scope,
                                    std::optional<std::string> scope_id);

Result update_project(const SidecarSupervisor& s, std::string project_id,
                      std::optional<std::string> name, std::optional<std::string> description,
                      std::optional<records::TaskCompletionPolicy> policy,
                      std::string expected_updated_at, arguments::FreeValue expected_settings);
Result get_project_guidelines(const SidecarSupervisor& s, std::string project_id);
Result save_project_guidelines(const SidecarSupervisor& s, std::string project_id,
                               arguments::FreeValue guidelines,
                               std::optional<std::vector<std::string>> delete_keys,
                               std::optional<std::string> updated_by,
                               std::string expected_updated_at,
                               arguments::FreeValue expected_guidelines);

}  // namespace caldermoss::projects::commands
