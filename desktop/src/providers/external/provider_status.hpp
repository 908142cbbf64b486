#pragma once

// Whether the external coding agents can take work, as the agent service judges it. The app
// reads the answer, checks its shape and passes it on; it never fails the page: every failure
// becomes an "unavailable" summary that carries the failure text.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "providers/id/agent_provider_id.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::external_agent_provider {

// The one name of an external coding agent in run, availability and event records.
using ExternalAgentProviderId = agent_provider_id::ExternalAgentProviderId;

enum class AgentProviderStatusKind : std::uint8_t { ready, partial, not_ready, unavailable };
inline constexpr auto kAgentProviderStatusKindNames =
    named_enum::name_table<AgentProviderStatusKind::unavailable>(
        {"ready", "partial", "not_ready", "unavailable"});
constexpr const auto& enum_names(AgentProviderStatusKind) {
  return kAgentProviderStatusKindNames;
}

enum class ProviderReadinessStatus : std::uint8_t { ready, missing, needs_auth, check_failed };
inline constexpr auto kProviderReadinessStatusNames =
    named_enum::name_table<ProviderReadinessStatus::check_failed>(
        {"ready", "missing", "needs_auth", "check_failed"});
constexpr const auto& enum_names(ProviderReadinessStatus) {
  return kProviderReadinessStatusNames;
}

struct AgentProviderStatusCheck {
  ExternalAgentProviderId provider = ExternalAgentProviderId::codex_cli;
  std::string label;
  bool installed = false;
  std::optional<bool> authenticated;
  std::optional<std::string> version;
  ProviderReadinessStatus status = ProviderReadinessStatus::missing;
  std::string checked_at;
  std::optional<std::string> last_error;
  std::optional<std::string> repair_action;
};

struct AgentProviderStatusSummary {
  AgentProviderStatusKind status = AgentProviderStatusKind::unavailable;
  std::vector<AgentProviderStatusCheck> providers;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_error;
};

// Unknown members skipped; listed ones typed and required where the record needs them.
std::expected<AgentProviderStatusSummary, json::ReadError> read_status_summary(
    const json::Value& value);
json::Value to_json(const AgentProviderStatusSummary& summary);

// Never an error: a failure is the "unavailable" summary with its text.
json::Value get_external_agent_provider_status(const sidecar::SidecarSupervisor& supervisor);

}  // namespace caldermoss::external_agent_provider
