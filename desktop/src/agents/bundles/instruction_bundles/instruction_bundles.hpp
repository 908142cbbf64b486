#pragma once

// The state of the agent service's instruction bundles, for the readiness snapshot. The page
// always gets a status: when the agent service cannot answer or its answer does not read, one
// that says "unavailable" and why.
//
// For the sources of the view modules: it needs the whole JSON library.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/bundles/shared_values/shared_values.hpp"
#include "agents/bundles/skills/skills.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_bundles::instruction_bundles {

inline constexpr std::string_view kStatusPath = "/agent-bundles/status";

struct AgentInstructionBundleSummary {
  std::string name;
  std::string display_name;
  shared_values::AgentBundleProfile profile = shared_values::AgentBundleProfile::cli_agent;
  std::optional<shared_values::LegacyAgentSourceType> legacy_source_type;
  std::vector<shared_values::LocalAgentTarget> local_targets;
  bool assignable = false;
  bool is_default = false;
  std::vector<std::string> tool_refs;
  std::vector<std::string> skill_refs;
  std::vector<skills::ForvaleGlobalSkillSummary> skill_summaries;
  std::uint32_t skill_count = 0;
  shared_values::OutputContract output_contract;
  std::optional<shared_values::MigrationClassification> migration_classification;
  std::optional<json::Value> dependency_readiness;
};

struct AgentInstructionBundleStatus {
  shared_values::BundleStatusKind status = shared_values::BundleStatusKind::unavailable;
  std::optional<std::string> source_root;
  std::uint32_t bundle_count = 0;
  std::uint32_t skill_count = 0;
  std::uint32_t invalid_count = 0;
  bool file_processor_ready = false;
  bool planning_agent_ready = false;
  bool pm_chat_ready = false;
  bool voice_bundle_ready = false;
  std::optional<json::Value> skill_registry;
  std::vector<AgentInstructionBundleSummary> bundles;
  std::vector<skills::ForvaleGlobalSkillSummary> skills;
  std::vector<shared_values::AgentBundleValidationError> validation_errors;
  std::optional<std::string> last_loaded_at;
  std::optional<std::string> last_error;

  // Nothing loaded, nothing ready, and why.
  static AgentInstructionBundleStatus unavailable(std::string message);
};

shared_values::Read<AgentInstructionBundleStatus> read_bundle_status(const json::Value& value);
json::Value to_json(const AgentInstructionBundleSummary& bundle);
json::Value to_json(const AgentInstructionBundleStatus& status);

AgentInstructionBundleStatus get_agent_instruction_bundle_status(
    const sidecar::SidecarSupervisor& supervisor);

}  // namespace caldermoss::agent_bundles::instruction_bundles
