/*
 * Holds the project records as plain value types, with the enumerations they use and functions to
 * read and write them as JSON. Records own their contents and nest by value, so a copy of a
 * project copies its notes and workspace as well. Reading checks names, types and presence but not
 * whether members agree with each other. Each enumeration comes with a name table and an
 * enum_names overload that supplies its JSON names.
 */
#pragma once

// The project as the agent service returns it, and the other records the project commands carry:
// the workspace folder, the workspace root for new projects, the active-project contexts and the
// guidelines. Every reader here skips members it does not name; every writer puts all members in
// their declared order, with null for an optional member that has no value.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "tasks/progress/project_task_progress.hpp"
#include "tasks/worktrees/merge_response/worktree.hpp"

namespace caldermoss::projects::records {

// One rule for finished task work, shared with the worktree records.
using task_worktrees::merge_response::TaskCompletionPolicy;

enum class ProjectNoteType : std::uint8_t { user, ai };
// The names follow the enumerator order and the template argument is the last enumerator. A value
// added at the end needs its name at the same place and the argument moved to it; the other tables
// below follow the same pattern.
inline constexpr auto kProjectNoteTypeNames =
    named_enum::name_table<ProjectNoteType::ai>({"user", "ai"});
// Chosen by the argument's type alone; the value passed in is ignored.
constexpr const auto& enum_names(ProjectNoteType) {
  return kProjectNoteTypeNames;
}

enum class WorkspaceKind : std::uint8_t { forvale_managed, brownfield };
inline constexpr auto kWorkspaceKindNames =
    named_enum::name_table<WorkspaceKind::brownfield>({"forvale_managed", "brownfield"});
constexpr const auto& enum_names(WorkspaceKind) {
  return kWorkspaceKindNames;
}

// Shared by a project's workspace and by the workspace root, so a new state affects both records.
enum class WorkspacePermissionState : std::uint8_t {
  available,
  read_only,
  permission_denied,
  missing
};
inline constexpr auto kWorkspacePermissionStateNames =
    named_enum::name_table<WorkspacePermissionState::missing>(
        {"available", "read_only", "permission_denied", "missing"});
constexpr const auto& enum_names(WorkspacePermissionState) {
  return kWorkspacePermissionStateNames;
}

// Separate from the permission state, although both have a value named missing; the two members
// are read independently.
enum class WorkspaceGitState : std::uint8_t { ready, dirty, missing, blocked, unknown };
inline constexpr auto kWorkspaceGitStateNames = named_enum::name_table<WorkspaceGitState::unknown>(
    {"ready", "dirty", "missing", "blocked", "unknown"});
constexpr const auto& enum_names(WorkspaceGitState) {
  return kWorkspaceGitStateNames;
}

// Used in contexts and in the reply to a clear, each time next to a scope id.
enum class ActiveProjectScope : std::uint8_t { app, chat_thread, voice_session, local_run };
inline constexpr auto kActiveProjectScopeNames =
    named_enum::name_table<ActiveProjectScope::local_run>(
        {"app", "chat_thread", "voice_session", "local_run"});
constexpr const auto& enum_names(ActiveProjectScope) {
  return kActiveProjectScopeNames;
}

// Unlike the scope, this appears only in the context record.
enum class ActiveProjectSource : std::uint8_t {
  user_selection,
  tool_call,
  navigation_inference,
  project_created,
};
inline constexpr auto kActiveProjectSourceNames =
    named_enum::name_table<ActiveProjectSource::project_created>(
        {"user_selection", "tool_call", "navigation_inference", "project_created"});
constexpr const auto& enum_names(ActiveProjectSource) {
  return kActiveProjectSourceNames;
}

// The defaults apply to a record built in code. A read replaces the three enumerations, since
// their members are required.
struct ProjectWorkspaceSummary {
  std::string grant_id;
  std::string display_path;
  WorkspaceKind workspace_kind = WorkspaceKind::forvale_managed;
  WorkspacePermissionState permission_state = WorkspacePermissionState::available;
  // Starts as unknown, so a record built without a Git check does not claim to be ready.
  WorkspaceGitState git_state = WorkspaceGitState::unknown;
  std::optional<std::string> current_branch;
  std::optional<std::string> head_ref;
  std::optional<std::string> repair_action;
  std::optional<std::string> last_checked_at;
};

struct ProjectNoteRecord {
  std::string note_id;
  std::string content;
  ProjectNoteType type = ProjectNoteType::user;
  std::string created_at;
  std::string created_by;
  // Free JSON with no fixed shape; code that uses it has to test the type of what it finds.
  json::Value metadata;
};

// Stands beside the notes list in a project and is filled from the reply, not worked out from that
// list.
struct ProjectNoteSummary {
  std::uint32_t count = 0;
  std::optional<std::string> latest_created_at;
};

struct ProjectSummaryCounts {
  std::uint32_t resources = 0;
  std::uint32_t runs = 0;
  std::uint32_t tasks = 0;
};

// The member order here matches the table that reads and writes the record. The table binds by
// member pointer, so it is the table's order, not this one, that sets the JSON order.
struct ProjectRecord {
  std::string project_id;
  std::string name;
  std::optional<std::string> description;
  // A default for records built in code only; a reply without a policy is refused.
  TaskCompletionPolicy task_completion_policy = TaskCompletionPolicy::review_before_merge;
  project_task_progress::ProjectTaskProgress task_progress;
  std::optional<std::string> archived_at;
  // Free JSON like a note's metadata, also kept with its object members sorted by name.
  json::Value guidelines;
  std::vector<ProjectNoteRecord> notes;
  ProjectNoteSummary note_summary;
  ProjectSummaryCounts summary_counts;
  // Without a value the project has no workspace summary, and null is written in its place.
  std::optional<ProjectWorkspaceSummary> workspace;
  std::string created_at;
  std::string updated_at;
};

struct ProjectListResult {
  std::vector<ProjectRecord> projects;
};

struct OpenProjectWorkspaceResult {
  bool opened = false;
  std::string display_path;
};

// Its times and ids are plain strings; reading does not check their format.
struct ForvaleWorkspaceRootRecord {
  std::string root_id;
  std::string display_path;
  WorkspacePermissionState permission_state = WorkspacePermissionState::available;
  std::optional<std::string> repair_action;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_checked_at;
};

// Test root before use: the default path and the ready flag are present whether or not there is a
// root.
struct ForvaleWorkspaceRootSnapshot {
  std::optional<ForvaleWorkspaceRootRecord> root;
  std::string default_display_path;
  bool ready = false;
};

// The scope and scope id go together to say where the context applies, while project_id says which
// project it points to.
struct ActiveProjectContextRecord {
  std::string context_id;
  ActiveProjectScope scope = ActiveProjectScope::app;
  std::string scope_id;
  std::string project_id;
  ActiveProjectSource source = ActiveProjectSource::user_selection;
  std::optional<std::string> set_by;
  std::string created_at;
  std::string updated_at;
};

// Both members are optional on their own, so a context does not guarantee that the project came
// with it.
struct ActiveProjectContextSnapshot {
  std::optional<ActiveProjectContextRecord> context;
  std::optional<ProjectRecord> project;
};

// The flag does not imply that the context or the project has a value; test each one.
struct SetActiveProjectResult {
  bool set = false;
  std::optional<ActiveProjectContextRecord> context;
  std::optional<ProjectRecord> project;
};

struct ClearActiveProjectResult {
  bool cleared = false;
  ActiveProjectScope scope = ActiveProjectScope::app;
  std::string scope_id;
};

// Keys and count repeat facts about the guidelines value, and no code here keeps the three in step
// after a change.
struct ProjectGuidelinesResult {
  std::string project_id;
  json::Value guidelines;
  std::vector<std::string> guideline_keys;
  std::uint32_t count = 0;
  std::string updated_at;
  std::optional<ProjectRecord> project;
};

// Readers over a parsed reply (or a part of one); `path` names the value in the fault.
using json::ReadError;
// The default empty path suits a whole reply. Pass a path when the value is part of something
// larger, so that a fault can be traced to its place.
std::expected<ProjectWorkspaceSummary, ReadError> read_workspace_summary(
    const json::Value& v, std::string_view path = {});
// Returns either a complete record or a fault, so a partly filled project is never handed out.
std::expected<ProjectRecord, ReadError> read_project(const json::Value& v,
                                                     std::string_view path = {});
std::expected<ProjectListResult, ReadError> read_project_list(const json::Value& v,
                                                              std::string_view path = {});
std::expected<OpenProjectWorkspaceResult, ReadError> read_open_workspace(
    const json::Value& v, std::string_view path = {});
std::expected<ForvaleWorkspaceRootSnapshot, ReadError> read_workspace_root(
    const json::Value& v, std::string_view path = {});
std::expected<ActiveProjectContextSnapshot, ReadError> read_active_context(
    const json::Value& v, std::string_view path = {});
std::expected<SetActiveProjectResult, ReadError> read_set_active(const json::Value& v,
                                                                 std::string_view path = {});
std::expected<ClearActiveProjectResult, ReadError> read_clear_active(const json::Value& v,
                                                                     std::string_view path = {});
std::expected<ProjectGuidelinesResult, ReadError> read_guidelines(const json::Value& v,
                                                                  std::string_view path = {});

// These overloads stand in the records' own namespace so that an unqualified to_json call, such as
// the one in codec::or_null, finds them by argument type.
json::Value to_json(const ProjectWorkspaceSummary& record);
json::Value to_json(const ProjectNoteRecord& record);
json::Value to_json(const ProjectRecord& record);
json::Value to_json(const ProjectListResult& record);
json::Value to_json(const OpenProjectWorkspaceResult& record);
json::Value to_json(const ForvaleWorkspaceRootRecord& record);
json::Value to_json(const ForvaleWorkspaceRootSnapshot& record);
json::Value to_json(const ActiveProjectContextRecord& record);
json::Value to_json(const ActiveProjectContextSnapshot& record);
json::Value to_json(const SetActiveProjectResult& record);
json::Value to_json(const ClearActiveProjectResult& record);
// Writes the optional project as null when there is none, so readers of the output can count on
// the member being there.
json::Value to_json(const ProjectGuidelinesResult& record);

}  // namespace caldermoss::projects::records
