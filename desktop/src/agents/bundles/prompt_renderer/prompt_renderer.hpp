#pragma once

// The agent service's prompt renderer: the plan it renders for each bundle and coding agent, as
// it reports them. The caller always gets a status; when none can be had, the unavailable one
// that says why.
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

namespace caldermoss::agent_bundles::prompt_renderer {

inline constexpr std::string_view kStatusPath = "/agent-bundles/prompt-renderer/status";

struct AgentPromptPlanSummary {
  std::string bundle_name;
  shared_values::PromptProviderId provider = shared_values::PromptProviderId::codex_cli;
  shared_values::BundleStatusKind status = shared_values::BundleStatusKind::unavailable;
  std::string instruction_delivery;
  std::string skill_delivery;
  std::string context_directory_name;
  std::string skill_index_path;
  std::vector<std::string> section_titles;
  std::vector<std::string> tool_refs;
  std::vector<std::string> skill_refs;
  shared_values::OutputContract output_contract;
  bool includes_mcp_guidance = false;
  bool includes_finalization_rule = false;
  std::optional<std::string> rendered_at;
  std::optional<std::string> last_error;
};

struct AgentPromptRendererValidationError {
  std::string bundle_name;
  std::optional<shared_values::PromptProviderId> provider;
  std::string message;
};

struct AgentPromptRendererStatus {
  shared_values::BundleStatusKind status = shared_values::BundleStatusKind::unavailable;
  std::uint32_t prompt_plan_count = 0;
  bool file_processor_codex_ready = false;
  bool file_processor_claude_ready = false;
  std::vector<AgentPromptPlanSummary> plans;
  std::vector<AgentPromptRendererValidationError> validation_errors;
  std::optional<std::string> last_rendered_at;
  std::optional<std::string> last_error;

  static AgentPromptRendererStatus unavailable(std::string message);
};

shared_values::Read<AgentPromptRendererStatus> read_renderer_status(const json::Value& value);
json::Value to_json(const AgentPromptPlanSummary& plan);
json::Value to_json(const AgentPromptRendererValidationError& error);
json::Value to_json(const AgentPromptRendererStatus& status);

AgentPromptRendererStatus get_agent_prompt_renderer_status(
    const sidecar::SidecarSupervisor& supervisor);

}  // namespace caldermoss::agent_bundles::prompt_renderer
