#pragma once

// The agent service's activity records as the page receives them: sessions, their items and
// tool calls, the current activity, pages of a session and the latest activity of many parents.
// The agent service owns every value; this side only checks the shape and passes it on, so
// nothing here is trimmed, compared or interpreted.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::agent_activity {

enum class AgentActivitySourceType : std::uint8_t { task_run, file_processing, pm_chat, future };
inline constexpr auto kSourceTypeNames = named_enum::name_table<AgentActivitySourceType::future>(
    {"task_run", "file_processing", "pm_chat", "future"});
constexpr const auto& enum_names(AgentActivitySourceType) {
  return kSourceTypeNames;
}

enum class AgentActivitySessionStatus : std::uint8_t {
  queued,
  preparing,
  running,
  waiting,
  succeeded,
  failed,
  cancelled,
  stale,
};
inline constexpr auto kSessionStatusNames =
    named_enum::name_table<AgentActivitySessionStatus::stale>(
        {"queued", "preparing", "running", "waiting", "succeeded", "failed", "cancelled", "stale"});
constexpr const auto& enum_names(AgentActivitySessionStatus) {
  return kSessionStatusNames;
}

enum class AgentActivityItemKind : std::uint8_t {
  preamble,
  tool_call,
  tool_result,
  status,
  action_needed,
  reasoning,
  outcome,
  diagnostic_notice,
};
inline constexpr auto kItemKindNames =
    named_enum::name_table<AgentActivityItemKind::diagnostic_notice>(
        {"preamble", "tool_call", "tool_result", "status", "action_needed", "reasoning", "outcome",
         "diagnostic_notice"});
constexpr const auto& enum_names(AgentActivityItemKind) {
  return kItemKindNames;
}

enum class AgentActivityItemStatus : std::uint8_t {
  pending,
  running,
  succeeded,
  failed,
  cancelled,
  waiting,
  info,
};
inline constexpr auto kItemStatusNames = named_enum::name_table<AgentActivityItemStatus::info>(
    {"pending", "running", "succeeded", "failed", "cancelled", "waiting", "info"});
constexpr const auto& enum_names(AgentActivityItemStatus) {
  return kItemStatusNames;
}

enum class AgentActivityTone : std::uint8_t { neutral, active, success, warning, danger, muted };
inline constexpr auto kToneNames = named_enum::name_table<AgentActivityTone::muted>(
    {"neutral", "active", "success", "warning", "danger", "muted"});
constexpr const auto& enum_names(AgentActivityTone) {
  return kToneNames;
}

enum class AgentActivitySemanticRole : std::uint8_t { phase, lifecycle };
inline constexpr auto kSemanticRoleNames =
    named_enum::name_table<AgentActivitySemanticRole::lifecycle>({"phase", "lifecycle"});
constexpr const auto& enum_names(AgentActivitySemanticRole) {
  return kSemanticRoleNames;
}

struct AgentActivityCurrent {
  std::string title;
  std::optional<std::string> summary;
  AgentActivityItemStatus status = AgentActivityItemStatus::pending;
  AgentActivityTone tone = AgentActivityTone::neutral;
  std::string updated_at;
  std::optional<std::string> source_item_id;
  std::optional<AgentActivitySemanticRole> semantic_role;
};

struct AgentActivitySession {
  std::string id;
  std::optional<std::string> project_id;
  AgentActivitySourceType source_type = AgentActivitySourceType::task_run;
  std::string source_id;
  std::optional<std::string> parent_id;
  AgentActivitySessionStatus status = AgentActivitySessionStatus::queued;
  std::optional<AgentActivityCurrent> current;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::string updated_at;
};

struct AgentActivityToolCall {
  std::string id;
  std::string name;
  std::string display_name;
  std::optional<std::string> display_target;
  std::optional<std::string> display_summary;
  AgentActivityItemStatus status = AgentActivityItemStatus::pending;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::uint64_t> duration_ms;
  std::shared_ptr<const json::Value> stats;  // free-form; empty when absent
  std::optional<AgentActivityTone> result_tone;
};

struct AgentActivityItem {
  std::string id;
  std::string session_id;
  std::uint32_t sequence = 0;
  AgentActivityItemKind kind = AgentActivityItemKind::preamble;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> detail;
  AgentActivityItemStatus status = AgentActivityItemStatus::pending;
  AgentActivityTone tone = AgentActivityTone::neutral;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<AgentActivityToolCall> tool_call;
  std::shared_ptr<const json::Value> source;  // free-form; empty when absent
  std::optional<std::string> created_at;
};

// One page of a session; `next_cursor` is what the page asks with for the page before.
struct AgentActivitySessionDetail {
  AgentActivitySession session;
  std::vector<AgentActivityItem> items;  // in the agent service's order
  bool has_earlier_items = false;
  std::optional<std::uint64_t> next_cursor;
};

struct AgentActivityBatchResult {
  // A parent without activity maps to nothing.
  std::map<std::string, std::optional<AgentActivitySessionDetail>> activities_by_parent_id;
};

// An image of a run as the agent service hands it over; nothing in it is checked.
struct ActivityImagePayload {
  std::string artifact_id;
  std::string mime_type;
  std::string content_base64;
};

// Readers over a parsed value (see agent_activity/wire for the rules they share).
std::expected<AgentActivityCurrent, json::ReadError> read_current(const json::Value& value);
std::expected<AgentActivitySession, json::ReadError> read_session(const json::Value& value);
std::expected<AgentActivityToolCall, json::ReadError> read_tool_call(const json::Value& value);
std::expected<AgentActivityItem, json::ReadError> read_item(const json::Value& value);
std::expected<AgentActivitySessionDetail, json::ReadError> read_session_detail(
    const json::Value& value);
std::expected<AgentActivityBatchResult, json::ReadError> read_batch_result(
    const json::Value& value);
std::expected<ActivityImagePayload, json::ReadError> read_image_payload(const json::Value& value);

// Writers: every field in declaration order, absent ones as null. The one key ever left out is
// the current activity's `semanticRole` when it has none.
json::Value to_json(const AgentActivityCurrent& current);
json::Value to_json(const AgentActivitySession& session);
json::Value to_json(const AgentActivityToolCall& tool_call);
json::Value to_json(const AgentActivityItem& item);
json::Value to_json(const AgentActivitySessionDetail& detail);
json::Value to_json(const AgentActivityBatchResult& batch);
json::Value to_json(const ActivityImagePayload& image);

}  // namespace caldermoss::agent_activity
