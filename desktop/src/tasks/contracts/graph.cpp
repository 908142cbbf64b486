/*
 * Reads and writes the execution graph with constant field tables, in the same way as the task
 * records. The small tables for covered dependencies, nodes and edges come first, because the
 * graph's table uses them for its lists. Reading starts at the graph alone; the parts have writers
 * of their own but are read only as members of a graph.
 */
#include <nlohmann/json.hpp>

#include "tasks/contracts/contracts.hpp"
#include "tasks/contracts/writing.hpp"

namespace caldermoss::tasks::contracts {

namespace {

namespace record = json::record;
using json::ReadError;
using record::Enum;
using record::List;
using record::Of;
using record::required;
using record::Text;
using record::Texts;
using writing::kTaskForm;
using Count = record::Int<std::uint32_t>;

using Covered = CoveredTaskDependency;
// All three members are required, so an entry without coveredByTaskIds is an error even though the
// list around it is defaulted.
constexpr auto kCovered =
    record::fields<Covered>(kTaskForm, required<Text>("fromTaskId", &Covered::from_task_id),
                            required<Text>("toTaskId", &Covered::to_task_id),
                            required<Texts>("coveredByTaskIds", &Covered::covered_by_task_ids));

using Node = ProjectExecutionGraphNode;
// Status and readiness look alike in JSON but use different name tables. Keep the enumeration
// named here equal to the member's type.
constexpr auto kNode = record::fields<Node>(
    kTaskForm, required<Text>("taskId", &Node::task_id), required<Text>("title", &Node::title),
    required<Enum<TaskStatus>>("status", &Node::status),
    required<Text>("assignedAgentType", &Node::assigned_agent_type),
    required<Enum<ProjectExecutionGraphReadiness>>("readiness", &Node::readiness),
    required<Texts>("blockerTaskIds", &Node::blocker_task_ids),
    required<Texts>("activeBlockerTaskIds", &Node::active_blocker_task_ids),
    required<Texts>("blockedTaskIds", &Node::blocked_task_ids));

using Edge = ProjectExecutionGraphEdge;
// Direction is carried by the two names alone. Both members are texts, so crossing them would
// compile and reverse every edge.
constexpr auto kEdge = record::fields<Edge>(
    kTaskForm, required<Text>("fromTaskId", &Edge::from_task_id),
    required<Text>("toTaskId", &Edge::to_task_id),
    required<Enum<TaskDependencyType>>("dependencyType", &Edge::dependency_type));

using Graph = ProjectExecutionGraph;
// Only coveredDependencies is defaulted; the other members must be present, even when a list is
// empty. The counts are read as 32-bit unsigned integers, matching the struct.
constexpr auto kGraph = record::fields<Graph>(
    kTaskForm,
    record::defaulted<List<Of<kCovered>>>("coveredDependencies", &Graph::covered_dependencies),
    required<Text>("projectId", &Graph::project_id),
    required<Count>("totalTasks", &Graph::total_tasks),
    required<Count>("returnedNodes", &Graph::returned_nodes),
    required<record::Bool>("truncated", &Graph::truncated),
    required<Count>("maxParallelTasks", &Graph::max_parallel_tasks),
    required<Texts>("rootTaskIds", &Graph::root_task_ids),
    required<Texts>("readyTaskIds", &Graph::ready_task_ids),
    required<Texts>("blockedTaskIds", &Graph::blocked_task_ids),
    required<Texts>("cycleTaskIds", &Graph::cycle_task_ids),
    required<Texts>("missingTaskIds", &Graph::missing_task_ids),
    required<List<Of<kNode>>>("nodes", &Graph::nodes),
    required<List<Of<kEdge>>>("edges", &Graph::edges));

}  // namespace

// Checks the form of the reply only. It does not compare the ids or counts with the nodes and
// edges that were read.
std::expected<ProjectExecutionGraph, ReadError> read_execution_graph(const json::Value& value) {
  return record::read(kGraph, value);
}

json::Value to_json(const CoveredTaskDependency& covered) {
  return record::write(kCovered, covered);
}

json::Value to_json(const ProjectExecutionGraphNode& node) {
  return record::write(kNode, node);
}

json::Value to_json(const ProjectExecutionGraphEdge& edge) {
  return record::write(kEdge, edge);
}

// Writes the nested nodes, edges and covered dependencies through the same tables as their own
// writers, so a part looks the same alone and inside the graph.
json::Value to_json(const ProjectExecutionGraph& graph) {
  return record::write(kGraph, graph);
}

}  // namespace caldermoss::tasks::contracts
