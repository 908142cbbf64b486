#pragma once

// Moving a task held by a provider limit onto another provider or model. The agent service
// decides what is possible and does it; the app checks the form of the user's choice, so a
// stale or mangled one asks for a refresh before anything is sent.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "projects/provider_recovery/provider_recovery.hpp"
#include "providers/external/provider_status.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::provider_availability {

using projects::provider_recovery::ProviderRecoveryScope;

inline constexpr std::string_view kRecoveryIdText =
    "The recovery identifier is invalid. Refresh before continuing.";
inline constexpr std::string_view kRecoveryStaleText =
    "The task recovery is stale. Refresh the task before continuing.";

struct RecoverTaskProviderInput {
  external_agent_provider::ExternalAgentProviderId target_provider{};
  std::optional<std::string> target_model_id;
  std::string target_version;
  std::optional<std::string> plan_version;
  ProviderRecoveryScope scope = ProviderRecoveryScope::task;
  std::string source_run_id;
  std::string recovery_version;
  std::string idempotency_id;

  // Only listed members, each of its type.
  static std::expected<RecoverTaskProviderInput, std::string> from_json_arg(const json::Value& v);
  // The identifier text or the stale text, identifiers first.
  std::expected<void, std::string> validate() const;
};
json::Value to_json(const RecoverTaskProviderInput& input);

std::expected<json::Value, std::string> get_task_provider_recovery(
    const sidecar::SidecarSupervisor& supervisor, std::string task_id);
std::expected<json::Value, std::string> recover_task_provider(
    const sidecar::SidecarSupervisor& supervisor, std::string task_id,
    RecoverTaskProviderInput input);

}  // namespace caldermoss::provider_availability
