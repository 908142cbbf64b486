/*
 * Maps the note records to and from JSON. A constexpr table per record pairs JSON names with
 * struct members, and the readers and to_json share it, so editing a table changes every direction
 * in which that record travels. Tables nest through Of<>, which takes a table as a template
 * argument; an inner table must therefore be constexpr and stand above the one that uses it.
 * Replies are read with a path and fail with a ReadError, while command arguments go through
 * read_argument and fail with plain text.
 */
#include "projects/notes/types.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "projects/records/form.hpp"

namespace caldermoss::projects::notes {
namespace {

namespace record = json::record;
using record::Enum;
using record::List;
using record::Of;
using record::Text;
using records::kStrictForm;
using Revision = record::Int<std::uint32_t>;

using Task = ProjectNoteTaskReference;
// or_null goes with std::optional members, where null stands for no value; required goes with
// members that have no empty state.
constexpr auto kTask = record::fields<Task>(
    kStrictForm, record::required<Text>("taskId", &Task::task_id),
    record::required<record::Bool>("available", &Task::available),
    record::or_null<Text>("title", &Task::title), record::or_null<Text>("status", &Task::status));

using File = ProjectNoteFileReference;
// Everything but the id and the flag may be null, so a reference can be read even when nothing
// more is known about the file.
constexpr auto kFile = record::fields<File>(
    kStrictForm, record::required<Text>("fileId", &File::file_id),
    record::required<record::Bool>("available", &File::available),
    record::or_null<Text>("resourceId", &File::resource_id),
    record::or_null<Text>("name", &File::name), record::or_null<Text>("mimeType", &File::mime_type),
    record::or_null<record::U64>("byteSize", &File::byte_size));

using DecisionInput = ProjectNoteDecisionInput;
// Serves both ways: it reads the decision a caller passes in and writes it into the request body.
// "recordedBy" is not among its names, so the strict form refuses a caller who sends it.
constexpr auto kDecisionInput = record::fields<DecisionInput>(
    kStrictForm,
    record::required<Enum<ProjectNoteDecisionStatus>>("status", &DecisionInput::status),
    record::or_null<Text>("scope", &DecisionInput::scope),
    record::or_null<Text>("approver", &DecisionInput::approver),
    record::or_null<Text>("approvedAt", &DecisionInput::approved_at),
    record::or_null<Text>("evidence", &DecisionInput::evidence),
    record::or_null<Text>("supersededByNoteId", &DecisionInput::superseded_by_note_id));

// Built on the input's table, so a member added there shows up here as well and must not be listed
// twice.
constexpr auto kDecision = record::extend<ProjectNoteDecision>(
    kDecisionInput,
    record::required<Enum<ProjectNoteActor>>("recordedBy", &ProjectNoteDecision::recorded_by));

using Note = ProjectNoteView;
// sourceTask and decision hold a whole nested record or null. The two lists are required, so a
// note without links carries empty arrays.
constexpr auto kNote = record::fields<Note>(
    kStrictForm, record::required<Text>("noteId", &Note::note_id),
    record::required<Text>("projectId", &Note::project_id),
    record::required<Text>("content", &Note::content),
    record::required<Enum<ProjectNoteAuthorKind>>("authorKind", &Note::author_kind),
    record::required<Enum<ProjectNoteOrigin>>("origin", &Note::origin),
    record::or_null<Text>("agentId", &Note::agent_id),
    record::or_null<Of<kTask>>("sourceTask", &Note::source_task),
    record::or_null<Of<kDecision>>("decision", &Note::decision),
    record::or_null<Text>("pinnedAt", &Note::pinned_at),
    record::or_null<Text>("archivedAt", &Note::archived_at),
    record::required<Revision>("revision", &Note::revision),
    record::required<Revision>("revisionCount", &Note::revision_count),
    record::required<Text>("createdAt", &Note::created_at),
    record::or_null<Text>("editedAt", &Note::edited_at),
    record::required<List<Of<kTask>>>("linkedTasks", &Note::linked_tasks),
    record::required<List<Of<kFile>>>("linkedFiles", &Note::linked_files));

using NoteList = ProjectNoteListResult;
// projectArchived speaks of the project; whether a single note is archived shows in that note's
// archivedAt.
constexpr auto kNoteList = record::fields<NoteList>(
    kStrictForm, record::required<Text>("projectId", &NoteList::project_id),
    record::required<record::Bool>("projectArchived", &NoteList::project_archived),
    record::required<List<Of<kNote>>>("notes", &NoteList::notes));

// Content and decision only when they change; a null decision removes the note's.
using Update = ProjectNoteUpdate;
// The decision needs absent_or around Nullable to fill an optional within an optional.
// {"expectedRevision": 3, "decision": null} removes the decision and leaves the content alone;
// without "decision" the note keeps it.
constexpr auto kUpdate = record::fields<Update>(
    kStrictForm, record::required<Revision>("expectedRevision", &Update::expected_revision),
    record::optional<Text>("content", &Update::content),
    record::absent_or<record::Nullable<Of<kDecisionInput>>>("decision", &Update::decision));

using RevisionRecord = ProjectNoteRevisionRecord;
// Takes kDecision and not the input's table, so a past revision still tells who recorded its
// decision.
constexpr auto kRevision = record::fields<RevisionRecord>(
    kStrictForm, record::required<Revision>("revision", &RevisionRecord::revision),
    record::required<Text>("content", &RevisionRecord::content),
    record::or_null<Of<kDecision>>("decision", &RevisionRecord::decision),
    record::required<Text>("savedAt", &RevisionRecord::saved_at),
    record::required<Text>("replacedAt", &RevisionRecord::replaced_at),
    record::required<Enum<ProjectNoteActor>>("replacedBy", &RevisionRecord::replaced_by));

using RevisionList = ProjectNoteRevisionListResult;
constexpr auto kRevisionList = record::fields<RevisionList>(
    kStrictForm, record::required<Text>("projectId", &RevisionList::project_id),
    record::required<Text>("noteId", &RevisionList::note_id),
    record::required<Revision>("currentRevision", &RevisionList::current_revision),
    record::required<List<Of<kRevision>>>("revisions", &RevisionList::revisions));

using Delete = ProjectNoteDeleteResult;
constexpr auto kDelete =
    record::fields<Delete>(kStrictForm, record::required<Text>("projectId", &Delete::project_id),
                           record::required<Text>("noteId", &Delete::note_id),
                           record::required<record::Bool>("deleted", &Delete::deleted));

// Exists only to read a one-member object with the same strict form as the other records;
// read_link_result hands out the bare string.
struct Link {
  std::string url;
};
constexpr auto kLink = record::fields<Link>(kStrictForm, record::required<Text>("url", &Link::url));

}  // namespace

std::expected<ProjectNoteDecisionInput, std::string> ProjectNoteDecisionInput::from_json_arg(
    const json::Value& v) {
  return records::read_argument<kDecisionInput>(v);
}

// Thanks to the strict form, a misspelt member such as "contents" is an error and not an update
// that quietly changes nothing.
std::expected<ProjectNoteUpdate, std::string> ProjectNoteUpdate::from_json_arg(
    const json::Value& v) {
  return records::read_argument<kUpdate>(v);
}

// This reader and the ones below hand `path` on unchanged; the note commands start from an empty
// one.
std::expected<ProjectNoteView, ReadError> read_note(const json::Value& v, std::string_view path) {
  return Of<kNote>::read(v, path);
}
std::expected<ProjectNoteListResult, ReadError> read_note_list(const json::Value& v,
                                                               std::string_view path) {
  return Of<kNoteList>::read(v, path);
}
std::expected<ProjectNoteRevisionListResult, ReadError> read_revision_list(const json::Value& v,
                                                                           std::string_view path) {
  return Of<kRevisionList>::read(v, path);
}
std::expected<ProjectNoteDeleteResult, ReadError> read_delete_result(const json::Value& v,
                                                                     std::string_view path) {
  return Of<kDelete>::read(v, path);
}
std::expected<std::string, ReadError> read_link_result(const json::Value& v,
                                                       std::string_view path) {
  auto link = Of<kLink>::read(v, path);
  // Link is local to this file, so the result cannot be returned as it is: the error and the
  // string are each moved into a new expected.
  if (!link)
    return std::unexpected(std::move(link.error()));
  // The string is a member of a local and not a local itself, so without std::move it would be
  // copied.
  return std::move(link->url);
}

json::Value to_json(const ProjectNoteTaskReference& record) {
  return record::write(kTask, record);
}
json::Value to_json(const ProjectNoteFileReference& record) {
  return record::write(kFile, record);
}
json::Value to_json(const ProjectNoteDecisionInput& record) {
  return record::write(kDecisionInput, record);
}
// Without this overload a ProjectNoteDecision would bind to the one for its base, and recordedBy
// would be lost without an error.
json::Value to_json(const ProjectNoteDecision& record) {
  return record::write(kDecision, record);
}
json::Value to_json(const ProjectNoteView& record) {
  return record::write(kNote, record);
}
json::Value to_json(const ProjectNoteListResult& record) {
  return record::write(kNoteList, record);
}
// Leaves out what the update does not change. update_project_note sends the result as its body, so
// writing null for an absent decision would turn "keep" into "remove".
json::Value to_json(const ProjectNoteUpdate& record) {
  return record::write(kUpdate, record);
}
json::Value to_json(const ProjectNoteRevisionRecord& record) {
  return record::write(kRevision, record);
}
json::Value to_json(const ProjectNoteRevisionListResult& record) {
  return record::write(kRevisionList, record);
}
json::Value to_json(const ProjectNoteDeleteResult& record) {
  return record::write(kDelete, record);
}

}  // namespace caldermoss::projects::notes
