#pragma once

// Live workspace changes: the agent service names the kind of change, the data domains that
// changed, optionally the one entity and the timeline entry that goes with it. A valid change goes
// to the page as "caldermoss://workspace-change-event"; the router reports problems on
// "caldermoss://workspace-change-status".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"

namespace caldermoss::sidecar::workspace_change_events {

inline constexpr std::string_view kLineType = "workspace.change.event";
inline constexpr std::string_view kChangeEvent = "caldermoss://workspace-change-event";

enum class WorkspaceChangeKind : std::uint8_t { data, active_project };
inline constexpr std::array<std::string_view, 2> kKindNames = {"data", "active_project"};

enum class WorkspaceChangeDomain : std::uint8_t {
  project,
  tasks,
  task_runs,
  task_worktrees,
  task_results,
  execution_plan,
  resources,
  approvals,
  previews,
  active_project,
};
inline constexpr std::array<std::string_view, 10> kDomainNames = {
    "project",        "tasks",     "task_runs", "task_worktrees", "task_results",
    "execution_plan", "resources", "approvals", "previews",       "active_project"};

enum class WorkspaceEntityType : std::uint8_t {
  project,
  task,
  task_run,
  task_worktree,
  task_result,
  execution_plan,
  resource,
  approval,
  preview,
  active_project_context,
};
inline constexpr std::array<std::string_view, 10> kEntityTypeNames = {
    "project",        "task",     "task_run", "task_worktree", "task_result",
    "execution_plan", "resource", "approval", "preview",       "active_project_context"};

struct WorkspaceChangeEvent {
  std::string id;
  WorkspaceChangeKind kind = WorkspaceChangeKind::data;
  std::optional<std::string> project_id;
  std::vector<WorkspaceChangeDomain> domains;  // order and repeats as received
  std::optional<WorkspaceEntityType> entity_type;
  std::optional<std::string> entity_id;
  bool project_deleted = false;
  std::string occurred_at;
  // The timeline entry as compact JSON in its written form (fields in order, unknown members
  // dropped), so the record stays a plain value.
  std::optional<std::string> activity;

  friend bool operator==(const WorkspaceChangeEvent&, const WorkspaceChangeEvent&) = default;
};

// A valid change of this type, or nothing.
std::optional<WorkspaceChangeEvent> parse_workspace_change_event(std::string_view line);
bool declares_workspace_change_event(std::string_view line);
bool validate_workspace_change_event(const WorkspaceChangeEvent& event);

// All nine members in declaration order, nulls for the absent optional ones.
json::Value to_json(const WorkspaceChangeEvent& event);

namespace detail {
// A timeline entry read from the document of a line: the object form (unknown keys skipped) or
// the array form of exactly twelve values. Gives the written form: keys in field order, absent
// optional ids as null, metadata with its keys in byte order.
std::optional<json::Value> read_activity_record(const json::Value& value);
}  // namespace detail

}  // namespace caldermoss::sidecar::workspace_change_events
