#pragma once

// Live workspace changes: the agent service names the kind of change, the data domains that
// changed, optionally the one entity and the timeline entry that goes with it. A valid change goes
// to the page as "caldermoss://workspace-change-event"; an invalid line and a failed emit are
// reported on "caldermoss://workspace-change-status".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::sidecar::workspace_change_events {

inline constexpr live_event_delivery::LiveFamily kFamily{
    .type = "workspace.change.event",
    .event = "caldermoss://workspace-change-event",
    .status_event = "caldermoss://workspace-change-status",
    .rejected_text = "Caldermoss rejected an invalid live workspace update.",
    .emit_failed_text = "Caldermoss could not deliver a live workspace update.",
    .rejected = live_event_delivery::StdoutEventOutcome::workspace_change_rejected,
    .undelivered = live_event_delivery::StdoutEventOutcome::workspace_change_undelivered,
};

enum class WorkspaceChangeKind : std::uint8_t { data, active_project };
inline constexpr auto kKindNames =
    named_enum::name_table<WorkspaceChangeKind::active_project>({"data", "active_project"});
constexpr const auto& enum_names(WorkspaceChangeKind) {
  return kKindNames;
}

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
inline constexpr auto kDomainNames = named_enum::name_table<WorkspaceChangeDomain::active_project>(
    {"project", "tasks", "task_runs", "task_worktrees", "task_results", "execution_plan",
     "resources", "approvals", "previews", "active_project"});
constexpr const auto& enum_names(WorkspaceChangeDomain) {
  return kDomainNames;
}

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
inline constexpr auto kEntityTypeNames =
    named_enum::name_table<WorkspaceEntityType::active_project_context>(
        {"project", "task", "task_run", "task_worktree", "task_result", "execution_plan",
         "resource", "approval", "preview", "active_project_context"});
constexpr const auto& enum_names(WorkspaceEntityType) {
  return kEntityTypeNames;
}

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

std::expected<void, std::string> register_lines(live_event_delivery::LineRegistry& registry);

namespace detail {
// A timeline entry read from the document of a line: the object form (unknown keys skipped) or
// the array form of exactly twelve values. Gives the written form: keys in field order, absent
// optional ids as null, metadata with its keys in byte order.
std::optional<json::Value> read_activity_record(const json::Value& value);
}  // namespace detail

}  // namespace caldermoss::sidecar::workspace_change_events
