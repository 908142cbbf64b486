/*
 * Describes each project record once, as a table of JSON names and struct members, and builds both
 * the readers and the writers on those tables. A reader passes the parsed value and its path to
 * the table's read; a writer passes the struct to record::write with the same table. Tables nest
 * through Of<>, so a project inside a list or an active-project reply follows the same rules as a
 * project read alone. Nested tables have to be declared above the ones that use them.
 */
#include "projects/records/records.hpp"

#include <nlohmann/json.hpp>

#include "projects/records/form.hpp"

namespace caldermoss::projects::records {
namespace {

namespace record = json::record;
using record::Enum;
using record::Int;
using record::List;
using record::Of;
using record::Text;

using Count = Int<std::uint32_t>;
using Progress = record::Calls<&project_task_progress::read_task_progress>;

// Row order is part of the format, because the array form is matched by position and the writer
// follows the same order. Moving displayPath away from second place would still compile, yet an
// array reply would then put its second element into another member.
constexpr auto kWorkspace = record::fields<ProjectWorkspaceSummary>(
    kRecordForm, record::required<Text>("grantId", &ProjectWorkspaceSummary::grant_id),
    record::required<Text>("displayPath", &ProjectWorkspaceSummary::display_path),
    record::required<Enum<WorkspaceKind>>("workspaceKind",
                                          &ProjectWorkspaceSummary::workspace_kind),
    record::required<Enum<WorkspacePermissionState>>("permissionState",
                                                     &ProjectWorkspaceSummary::permission_state),
    record::required<Enum<WorkspaceGitState>>("gitState", &ProjectWorkspaceSummary::git_state),
    record::or_null<Text>("currentBranch", &ProjectWorkspaceSummary::current_branch),
    record::or_null<Text>("headRef", &ProjectWorkspaceSummary::head_ref),
    record::or_null<Text>("repairAction", &ProjectWorkspaceSummary::repair_action),
    record::or_null<Text>("lastCheckedAt", &ProjectWorkspaceSummary::last_checked_at));

// Metadata is free-form, so its content is not checked against a table. It is kept with object
// members sorted by name: {"b":1,"a":2} goes back out as {"a":2,"b":1}.
constexpr auto kNote = record::fields<ProjectNoteRecord>(
    kRecordForm, record::required<Text>("noteId", &ProjectNoteRecord::note_id),
    record::required<Text>("content", &ProjectNoteRecord::content),
    record::required<Enum<ProjectNoteType>>("type", &ProjectNoteRecord::type),
    record::required<Text>("createdAt", &ProjectNoteRecord::created_at),
    record::required<Text>("createdBy", &ProjectNoteRecord::created_by),
    record::required<record::Sorted>("metadata", &ProjectNoteRecord::metadata));

// The count is taken as sent and is not compared with the length of the project's notes list.
constexpr auto kNoteSummary = record::fields<ProjectNoteSummary>(
    kRecordForm, record::required<Count>("count", &ProjectNoteSummary::count),
    record::or_null<Text>("latestCreatedAt", &ProjectNoteSummary::latest_created_at));

// All three rows have the same type, so their order alone tells them apart in the array form: [4,
// 2, 9] means 4 resources, 2 runs and 9 tasks.
constexpr auto kCounts = record::fields<ProjectSummaryCounts>(
    kRecordForm, record::required<Count>("resources", &ProjectSummaryCounts::resources),
    record::required<Count>("runs", &ProjectSummaryCounts::runs),
    record::required<Count>("tasks", &ProjectSummaryCounts::tasks));

// The list, active-project, set and guidelines replies all embed this table, so a change to a row
// changes each of them. The array form needs all 13 elements, with null holding the place of a
// description, archive time or workspace that has no value. Task progress has no table here; its
// own reader, read_task_progress, is called for that member.
constexpr auto kProject = record::fields<ProjectRecord>(
    kRecordForm, record::required<Text>("projectId", &ProjectRecord::project_id),
    record::required<Text>("name", &ProjectRecord::name),
    record::or_null<Text>("description", &ProjectRecord::description),
    record::required<Enum<TaskCompletionPolicy>>("taskCompletionPolicy",
                                                 &ProjectRecord::task_completion_policy),
    record::required<Progress>("taskProgress", &ProjectRecord::task_progress),
    record::or_null<Text>("archivedAt", &ProjectRecord::archived_at),
    record::required<record::Sorted>("guidelines", &ProjectRecord::guidelines),
    record::required<List<Of<kNote>>>("notes", &ProjectRecord::notes),
    record::required<Of<kNoteSummary>>("noteSummary", &ProjectRecord::note_summary),
    record::required<Of<kCounts>>("summaryCounts", &ProjectRecord::summary_counts),
    record::or_null<Of<kWorkspace>>("workspace", &ProjectRecord::workspace),
    record::required<Text>("createdAt", &ProjectRecord::created_at),
    record::required<Text>("updatedAt", &ProjectRecord::updated_at));

// A record with one member, not a bare list. The array form therefore has an extra level: [[]] is
// an empty project list, while an array of two projects is refused because its length is not 1.
constexpr auto kList = record::fields<ProjectListResult>(
    kRecordForm, record::required<List<Of<kProject>>>("projects", &ProjectListResult::projects));

// In the array form the flag comes first, as in [true, "/work/a"].
constexpr auto kOpen = record::fields<OpenProjectWorkspaceResult>(
    kRecordForm, record::required<record::Bool>("opened", &OpenProjectWorkspaceResult::opened),
    record::required<Text>("displayPath", &OpenProjectWorkspaceResult::display_path));

// Has no public reader of its own; a root is read only as a member of kSnapshot.
constexpr auto kRoot = record::fields<ForvaleWorkspaceRootRecord>(
    kRecordForm, record::required<Text>("rootId", &ForvaleWorkspaceRootRecord::root_id),
    record::required<Text>("displayPath", &ForvaleWorkspaceRootRecord::display_path),
    record::required<Enum<WorkspacePermissionState>>("permissionState",
                                                     &ForvaleWorkspaceRootRecord::permission_state),
    record::or_null<Text>("repairAction", &ForvaleWorkspaceRootRecord::repair_action),
    record::required<Text>("createdAt", &ForvaleWorkspaceRootRecord::created_at),
    record::required<Text>("updatedAt", &ForvaleWorkspaceRootRecord::updated_at),
    record::or_null<Text>("lastCheckedAt", &ForvaleWorkspaceRootRecord::last_checked_at));

// A null root is a valid reply, but the default path and the ready flag are required even then.
constexpr auto kSnapshot = record::fields<ForvaleWorkspaceRootSnapshot>(
    kRecordForm, record::or_null<Of<kRoot>>("root", &ForvaleWorkspaceRootSnapshot::root),
    record::required<Text>("defaultDisplayPath",
                           &ForvaleWorkspaceRootSnapshot::default_display_path),
    record::required<record::Bool>("ready", &ForvaleWorkspaceRootSnapshot::ready));

// Scope and scopeId are separate required members, and the table does not tie the form of the id
// to the scope. Like the root, a context is read only inside other records, here kActive and kSet.
constexpr auto kContext = record::fields<ActiveProjectContextRecord>(
    kRecordForm, record::required<Text>("contextId", &ActiveProjectContextRecord::context_id),
    record::required<Enum<ActiveProjectScope>>("scope", &ActiveProjectContextRecord::scope),
    record::required<Text>("scopeId", &ActiveProjectContextRecord::scope_id),
    record::required<Text>("projectId", &ActiveProjectContextRecord::project_id),
    record::required<Enum<ActiveProjectSource>>("source", &ActiveProjectContextRecord::source),
    record::or_null<Text>("setBy", &ActiveProjectContextRecord::set_by),
    record::required<Text>("createdAt", &ActiveProjectContextRecord::created_at),
    record::required<Text>("updatedAt", &ActiveProjectContextRecord::updated_at));

// Context and project are read independently, so either can be null while the other has a value.
constexpr auto kActive = record::fields<ActiveProjectContextSnapshot>(
    kRecordForm, record::or_null<Of<kContext>>("context", &ActiveProjectContextSnapshot::context),
    record::or_null<Of<kProject>>("project", &ActiveProjectContextSnapshot::project));

// Holds the rows of kActive with the flag in front. In the array form the context is thus the
// second element here but the first one there.
constexpr auto kSet = record::fields<SetActiveProjectResult>(
    kRecordForm, record::required<record::Bool>("set", &SetActiveProjectResult::set),
    record::or_null<Of<kContext>>("context", &SetActiveProjectResult::context),
    record::or_null<Of<kProject>>("project", &SetActiveProjectResult::project));

// Names the scope that was cleared but carries no context or project.
constexpr auto kClear = record::fields<ClearActiveProjectResult>(
    kRecordForm, record::required<record::Bool>("cleared", &ClearActiveProjectResult::cleared),
    record::required<Enum<ActiveProjectScope>>("scope", &ClearActiveProjectResult::scope),
    record::required<Text>("scopeId", &ClearActiveProjectResult::scope_id));

// The keys and the count are carried as received; neither is derived from the guidelines value.
// Code that edits the guidelines of such a record has to update both itself.
constexpr auto kGuidelines = record::fields<ProjectGuidelinesResult>(
    kRecordForm, record::required<Text>("projectId", &ProjectGuidelinesResult::project_id),
    record::required<record::Sorted>("guidelines", &ProjectGuidelinesResult::guidelines),
    record::required<record::Texts>("guidelineKeys", &ProjectGuidelinesResult::guideline_keys),
    record::required<Count>("count", &ProjectGuidelinesResult::count),
    record::required<Text>("updatedAt", &ProjectGuidelinesResult::updated_at),
    record::or_null<Of<kProject>>("project", &ProjectGuidelinesResult::project));

}  // namespace

// Reads through Of<> because it accepts a starting path. A caller that reads a part of a larger
// reply can pass where that part sits, and a fault then names the full place.
std::expected<ProjectWorkspaceSummary, ReadError> read_workspace_summary(const json::Value& v,
                                                                         std::string_view path) {
  return Of<kWorkspace>::read(v, path);
}
// The same table reads embedded projects, so a project is accepted or refused alike whether it
// stands alone or in a list.
std::expected<ProjectRecord, ReadError> read_project(const json::Value& v, std::string_view path) {
  return Of<kProject>::read(v, path);
}
// One bad project refuses the whole list; there is no partial result.
std::expected<ProjectListResult, ReadError> read_project_list(const json::Value& v,
                                                              std::string_view path) {
  return Of<kList>::read(v, path);
}
std::expected<OpenProjectWorkspaceResult, ReadError> read_open_workspace(const json::Value& v,
                                                                         std::string_view path) {
  return Of<kOpen>::read(v, path);
}
// Success says only that the reply was well formed. Whether a root exists is told by the optional
// root member.
std::expected<ForvaleWorkspaceRootSnapshot, ReadError> read_workspace_root(const json::Value& v,
                                                                           std::string_view path) {
  return Of<kSnapshot>::read(v, path);
}
// A reply with null for both members is read successfully, so callers have to test each optional
// before using it.
std::expected<ActiveProjectContextSnapshot, ReadError> read_active_context(const json::Value& v,
                                                                           std::string_view path) {
  return Of<kActive>::read(v, path);
}
// A reply whose flag is false is still a successful read; the caller has to look at the flag.
std::expected<SetActiveProjectResult, ReadError> read_set_active(const json::Value& v,
                                                                 std::string_view path) {
  return Of<kSet>::read(v, path);
}
// An unknown scope name is a read fault, not a fallback to the struct's default scope.
std::expected<ClearActiveProjectResult, ReadError> read_clear_active(const json::Value& v,
                                                                     std::string_view path) {
  return Of<kClear>::read(v, path);
}
// The embedded project may be null, so projectId is the member to rely on for which project the
// guidelines belong to.
std::expected<ProjectGuidelinesResult, ReadError> read_guidelines(const json::Value& v,
                                                                  std::string_view path) {
  return Of<kGuidelines>::read(v, path);
}

// Uses the table its reader uses, so names and order cannot drift apart. Reading a reply and
// writing it again drops members without a row and fills in null where an or_null member has no
// value.
json::Value to_json(const ProjectWorkspaceSummary& record) {
  return record::write(kWorkspace, record);
}
// Notes, roots and contexts have a public writer although they are read only as parts of other
// records.
json::Value to_json(const ProjectNoteRecord& record) {
  return record::write(kNote, record);
}
// Writes the nested notes, counts and workspace through their own tables, so no separate calls are
// needed for them.
json::Value to_json(const ProjectRecord& record) {
  return record::write(kProject, record);
}
json::Value to_json(const ProjectListResult& record) {
  return record::write(kList, record);
}
json::Value to_json(const OpenProjectWorkspaceResult& record) {
  return record::write(kOpen, record);
}
json::Value to_json(const ForvaleWorkspaceRootRecord& record) {
  return record::write(kRoot, record);
}
// A missing root is written as null and not left out, which keeps the set of member names the same
// in each output.
json::Value to_json(const ForvaleWorkspaceRootSnapshot& record) {
  return record::write(kSnapshot, record);
}
json::Value to_json(const ActiveProjectContextRecord& record) {
  return record::write(kContext, record);
}
json::Value to_json(const ActiveProjectContextSnapshot& record) {
  return record::write(kActive, record);
}
// The flag, the context and the project are written as they stand in the struct; nothing here
// makes them agree.
json::Value to_json(const SetActiveProjectResult& record) {
  return record::write(kSet, record);
}
json::Value to_json(const ClearActiveProjectResult& record) {
  return record::write(kClear, record);
}
// Writes the stored count, not one computed from the keys.
json::Value to_json(const ProjectGuidelinesResult& record) {
  return record::write(kGuidelines, record);
}

}  // namespace caldermoss::projects::records
