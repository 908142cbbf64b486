/*
 * Converts a project's task execution graph between JSON and typed records, in both directions.
 * read_execution_graph reads the outermost object and hands array elements to read_covered,
 * read_node and read_edge; each reader returns either a complete record or a ReadError. The
 * to_json overloads write the same member names back. Each name is spelled separately in a name
 * table, a reader and a writer, so a new member has to be added in all three places.
 */
#include <array>
#include <nlohmann/json.hpp>

#include "project_tasks/contracts/contracts.hpp"
#include "project_tasks/contracts/writing.hpp"
#include "project_tasks/record_forms/record_forms.hpp"
#include "result/try.hpp"

namespace caldermoss::project_tasks::contracts {

namespace {

using json::ObjectReader;
using json::ReadError;
using record_forms::enum_member;
using record_forms::list_member;
using record_forms::strings_member;

// In this table and the three below, the declared size has to follow the list: too many names do
// not compile, but too few do compile and leave empty names at the end.
constexpr std::array<std::string_view, 3> kCoveredNames{"fromTaskId", "toTaskId",
                                                        "coveredByTaskIds"};
constexpr std::array<std::string_view, 8> kNodeNames{"taskId",
                                                     "title",
                                                     "status",
                                                     "assignedAgentType",
                                                     "readiness",
                                                     "blockerTaskIds",
                                                     "activeBlockerTaskIds",
                                                     "blockedTaskIds"};
constexpr std::array<std::string_view, 3> kEdgeNames{"fromTaskId", "toTaskId", "dependencyType"};
constexpr std::array<std::string_view, 13> kGraphNames{
    "coveredDependencies", "projectId",   "totalTasks",   "returnedNodes",  "truncated",
    "maxParallelTasks",    "rootTaskIds", "readyTaskIds", "blockedTaskIds", "cycleTaskIds",
    "missingTaskIds",      "nodes",       "edges"};

// The path is built by the list reader from the member name and the element index, so an error in
// the second element can be told from one in the first.
std::expected<CoveredTaskDependency, ReadError> read_covered(const json::Value& value,
                                                             std::string_view path) {
  return record_forms::read_record(
      value, kCoveredNames, path,
      [](ObjectReader& r) -> std::expected<CoveredTaskDependency, ReadError> {
        CoveredTaskDependency c;
        CALDERMOSS_TRY_ASSIGN(c.from_task_id, r.string("fromTaskId"));
        CALDERMOSS_TRY_ASSIGN(c.to_task_id, r.string("toTaskId"));
        CALDERMOSS_TRY_ASSIGN(c.covered_by_task_ids, strings_member(r, "coveredByTaskIds"));
        return c;
      });
}

std::expected<ProjectExecutionGraphNode, ReadError> read_node(const json::Value& value,
                                                              std::string_view path) {
  return record_forms::read_record(
      value, kNodeNames, path,
      [](ObjectReader& r) -> std::expected<ProjectExecutionGraphNode, ReadError> {
        ProjectExecutionGraphNode n;
        CALDERMOSS_TRY_ASSIGN(n.task_id, r.string("taskId"));
        CALDERMOSS_TRY_ASSIGN(n.title, r.string("title"));
        // The status may arrive as a plain string or as an object whose single member bears the
        // name and holds null. Both give the same TaskStatus, so the form used is not kept for
        // writing.
        CALDERMOSS_TRY_ASSIGN(n.status, enum_member<TaskStatus>(r, "status"));
        CALDERMOSS_TRY_ASSIGN(n.assigned_agent_type, r.string("assignedAgentType"));
        CALDERMOSS_TRY_ASSIGN(n.readiness,
                              enum_member<ProjectExecutionGraphReadiness>(r, "readiness"));
        // The three id lists are taken as sent: nothing here checks that an active blocker is also
        // listed as a blocker, or that an id belongs to a node of the graph.
        CALDERMOSS_TRY_ASSIGN(n.blocker_task_ids, strings_member(r, "blockerTaskIds"));
        CALDERMOSS_TRY_ASSIGN(n.active_blocker_task_ids, strings_member(r, "activeBlockerTaskIds"));
        CALDERMOSS_TRY_ASSIGN(n.blocked_task_ids, strings_member(r, "blockedTaskIds"));
        return n;
      });
}

std::expected<ProjectExecutionGraphEdge, ReadError> read_edge(const json::Value& value,
                                                              std::string_view path) {
  return record_forms::read_record(
      value, kEdgeNames, path,
      [](ObjectReader& r) -> std::expected<ProjectExecutionGraphEdge, ReadError> {
        ProjectExecutionGraphEdge e;
        CALDERMOSS_TRY_ASSIGN(e.from_task_id, r.string("fromTaskId"));
        CALDERMOSS_TRY_ASSIGN(e.to_task_id, r.string("toTaskId"));
        CALDERMOSS_TRY_ASSIGN(e.dependency_type,
                              enum_member<TaskDependencyType>(r, "dependencyType"));
        return e;
      });
}

}  // namespace

std::expected<ProjectExecutionGraph, ReadError> read_execution_graph(const json::Value& value) {
  // The path is empty because the graph is the outermost value, so error paths start at its own
  // members.
  return record_forms::read_record(
      value, kGraphNames, "",
      [](ObjectReader& r) -> std::expected<ProjectExecutionGraph, ReadError> {
        ProjectExecutionGraph g;
        // Unlike nodes and edges, this member may be left out: absence gives an empty list, while
        // an explicit null is a wrong_type error.
        CALDERMOSS_TRY_ASSIGN(g.covered_dependencies,
                              record_forms::defaulted_list_member<CoveredTaskDependency>(
                                  r, "coveredDependencies", read_covered));
        CALDERMOSS_TRY_ASSIGN(g.project_id, r.string("projectId"));
        // The counts are unsigned 32-bit numbers, at most 4294967295, and are kept as reported
        // without comparing them with the lists: totalTasks 500 beside two entries in nodes is
        // accepted.
        CALDERMOSS_TRY_ASSIGN(g.total_tasks, r.integer<std::uint32_t>("totalTasks"));
        CALDERMOSS_TRY_ASSIGN(g.returned_nodes, r.integer<std::uint32_t>("returnedNodes"));
        CALDERMOSS_TRY_ASSIGN(g.truncated, r.boolean("truncated"));
        CALDERMOSS_TRY_ASSIGN(g.max_parallel_tasks, r.integer<std::uint32_t>("maxParallelTasks"));
        // These id lists have no default, so a graph without root tasks has to send rootTaskIds as
        // [] and not omit it.
        CALDERMOSS_TRY_ASSIGN(g.root_task_ids, strings_member(r, "rootTaskIds"));
        CALDERMOSS_TRY_ASSIGN(g.ready_task_ids, strings_member(r, "readyTaskIds"));
        CALDERMOSS_TRY_ASSIGN(g.blocked_task_ids, strings_member(r, "blockedTaskIds"));
        CALDERMOSS_TRY_ASSIGN(g.cycle_task_ids, strings_member(r, "cycleTaskIds"));
        CALDERMOSS_TRY_ASSIGN(g.missing_task_ids, strings_member(r, "missingTaskIds"));
        // The first element that fails ends the read and discards those already converted, so a
        // caller gets a whole graph or an error, never a shortened list.
        CALDERMOSS_TRY_ASSIGN(g.nodes,
                              list_member<ProjectExecutionGraphNode>(r, "nodes", read_node));
        CALDERMOSS_TRY_ASSIGN(g.edges,
                              list_member<ProjectExecutionGraphEdge>(r, "edges", read_edge));
        return g;
      });
}

json::Value to_json(const CoveredTaskDependency& covered) {
  json::Value out = json::Value::object();
  out["fromTaskId"] = covered.from_task_id;
  out["toTaskId"] = covered.to_task_id;
  // A vector of strings converts directly to a JSON array, and an empty one becomes [] and not
  // null, which is the form strings_member reads back.
  out["coveredByTaskIds"] = covered.covered_by_task_ids;
  return out;
}

json::Value to_json(const ProjectExecutionGraphNode& node) {
  json::Value out = json::Value::object();
  out["taskId"] = node.task_id;
  out["title"] = node.title;
  // Enumerations have to go through writing::name: assigned directly, an enum would become its
  // integer value, which read_enum does not accept.
  out["status"] = writing::name(node.status);
  out["assignedAgentType"] = node.assigned_agent_type;
  out["readiness"] = writing::name(node.readiness);
  out["blockerTaskIds"] = node.blocker_task_ids;
  out["activeBlockerTaskIds"] = node.active_blocker_task_ids;
  out["blockedTaskIds"] = node.blocked_task_ids;
  return out;
}

json::Value to_json(const ProjectExecutionGraphEdge& edge) {
  json::Value out = json::Value::object();
  out["fromTaskId"] = edge.from_task_id;
  out["toTaskId"] = edge.to_task_id;
  out["dependencyType"] = writing::name(edge.dependency_type);
  return out;
}

json::Value to_json(const ProjectExecutionGraph& g) {
  json::Value out = json::Value::object();
  // Written even when empty, so a graph read without coveredDependencies gains the member on
  // output.
  out["coveredDependencies"] = writing::list(g.covered_dependencies);
  out["projectId"] = g.project_id;
  out["totalTasks"] = g.total_tasks;
  out["returnedNodes"] = g.returned_nodes;
  out["truncated"] = g.truncated;
  out["maxParallelTasks"] = g.max_parallel_tasks;
  out["rootTaskIds"] = g.root_task_ids;
  out["readyTaskIds"] = g.ready_task_ids;
  out["blockedTaskIds"] = g.blocked_task_ids;
  out["cycleTaskIds"] = g.cycle_task_ids;
  out["missingTaskIds"] = g.missing_task_ids;
  out["nodes"] = writing::list(g.nodes);
  out["edges"] = writing::list(g.edges);
  return out;
}

}  // namespace caldermoss::project_tasks::contracts
