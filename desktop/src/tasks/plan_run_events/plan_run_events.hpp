#pragma once

// Plan-run change lines of the agent service and the page event they become. Only the envelope
// is checked; the snapshot is passed on without being looked at.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::tasks::plan_run_events {

inline constexpr std::string_view kLineType = "execution_plan_run.event";
inline constexpr std::string_view kPageEvent = "caldermoss://execution-plan-run-event";

struct ExecutionPlanRunLifecycleEvent {
  std::string type;
  std::string id;
  std::string event_type;
  std::string project_id;
  std::optional<std::string> plan_run_id;
  std::shared_ptr<const json::Value> snapshot;  // any value, null included
  std::string created_at;
};

// The whole line as one object of exactly this type; nothing for anything else.
std::optional<ExecutionPlanRunLifecycleEvent> parse_sidecar_execution_plan_run_line(
    std::string_view line);

// The seven members in their fixed order, `planRunId` as null when absent.
json::Value to_json(const ExecutionPlanRunLifecycleEvent& event);

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::tasks::plan_run_events
