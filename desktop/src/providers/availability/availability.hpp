#pragma once

// Whether the external coding agents can take work now: limit incidents, held tasks and plans,
// and each provider's latest check with its plan usage. The agent service owns all of it; the
// app reads it strictly, holds every snapshot and event to the same rules, and never passes on
// part of one.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "providers/external/provider_status.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::provider_availability {

using external_agent_provider::ExternalAgentProviderId;

inline constexpr std::string_view kUnsafeSnapshotText =
    "Provider availability could not be read safely. Refresh to try again.";
inline constexpr std::string_view kSpendingLimitMessage =
    "The provider's spending limit has been reached.";
inline constexpr std::string_view kUsageLimitMessage =
    "The provider's usage limit has been reached.";
inline constexpr std::string_view kAvailabilityLineType = "provider.availability.changed";
inline constexpr std::string_view kAvailabilityEvent = "caldermoss://provider-availability-changed";

enum class ProviderLimitKind : std::uint8_t { spending_limit, usage_limit };
inline constexpr auto kProviderLimitKindNames =
    named_enum::name_table<ProviderLimitKind::usage_limit>({"spending_limit", "usage_limit"});
constexpr const auto& enum_names(ProviderLimitKind) {
  return kProviderLimitKindNames;
}

enum class ProviderAvailabilityStatus : std::uint8_t {
  available,
  limited,
  unavailable,
  signed_out,
  sign_out_unverified,
  missing
};
inline constexpr auto kProviderAvailabilityStatusNames =
    named_enum::name_table<ProviderAvailabilityStatus::missing>(
        {"available", "limited", "unavailable", "signed_out", "sign_out_unverified", "missing"});
constexpr const auto& enum_names(ProviderAvailabilityStatus) {
  return kProviderAvailabilityStatusNames;
}

enum class UsageWindowKind : std::uint8_t {
  primary,
  secondary,
  five_hour,
  seven_day,
  seven_day_opus,
  seven_day_sonnet
};
inline constexpr auto kUsageWindowKindNames =
    named_enum::name_table<UsageWindowKind::seven_day_sonnet>(
        {"primary", "secondary", "five_hour", "seven_day", "seven_day_opus", "seven_day_sonnet"});
constexpr const auto& enum_names(UsageWindowKind) {
  return kUsageWindowKindNames;
}

struct ProviderLimitIncident {
  std::string id;
  std::uint64_t version = 0;
  ExternalAgentProviderId provider = ExternalAgentProviderId::codex_cli;
  ProviderLimitKind kind = ProviderLimitKind::usage_limit;
  std::string message;
  std::optional<std::string> reset_at;
  std::string observed_at;
  std::optional<std::string> source_run_id;
  std::optional<std::string> model_scope;
  std::optional<std::vector<std::string>> model_aliases;
};

// A number member: judged by its value, written back in the form it came in, so a 40 stays 40.
struct Number {
  double value = 0;
  json::Value as_read = 0.0;
};

struct UsageWindow {
  UsageWindowKind kind = UsageWindowKind::primary;
  std::optional<std::uint32_t> duration_minutes;
  Number used_percent;
  std::optional<std::string> resets_at;
};

struct UsageBudget {
  std::string currency;
  Number used;
  Number limit;
};

struct ProviderPlanUsage {
  std::string checked_at;
  std::vector<UsageWindow> windows;
  std::optional<UsageBudget> budget;
};

struct ProviderAvailabilityCheck {
  ExternalAgentProviderId provider = ExternalAgentProviderId::codex_cli;
  ProviderAvailabilityStatus status = ProviderAvailabilityStatus::missing;
  std::string checked_at;
  std::optional<std::uint64_t> connection_revision;
  std::optional<std::vector<std::string>> inconclusive_incident_ids;
  std::optional<ProviderPlanUsage> usage;
};

struct ProviderAvailabilitySnapshot {
  std::vector<ProviderLimitIncident> incidents;
  std::uint64_t held_task_count = 0;
  std::uint64_t held_plan_count = 0;
  std::optional<std::vector<ProviderAvailabilityCheck>> provider_checks;
};

struct ProviderAvailabilityChanged {
  std::vector<ProviderLimitIncident> incidents;
  std::optional<ExternalAgentProviderId> connection_changed;
  std::optional<ExternalAgentProviderId> check_finished;
};

// Only listed members, each once and of its type; otherwise a read error.
std::expected<ProviderAvailabilitySnapshot, json::ReadError> read_snapshot(const json::Value& v);

bool incident_passes(const ProviderLimitIncident& incident);
std::expected<void, std::string> validate_snapshot(const ProviderAvailabilitySnapshot& snapshot);

json::Value to_json(const ProviderAvailabilitySnapshot& snapshot);
// The page's payload: no `type`.
json::Value to_json(const ProviderAvailabilityChanged& changed);

// Nothing for a line that is not exactly one valid change record.
std::optional<ProviderAvailabilityChanged> parse_provider_availability_event(std::string_view line);

std::expected<json::Value, std::string> get_provider_availability(
    const sidecar::SidecarSupervisor& supervisor);
std::expected<json::Value, std::string> refresh_provider_availability(
    const sidecar::SidecarSupervisor& supervisor, bool force,
    std::optional<ExternalAgentProviderId> provider);

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::provider_availability
