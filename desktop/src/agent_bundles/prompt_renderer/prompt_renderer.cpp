/*
 * Reads the sidecar's report on rendered agent prompts into typed records and writes them back out
 * as JSON. read_renderer_status handles the top-level object and calls read_plan for each plan and
 * the local read_validation_error for each error. State is kept at two levels: the renderer has a
 * status and last error, and so does each plan, so one plan can report trouble independently of
 * the whole. A failed fetch also comes back as a renderer status, not as a separate error type.
 */
#include "agent_bundles/prompt_renderer/prompt_renderer.hpp"

#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::agent_bundles::prompt_renderer {

namespace sv = shared_values;
using json::ObjectReader;

namespace {

// Reads one plan, which belongs to a single pair of bundle and provider. Delivery modes are kept
// as free text, not as enumerations, so a new mode name passes through unchanged.
sv::Read<AgentPromptPlanSummary> read_plan(ObjectReader& r) {
  AgentPromptPlanSummary out;
  CALDERMOSS_TRY_ASSIGN(out.bundle_name, r.string("bundleName"));
  CALDERMOSS_TRY_ASSIGN(out.provider, sv::choice<sv::PromptProviderId>(r, "provider"));
  // The plan's own state, drawn from the same enumeration as the renderer's but read separately;
  // neither is derived from the other.
  CALDERMOSS_TRY_ASSIGN(out.status, sv::choice<sv::BundleStatusKind>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(out.instruction_delivery, r.string("instructionDelivery"));
  CALDERMOSS_TRY_ASSIGN(out.skill_delivery, r.string("skillDelivery"));
  CALDERMOSS_TRY_ASSIGN(out.context_directory_name, r.string("contextDirectoryName"));
  CALDERMOSS_TRY_ASSIGN(out.skill_index_path, r.string("skillIndexPath"));
  CALDERMOSS_TRY_ASSIGN(out.section_titles, sv::texts(r, "sectionTitles"));
  CALDERMOSS_TRY_ASSIGN(out.tool_refs, sv::texts(r, "toolRefs"));
  CALDERMOSS_TRY_ASSIGN(out.skill_refs, sv::texts(r, "skillRefs"));
  CALDERMOSS_TRY_ASSIGN(out.output_contract, sv::output_contract(r, "outputContract"));
  CALDERMOSS_TRY_ASSIGN(out.includes_mcp_guidance, r.boolean("includesMcpGuidance"));
  CALDERMOSS_TRY_ASSIGN(out.includes_finalization_rule, r.boolean("includesFinalizationRule"));
  CALDERMOSS_TRY_ASSIGN(out.rendered_at, r.optional_string("renderedAt"));
  CALDERMOSS_TRY_ASSIGN(out.last_error, r.optional_string("lastError"));
  return out;
}

// Local counterpart of sv::read_validation_error, with a record type of its own that can name a
// provider.
sv::Read<AgentPromptRendererValidationError> read_validation_error(ObjectReader& r) {
  AgentPromptRendererValidationError out;
  CALDERMOSS_TRY_ASSIGN(out.bundle_name, r.string("bundleName"));
  // Optional, unlike the provider of a plan, so an error can concern a bundle without being tied
  // to one provider.
  CALDERMOSS_TRY_ASSIGN(out.provider, sv::optional_choice<sv::PromptProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(out.message, r.string("message"));
  return out;
}

}  // namespace

// The plan count, the readiness flags and the lists keep their default-constructed values; only
// the state and the message carry information.
AgentPromptRendererStatus AgentPromptRendererStatus::unavailable(std::string message) {
  AgentPromptRendererStatus out;
  out.status = sv::BundleStatusKind::unavailable;
  out.last_error = std::move(message);
  return out;
}

// Any refusal from a nested plan or error record travels up through the list readers as this
// function's own result, since they share the Read form.
sv::Read<AgentPromptRendererStatus> read_renderer_status(const json::Value& value) {
  CALDERMOSS_TRY(r, sv::record_of(value));
  AgentPromptRendererStatus out;
  CALDERMOSS_TRY_ASSIGN(out.status, sv::choice<sv::BundleStatusKind>(r, "status"));
  // Stored as sent, without a check against plans: promptPlanCount 4 with three plans gives a
  // count of 4 and a list of three.
  CALDERMOSS_TRY_ASSIGN(out.prompt_plan_count, sv::count(r, "promptPlanCount"));
  CALDERMOSS_TRY_ASSIGN(out.file_processor_codex_ready, r.boolean("fileProcessorCodexReady"));
  CALDERMOSS_TRY_ASSIGN(out.file_processor_claude_ready, r.boolean("fileProcessorClaudeReady"));
  CALDERMOSS_TRY_ASSIGN(out.plans, sv::records(r, "plans", read_plan));
  // The unqualified name picks the reader from this file. The instruction bundle and audit readers
  // pass the shared one with the sv:: prefix, which is not interchangeable with it here.
  CALDERMOSS_TRY_ASSIGN(out.validation_errors,
                        sv::records(r, "validationErrors", read_validation_error));
  CALDERMOSS_TRY_ASSIGN(out.last_rendered_at, r.optional_string("lastRenderedAt"));
  CALDERMOSS_TRY_ASSIGN(out.last_error, r.optional_string("lastError"));
  return out;
}

// Optionals go through sv::nullable and enumerations through sv::name_of, mirroring
// optional_string and choice in read_plan; a new field needs a line in both functions.
json::Value to_json(const AgentPromptPlanSummary& plan) {
  json::Value out = json::Value::object();
  out["bundleName"] = plan.bundle_name;
  out["provider"] = sv::name_of(plan.provider);
  out["status"] = sv::name_of(plan.status);
  out["instructionDelivery"] = plan.instruction_delivery;
  out["skillDelivery"] = plan.skill_delivery;
  out["contextDirectoryName"] = plan.context_directory_name;
  out["skillIndexPath"] = plan.skill_index_path;
  out["sectionTitles"] = sv::texts_of(plan.section_titles);
  out["toolRefs"] = sv::texts_of(plan.tool_refs);
  out["skillRefs"] = sv::texts_of(plan.skill_refs);
  out["outputContract"] = to_json(plan.output_contract);
  out["includesMcpGuidance"] = plan.includes_mcp_guidance;
  out["includesFinalizationRule"] = plan.includes_finalization_rule;
  out["renderedAt"] = sv::nullable(plan.rendered_at);
  out["lastError"] = sv::nullable(plan.last_error);
  return out;
}

// The provider key is written even when the error names none, so a receiver can tell the two cases
// apart by the value, not by the key's presence.
json::Value to_json(const AgentPromptRendererValidationError& error) {
  json::Value out = json::Value::object();
  out["bundleName"] = error.bundle_name;
  out["provider"] = sv::nullable(error.provider);
  out["message"] = error.message;
  return out;
}

// The renderer's lastError is written here and each plan's own is written with the plan, so a
// plan's failure is not copied up to this level.
json::Value to_json(const AgentPromptRendererStatus& status) {
  json::Value out = json::Value::object();
  out["status"] = sv::name_of(status.status);
  out["promptPlanCount"] = status.prompt_plan_count;
  out["fileProcessorCodexReady"] = status.file_processor_codex_ready;
  out["fileProcessorClaudeReady"] = status.file_processor_claude_ready;
  out["plans"] = sv::list_of(status.plans);
  out["validationErrors"] = sv::list_of(status.validation_errors);
  out["lastRenderedAt"] = sv::nullable(status.last_rendered_at);
  out["lastError"] = sv::nullable(status.last_error);
  return out;
}

// Yields a status in every case; a caller that needs to know whether the sidecar answered has to
// inspect the status field.
AgentPromptRendererStatus get_agent_prompt_renderer_status(
    const sidecar::SidecarSupervisor& supervisor) {
  // read_renderer_status is handed over as the parser for the reply, so its refusals and the
  // fetch's own failures both pass through or_unavailable.
  return sv::or_unavailable(sidecar::supervisor_http::get_sidecar_json<AgentPromptRendererStatus>(
      supervisor, kStatusPath, read_renderer_status));
}

}  // namespace caldermoss::agent_bundles::prompt_renderer
