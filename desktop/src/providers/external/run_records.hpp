#pragma once

// The record of one agent run, as every run command answers it, and the list of a project's
// task runs. Strings pass through unread: their formats are the agent service's.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/members.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "providers/external/provider_status.hpp"

namespace caldermoss::external_agent_provider {

enum class AgentRunStatus : std::uint8_t {
  queued,
  launching,
  running,
  waiting_for_human,
  succeeded,
  failed,
  canceling,
  canceled
};
inline constexpr auto kAgentRunStatusNames = named_enum::name_table<AgentRunStatus::canceled>(
    {"queued", "launching", "running", "waiting_for_human", "succeeded", "failed", "canceling",
     "canceled"});
constexpr const auto& enum_names(AgentRunStatus) {
  return kAgentRunStatusNames;
}

struct LocalRunRecord {
  std::string run_id;
  std::optional<std::string> project_id;
  std::optional<std::string> task_id;
  json::Value agent_bundle;
  ExternalAgentProviderId provider = ExternalAgentProviderId::codex_cli;
  std::optional<std::string> model_id;
  std::optional<std::string> reasoning_effort;
  AgentRunStatus status = AgentRunStatus::queued;
  std::vector<json::Value> artifacts;
  std::optional<std::string> execution_profile;
  std::optional<std::string> workspace_grant_id;
  std::optional<std::string> worktree_id;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> checkpoint_state;
  std::optional<std::string> plan_run_id;
  std::optional<json::Value> hitl_continuation;
  std::optional<std::string> queue_phase;
  std::optional<std::string> completion_phase;
  std::optional<json::Value> metadata;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> failure_reason;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// "continued" is an older name of "succeeded" and is read as it.
std::expected<LocalRunRecord, json::ReadError> read_run_record(const json::Value& value);
// `{"runs": [...]}`; one unreadable record makes the whole list unreadable.
std::expected<std::vector<LocalRunRecord>, json::ReadError> read_run_list(const json::Value& value);

json::Value to_json(const LocalRunRecord& record);
json::Value to_json(const std::vector<LocalRunRecord>& runs);

}  // namespace caldermoss::external_agent_provider
