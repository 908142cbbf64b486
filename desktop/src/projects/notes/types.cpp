#include "projects/notes/types.hpp"

#include <array>

#include "projects/records/codec.hpp"
#include "result/try.hpp"

namespace caldermoss::projects::notes {
namespace {

using codec::enum_member;
using codec::name_of;
using codec::optional_enum_member;
using codec::or_null;
using json::ObjectReader;

constexpr auto kStrict = json::UnknownMembers::reject;

constexpr std::array<std::string_view, 4> kTaskNames{"taskId", "available", "title", "status"};
constexpr std::array<std::string_view, 6> kFileNames{"fileId", "available", "resourceId",
                                                     "name",   "mimeType",  "byteSize"};
constexpr std::array<std::string_view, 6> kDecisionInputNames{
    "status", "scope", "approver", "approvedAt", "evidence", "supersededByNoteId"};
constexpr std::array<std::string_view, 7> kDecisionNames{
    "status", "scope", "approver", "approvedAt", "evidence", "supersededByNoteId", "recordedBy"};
constexpr std::array<std::string_view, 16> kNoteNames{
    "noteId",     "projectId", "content",     "authorKind", "origin",   "agentId",
    "sourceTask", "decision",  "pinnedAt",    "archivedAt", "revision", "revisionCount",
    "createdAt",  "editedAt",  "linkedTasks", "linkedFiles"};
constexpr std::array<std::string_view, 3> kListNames{"projectId", "projectArchived", "notes"};
constexpr std::array<std::string_view, 3> kUpdateNames{"expectedRevision", "content", "decision"};
constexpr std::array<std::string_view, 6> kRevisionNames{"revision", "content",    "decision",
                                                         "savedAt",  "replacedAt", "replacedBy"};
constexpr std::array<std::string_view, 4> kRevisionListNames{"projectId", "noteId",
                                                             "currentRevision", "revisions"};
constexpr std::array<std::string_view, 3> kDeleteNames{"projectId", "noteId", "deleted"};
constexpr std::array<std::string_view, 1> kLinkNames{"url"};

template <class T, class F>
std::expected<std::optional<T>, ReadError> optional_record(ObjectReader& r, std::string_view name,
                                                           F&& read) {
  const json::Value* v = r.optional_value(name);
  if (v == nullptr || v->is_null())
    return std::optional<T>{};
  CALDERMOSS_TRY(record, read(*v, r.member_path(name)));
  return std::optional<T>(std::move(record));
}

// The six members a decision shares with its input form.
std::expected<ProjectNoteDecisionInput, ReadError> decision_fields(ObjectReader& r) {
  ProjectNoteDecisionInput d;
  CALDERMOSS_TRY_ASSIGN(d.status, enum_member<ProjectNoteDecisionStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(d.scope, r.optional_string("scope"));
  CALDERMOSS_TRY_ASSIGN(d.approver, r.optional_string("approver"));
  CALDERMOSS_TRY_ASSIGN(d.approved_at, r.optional_string("approvedAt"));
  CALDERMOSS_TRY_ASSIGN(d.evidence, r.optional_string("evidence"));
  CALDERMOSS_TRY_ASSIGN(d.superseded_by_note_id, r.optional_string("supersededByNoteId"));
  return d;
}

std::expected<ProjectNoteDecisionInput, ReadError> read_decision_input(const json::Value& v,
                                                                       std::string_view path) {
  return codec::read_record(v, kDecisionInputNames, path, kStrict, decision_fields);
}

std::expected<ProjectNoteDecision, ReadError> read_decision(const json::Value& v,
                                                            std::string_view path) {
  return codec::read_record(v, kDecisionNames, path, kStrict,
                            [](ObjectReader& r) -> std::expected<ProjectNoteDecision, ReadError> {
                              ProjectNoteDecision d;
                              CALDERMOSS_TRY_ASSIGN(d.decision, decision_fields(r));
                              CALDERMOSS_TRY_ASSIGN(d.recorded_by,
                                                    enum_member<ProjectNoteActor>(r, "recordedBy"));
                              return d;
                            });
}

std::expected<ProjectNoteTaskReference, ReadError> read_task(const json::Value& v,
                                                             std::string_view path) {
  return codec::read_record(
      v, kTaskNames, path, kStrict,
      [](ObjectReader& r) -> std::expected<ProjectNoteTaskReference, ReadError> {
        ProjectNoteTaskReference t;
        CALDERMOSS_TRY_ASSIGN(t.task_id, r.string("taskId"));
        CALDERMOSS_TRY_ASSIGN(t.available, r.boolean("available"));
        CALDERMOSS_TRY_ASSIGN(t.title, r.optional_string("title"));
        CALDERMOSS_TRY_ASSIGN(t.status, r.optional_string("status"));
        return t;
      });
}

std::expected<ProjectNoteFileReference, ReadError> read_file(const json::Value& v,
                                                             std::string_view path) {
  return codec::read_record(
      v, kFileNames, path, kStrict,
      [](ObjectReader& r) -> std::expected<ProjectNoteFileReference, ReadError> {
        ProjectNoteFileReference f;
        CALDERMOSS_TRY_ASSIGN(f.file_id, r.string("fileId"));
        CALDERMOSS_TRY_ASSIGN(f.available, r.boolean("available"));
        CALDERMOSS_TRY_ASSIGN(f.resource_id, r.optional_string("resourceId"));
        CALDERMOSS_TRY_ASSIGN(f.name, r.optional_string("name"));
        CALDERMOSS_TRY_ASSIGN(f.mime_type, r.optional_string("mimeType"));
        CALDERMOSS_TRY_ASSIGN(f.byte_size, r.optional_u64("byteSize"));
        return f;
      });
}

std::expected<ProjectNoteRevisionRecord, ReadError> read_revision(const json::Value& v,
                                                                  std::string_view path) {
  return codec::read_record(
      v, kRevisionNames, path, kStrict,
      [](ObjectReader& r) -> std::expected<ProjectNoteRevisionRecord, ReadError> {
        ProjectNoteRevisionRecord rev;
        CALDERMOSS_TRY_ASSIGN(rev.revision, r.integer<std::uint32_t>("revision"));
        CALDERMOSS_TRY_ASSIGN(rev.content, r.string("content"));
        CALDERMOSS_TRY_ASSIGN(rev.decision,
                              optional_record<ProjectNoteDecision>(r, "decision", read_decision));
        CALDERMOSS_TRY_ASSIGN(rev.saved_at, r.string("savedAt"));
        CALDERMOSS_TRY_ASSIGN(rev.replaced_at, r.string("replacedAt"));
        CALDERMOSS_TRY_ASSIGN(rev.replaced_by, enum_member<ProjectNoteActor>(r, "replacedBy"));
        return rev;
      });
}

// An argument record, read in the byte order of its member names.
template <class T, class F>
std::expected<T, std::string> from_argument(const json::Value& v, F&& read) {
  auto record = read(codec::sorted_members(v), std::string_view{});
  if (!record) {
    const auto& e = record.error();
    return std::unexpected(e.path.empty() ? e.message : e.message + " at " + e.path);
  }
  return std::move(*record);
}

json::Value list_of(const auto& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items)
    out.push_back(to_json(item));
  return out;
}

}  // namespace

std::expected<ProjectNoteDecisionInput, std::string> ProjectNoteDecisionInput::from_json_arg(
    const json::Value& v) {
  return from_argument<ProjectNoteDecisionInput>(v, read_decision_input);
}

std::expected<ProjectNoteUpdate, std::string> ProjectNoteUpdate::from_json_arg(
    const json::Value& v) {
  return from_argument<ProjectNoteUpdate>(v, [](const json::Value& value, std::string_view path) {
    return codec::read_record(
        value, kUpdateNames, path, kStrict,
        [](ObjectReader& r) -> std::expected<ProjectNoteUpdate, ReadError> {
          ProjectNoteUpdate u;
          CALDERMOSS_TRY_ASSIGN(u.expected_revision, r.integer<std::uint32_t>("expectedRevision"));
          CALDERMOSS_TRY_ASSIGN(u.content, r.optional_string("content"));
          if (const json::Value* d = r.optional_value("decision")) {
            if (d->is_null()) {
              u.decision.emplace(std::nullopt);
            } else {
              CALDERMOSS_TRY(decision, read_decision_input(*d, r.member_path("decision")));
              u.decision.emplace(std::move(decision));
            }
          }
          return u;
        });
  });
}

std::expected<ProjectNoteView, ReadError> read_note(const json::Value& v, std::string_view path) {
  return codec::read_record(
      v, kNoteNames, path, kStrict,
      [](ObjectReader& r) -> std::expected<ProjectNoteView, ReadError> {
        ProjectNoteView n;
        CALDERMOSS_TRY_ASSIGN(n.note_id, r.string("noteId"));
        CALDERMOSS_TRY_ASSIGN(n.project_id, r.string("projectId"));
        CALDERMOSS_TRY_ASSIGN(n.content, r.string("content"));
        CALDERMOSS_TRY_ASSIGN(n.author_kind, enum_member<ProjectNoteAuthorKind>(r, "authorKind"));
        CALDERMOSS_TRY_ASSIGN(n.origin, enum_member<ProjectNoteOrigin>(r, "origin"));
        CALDERMOSS_TRY_ASSIGN(n.agent_id, r.optional_string("agentId"));
        CALDERMOSS_TRY_ASSIGN(
            n.source_task, optional_record<ProjectNoteTaskReference>(r, "sourceTask", read_task));
        CALDERMOSS_TRY_ASSIGN(n.decision,
                              optional_record<ProjectNoteDecision>(r, "decision", read_decision));
        CALDERMOSS_TRY_ASSIGN(n.pinned_at, r.optional_string("pinnedAt"));
        CALDERMOSS_TRY_ASSIGN(n.archived_at, r.optional_string("archivedAt"));
        CALDERMOSS_TRY_ASSIGN(n.revision, r.integer<std::uint32_t>("revision"));
        CALDERMOSS_TRY_ASSIGN(n.revision_count, r.integer<std::uint32_t>("revisionCount"));
        CALDERMOSS_TRY_ASSIGN(n.created_at, r.string("createdAt"));
        CALDERMOSS_TRY_ASSIGN(n.edited_at, r.optional_string("editedAt"));
        CALDERMOSS_TRY_ASSIGN(n.linked_tasks, codec::list_member<ProjectNoteTaskReference>(
                                                  r, "linkedTasks", read_task));
        CALDERMOSS_TRY_ASSIGN(n.linked_files, codec::list_member<ProjectNoteFileReference>(
                                                  r, "linkedFiles", read_file));
        return n;
      });
}

std::expected<ProjectNoteListResult, ReadError> read_note_list(const json::Value& v,
                                                               std::string_view path) {
  return codec::read_record(
      v, kListNames, path, kStrict,
      [](ObjectReader& r) -> std::expected<ProjectNoteListResult, ReadError> {
        ProjectNoteListResult l;
        CALDERMOSS_TRY_ASSIGN(l.project_id, r.string("projectId"));
        CALDERMOSS_TRY_ASSIGN(l.project_archived, r.boolean("projectArchived"));
        CALDERMOSS_TRY_ASSIGN(
            l.notes, codec::list_member<ProjectNoteView>(
                         r, "notes",
                         [](const json::Value& e, std::string_view p) { return read_note(e, p); }));
        return l;
      });
}

std::expected<ProjectNoteRevisionListResult, ReadError> read_revision_list(const json::Value& v,
                                                                           std::string_view path) {
  return codec::read_record(
      v, kRevisionListNames, path, kStrict,
      [](ObjectReader& r) -> std::expected<ProjectNoteRevisionListResult, ReadError> {
        ProjectNoteRevisionListResult l;
        CALDERMOSS_TRY_ASSIGN(l.project_id, r.string("projectId"));
        CALDERMOSS_TRY_ASSIGN(l.note_id, r.string("noteId"));
        CALDERMOSS_TRY_ASSIGN(l.current_revision, r.integer<std::uint32_t>("currentRevision"));
        CALDERMOSS_TRY_ASSIGN(l.revisions, codec::list_member<ProjectNoteRevisionRecord>(
                                               r, "revisions", read_revision));
        return l;
      });
}

std::expected<ProjectNoteDeleteResult, ReadError> read_delete_result(const json::Value& v,
                                                                     std::string_view path) {
  return codec::read_record(
      v, kDeleteNames, path, kStrict,
      [](ObjectReader& r) -> std::expected<ProjectNoteDeleteResult, ReadError> {
        ProjectNoteDeleteResult d;
        CALDERMOSS_TRY_ASSIGN(d.project_id, r.string("projectId"));
        CALDERMOSS_TRY_ASSIGN(d.note_id, r.string("noteId"));
        CALDERMOSS_TRY_ASSIGN(d.deleted, r.boolean("deleted"));
        return d;
      });
}

std::expected<std::string, ReadError> read_link_result(const json::Value& v,
                                                       std::string_view path) {
  return codec::read_record(v, kLinkNames, path, kStrict,
                            [](ObjectReader& r) { return r.string("url"); });
}

json::Value to_json(const ProjectNoteTaskReference& t) {
  json::Value out = json::Value::object();
  out["taskId"] = t.task_id;
  out["available"] = t.available;
  out["title"] = or_null(t.title);
  out["status"] = or_null(t.status);
  return out;
}

json::Value to_json(const ProjectNoteFileReference& f) {
  json::Value out = json::Value::object();
  out["fileId"] = f.file_id;
  out["available"] = f.available;
  out["resourceId"] = or_null(f.resource_id);
  out["name"] = or_null(f.name);
  out["mimeType"] = or_null(f.mime_type);
  out["byteSize"] = f.byte_size ? json::Value(*f.byte_size) : json::Value(nullptr);
  return out;
}

json::Value to_json(const ProjectNoteDecisionInput& d) {
  json::Value out = json::Value::object();
  out["status"] = name_of(d.status);
  out["scope"] = or_null(d.scope);
  out["approver"] = or_null(d.approver);
  out["approvedAt"] = or_null(d.approved_at);
  out["evidence"] = or_null(d.evidence);
  out["supersededByNoteId"] = or_null(d.superseded_by_note_id);
  return out;
}

json::Value to_json(const ProjectNoteDecision& d) {
  json::Value out = to_json(d.decision);
  out["recordedBy"] = name_of(d.recorded_by);
  return out;
}

json::Value to_json(const ProjectNoteView& n) {
  json::Value out = json::Value::object();
  out["noteId"] = n.note_id;
  out["projectId"] = n.project_id;
  out["content"] = n.content;
  out["authorKind"] = name_of(n.author_kind);
  out["origin"] = name_of(n.origin);
  out["agentId"] = or_null(n.agent_id);
  out["sourceTask"] = or_null(n.source_task);
  out["decision"] = or_null(n.decision);
  out["pinnedAt"] = or_null(n.pinned_at);
  out["archivedAt"] = or_null(n.archived_at);
  out["revision"] = n.revision;
  out["revisionCount"] = n.revision_count;
  out["createdAt"] = n.created_at;
  out["editedAt"] = or_null(n.edited_at);
  out["linkedTasks"] = list_of(n.linked_tasks);
  out["linkedFiles"] = list_of(n.linked_files);
  return out;
}

json::Value to_json(const ProjectNoteListResult& l) {
  json::Value out = json::Value::object();
  out["projectId"] = l.project_id;
  out["projectArchived"] = l.project_archived;
  out["notes"] = list_of(l.notes);
  return out;
}

json::Value to_json(const ProjectNoteUpdate& u) {
  json::Value out = json::Value::object();
  out["expectedRevision"] = u.expected_revision;
  if (u.content)
    out["content"] = *u.content;
  if (u.decision)
    out["decision"] = or_null(*u.decision);
  return out;
}

json::Value to_json(const ProjectNoteRevisionRecord& r) {
  json::Value out = json::Value::object();
  out["revision"] = r.revision;
  out["content"] = r.content;
  out["decision"] = or_null(r.decision);
  out["savedAt"] = r.saved_at;
  out["replacedAt"] = r.replaced_at;
  out["replacedBy"] = name_of(r.replaced_by);
  return out;
}

json::Value to_json(const ProjectNoteRevisionListResult& l) {
  json::Value out = json::Value::object();
  out["projectId"] = l.project_id;
  out["noteId"] = l.note_id;
  out["currentRevision"] = l.current_revision;
  out["revisions"] = list_of(l.revisions);
  return out;
}

json::Value to_json(const ProjectNoteDeleteResult& d) {
  json::Value out = json::Value::object();
  out["projectId"] = d.project_id;
  out["noteId"] = d.note_id;
  out["deleted"] = d.deleted;
  return out;
}

}  // namespace caldermoss::projects::notes
