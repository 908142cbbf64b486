/*
 * Reads and writes task records through constant field tables, which pair a JSON name with a
 * struct member and the kind of value it holds. One table serves both directions, so reading and
 * writing cannot drift apart in names. Tables nest: requirements and dependency summaries are
 * defined first because the task table uses them, and the list table then uses the task table. The
 * public functions at the end only select the table for their type.
 */
#include "tasks/contracts/contracts.hpp"

#include <nlohmann/json.hpp>

#include "tasks/contracts/writing.hpp"

namespace caldermoss::tasks::contracts {

namespace {

namespace record = json::record;
using json::ReadError;
using record::defaulted;
using record::Enum;
using record::List;
using record::Of;
using record::or_null;
using record::required;
using record::Text;
using record::Texts;
using writing::kTaskForm;

// The task's execution preferences, passed on as received; null stands for none.
struct Preferences {
  using type = std::shared_ptr<const json::Value>;
  // Accepts JSON of any shape, since the content is not interpreted here. The value is copied once
  // into shared, constant storage, so copies of a task record share it instead of duplicating the
  // tree.
  static record::Read<type> read(const json::Value& v) {
    if (v.is_null())
      return nullptr;
    return std::make_shared<const json::Value>(v);
  }
  // Mirrors read: an empty pointer becomes JSON null, and anything else is written back unchanged.
  // An object {"a": 1} thus comes out as {"a": 1}.
  static void write(const type& value, json::Value& out) {
    out = value ? *value : json::Value(nullptr);
  }
};

// Used for a single requirement, for a list of them and inside the task table, so a change here
// affects all three.
constexpr auto kRequirement = record::fields<TaskRequirement>(
    kTaskForm, required<Text>("description", &TaskRequirement::description),
    required<Texts>("acceptanceCriteria", &TaskRequirement::acceptance_criteria));

using Summary = TaskDependencySummary;
// The four task lists (input sources, input consumers, blockers and blocked tasks) share this
// table through Summaries.
constexpr auto kSummary = record::fields<Summary>(
    kTaskForm, required<Text>("taskId", &Summary::task_id),
    required<Text>("title", &Summary::title),
    required<Enum<TaskStatus>>("status", &Summary::status),
    required<Enum<TaskDependencyType>>("dependencyType", &Summary::dependency_type));
using Summaries = List<Of<kSummary>>;

using T = TaskRecord;
// Entries stand in the order of the struct's members, which is also the order of the written form.
// In this table or_null goes with optional members, while defaulted goes with lists and flags that
// already have a usable empty value. A new member needs an entry here as well as a field in the
// struct; without one it is neither read nor written.
constexpr auto kTask = record::fields<T>(
    kTaskForm, or_null<Text>("stageId", &T::stage_id), or_null<Text>("stageName", &T::stage_name),
    required<Text>("taskId", &T::task_id), required<Text>("projectId", &T::project_id),
    required<Text>("title", &T::title), or_null<Text>("description", &T::description),
    required<Enum<TaskStatus>>("status", &T::status),
    required<Enum<TaskComplexity>>("complexity", &T::complexity),
    required<Text>("assignedAgentType", &T::assigned_agent_type),
    required<List<Of<kRequirement>>>("requirements", &T::requirements),
    required<Texts>("tags", &T::tags),
    or_null<Text>("executionProviderOverride", &T::execution_provider_override),
    or_null<Text>("executionProfileOverride", &T::execution_profile_override),
    or_null<Text>("executionPreferencesUpdatedAt", &T::execution_preferences_updated_at),
    record::absent_or<Preferences>("executionPreferences", &T::execution_preferences),
    defaulted<Summaries>("inputSources", &T::input_sources),
    defaulted<Summaries>("inputConsumers", &T::input_consumers),
    or_null<Text>("planningTaskId", &T::planning_task_id),
    required<Summaries>("blockers", &T::blockers),
    required<Summaries>("blockedTasks", &T::blocked_tasks),
    or_null<Enum<TaskWaitingReason>>("waitingReason", &T::waiting_reason),
    defaulted<record::Bool>("humanInputRequired", &T::human_input_required),
    or_null<Text>("humanInputFormId", &T::human_input_form_id),
    defaulted<record::Bool>("secretCaptureRequired", &T::secret_capture_required),
    or_null<Text>("secretCaptureRequestId", &T::secret_capture_request_id),
    or_null<Text>("waitingRequestedBy", &T::waiting_requested_by),
    or_null<Text>("waitingRequestedAt", &T::waiting_requested_at),
    or_null<Text>("cancelledAt", &T::cancelled_at),
    or_null<Text>("cancellationReason", &T::cancellation_reason),
    required<Text>("createdAt", &T::created_at), required<Text>("updatedAt", &T::updated_at));

using Stage = record::Calls<&plan_stages::read_plan_stage>;
// Stages are read by the plan-stage module's own reader, which keeps their format defined in one
// place. Their list is defaulted, while the task list is required.
constexpr auto kList = record::fields<ProjectTaskListResult>(
    kTaskForm, defaulted<List<Stage>>("stages", &ProjectTaskListResult::stages),
    required<List<Of<kTask>>>("tasks", &ProjectTaskListResult::tasks));

}  // namespace

std::expected<TaskRequirement, ReadError> read_task_requirement(const json::Value& value,
                                                                std::string_view path) {
  return Of<kRequirement>::read(value, path);
}

// Reads a bare JSON array of requirements, outside any task, with the same rules as the
// requirements member of a task.
std::expected<std::vector<TaskRequirement>, ReadError> read_task_requirements(
    const json::Value& value, std::string_view path) {
  return List<Of<kRequirement>>::read(value, path);
}

std::expected<TaskDependencySummary, ReadError> read_dependency_summary(const json::Value& value,
                                                                        std::string_view path) {
  return Of<kSummary>::read(value, path);
}

// Takes a path so that errors can name where the task sits in a larger value; the default, given
// in the header, is empty.
std::expected<TaskRecord, ReadError> read_task_record(const json::Value& value,
                                                      std::string_view path) {
  return Of<kTask>::read(value, path);
}

// Takes no path, as a task list is read only as a whole value and is not nested in another record
// here.
std::expected<ProjectTaskListResult, ReadError> read_task_list(const json::Value& value) {
  return record::read(kList, value);
}

json::Value to_json(const TaskRequirement& requirement) {
  return record::write(kRequirement, requirement);
}

json::Value to_json(const TaskDependencySummary& summary) {
  return record::write(kSummary, summary);
}

// Together with the reader this gives the fixed form: members without a table entry are dropped on
// reading, so they cannot reappear in the output.
json::Value to_json(const TaskRecord& task) {
  return record::write(kTask, task);
}

json::Value to_json(const ProjectTaskListResult& list) {
  return record::write(kList, list);
}

}  // namespace caldermoss::tasks::contracts
