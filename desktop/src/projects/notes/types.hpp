/*
 * Defines the records that types.cpp reads and writes and that notes.cpp exchanges with the agent
 * service. Enums keep their JSON spellings in tables reached through enum_names, and structs nest,
 * from a list through its notes down to decisions and references. std::optional marks a member
 * that may be null or, in ProjectNoteUpdate, left out. The read functions and from_json_arg build
 * records from JSON, and to_json turns them back.
 */
#pragma once

// A project's notes as the agent service keeps them, and the bodies that add or change one. Every
// note record refuses members it does not name, in replies and in arguments alike.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::projects::notes {

enum class ProjectNoteAuthorKind : std::uint8_t { user, agent, unknown };
inline constexpr auto kAuthorKindNames =
    named_enum::name_table<ProjectNoteAuthorKind::unknown>({"user", "agent", "unknown"});
// The parameter has no name because only its type matters: it picks the overload. The returned
// reference is to a namespace-scope constant, so it cannot dangle.
constexpr const auto& enum_names(ProjectNoteAuthorKind) {
  return kAuthorKindNames;
}

enum class ProjectNoteOrigin : std::uint8_t {
  forvale_user,
  task_agent,
  pm_chat,
  pm_voice,
  legacy,
  project_import,
};
// Names stand in the order of the enumerators, and the template argument is the last enumerator.
// Adding or moving one means changing both places.
inline constexpr auto kOriginNames = named_enum::name_table<ProjectNoteOrigin::project_import>(
    {"forvale_user", "task_agent", "pm_chat", "pm_voice", "legacy", "project_import"});
constexpr const auto& enum_names(ProjectNoteOrigin) {
  return kOriginNames;
}

// Unlike ProjectNoteAuthorKind this has no unknown, so "unknown" is not a name that recordedBy or
// replacedBy can take.
enum class ProjectNoteActor : std::uint8_t { user, agent };
inline constexpr auto kActorNames =
    named_enum::name_table<ProjectNoteActor::agent>({"user", "agent"});
constexpr const auto& enum_names(ProjectNoteActor) {
  return kActorNames;
}

enum class ProjectNoteDecisionStatus : std::uint8_t { current, superseded };
inline constexpr auto kDecisionStatusNames =
    named_enum::name_table<ProjectNoteDecisionStatus::superseded>({"current", "superseded"});
constexpr const auto& enum_names(ProjectNoteDecisionStatus) {
  return kDecisionStatusNames;
}

// Serves both as a note's source task and as an entry in its linked tasks.
struct ProjectNoteTaskReference {
  std::string task_id;
  bool available = false;
  std::optional<std::string> title;
  std::optional<std::string> status;
};

struct ProjectNoteFileReference {
  std::string file_id;
  bool available = false;
  std::optional<std::string> resource_id;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  // 64 bits, since a file of 5 GiB has 5368709120 bytes and 32 bits end at 4294967295.
  std::optional<std::uint64_t> byte_size;
};

// A decision as the user sets it; who recorded it is never the caller's to say.
struct ProjectNoteDecisionInput {
  ProjectNoteDecisionStatus status = ProjectNoteDecisionStatus::current;
  std::optional<std::string> scope;
  std::optional<std::string> approver;
  std::optional<std::string> approved_at;
  std::optional<std::string> evidence;
  // Independent of `status` as far as reading goes: a superseded decision may come without it.
  std::optional<std::string> superseded_by_note_id;

  static std::expected<ProjectNoteDecisionInput, std::string> from_json_arg(const json::Value& v);
};

// The input's members, then who recorded it.
struct ProjectNoteDecision : ProjectNoteDecisionInput {
  // The default is only a starting value; the member is required in JSON, so a successful read
  // sets it.
  ProjectNoteActor recorded_by = ProjectNoteActor::user;
};

