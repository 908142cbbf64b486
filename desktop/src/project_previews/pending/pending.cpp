/*
 * Converts pending preview changes, and the stack record that holds them, between JSON and C++
 * structs. Reading goes member by member through an ObjectReader, and the first failure ends the
 * read with a ReadError. A stack record read calls read_pending_change for its changes, leaves
 * previews and summary to the types readers, and the phone part of a change goes to phone_types.
 * The writers mirror the readers member for member, so a new field has to be added on both sides.
 */
#include "project_previews/pending/pending.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "project_previews/phone_types/phone_types.hpp"
#include "result/try.hpp"

namespace caldermoss::project_previews::pending {

namespace {
using json::ObjectReader;
using json::ReadError;
}  // namespace

std::expected<ProjectPreviewPendingChange, ReadError> read_pending_change(const json::Value& v,
                                                                          std::string path) {
  // Members not read below are passed over, so a sender may add fields without failing this read.
  CALDERMOSS_TRY(r, ObjectReader::over(v, json::UnknownMembers::ignore, std::move(path)));
  ProjectPreviewPendingChange c;
  CALDERMOSS_TRY_ASSIGN(c.proposal_id, r.string("proposalId"));
  CALDERMOSS_TRY_ASSIGN(c.task_id, r.string("taskId"));
  CALDERMOSS_TRY_ASSIGN(c.task_title, r.string("taskTitle"));
  CALDERMOSS_TRY_ASSIGN(c.target_preview_id, r.optional_string("targetPreviewId"));
  CALDERMOSS_TRY_ASSIGN(c.slug, r.string("slug"));
  CALDERMOSS_TRY_ASSIGN(c.display_name, r.string("displayName"));
  CALDERMOSS_TRY_ASSIGN(c.kind, types::read_enum<types::ProjectPreviewKind>(r, "kind"));
  // optional_value yields a pointer, and read_optional_spec takes both a null pointer and a JSON
  // null to mean no phone part. The member path goes along so that an error inside the spec can
  // name its full place.
  CALDERMOSS_TRY_ASSIGN(
      c.phone, phone_types::read_optional_spec(r.optional_value("phone"), r.member_path("phone")));
  CALDERMOSS_TRY_ASSIGN(c.change_type, types::read_enum<ProjectPreviewChangeType>(r, "changeType"));
  CALDERMOSS_TRY_ASSIGN(c.pending_state,
                        types::read_enum<ProjectPreviewPendingState>(r, "pendingState"));
  CALDERMOSS_TRY_ASSIGN(c.created_at, r.string("createdAt"));
  CALDERMOSS_TRY_ASSIGN(c.updated_at, r.string("updatedAt"));
  return c;
}

std::expected<ProjectPreviewStackRecord, ReadError> read_stack_record(const json::Value& v,
                                                                      std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, json::UnknownMembers::ignore, std::move(path)));
  ProjectPreviewStackRecord s;
  CALDERMOSS_TRY_ASSIGN(s.project_id, r.string("projectId"));
  CALDERMOSS_TRY(previews, r.array("previews"));
  for (std::size_t i = 0; i < previews.size(); ++i) {
    // One bad entry fails the whole record; a list with entries skipped is not returned.
    CALDERMOSS_TRY(p, types::read_preview_record(previews[i], previews.element_path(i)));
    s.previews.push_back(std::move(p));
  }
  CALDERMOSS_TRY(changes, r.array("pendingChanges"));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    CALDERMOSS_TRY(c, read_pending_change(changes[i], changes.element_path(i)));
    s.pending_changes.push_back(std::move(c));
  }
  CALDERMOSS_TRY(summary, r.value("summary"));
  CALDERMOSS_TRY_ASSIGN(s.summary, types::read_summary(*summary, r.member_path("summary")));
  return s;
}

json::Value to_json(const ProjectPreviewPendingChange& c) {
  json::Value out = json::Value::object();
  out["proposalId"] = c.proposal_id;
  out["taskId"] = c.task_id;
  out["taskTitle"] = c.task_title;
  // An empty target is written as an explicit null, so the member is present in every object
  // written here.
  out["targetPreviewId"] = c.target_preview_id ? json::Value(*c.target_preview_id) : nullptr;
  out["slug"] = c.slug;
  out["displayName"] = c.display_name;
  out["kind"] = named_enum::to_string(c.kind);
  out["phone"] = phone_types::to_json(c.phone);
  out["changeType"] = named_enum::to_string(c.change_type);
  out["pendingState"] = named_enum::to_string(c.pending_state);
  out["createdAt"] = c.created_at;
  out["updatedAt"] = c.updated_at;
  return out;
}

json::Value to_json(const ProjectPreviewStackRecord& s) {
  json::Value out = json::Value::object();
  out["projectId"] = s.project_id;
  json::Value previews = json::Value::array();
  for (const auto& p : s.previews)
    previews.push_back(types::to_json(p));
  out["previews"] = std::move(previews);
  // Starts as an array so that no changes gives [] and not null, which a default Value would be.
  json::Value changes = json::Value::array();
  for (const auto& c : s.pending_changes)
    changes.push_back(to_json(c));
  out["pendingChanges"] = std::move(changes);
  out["summary"] = types::to_json(s.summary);
  return out;
}

}  // namespace caldermoss::project_previews::pending
