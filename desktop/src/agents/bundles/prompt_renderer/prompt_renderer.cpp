/*
 * Brings the prompt renderer's state from the agent service to the page. A status holds a list of
 * plans and a list of validation errors, each with a field table of its own that the status table
 * nests, so those two tables must be defined first. Reading, writing and the command share the
 * tables, and a failed request gives an unavailable status instead of an error.
 */
#include "agents/bundles/prompt_renderer/prompt_renderer.hpp"

#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::agent_bundles::prompt_renderer {

namespace sv = shared_values;

namespace {

namespace record = json::record;
using record::Bool;
using record::Text;

using P = AgentPromptPlanSummary;
// A plan has its own `status` and `lastError`, apart from those of the whole renderer, so one plan
// can report a failure while the others are fine. The delivery fields are plain text, not
// enumerations, so a new wording from the service needs no change here.
constexpr auto kPlan = record::fields<P>(
    sv::kForm, record::required<Text>("bundleName", &P::bundle_name),
    record::required<sv::Choice<sv::PromptProviderId>>("provider", &P::provider),
    record::required<sv::Choice<sv::BundleStatusKind>>("status", &P::status),
    record::required<Text>("instructionDelivery", &P::instruction_delivery),
    record::required<Text>("skillDelivery", &P::skill_delivery),
    record::required<Text>("contextDirectoryName", &P::context_directory_name),
    record::required<Text>("skillIndexPath", &P::skill_index_path),
    record::required<record::Texts>("sectionTitles", &P::section_titles),
    record::required<record::Texts>("toolRefs", &P::tool_refs),
    record::required<record::Texts>("skillRefs", &P::skill_refs),
    record::required<record::Of<sv::kOutputContract>>("outputContract", &P::output_contract),
    record::required<Bool>("includesMcpGuidance", &P::includes_mcp_guidance),
    record::required<Bool>("includesFinalizationRule", &P::includes_finalization_rule),
    record::or_null<Text>("renderedAt", &P::rendered_at),
    record::or_null<Text>("lastError", &P::last_error));

// Built from a template that the run context materializer also uses for its errors; a change to
// that template alters the JSON of both.
constexpr auto kValidationError =
    sv::provider_validation_error<AgentPromptRendererValidationError>();

using S = AgentPromptRendererStatus;
// `promptPlanCount` and the two ready flags are the service's own statements; none is worked out
// from `plans`.
constexpr auto kStatus = record::fields<S>(
    sv::kForm, record::required<sv::Choice<sv::BundleStatusKind>>("status", &S::status),
    record::required<sv::Count>("promptPlanCount", &S::prompt_plan_count),
    record::required<Bool>("fileProcessorCodexReady", &S::file_processor_codex_ready),
    record::required<Bool>("fileProcessorClaudeReady", &S::file_processor_claude_ready),
    record::required<record::List<record::Of<kPlan>>>("plans", &S::plans),
    record::required<record::List<record::Of<kValidationError>>>("validationErrors",
                                                                 &S::validation_errors),
    record::or_null<Text>("lastRenderedAt", &S::last_rendered_at),
    record::or_null<Text>("lastError", &S::last_error));

}  // namespace

// Both ready flags stay false, so a page that looks at nothing else still treats the renderer as
// not ready.
AgentPromptRendererStatus AgentPromptRendererStatus::unavailable(std::string message) {
  AgentPromptRendererStatus out;
  out.status = sv::BundleStatusKind::unavailable;
  out.last_error = std::move(message);
  return out;
}

// For a value already at hand; the reason for a failure is kept for the caller.
sv::Read<AgentPromptRendererStatus> read_renderer_status(const json::Value& value) {
  return record::read(kStatus, value);
}

json::Value to_json(const AgentPromptPlanSummary& plan) {
  return record::write(kPlan, plan);
}

// Has its own overload because the error type belongs to this module, though its table comes from
// the shared template.
json::Value to_json(const AgentPromptRendererValidationError& error) {
  return record::write(kValidationError, error);
}

json::Value to_json(const AgentPromptRendererStatus& status) {
  return record::write(kStatus, status);
}

// Has no error result: a caller learns of a failure from `status` and `last_error`.
AgentPromptRendererStatus get_agent_prompt_renderer_status(
    const sidecar::SidecarSupervisor& supervisor) {
  return sv::or_unavailable(sv::get_view<kStatus>(supervisor, kStatusPath));
}

}  // namespace caldermoss::agent_bundles::prompt_renderer
