#pragma once

// Whether the coding agents can take work now: the limit incidents the agent service recorded,
// its latest checks and plan usage, and how much work it holds back. Every snapshot and every
// change line is checked whole before the page sees it; nothing is kept between calls.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_binding/binding.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::provider_availability {

// The coding agents as the agent service's work records name them.
enum class ExternalAgentProviderId : std::uint8_t { codex_cli, claude_code_cli };
inline constexpr auto kExternalAgentProviderIdNames =
    named_enum::name_table<ExternalAgentProviderId::claude_code_cli>(
        {"codex_cli", "claude_code_cli"});
constexpr const auto& enum_names(ExternalAgentProviderId) {
  return kExternalAgentProviderIdNames;
}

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
  missing,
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
  seven_day_sonnet,
};
inline constexpr auto kUsageWindowKindNames =
    named_enum::name_table<UsageWindowKind::seven_day_sonnet>(
        {"primary", "secondary", "five_hour", "seven_day", "seven_day_opus", "seven_day_sonnet"});
constexpr const auto& enum_names(UsageWindowKind) {
  return kUsageWindowKindNames;
}

inline constexpr std::string_view kUnsafeSnapshotText =
    "Provider availability could not be read safely. Refresh to try again.";
inline constexpr std::string_view kSpendingLimitMessage =
    "The provider's spending limit has been reached.";
inline constexpr std::string_view kUsageLimitMessage =
    "The provider's usage limit has been reached.";
inline constexpr std::string_view kChangedLineType = "provider.availability.changed";
inline constexpr std::string_view kChangedEvent = "caldermoss://provider-availability-changed";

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

struct UsageWindow {
  UsageWindowKind kind = UsageWindowKind::primary;
  std::optional<std::uint32_t> duration_minutes;
  double used_percent = 0;
  std::optional<std::string> resets_at;
};

struct UsageBudget {
  std::string currency;
  double used = 0;
  double limit = 0;
};

struct ProviderPlanUsage {
  std::string checked_at;
  std::vector<UsageWindow> windows;
  std::optional<UsageBudget> budget;
};

struct ProviderAvailabilityCheck {
  ExternalAgentProviderId provider = ExternalAgentProviderId::codex_cli;
  ProviderAvailabilityStatus status = ProviderAvailabilityStatus::unavailable;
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

// Strict: a member the record does not list makes it unreadable.
std::expected<ProviderAvailabilitySnapshot, json::ReadError> read_snapshot(
    const json::Value& value);
// The fixed sentence of its kind, a non-zero version, and well-formed ids, scope and times.
bool incident_passes(const ProviderLimitIncident& incident);
// Fails with kUnsafeSnapshotText; changes nothing.
std::expected<void, std::string> validate_snapshot(const ProviderAvailabilitySnapshot& snapshot);
json::Value to_json(const ProviderAvailabilitySnapshot& snapshot);

// Nothing for a line that is not exactly a valid change record.
std::optional<ProviderAvailabilityChanged> parse_provider_availability_event(std::string_view line);
// Without `type`; `connectionChanged` and `checkFinished` only when they have a value.
json::Value to_json(const ProviderAvailabilityChanged& changed);

std::expected<ProviderAvailabilitySnapshot, std::string> get_provider_availability(
    const sidecar::SidecarSupervisor& supervisor);
std::expected<ProviderAvailabilitySnapshot, std::string> refresh_provider_availability(
    const sidecar::SidecarSupervisor& supervisor, bool force,
    std::optional<ExternalAgentProviderId> provider);

std::span<const command_binding::Binding> bindings();
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::provider_availability
