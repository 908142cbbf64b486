#pragma once

// The agent service's notice that one of its requests for the user changed (created, answered,
// cancelled, expired, resumed), relayed to the page so that it reloads what waits for the user.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::agent_requests::hitl {

inline constexpr std::string_view kLifecycleLineType = "hitl.event";
inline constexpr std::string_view kLifecyclePageEvent = "caldermoss://hitl-event";

// Every text is passed on as the agent service wrote it; only `type` is judged.
struct HitlLifecycleEvent {
  std::string id;
  std::string type;
  std::string event_type;
  std::string kind;
  std::string request_id;
  std::string project_id;
  std::string task_id;
  std::optional<std::string> run_id;
  std::string title;
  std::string status;
  std::string resume_status;
  std::optional<std::string> resume_run_id;
  std::optional<std::string> resume_error;
  std::string created_at;
  std::string updated_at;
  std::shared_ptr<const json::Value> metadata;  // any JSON value, null included
};

// The record of a whole stdout line, or nothing for anything else: never an error report.
std::optional<HitlLifecycleEvent> parse_sidecar_hitl_line(std::string_view line);

// All sixteen members in field order, absent texts as null.
json::Value to_json(const HitlLifecycleEvent& event);

std::expected<void, std::string> register_lines(sidecar::live_event_delivery::LineRegistry& lines);

}  // namespace caldermoss::agent_requests::hitl