struct ProjectNoteView {
  std::string note_id;
  std::string project_id;
  std::string content;
  ProjectNoteAuthorKind author_kind = ProjectNoteAuthorKind::unknown;
  ProjectNoteOrigin origin = ProjectNoteOrigin::legacy;
  std::optional<std::string> agent_id;
  std::optional<ProjectNoteTaskReference> source_task;
  std::optional<ProjectNoteDecision> decision;
  // There is no separate pinned or archived flag in the view; these two optionals are all it
  // carries, although the commands that set them send a boolean.
  std::optional<std::string> pinned_at;
  std::optional<std::string> archived_at;
  // An update or a deletion names a revision as expectedRevision, in the same 32-bit range as this
  // one.
  std::uint32_t revision = 0;
  std::uint32_t revision_count = 0;
  std::string created_at;
  std::optional<std::string> edited_at;
  std::vector<ProjectNoteTaskReference> linked_tasks;
  std::vector<ProjectNoteFileReference> linked_files;
};

struct ProjectNoteListResult {
  std::string project_id;
  bool project_archived = false;
  std::vector<ProjectNoteView> notes;
};

// A change to a note: only what changes. The decision keeps three states apart: absent keeps the
// note's decision, null removes it, a value sets it.
struct ProjectNoteUpdate {
  std::uint32_t expected_revision = 0;
  std::optional<std::string> content;
  // Assigning std::nullopt empties the outer optional and so means "keep". To remove the decision
  // the outer one must hold an empty inner one, as decision.emplace(std::nullopt) does.
  std::optional<std::optional<ProjectNoteDecisionInput>> decision;

  static std::expected<ProjectNoteUpdate, std::string> from_json_arg(const json::Value& v);
};

// The content and decision of one revision, with when it was saved and when and by whom it was
// replaced.
struct ProjectNoteRevisionRecord {
  std::uint32_t revision = 0;
  std::string content;
  std::optional<ProjectNoteDecision> decision;
  std::string saved_at;
  std::string replaced_at;
  ProjectNoteActor replaced_by = ProjectNoteActor::user;
};

struct ProjectNoteRevisionListResult {
  std::string project_id;
  std::string note_id;
  // Carried apart from the list, so it is known even when `revisions` is empty.
  std::uint32_t current_revision = 0;
  std::vector<ProjectNoteRevisionRecord> revisions;
};

struct ProjectNoteDeleteResult {
  std::string project_id;
  std::string note_id;
  // Starts as false, so a record that was never filled does not claim a deletion.
  bool deleted = false;
};

using json::ReadError;
// The default path suits a value that is the whole reply and not part of a larger one.
std::expected<ProjectNoteView, ReadError> read_note(const json::Value& v,
                                                    std::string_view path = {});
std::expected<ProjectNoteListResult, ReadError> read_note_list(const json::Value& v,
                                                               std::string_view path = {});
std::expected<ProjectNoteRevisionListResult, ReadError> read_revision_list(
    const json::Value& v, std::string_view path = {});
std::expected<ProjectNoteDeleteResult, ReadError> read_delete_result(const json::Value& v,
                                                                     std::string_view path = {});
// The link the agent service lets open: `{"url": ...}` and nothing else.
std::expected<std::string, ReadError> read_link_result(const json::Value& v,
                                                       std::string_view path = {});

json::Value to_json(const ProjectNoteTaskReference& record);
json::Value to_json(const ProjectNoteFileReference& record);
json::Value to_json(const ProjectNoteDecisionInput& record);
json::Value to_json(const ProjectNoteDecision& record);
json::Value to_json(const ProjectNoteView& record);
json::Value to_json(const ProjectNoteListResult& record);
// The one writer here whose output can lack members; the others belong to records whose tables
// have no optional entries.
json::Value to_json(const ProjectNoteUpdate& record);
json::Value to_json(const ProjectNoteRevisionRecord& record);
json::Value to_json(const ProjectNoteRevisionListResult& record);
json::Value to_json(const ProjectNoteDeleteResult& record);

}  // namespace caldermoss::projects::notes
