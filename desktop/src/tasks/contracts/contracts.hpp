/*
 * Defines the data that passes between the command handlers and the JSON layer. Replies enter
 * through the read functions, which return a filled struct or a ReadError, and leave again through
 * the to_json overloads. Request structs are filled by the handlers and turned into bodies by
 * to_json. Enumerations carry a table of their JSON names next to them, reached through an
 * enum_names overload. The structs are plain values with public members, so rules between members
 * are not enforced by the types.
 */
#pragma once

// The task records of the agent service as the application checks and passes them on: the task
// with its enumerations, requirements and dependency summaries, the task list, the execution
// graph, and the bodies of the task requests.
//
// Readers take members in any order, skip names they do not define and fail the whole record on
// a missing, mistyped or repeated member. Writers emit every member in declaration order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "tasks/plan_stages/plan_stages.hpp"

namespace caldermoss::tasks::contracts {

using plan_stages::PlanStage;

// The position of a value is tied to the position of its name in the table below. Insert or
// reorder in both places together.
enum class TaskStatus : std::uint8_t {
  pending,
  queued,
  running,
  paused,
  blocked,
  waiting_for_human,
  completed,
  failed,
  cancelled,
};
// The template argument is the last enumerator, so a value added at the end must replace cancelled
// here. Names are listed by enumerator value: blocked is 4, and the name at index 4 is "blocked".
inline constexpr auto kTaskStatusNames = named_enum::name_table<TaskStatus::cancelled>(
    {"pending", "queued", "running", "paused", "blocked", "waiting_for_human", "completed",
     "failed", "cancelled"});
// The parameter has no name because only its type matters: it lets generic code pick the right
// table by overload.
constexpr const auto& enum_names(TaskStatus) {
  return kTaskStatusNames;
}

// Runs from the lightest to the heaviest, with trivial as 0 and critical as 4.
enum class TaskComplexity : std::uint8_t { trivial, low, medium, high, critical };
inline constexpr auto kTaskComplexityNames = named_enum::name_table<TaskComplexity::critical>(
    {"trivial", "low", "medium", "high", "critical"});
constexpr const auto& enum_names(TaskComplexity) {
  return kTaskComplexityNames;
}

// Held as an optional in TaskRecord, so there is no enumerator for a task that is not waiting.
enum class TaskWaitingReason : std::uint8_t { human_input, secret_capture, worktree_review };
inline constexpr auto kTaskWaitingReasonNames =
    named_enum::name_table<TaskWaitingReason::worktree_review>(
        {"human_input", "secret_capture", "worktree_review"});
constexpr const auto& enum_names(TaskWaitingReason) {
  return kTaskWaitingReasonNames;
}

// Has a single value. It is still read and written by name like the other enumerations, so a
// second kind would need an enumerator, a name and a new last value in the table.
enum class TaskDependencyType : std::uint8_t { blocking };
inline constexpr auto kTaskDependencyTypeNames =
    named_enum::name_table<TaskDependencyType::blocking>({"blocking"});
constexpr const auto& enum_names(TaskDependencyType) {
  return kTaskDependencyTypeNames;
}

struct TaskRequirement {
  std::string description;
  std::vector<std::string> acceptance_criteria;
  // Compares the description and the criteria, the latter in order: the same criteria in another
  // sequence count as different.
  bool operator==(const TaskRequirement&) const = default;
};

// A short view of another task, held by value. It is a snapshot from the reply and does not follow
// later changes to that task.
struct TaskDependencySummary {
  std::string task_id;
  std::string title;
  TaskStatus status = TaskStatus::pending;
  TaskDependencyType dependency_type = TaskDependencyType::blocking;
};

// Member order matters to readers of the output, so keep it in step with the task's field table.
// Initialisers give enumerations and flags a defined value before a reader has filled them in.
struct TaskRecord {
  std::optional<std::string> stage_id;
  std::optional<std::string> stage_name;
  std::string task_id;
  std::string project_id;
  std::string title;
  std::optional<std::string> description;
  TaskStatus status = TaskStatus::pending;
  // An unfilled record says medium, not the first enumerator.
  TaskComplexity complexity = TaskComplexity::medium;
  std::string assigned_agent_type;
  std::vector<TaskRequirement> requirements;
  std::vector<std::string> tags;
  std::optional<std::string> execution_provider_override;
  std::optional<std::string> execution_profile_override;
  std::optional<std::string> execution_preferences_updated_at;
  std::shared_ptr<const json::Value> execution_preferences;  // passed on as received; null: none
  std::vector<TaskDependencySummary> input_sources;
  std::vector<TaskDependencySummary> input_consumers;
  std::optional<std::string> planning_task_id;
  std::vector<TaskDependencySummary> blockers;
  std::vector<TaskDependencySummary> blocked_tasks;
  std::optional<TaskWaitingReason> waiting_reason;
  // A separate flag from waiting_reason and the form id. Nothing in this type ties the three
  // together, so code that builds a record must set them consistently.
  bool human_input_required = false;
  std::optional<std::string> human_input_form_id;
  bool secret_capture_required = false;
  std::optional<std::string> secret_capture_request_id;
  std::optional<std::string> waiting_requested_by;
  std::optional<std::string> waiting_requested_at;
  std::optional<std::string> cancelled_at;
  std::optional<std::string> cancellation_reason;
  std::string created_at;
  std::string updated_at;
};

// Tasks are not nested under their stages; a task refers to its stage through its own optional
// stage_id.
struct ProjectTaskListResult {
  std::vector<PlanStage> stages;
  std::vector<TaskRecord> tasks;
};

// ---- readers (one JSON value each; `path` names it in errors) ----

std::expected<TaskRequirement, json::ReadError> read_task_requirement(const json::Value& value,
                                                                      std::string_view path = {});
// Succeeds only as a whole: the result is either the full vector or one error, never a partial
// list.
std::expected<std::vector<TaskRequirement>, json::ReadError> read_task_requirements(
    const json::Value& value, std::string_view path = {});
std::expected<TaskDependencySummary, json::ReadError> read_dependency_summary(
    const json::Value& value, std::string_view path = {});
std::expected<TaskRecord, json::ReadError> read_task_record(const json::Value& value,
                                                            std::string_view path = {});
std::expected<ProjectTaskListResult, json::ReadError> read_task_list(const json::Value& value);

// ---- writers ----

json::Value to_json(const TaskRequirement& requirement);
json::Value to_json(const TaskDependencySummary& summary);
json::Value to_json(const TaskRecord& task);
json::Value to_json(const ProjectTaskListResult& list);

// ---- execution graph ----

enum class ProjectExecutionGraphReadiness : std::uint8_t {
  ready,
  blocked,
  completed,
  system_managed,
  failed,
  cancelled,
  cycle,
  missing,
};
// Follows the enumerators one for one, from ready at 0 to missing at 7. Several names also occur
// in TaskStatus, but the types are distinct and the tables must be maintained separately.
inline constexpr auto kProjectExecutionGraphReadinessNames =
    named_enum::name_table<ProjectExecutionGraphReadiness::missing>(
        {"ready", "blocked", "completed", "system_managed", "failed", "cancelled", "cycle",
         "missing"});
constexpr const auto& enum_names(ProjectExecutionGraphReadiness) {
  return kProjectExecutionGraphReadinessNames;
}

// Names a dependency by its two end points and lists further task ids beside it. These are ids
// only; the tasks themselves are not included.
struct CoveredTaskDependency {
  std::string from_task_id;
  std::string to_task_id;
  std::vector<std::string> covered_by_task_ids;
};

// Carries both the task's status and its readiness in the graph, two enumerations that can differ.
// Relations to other tasks are given as ids, so following one means looking up the node with that
// task_id.
struct ProjectExecutionGraphNode {
  std::string task_id;
  std::string title;
  TaskStatus status = TaskStatus::pending;
  std::string assigned_agent_type;
  ProjectExecutionGraphReadiness readiness = ProjectExecutionGraphReadiness::ready;
  std::vector<std::string> blocker_task_ids;
  std::vector<std::string> active_blocker_task_ids;
  std::vector<std::string> blocked_task_ids;
};

// Plain ids rather than pointers or indexes, so an edge stays valid when the node vector is
// copied, sorted or moved.
struct ProjectExecutionGraphEdge {
  std::string from_task_id;
  std::string to_task_id;
  TaskDependencyType dependency_type = TaskDependencyType::blocking;
};

// Nodes and edges are flat lists, and the id lists group tasks without repeating their data.
struct ProjectExecutionGraph {
  std::vector<CoveredTaskDependency> covered_dependencies;
  std::string project_id;
  // The counts are the service's figures, taken from the reply rather than computed from the
  // nodes. Their width must match the integer type used in the graph's field table.
  std::uint32_t total_tasks = 0;
  std::uint32_t returned_nodes = 0;
  bool truncated = false;
  std::uint32_t max_parallel_tasks = 0;
  std::vector<std::string> root_task_ids;
  std::vector<std::string> ready_task_ids;
  std::vector<std::string> blocked_task_ids;
  std::vector<std::string> cycle_task_ids;
  std::vector<std::string> missing_task_ids;
  std::vector<ProjectExecutionGraphNode> nodes;
  std::vector<ProjectExecutionGraphEdge> edges;
};

// Takes the whole reply, without a path, and can therefore be handed directly to code that calls a
// reader with one value.
std::expected<ProjectExecutionGraph, json::ReadError> read_execution_graph(
    const json::Value& value);
json::Value to_json(const CoveredTaskDependency& covered);
json::Value to_json(const ProjectExecutionGraphNode& node);
json::Value to_json(const ProjectExecutionGraphEdge& edge);
json::Value to_json(const ProjectExecutionGraph& graph);

// ---- request bodies ----

// Not set, set to null, or set to a text.
using NullableText = std::optional<std::optional<std::string>>;

// Serves both creating and updating a task, which is why even the title is optional here. Most
// members have two states, given or not given; the two NullableText members add a third, so an
// update can erase a text as well as leave it alone.
struct TaskMutationRequest {
  std::optional<std::string> title;
  std::optional<std::string> stage_id;
  // An empty outer optional means not set, an outer one holding an empty inner one means null, and
  // a filled inner one is the new text. Test the outer level before looking at the inner.
  NullableText description;
  std::optional<TaskStatus> status;
  std::optional<TaskComplexity> complexity;
  std::optional<std::string> assigned_agent_type;
  std::optional<std::vector<TaskRequirement>> requirements;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> blocker_task_ids;
  NullableText cancellation_reason;
};
json::Value to_json(const TaskMutationRequest& request);

// Needs no third state, unlike the same member of TaskMutationRequest.
struct CancelTaskRequest {
  std::optional<std::string> cancellation_reason;  // written as null when none
};
json::Value to_json(const CancelTaskRequest& request);

// The order of members matters, because the dependency command fills this struct by position.
struct TaskDependenciesRequest {
  std::optional<std::vector<std::string>> input_task_ids;  // left out when not given
  std::vector<std::string> blocker_task_ids;
  std::vector<std::string> blocked_task_ids;
};
json::Value to_json(const TaskDependenciesRequest& request);

// A retry of a plan task whose last attempt never got a run: it names no run.
struct UnreservedPlanTaskRetry {
  std::string expected_plan_run_id;
  // Unsigned and 64 bits wide, so it cannot hold a negative attempt number.
  std::uint64_t expected_attempt = 0;
  std::nullptr_t expected_run_id = nullptr;  // written as null
  // The run id can hold nothing but null, so in effect only the plan run id and the attempt decide
  // equality.
  bool operator==(const UnreservedPlanTaskRetry&) const = default;
};
// `expectedRunId` must be present and null.
std::expected<UnreservedPlanTaskRetry, json::ReadError> read_unreserved_retry(
    const json::Value& value);
json::Value to_json(const UnreservedPlanTaskRetry& retry);

// Holds two optional members, and the type allows both, either or neither. The retry has its own
// plan run id and attempt, separate from the expected run id beside it.
struct ResumeExecutionPlanTaskRequest {
  std::optional<std::string> expected_run_id;
  std::optional<UnreservedPlanTaskRetry> retry;
};
json::Value to_json(const ResumeExecutionPlanTaskRequest& request);

}  // namespace caldermoss::tasks::contracts
