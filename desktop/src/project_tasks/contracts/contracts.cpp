/*
 * Reads task records, their requirements and dependency summaries, and the project task list from
 * JSON, and writes them back. Each record reader hands record_forms::read_record a table of member
 * names together with a function that reads those members, and lists are built by applying the
 * record readers to each element. Errors carry the path passed down from the caller. The to_json
 * overloads write the same member names, with null for unset optionals.
 */
#include "project_tasks/contracts/contracts.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "project_tasks/contracts/writing.hpp"
#include "project_tasks/record_forms/record_forms.hpp"
#include "result/try.hpp"

namespace caldermoss::project_tasks::contracts {

namespace {

using json::ObjectReader;
using json::ReadError;
using record_forms::defaulted_list_member;
using record_forms::enum_member;
using record_forms::list_member;
using record_forms::optional_enum_member;
using record_forms::strings_member;

// Each name table goes to read_record beside the function that reads those members, so a member
// added to one must be added to the other.
constexpr std::array<std::string_view, 2> kRequirementNames{"description", "acceptanceCriteria"};
constexpr std::array<std::string_view, 4> kSummaryNames{"taskId", "title", "status",
                                                        "dependencyType"};
constexpr std::array<std::string_view, 2> kListNames{"stages", "tasks"};
// The size is written out, so adding a name without raising 31 fails to compile. Removing a name
// without lowering it does compile and leaves an empty name at the end. The order matches the
// reads in read_task_members and the writes in to_json.
constexpr std::array<std::string_view, 31> kTaskNames{
    "stageId",
    "stageName",
    "taskId",
    "projectId",
    "title",
    "description",
    "status",
    "complexity",
    "assignedAgentType",
    "requirements",
    "tags",
    "executionProviderOverride",
    "executionProfileOverride",
    "executionPreferencesUpdatedAt",
    "executionPreferences",
    "inputSources",
    "inputConsumers",
    "planningTaskId",
    "blockers",
    "blockedTasks",
    "waitingReason",
    "humanInputRequired",
    "humanInputFormId",
    "secretCaptureRequired",
    "secretCaptureRequestId",
    "waitingRequestedBy",
    "waitingRequestedAt",
    "cancelledAt",
    "cancellationReason",
    "createdAt",
    "updatedAt",
};

// A flag that may be left out (false) but not given as null.
std::expected<bool, ReadError> defaulted_flag(ObjectReader& r, std::string_view name) {
  // A null pointer here means the member was left out, which is the one case that gives false.
  // Anything else has to pass as_bool, whose error then names the member's full path.
  CALDERMOSS_TRY(v, record_forms::defaulted_member(r, name));
  if (v == nullptr)
    return false;
  return json::as_bool(*v, r.member_path(name));
}

// The two modes differ only when the member is missing: with defaulted set it may be left out,
// otherwise it is required. The elements are read by the same function either way.
std::expected<std::vector<TaskDependencySummary>, ReadError> summaries(ObjectReader& r,
                                                                       std::string_view name,
                                                                       bool defaulted) {
  if (defaulted)
    return defaulted_list_member<TaskDependencySummary>(r, name, read_dependency_summary);
  return list_member<TaskDependencySummary>(r, name, read_dependency_summary);
}

// Called by read_record with a reader over the task object. The task is built locally and returned
// only after the last member has been read, so an error never comes with a partly filled record.
std::expected<TaskRecord, ReadError> read_task_members(ObjectReader& r) {
  TaskRecord t;
  CALDERMOSS_TRY_ASSIGN(t.stage_id, r.optional_string("stageId"));
  CALDERMOSS_TRY_ASSIGN(t.stage_name, r.optional_string("stageName"));
  CALDERMOSS_TRY_ASSIGN(t.task_id, r.string("taskId"));
  CALDERMOSS_TRY_ASSIGN(t.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(t.title, r.string("title"));
  CALDERMOSS_TRY_ASSIGN(t.description, r.optional_string("description"));
  CALDERMOSS_TRY_ASSIGN(t.status, enum_member<TaskStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(t.complexity, enum_member<TaskComplexity>(r, "complexity"));
  CALDERMOSS_TRY_ASSIGN(t.assigned_agent_type, r.string("assignedAgentType"));
  CALDERMOSS_TRY_ASSIGN(t.requirements,
                        list_member<TaskRequirement>(r, "requirements", read_task_requirement));
  CALDERMOSS_TRY_ASSIGN(t.tags, strings_member(r, "tags"));
  CALDERMOSS_TRY_ASSIGN(t.execution_provider_override,
                        r.optional_string("executionProviderOverride"));
  CALDERMOSS_TRY_ASSIGN(t.execution_profile_override,
                        r.optional_string("executionProfileOverride"));
  CALDERMOSS_TRY_ASSIGN(t.execution_preferences_updated_at,
                        r.optional_string("executionPreferencesUpdatedAt"));
  // Stored as raw JSON behind a shared pointer to const, so copies of a TaskRecord share one
  // unchanging value instead of copying the tree. Absent and null both leave the pointer null,
  // which users must test for.
  if (const json::Value* prefs = r.optional_value("executionPreferences");
      prefs != nullptr && !prefs->is_null()) {
    t.execution_preferences = std::make_shared<const json::Value>(*prefs);
  }
  // The two input lists may be left out, while blockers and blockedTasks below must be present.
  // The last argument of summaries makes that difference.
  CALDERMOSS_TRY_ASSIGN(t.input_sources, summaries(r, "inputSources", true));
  CALDERMOSS_TRY_ASSIGN(t.input_consumers, summaries(r, "inputConsumers", true));
  CALDERMOSS_TRY_ASSIGN(t.planning_task_id, r.optional_string("planningTaskId"));
  CALDERMOSS_TRY_ASSIGN(t.blockers, summaries(r, "blockers", false));
  CALDERMOSS_TRY_ASSIGN(t.blocked_tasks, summaries(r, "blockedTasks", false));
  CALDERMOSS_TRY_ASSIGN(t.waiting_reason,
                        optional_enum_member<TaskWaitingReason>(r, "waitingReason"));
  // Unlike the optional strings around it, a flag has no unset state in the record: a missing one
  // is stored as false.
  CALDERMOSS_TRY_ASSIGN(t.human_input_required, defaulted_flag(r, "humanInputRequired"));
  CALDERMOSS_TRY_ASSIGN(t.human_input_form_id, r.optional_string("humanInputFormId"));
  CALDERMOSS_TRY_ASSIGN(t.secret_capture_required, defaulted_flag(r, "secretCaptureRequired"));
  CALDERMOSS_TRY_ASSIGN(t.secret_capture_request_id, r.optional_string("secretCaptureRequestId"));
  CALDERMOSS_TRY_ASSIGN(t.waiting_requested_by, r.optional_string("waitingRequestedBy"));
  CALDERMOSS_TRY_ASSIGN(t.waiting_requested_at, r.optional_string("waitingRequestedAt"));
  CALDERMOSS_TRY_ASSIGN(t.cancelled_at, r.optional_string("cancelledAt"));
  CALDERMOSS_TRY_ASSIGN(t.cancellation_reason, r.optional_string("cancellationReason"));
  CALDERMOSS_TRY_ASSIGN(t.created_at, r.string("createdAt"));
  CALDERMOSS_TRY_ASSIGN(t.updated_at, r.string("updatedAt"));
  return t;
}

}  // namespace

// The lambda sees only the reader; read_record receives the value, the name table and the path.
// Both members are required.
std::expected<TaskRequirement, ReadError> read_task_requirement(const json::Value& value,
                                                                std::string_view path) {
  return record_forms::read_record(
      value, kRequirementNames, path,
      [](ObjectReader& r) -> std::expected<TaskRequirement, ReadError> {
        CALDERMOSS_TRY(description, r.string("description"));
        CALDERMOSS_TRY(criteria, strings_member(r, "acceptanceCriteria"));
        return TaskRequirement{std::move(description), std::move(criteria)};
      });
}

// For a value that is itself the list, rather than a list held in a member of some object.
std::expected<std::vector<TaskRequirement>, ReadError> read_task_requirements(
    const json::Value& value, std::string_view path) {
  return record_forms::read_list<TaskRequirement>(value, path, read_task_requirement);
}

// A short form of a task as seen from another task: all four members are required, and both enums
// must be names the program knows.
std::expected<TaskDependencySummary, ReadError> read_dependency_summary(const json::Value& value,
                                                                        std::string_view path) {
  return record_forms::read_record(
      value, kSummaryNames, path,
      [](ObjectReader& r) -> std::expected<TaskDependencySummary, ReadError> {
        TaskDependencySummary s;
        CALDERMOSS_TRY_ASSIGN(s.task_id, r.string("taskId"));
        CALDERMOSS_TRY_ASSIGN(s.title, r.string("title"));
        CALDERMOSS_TRY_ASSIGN(s.status, enum_member<TaskStatus>(r, "status"));
        CALDERMOSS_TRY_ASSIGN(s.dependency_type,
                              enum_member<TaskDependencyType>(r, "dependencyType"));
        return s;
      });
}

// The entry point for one task; the path is supplied by the caller, so the same reader serves a
// single task and an element of a list.
std::expected<TaskRecord, ReadError> read_task_record(const json::Value& value,
                                                      std::string_view path) {
  return record_forms::read_record(value, kTaskNames, path, read_task_members);
}

// The value is the document root, hence the empty path. stages may be left out, but tasks is
// required, and one bad task fails the whole list.
std::expected<ProjectTaskListResult, ReadError> read_task_list(const json::Value& value) {
  return record_forms::read_record(
      value, kListNames, "",
      [](ObjectReader& r) -> std::expected<ProjectTaskListResult, ReadError> {
        ProjectTaskListResult list;
        CALDERMOSS_TRY_ASSIGN(list.stages, defaulted_list_member<PlanStage>(
                                               r, "stages", plan_stages::read_plan_stage));
        CALDERMOSS_TRY_ASSIGN(
            list.tasks,
            list_member<TaskRecord>(r, "tasks", [](const json::Value& v, std::string_view p) {
              return read_task_record(v, p);
            }));
        return list;
      });
}

// Both members are written as they stand, since neither is optional in the record.
json::Value to_json(const TaskRequirement& requirement) {
  json::Value out = json::Value::object();
  out["description"] = requirement.description;
  out["acceptanceCriteria"] = requirement.acceptance_criteria;
  return out;
}

// The enums are written by name, the form in which read_dependency_summary takes them.
json::Value to_json(const TaskDependencySummary& summary) {
  json::Value out = json::Value::object();
  out["taskId"] = summary.task_id;
  out["title"] = summary.title;
  out["status"] = writing::name(summary.status);
  out["dependencyType"] = writing::name(summary.dependency_type);
  return out;
}

// Writes all 31 members on each call, so defaults become explicit: a task read without
// humanInputRequired is written with it set to false, and one without a stage has "stageId": null.
json::Value to_json(const TaskRecord& t) {
  json::Value out = json::Value::object();
  out["stageId"] = writing::or_null(t.stage_id);
  out["stageName"] = writing::or_null(t.stage_name);
  out["taskId"] = t.task_id;
  out["projectId"] = t.project_id;
  out["title"] = t.title;
  out["description"] = writing::or_null(t.description);
  out["status"] = writing::name(t.status);
  out["complexity"] = writing::name(t.complexity);
  out["assignedAgentType"] = t.assigned_agent_type;
  out["requirements"] = writing::list(t.requirements);
  out["tags"] = t.tags;
  out["executionProviderOverride"] = writing::or_null(t.execution_provider_override);
  out["executionProfileOverride"] = writing::or_null(t.execution_profile_override);
  out["executionPreferencesUpdatedAt"] = writing::or_null(t.execution_preferences_updated_at);
  // The pointer is null when no preferences were given, so it has to be tested before it is
  // dereferenced.
  out["executionPreferences"] = t.execution_preferences ? *t.execution_preferences : nullptr;
  out["inputSources"] = writing::list(t.input_sources);
  out["inputConsumers"] = writing::list(t.input_consumers);
  out["planningTaskId"] = writing::or_null(t.planning_task_id);
  out["blockers"] = writing::list(t.blockers);
  out["blockedTasks"] = writing::list(t.blocked_tasks);
  // An optional enum needs two steps, the presence test and then the name, so or_null is not used;
  // both arms are json::Value to give the conditional one type.
  out["waitingReason"] =
      t.waiting_reason ? json::Value(writing::name(*t.waiting_reason)) : json::Value(nullptr);
  out["humanInputRequired"] = t.human_input_required;
  out["humanInputFormId"] = writing::or_null(t.human_input_form_id);
  out["secretCaptureRequired"] = t.secret_capture_required;
  out["secretCaptureRequestId"] = writing::or_null(t.secret_capture_request_id);
  out["waitingRequestedBy"] = writing::or_null(t.waiting_requested_by);
  out["waitingRequestedAt"] = writing::or_null(t.waiting_requested_at);
  out["cancelledAt"] = writing::or_null(t.cancelled_at);
  out["cancellationReason"] = writing::or_null(t.cancellation_reason);
  out["createdAt"] = t.created_at;
  out["updatedAt"] = t.updated_at;
  return out;
}

// Both members are written each time, so output always has stages even when the input that was
// read had left it out.
json::Value to_json(const ProjectTaskListResult& list) {
  json::Value out = json::Value::object();
  out["stages"] = plan_stages::to_json(list.stages);
  out["tasks"] = writing::list(list.tasks);
  return out;
}

}  // namespace caldermoss::project_tasks::contracts
