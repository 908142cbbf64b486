/*
 * Declares the two recovery commands, the records they exchange and the checks that guard them. A
 * launch argument goes through from_json_arg for its shape, then validate for its values, then
 * to_json for the request body; the reply comes back through read_recover_result. Commands report
 * failure as text, while the result reader reports a ReadError.
 */
#pragma once

// The project-wide view of tasks a provider left interrupted, and the launch of a task the user
// has reviewed.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::projects::provider_recovery {

// Answers a bad project id, task id or idempotency id alike.
inline constexpr std::string_view kInvalidIdText =
    "The recovery identifier is invalid. Refresh before continuing.";
// Answers both a malformed review version and an unusable target model id.
inline constexpr std::string_view kReviewChangedText =
    "The task review changed. Refresh the task before continuing.";

// Parsing does not imply validity: an input from from_json_arg can still be refused by validate().
struct ReviewProviderLaunchInput {
  std::optional<std::string> target_model_id;
  // Must be exactly 64 hex digits to pass validate().
  std::string review_version;
  // Follows the same rule as the path ids, valid_recovery_id.
  std::string idempotency_id;

  static std::expected<ReviewProviderLaunchInput, std::string> from_json_arg(const json::Value& v);
  // Nothing, or the text that refuses the input.
  std::optional<std::string> validate() const;
};
json::Value to_json(const ReviewProviderLaunchInput& input);

enum class ProviderRecoveryScope : std::uint8_t { task, plan };
// Names stand in enumerator order and the template argument is the last enumerator, so a new scope
// needs a change in both places.
inline constexpr auto kScopeNames =
    named_enum::name_table<ProviderRecoveryScope::plan>({"task", "plan"});
// The unnamed parameter only selects the overload for this enum; its value is not used.
constexpr const auto& enum_names(ProviderRecoveryScope) {
  return kScopeNames;
}

struct RecoverTaskProviderResult {
  ProviderRecoveryScope scope = ProviderRecoveryScope::task;
  std::vector<std::string> run_ids;
  // Absent and empty are different: an empty list is a value, while an absent one has no member in
  // the output.
  std::optional<std::vector<std::string>> pending_task_ids;
  std::optional<std::string> message;
};
std::expected<RecoverTaskProviderResult, json::ReadError> read_recover_result(const json::Value& v);
// Absent optional members are left out, never null.
json::Value to_json(const RecoverTaskProviderResult& result);

bool valid_recovery_id(std::string_view id);

std::expected<json::Value, std::string> get_project_provider_recovery(
    const sidecar::SidecarSupervisor& s, std::string project_id);
// Runs validate() itself, so callers need not do it first.
std::expected<json::Value, std::string> launch_reviewed_provider_task(
    const sidecar::SidecarSupervisor& s, std::string task_id, ReviewProviderLaunchInput input);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::projects::provider_recovery
