#include "projects/records/records.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "projects/records/codec.hpp"
#include "result/try.hpp"

namespace caldermoss::projects::records {
namespace {

using codec::enum_member;
using codec::name_of;
using codec::or_null;
using json::ObjectReader;
using json::UnknownMembers;

constexpr auto kSkip = UnknownMembers::ignore;

constexpr std::array<std::string_view, 9> kWorkspaceNames{
    "grantId",       "displayPath", "workspaceKind", "permissionState", "gitState",
    "currentBranch", "headRef",     "repairAction",  "lastCheckedAt"};
constexpr std::array<std::string_view, 6> kNoteNames{"noteId",    "content",   "type",
                                                     "createdAt", "createdBy", "metadata"};
constexpr std::array<std::string_view, 2> kNoteSummaryNames{"count", "latestCreatedAt"};
constexpr std::array<std::string_view, 3> kCountsNames{"resources", "runs", "tasks"};
constexpr std::array<std::string_view, 13> kProjectNames{
    "projectId",  "name",       "description", "taskCompletionPolicy", "taskProgress",
    "archivedAt", "guidelines", "notes",       "noteSummary",          "summaryCounts",
    "workspace",  "createdAt",  "updatedAt"};
constexpr std::array<std::string_view, 1> kListNames{"projects"};
constexpr std::array<std::string_view, 2> kOpenNames{"opened", "displayPath"};
constexpr std::array<std::string_view, 7> kRootNames{
    "rootId",    "displayPath", "permissionState", "repairAction",
    "createdAt", "updatedAt",   "lastCheckedAt"};
constexpr std::array<std::string_view, 3> kSnapshotNames{"root", "defaultDisplayPath", "ready"};
constexpr std::array<std::string_view, 8> kContextNames{
    "contextId", "scope", "scopeId", "projectId", "source", "setBy", "createdAt", "updatedAt"};
constexpr std::array<std::string_view, 2> kActiveNames{"context", "project"};
constexpr std::array<std::string_view, 3> kSetNames{"set", "context", "project"};
constexpr std::array<std::string_view, 3> kClearNames{"cleared", "scope", "scopeId"};
constexpr std::array<std::string_view, 6> kGuidelinesNames{
    "projectId", "guidelines", "guidelineKeys", "count", "updatedAt", "project"};

// An optional nested record: none when absent or null.
template <class F>
auto optional_record(ObjectReader& r, std::string_view name, F&& read)
    -> std::expected<std::optional<typename decltype(read(std::declval<const json::Value&>(),
                                                          std::string_view{}))::value_type>,
                     ReadError> {
  using T =
      typename decltype(read(std::declval<const json::Value&>(), std::string_view{}))::value_type;
  const json::Value* v = r.optional_value(name);
  if (v == nullptr || v->is_null())
    return std::optional<T>{};
  CALDERMOSS_TRY(record, read(*v, r.member_path(name)));
  return std::optional<T>(std::move(record));
}

template <class F>
auto required_record(ObjectReader& r, std::string_view name, F&& read)
    -> decltype(read(std::declval<const json::Value&>(), std::string_view{})) {
  CALDERMOSS_TRY(v, r.value(name));
  return read(*v, r.member_path(name));
}

std::expected<ProjectNoteRecord, ReadError> read_note(const json::Value& v, std::string_view path) {
  return codec::read_record(v, kNoteNames, path, kSkip,
                            [](ObjectReader& r) -> std::expected<ProjectNoteRecord, ReadError> {
                              ProjectNoteRecord n;
                              CALDERMOSS_TRY_ASSIGN(n.note_id, r.string("noteId"));
                              CALDERMOSS_TRY_ASSIGN(n.content, r.string("content"));
                              CALDERMOSS_TRY_ASSIGN(n.type,
                                                    enum_member<ProjectNoteType>(r, "type"));
                              CALDERMOSS_TRY_ASSIGN(n.created_at, r.string("createdAt"));
                              CALDERMOSS_TRY_ASSIGN(n.created_by, r.string("createdBy"));
                              CALDERMOSS_TRY_ASSIGN(n.metadata, codec::free_member(r, "metadata"));
                              return n;
                            });
}

std::expected<ProjectNoteSummary, ReadError> read_note_summary(const json::Value& v,
                                                               std::string_view path) {
  return codec::read_record(v, kNoteSummaryNames, path, kSkip,
                            [](ObjectReader& r) -> std::expected<ProjectNoteSummary, ReadError> {
                              ProjectNoteSummary s;
                              CALDERMOSS_TRY_ASSIGN(s.count, r.integer<std::uint32_t>("count"));
                              CALDERMOSS_TRY_ASSIGN(s.latest_created_at,
                                                    r.optional_string("latestCreatedAt"));
                              return s;
                            });
}

std::expected<ProjectSummaryCounts, ReadError> read_counts(const json::Value& v,
                                                           std::string_view path) {
  return codec::read_record(v, kCountsNames, path, kSkip,
                            [](ObjectReader& r) -> std::expected<ProjectSummaryCounts, ReadError> {
                              ProjectSummaryCounts c;
                              CALDERMOSS_TRY_ASSIGN(c.resources,
                                                    r.integer<std::uint32_t>("resources"));
                              CALDERMOSS_TRY_ASSIGN(c.runs, r.integer<std::uint32_t>("runs"));
                              CALDERMOSS_TRY_ASSIGN(c.tasks, r.integer<std::uint32_t>("tasks"));
                              return c;
                            });
}

std::expected<project_task_progress::ProjectTaskProgress, ReadError> read_progress(
    const json::Value& v, std::string_view path) {
  return project_task_progress::read_task_progress(v, path);
}

std::expected<ForvaleWorkspaceRootRecord, ReadError> read_root(const json::Value& v,
                                                               std::string_view path) {
  return codec::read_record(
      v, kRootNames, path, kSkip,
      [](ObjectReader& r) -> std::expected<ForvaleWorkspaceRootRecord, ReadError> {
        ForvaleWorkspaceRootRecord root;
        CALDERMOSS_TRY_ASSIGN(root.root_id, r.string("rootId"));
        CALDERMOSS_TRY_ASSIGN(root.display_path, r.string("displayPath"));
        CALDERMOSS_TRY_ASSIGN(root.permission_state,
                              enum_member<WorkspacePermissionState>(r, "permissionState"));
        CALDERMOSS_TRY_ASSIGN(root.repair_action, r.optional_string("repairAction"));
        CALDERMOSS_TRY_ASSIGN(root.created_at, r.string("createdAt"));
        CALDERMOSS_TRY_ASSIGN(root.updated_at, r.string("updatedAt"));
        CALDERMOSS_TRY_ASSIGN(root.last_checked_at, r.optional_string("lastCheckedAt"));
        return root;
      });
}

std::expected<ActiveProjectContextRecord, ReadError> read_context(const json::Value& v,
                                                                  std::string_view path) {
  return codec::read_record(
      v, kContextNames, path, kSkip,
      [](ObjectReader& r) -> std::expected<ActiveProjectContextRecord, ReadError> {
        ActiveProjectContextRecord c;
        CALDERMOSS_TRY_ASSIGN(c.context_id, r.string("contextId"));
        CALDERMOSS_TRY_ASSIGN(c.scope, enum_member<ActiveProjectScope>(r, "scope"));
        CALDERMOSS_TRY_ASSIGN(c.scope_id, r.string("scopeId"));
        CALDERMOSS_TRY_ASSIGN(c.project_id, r.string("projectId"));
        CALDERMOSS_TRY_ASSIGN(c.source, enum_member<ActiveProjectSource>(r, "source"));
        CALDERMOSS_TRY_ASSIGN(c.set_by, r.optional_string("setBy"));
        CALDERMOSS_TRY_ASSIGN(c.created_at, r.string("createdAt"));
        CALDERMOSS_TRY_ASSIGN(c.updated_at, r.string("updatedAt"));
        return c;
      });
}

}  // namespace

std::expected<ProjectWorkspaceSummary, ReadError> read_workspace_summary(const json::Value& v,
                                                                         std::string_view path) {
  return codec::read_record(
      v, kWorkspaceNames, path, kSkip,
      [](ObjectReader& r) -> std::expected<ProjectWorkspaceSummary, ReadError> {
        ProjectWorkspaceSummary w;
        CALDERMOSS_TRY_ASSIGN(w.grant_id, r.string("grantId"));
        CALDERMOSS_TRY_ASSIGN(w.display_path, r.string("displayPath"));
        CALDERMOSS_TRY_ASSIGN(w.workspace_kind, enum_member<WorkspaceKind>(r, "workspaceKind"));
        CALDERMOSS_TRY_ASSIGN(w.permission_state,
                              enum_member<WorkspacePermissionState>(r, "permissionState"));
        CALDERMOSS_TRY_ASSIGN(w.git_state, enum_member<WorkspaceGitState>(r, "gitState"));
        CALDERMOSS_TRY_ASSIGN(w.current_branch, r.optional_string("currentBranch"));
        CALDERMOSS_TRY_ASSIGN(w.head_ref, r.optional_string("headRef"));
        CALDERMOSS_TRY_ASSIGN(w.repair_action, r.optional_string("repairAction"));
        CALDERMOSS_TRY_ASSIGN(w.last_checked_at, r.optional_string("lastCheckedAt"));
        return w;
      });
}

std::expected<ProjectRecord, ReadError> read_project(const json::Value& v, std::string_view path) {
  return codec::read_record(
      v, kProjectNames, path, kSkip,
      [](ObjectReader& r) -> std::expected<ProjectRecord, ReadError> {
        ProjectRecord p;
        CALDERMOSS_TRY_ASSIGN(p.project_id, r.string("projectId"));
        CALDERMOSS_TRY_ASSIGN(p.name, r.string("name"));
        CALDERMOSS_TRY_ASSIGN(p.description, r.optional_string("description"));
        CALDERMOSS_TRY_ASSIGN(p.task_completion_policy,
                              enum_member<TaskCompletionPolicy>(r, "taskCompletionPolicy"));
        CALDERMOSS_TRY_ASSIGN(p.task_progress, required_record(r, "taskProgress", read_progress));
        CALDERMOSS_TRY_ASSIGN(p.archived_at, r.optional_string("archivedAt"));
        CALDERMOSS_TRY_ASSIGN(p.guidelines, codec::free_member(r, "guidelines"));
        CALDERMOSS_TRY_ASSIGN(p.notes,
                              codec::list_member<ProjectNoteRecord>(r, "notes", read_note));
        CALDERMOSS_TRY_ASSIGN(p.note_summary, required_record(r, "noteSummary", read_note_summary));
        CALDERMOSS_TRY_ASSIGN(p.summary_counts, required_record(r, "summaryCounts", read_counts));
        CALDERMOSS_TRY_ASSIGN(p.workspace, optional_record(r, "workspace", read_workspace_summary));
        CALDERMOSS_TRY_ASSIGN(p.created_at, r.string("createdAt"));
        CALDERMOSS_TRY_ASSIGN(p.updated_at, r.string("updatedAt"));
        return p;
      });
}

std::expected<ProjectListResult, ReadError> read_project_list(const json::Value& v,
                                                              std::string_view path) {
  return codec::read_record(v, kListNames, path, kSkip,
                            [](ObjectReader& r) -> std::expected<ProjectListResult, ReadError> {
                              ProjectListResult list;
                              CALDERMOSS_TRY_ASSIGN(
                                  list.projects,
                                  codec::list_member<ProjectRecord>(r, "projects", read_project));
                              return list;
                            });
}

std::expected<OpenProjectWorkspaceResult, ReadError> read_open_workspace(const json::Value& v,
                                                                         std::string_view path) {
  return codec::read_record(
      v, kOpenNames, path, kSkip,
      [](ObjectReader& r) -> std::expected<OpenProjectWorkspaceResult, ReadError> {
        OpenProjectWorkspaceResult o;
        CALDERMOSS_TRY_ASSIGN(o.opened, r.boolean("opened"));
        CALDERMOSS_TRY_ASSIGN(o.display_path, r.string("displayPath"));
        return o;
      });
}

std::expected<ForvaleWorkspaceRootSnapshot, ReadError> read_workspace_root(const json::Value& v,
                                                                           std::string_view path) {
  return codec::read_record(
      v, kSnapshotNames, path, kSkip,
      [](ObjectReader& r) -> std::expected<ForvaleWorkspaceRootSnapshot, ReadError> {
        ForvaleWorkspaceRootSnapshot s;
        CALDERMOSS_TRY_ASSIGN(s.root, optional_record(r, "root", read_root));
        CALDERMOSS_TRY_ASSIGN(s.default_display_path, r.string("defaultDisplayPath"));
        CALDERMOSS_TRY_ASSIGN(s.ready, r.boolean("ready"));
        return s;
      });
}

std::expected<ActiveProjectContextSnapshot, ReadError> read_active_context(const json::Value& v,
                                                                           std::string_view path) {
  return codec::read_record(
      v, kActiveNames, path, kSkip,
      [](ObjectReader& r) -> std::expected<ActiveProjectContextSnapshot, ReadError> {
        ActiveProjectContextSnapshot s;
        CALDERMOSS_TRY_ASSIGN(s.context, optional_record(r, "context", read_context));
        CALDERMOSS_TRY_ASSIGN(s.project, optional_record(r, "project", read_project));
        return s;
      });
}

std::expected<SetActiveProjectResult, ReadError> read_set_active(const json::Value& v,
                                                                 std::string_view path) {
  return codec::read_record(
      v, kSetNames, path, kSkip,
      [](ObjectReader& r) -> std::expected<SetActiveProjectResult, ReadError> {
        SetActiveProjectResult s;
        CALDERMOSS_TRY_ASSIGN(s.set, r.boolean("set"));
        CALDERMOSS_TRY_ASSIGN(s.context, optional_record(r, "context", read_context));
        CALDERMOSS_TRY_ASSIGN(s.project, optional_record(r, "project", read_project));
        return s;
      });
}

std::expected<ClearActiveProjectResult, ReadError> read_clear_active(const json::Value& v,
                                                                     std::string_view path) {
  return codec::read_record(
      v, kClearNames, path, kSkip,
      [](ObjectReader& r) -> std::expected<ClearActiveProjectResult, ReadError> {
        ClearActiveProjectResult c;
        CALDERMOSS_TRY_ASSIGN(c.cleared, r.boolean("cleared"));
        CALDERMOSS_TRY_ASSIGN(c.scope, enum_member<ActiveProjectScope>(r, "scope"));
        CALDERMOSS_TRY_ASSIGN(c.scope_id, r.string("scopeId"));
        return c;
      });
}

std::expected<ProjectGuidelinesResult, ReadError> read_guidelines(const json::Value& v,
                                                                  std::string_view path) {
  return codec::read_record(
      v, kGuidelinesNames, path, kSkip,
      [](ObjectReader& r) -> std::expected<ProjectGuidelinesResult, ReadError> {
        ProjectGuidelinesResult g;
        CALDERMOSS_TRY_ASSIGN(g.project_id, r.string("projectId"));
        CALDERMOSS_TRY_ASSIGN(g.guidelines, codec::free_member(r, "guidelines"));
        CALDERMOSS_TRY_ASSIGN(g.guideline_keys, codec::strings_member(r, "guidelineKeys"));
        CALDERMOSS_TRY_ASSIGN(g.count, r.integer<std::uint32_t>("count"));
        CALDERMOSS_TRY_ASSIGN(g.updated_at, r.string("updatedAt"));
        CALDERMOSS_TRY_ASSIGN(g.project, optional_record(r, "project", read_project));
        return g;
      });
}

json::Value to_json(const ProjectWorkspaceSummary& w) {
  json::Value out = json::Value::object();
  out["grantId"] = w.grant_id;
  out["displayPath"] = w.display_path;
  out["workspaceKind"] = name_of(w.workspace_kind);
  out["permissionState"] = name_of(w.permission_state);
  out["gitState"] = name_of(w.git_state);
  out["currentBranch"] = or_null(w.current_branch);
  out["headRef"] = or_null(w.head_ref);
  out["repairAction"] = or_null(w.repair_action);
  out["lastCheckedAt"] = or_null(w.last_checked_at);
  return out;
}

json::Value to_json(const ProjectNoteRecord& n) {
  json::Value out = json::Value::object();
  out["noteId"] = n.note_id;
  out["content"] = n.content;
  out["type"] = name_of(n.type);
  out["createdAt"] = n.created_at;
  out["createdBy"] = n.created_by;
  out["metadata"] = n.metadata;
  return out;
}

json::Value to_json(const ProjectRecord& p) {
  json::Value out = json::Value::object();
  out["projectId"] = p.project_id;
  out["name"] = p.name;
  out["description"] = or_null(p.description);
  out["taskCompletionPolicy"] = name_of(p.task_completion_policy);
  out["taskProgress"] = project_task_progress::to_json(p.task_progress);
  out["archivedAt"] = or_null(p.archived_at);
  out["guidelines"] = p.guidelines;
  json::Value notes = json::Value::array();
  for (const auto& n : p.notes)
    notes.push_back(to_json(n));
  out["notes"] = std::move(notes);
  out["noteSummary"] = {{"count", p.note_summary.count},
                        {"latestCreatedAt", or_null(p.note_summary.latest_created_at)}};
  out["summaryCounts"] = {{"resources", p.summary_counts.resources},
                          {"runs", p.summary_counts.runs},
                          {"tasks", p.summary_counts.tasks}};
  out["workspace"] = or_null(p.workspace);
  out["createdAt"] = p.created_at;
  out["updatedAt"] = p.updated_at;
  return out;
}

json::Value to_json(const ProjectListResult& list) {
  json::Value projects = json::Value::array();
  for (const auto& p : list.projects)
    projects.push_back(to_json(p));
  json::Value out = json::Value::object();
  out["projects"] = std::move(projects);
  return out;
}

json::Value to_json(const OpenProjectWorkspaceResult& o) {
  json::Value out = json::Value::object();
  out["opened"] = o.opened;
  out["displayPath"] = o.display_path;
  return out;
}

json::Value to_json(const ForvaleWorkspaceRootRecord& root) {
  json::Value out = json::Value::object();
  out["rootId"] = root.root_id;
  out["displayPath"] = root.display_path;
  out["permissionState"] = name_of(root.permission_state);
  out["repairAction"] = or_null(root.repair_action);
  out["createdAt"] = root.created_at;
  out["updatedAt"] = root.updated_at;
  out["lastCheckedAt"] = or_null(root.last_checked_at);
  return out;
}

json::Value to_json(const ForvaleWorkspaceRootSnapshot& s) {
  json::Value out = json::Value::object();
  out["root"] = or_null(s.root);
  out["defaultDisplayPath"] = s.default_display_path;
  out["ready"] = s.ready;
  return out;
}

json::Value to_json(const ActiveProjectContextRecord& c) {
  json::Value out = json::Value::object();
  out["contextId"] = c.context_id;
  out["scope"] = name_of(c.scope);
  out["scopeId"] = c.scope_id;
  out["projectId"] = c.project_id;
  out["source"] = name_of(c.source);
  out["setBy"] = or_null(c.set_by);
  out["createdAt"] = c.created_at;
  out["updatedAt"] = c.updated_at;
  return out;
}

json::Value to_json(const ActiveProjectContextSnapshot& s) {
  json::Value out = json::Value::object();
  out["context"] = or_null(s.context);
  out["project"] = or_null(s.project);
  return out;
}

json::Value to_json(const SetActiveProjectResult& s) {
  json::Value out = json::Value::object();
  out["set"] = s.set;
  out["context"] = or_null(s.context);
  out["project"] = or_null(s.project);
  return out;
}

json::Value to_json(const ClearActiveProjectResult& c) {
  json::Value out = json::Value::object();
  out["cleared"] = c.cleared;
  out["scope"] = name_of(c.scope);
  out["scopeId"] = c.scope_id;
  return out;
}

json::Value to_json(const ProjectGuidelinesResult& g) {
  json::Value out = json::Value::object();
  out["projectId"] = g.project_id;
  out["guidelines"] = g.guidelines;
  out["guidelineKeys"] = g.guideline_keys;
  out["count"] = g.count;
  out["updatedAt"] = g.updated_at;
  out["project"] = or_null(g.project);
  return out;
}

}  // namespace caldermoss::projects::records
