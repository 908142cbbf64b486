#pragma once

// The agent service's run-context materializer: its status, and its smoke check run on request.
// What it materializes, and whether the check writes and rolls back files, is the agent service's
// affair. The caller always gets a record; when none can be had, the unavailable one that says
// why.
//
// For the sources of the view modules: it needs the whole JSON library.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/bundles/shared_values/shared_values.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_bundles::run_context_materializer {

inline constexpr std::string_view kStatusPath = "/agent-bundles/run-context-materializer/status";
inline constexpr std::string_view kSmokeCheckPath =
    "/agent-bundles/run-context-materializer/smoke-check";
// Where a materialized context lives when the agent service cannot say.
inline constexpr std::string_view kDefaultContextDirectoryName = "caldermoss_context";
inline constexpr std::string_view kDefaultSkillIndexPath = "caldermoss_context/skills/index.md";

enum class RunContextSmokeCheckStatus : std::uint8_t { passed, unavailable, validation_failed };
inline constexpr auto kRunContextSmokeCheckStatusNames =
    named_enum::name_table<RunContextSmokeCheckStatus::validation_failed>(
        {"passed", "unavailable", "validation_failed"});
constexpr const auto& enum_names(RunContextSmokeCheckStatus) {
  return kRunContextSmokeCheckStatusNames;
}

enum class RunContextProviderMaterializationStatus : std::uint8_t {
  materialized,
  rolled_back,
  validation_failed,
  unavailable
};
inline constexpr auto kRunContextProviderMaterializationStatusNames =
    named_enum::name_table<RunContextProviderMaterializationStatus::unavailable>(
        {"materialized", "rolled_back", "validation_failed", "unavailable"});
constexpr const auto& enum_names(RunContextProviderMaterializationStatus) {
  return kRunContextProviderMaterializationStatusNames;
}

struct RunContextMaterializerValidationError {
  std::string bundle_name;
  std::optional<shared_values::PromptProviderId> provider;
  std::string message;
};

struct RunContextMaterializerStatus {
  shared_values::BundleStatusKind status = shared_values::BundleStatusKind::unavailable;
  std::string context_directory_name;
  std::string skill_index_path;
  std::vector<shared_values::PromptProviderId> supported_providers;
  bool file_processor_codex_ready = false;
  bool file_processor_claude_ready = false;
  std::vector<RunContextMaterializerValidationError> validation_errors;
  std::optional<std::string> last_materialized_at;
  std::optional<std::string> last_error;

  // The default places, both coding agents supported, none ready.
  static RunContextMaterializerStatus unavailable(std::string message);
};

struct RunContextProviderMaterializationResult {
  shared_values::PromptProviderId provider = shared_values::PromptProviderId::codex_cli;
  std::string bundle_name;
  RunContextProviderMaterializationStatus status =
      RunContextProviderMaterializationStatus::unavailable;
  std::string context_directory_name;
  std::string skill_index_path;
  std::vector<std::string> generated_relative_paths;
  std::uint32_t generated_file_count = 0;
  std::vector<std::string> skill_refs;
  std::vector<std::string> tool_refs;
  bool rolled_back = false;
  std::vector<std::string> audit_event_ids;
  std::optional<std::string> materialized_at;
  std::optional<std::string> rolled_back_at;
  std::optional<std::string> last_error;
};

struct RunContextMaterializerSmokeCheckResult {
  RunContextSmokeCheckStatus status = RunContextSmokeCheckStatus::unavailable;
  std::string context_directory_name;
  std::string skill_index_path;
  std::vector<RunContextProviderMaterializationResult> provider_results;
  std::uint32_t generated_file_count = 0;
  std::optional<std::string> materialized_at;
  std::optional<std::string> rolled_back_at;
  std::optional<std::string> last_error;

  // The default places, no results.
  static RunContextMaterializerSmokeCheckResult unavailable(std::string message);
};

shared_values::Read<RunContextMaterializerStatus> read_materializer_status(
    const json::Value& value);
shared_values::Read<RunContextMaterializerSmokeCheckResult> read_smoke_check_result(
    const json::Value& value);
json::Value to_json(const RunContextMaterializerValidationError& error);
json::Value to_json(const RunContextMaterializerStatus& status);
json::Value to_json(const RunContextProviderMaterializationResult& result);
json::Value to_json(const RunContextMaterializerSmokeCheckResult& result);

RunContextMaterializerStatus get_agent_run_context_materializer_status(
    const sidecar::SidecarSupervisor& supervisor);
// Each call asks for a check of its own: two calls, two checks.
RunContextMaterializerSmokeCheckResult run_agent_run_context_materializer_smoke_check(
    const sidecar::SidecarSupervisor& supervisor);

}  // namespace caldermoss::agent_bundles::run_context_materializer
