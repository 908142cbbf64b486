#pragma once

// One agent-run event per agent-service stdout line, handed to the page as it came, without
// the line's type. Nothing is ordered here: a run's events carry their `sequence`.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "providers/external/provider_status.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::external_agent_provider {

inline constexpr std::string_view kAgentProviderLineType = "agent.provider.event";
inline constexpr std::string_view kAgentProviderEvent = "caldermoss://agent-provider-event";

enum class AgentProviderEventType : std::uint8_t {
  run_started,
  run_output,
  run_stderr,
  run_completed,
  run_failed,
  run_canceled,
  run_status
};
inline constexpr auto kAgentProviderEventTypeNames =
    named_enum::name_table<AgentProviderEventType::run_status>(
        {"run.started", "run.output", "run.stderr", "run.completed", "run.failed", "run.canceled",
         "run.status"});
constexpr const auto& enum_names(AgentProviderEventType) {
  return kAgentProviderEventTypeNames;
}

struct AgentProviderEvent {
  std::string id;
  std::string run_id;
  ExternalAgentProviderId provider = ExternalAgentProviderId::codex_cli;
  AgentProviderEventType type = AgentProviderEventType::run_status;
  std::uint32_t sequence = 0;
  std::optional<std::string> message;
  std::optional<std::string> data;
  std::string created_at;
  json::Value metadata;
  std::optional<json::Value> activity;
};

// Nothing for a line that is not one valid run event.
std::optional<AgentProviderEvent> parse_sidecar_agent_provider_line(std::string_view line);
json::Value to_json(const AgentProviderEvent& event);

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::external_agent_provider
