#pragma once

// Whether each coding-agent command line is installed and signed in. The agent service makes the
// check; the app reads its answer strictly, holds one rule across the members of each row and
// passes the rest on as it came.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "providers/id/agent_provider_id.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::provider_readiness {

// The two coding agents, as every record and command of their install and sign-in names them.
using ExternalProviderId = agent_provider_id::ExternalAgentProviderId;

enum class ProviderReadinessStatus : std::uint8_t { ready, missing, needs_auth, check_failed };
inline constexpr auto kProviderReadinessStatusNames =
    named_enum::name_table<ProviderReadinessStatus::check_failed>(
        {"ready", "missing", "needs_auth", "check_failed"});
constexpr const auto& enum_names(ProviderReadinessStatus) {
  return kProviderReadinessStatusNames;
}

enum class ProviderConnectionRequired : std::uint8_t { connect, reconnect };
inline constexpr auto kProviderConnectionRequiredNames =
    named_enum::name_table<ProviderConnectionRequired::reconnect>({"connect", "reconnect"});
constexpr const auto& enum_names(ProviderConnectionRequired) {
  return kProviderConnectionRequiredNames;
}

enum class ProviderReadinessSummaryStatus : std::uint8_t { ready, partial, not_ready, unavailable };
inline constexpr auto kProviderReadinessSummaryStatusNames =
    named_enum::name_table<ProviderReadinessSummaryStatus::unavailable>(
        {"ready", "partial", "not_ready", "unavailable"});
constexpr const auto& enum_names(ProviderReadinessSummaryStatus) {
  return kProviderReadinessSummaryStatusNames;
}

inline constexpr std::string_view kUnexpectedConnectionStateText =
    "Caldermoss received an unexpected coding-agent connection state. Check again.";

struct ProviderReadinessCheck {
  ExternalProviderId provider = ExternalProviderId::codex_cli;
  std::string label;
  bool installed = false;
  std::optional<bool> authenticated;
  std::optional<std::string> version;
  ProviderReadinessStatus status = ProviderReadinessStatus::missing;
  std::string checked_at;
  std::optional<std::string> last_error;
  std::optional<std::string> repair_action;
  std::optional<ProviderConnectionRequired> connection_required;
};

struct ProviderReadinessSummary {
  ProviderReadinessSummaryStatus status = ProviderReadinessSummaryStatus::unavailable;
  std::vector<ProviderReadinessCheck> checks;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_error;
};

// Reads the agent service's summary: unknown members skipped, every listed one typed.
std::expected<ProviderReadinessSummary, json::ReadError> read_summary(const json::Value& value);
// Only a signed-out, installed Codex that needs a sign-in may say which step it needs; any
// other row that does fails the whole summary with kUnexpectedConnectionStateText.
std::expected<void, std::string> validate(const ProviderReadinessSummary& summary);
// Every member in order; a row leaves out `connectionRequired` when it has none.
json::Value to_json(const ProviderReadinessSummary& summary);

std::expected<ProviderReadinessSummary, std::string> get_provider_readiness(
    const sidecar::SidecarSupervisor& supervisor);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::provider_readiness
