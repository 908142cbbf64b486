#include "agent_bundles/run_context_materializer/run_context_materializer.hpp"

#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::agent_bundles::run_context_materializer {

namespace sv = shared_values;
namespace http = sidecar::supervisor_http;
using json::ObjectReader;

namespace {

sv::Read<RunContextMaterializerValidationError> read_validation_error(ObjectReader& r) {
  RunContextMaterializerValidationError out;
  CALDERMOSS_TRY_ASSIGN(out.bundle_name, r.string("bundleName"));
  CALDERMOSS_TRY_ASSIGN(out.provider, sv::optional_choice<sv::PromptProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(out.message, r.string("message"));
  return out;
}

sv::Read<RunContextProviderMaterializationResult> read_provider_result(ObjectReader& r) {
  RunContextProviderMaterializationResult out;
  CALDERMOSS_TRY_ASSIGN(out.provider, sv::choice<sv::PromptProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(out.bundle_name, r.string("bundleName"));
  CALDERMOSS_TRY_ASSIGN(out.status,
                        sv::choice<RunContextProviderMaterializationStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(out.context_directory_name, r.string("contextDirectoryName"));
  CALDERMOSS_TRY_ASSIGN(out.skill_index_path, r.string("skillIndexPath"));
  CALDERMOSS_TRY_ASSIGN(out.generated_relative_paths, sv::texts(r, "generatedRelativePaths"));
  CALDERMOSS_TRY_ASSIGN(out.generated_file_count, sv::count(r, "generatedFileCount"));
  CALDERMOSS_TRY_ASSIGN(out.skill_refs, sv::texts(r, "skillRefs"));
  CALDERMOSS_TRY_ASSIGN(out.tool_refs, sv::texts(r, "toolRefs"));
  CALDERMOSS_TRY_ASSIGN(out.rolled_back, r.boolean("rolledBack"));
  CALDERMOSS_TRY_ASSIGN(out.audit_event_ids, sv::texts(r, "auditEventIds"));
  CALDERMOSS_TRY_ASSIGN(out.materialized_at, r.optional_string("materializedAt"));
  CALDERMOSS_TRY_ASSIGN(out.rolled_back_at, r.optional_string("rolledBackAt"));
  CALDERMOSS_TRY_ASSIGN(out.last_error, r.optional_string("lastError"));
  return out;
}

}  // namespace

RunContextMaterializerStatus RunContextMaterializerStatus::unavailable(std::string message) {
  RunContextMaterializerStatus out;
  out.status = sv::BundleStatusKind::unavailable;
  out.context_directory_name = kDefaultContextDirectoryName;
  out.skill_index_path = kDefaultSkillIndexPath;
  out.supported_providers = {sv::PromptProviderId::codex_cli,
                             sv::PromptProviderId::claude_code_cli};
  out.last_error = std::move(message);
  return out;
}

RunContextMaterializerSmokeCheckResult RunContextMaterializerSmokeCheckResult::unavailable(
    std::string message) {
  RunContextMaterializerSmokeCheckResult out;
  out.status = RunContextSmokeCheckStatus::unavailable;
  out.context_directory_name = kDefaultContextDirectoryName;
  out.skill_index_path = kDefaultSkillIndexPath;
  out.last_error = std::move(message);
  return out;
}

sv::Read<RunContextMaterializerStatus> read_materializer_status(const json::Value& value) {
  CALDERMOSS_TRY(r, sv::record_of(value));
  RunContextMaterializerStatus out;
  CALDERMOSS_TRY_ASSIGN(out.status, sv::choice<sv::BundleStatusKind>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(out.context_directory_name, r.string("contextDirectoryName"));
  CALDERMOSS_TRY_ASSIGN(out.skill_index_path, r.string("skillIndexPath"));
  CALDERMOSS_TRY_ASSIGN(out.supported_providers,
                        sv::choices<sv::PromptProviderId>(r, "supportedProviders"));
  CALDERMOSS_TRY_ASSIGN(out.file_processor_codex_ready, r.boolean("fileProcessorCodexReady"));
  CALDERMOSS_TRY_ASSIGN(out.file_processor_claude_ready, r.boolean("fileProcessorClaudeReady"));
  CALDERMOSS_TRY_ASSIGN(out.validation_errors,
                        sv::records(r, "validationErrors", read_validation_error));
  CALDERMOSS_TRY_ASSIGN(out.last_materialized_at, r.optional_string("lastMaterializedAt"));
  CALDERMOSS_TRY_ASSIGN(out.last_error, r.optional_string("lastError"));
  return out;
}

sv::Read<RunContextMaterializerSmokeCheckResult> read_smoke_check_result(const json::Value& value) {
  CALDERMOSS_TRY(r, sv::record_of(value));
  RunContextMaterializerSmokeCheckResult out;
  CALDERMOSS_TRY_ASSIGN(out.status, sv::choice<RunContextSmokeCheckStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(out.context_directory_name, r.string("contextDirectoryName"));
  CALDERMOSS_TRY_ASSIGN(out.skill_index_path, r.string("skillIndexPath"));
  CALDERMOSS_TRY_ASSIGN(out.provider_results,
                        sv::records(r, "providerResults", read_provider_result));
  CALDERMOSS_TRY_ASSIGN(out.generated_file_count, sv::count(r, "generatedFileCount"));
  CALDERMOSS_TRY_ASSIGN(out.materialized_at, r.optional_string("materializedAt"));
  CALDERMOSS_TRY_ASSIGN(out.rolled_back_at, r.optional_string("rolledBackAt"));
  CALDERMOSS_TRY_ASSIGN(out.last_error, r.optional_string("lastError"));
  return out;
}

json::Value to_json(const RunContextMaterializerValidationError& error) {
  json::Value out = json::Value::object();
  out["bundleName"] = error.bundle_name;
  out["provider"] = sv::nullable(error.provider);
  out["message"] = error.message;
  return out;
}

json::Value to_json(const RunContextMaterializerStatus& status) {
  json::Value out = json::Value::object();
  out["status"] = sv::name_of(status.status);
  out["contextDirectoryName"] = status.context_directory_name;
  out["skillIndexPath"] = status.skill_index_path;
  out["supportedProviders"] = sv::names_of(status.supported_providers);
  out["fileProcessorCodexReady"] = status.file_processor_codex_ready;
  out["fileProcessorClaudeReady"] = status.file_processor_claude_ready;
  out["validationErrors"] = sv::list_of(status.validation_errors);
  out["lastMaterializedAt"] = sv::nullable(status.last_materialized_at);
  out["lastError"] = sv::nullable(status.last_error);
  return out;
}

json::Value to_json(const RunContextProviderMaterializationResult& result) {
  json::Value out = json::Value::object();
  out["provider"] = sv::name_of(result.provider);
  out["bundleName"] = result.bundle_name;
  out["status"] = sv::name_of(result.status);
  out["contextDirectoryName"] = result.context_directory_name;
  out["skillIndexPath"] = result.skill_index_path;
  out["generatedRelativePaths"] = sv::texts_of(result.generated_relative_paths);
  out["generatedFileCount"] = result.generated_file_count;
  out["skillRefs"] = sv::texts_of(result.skill_refs);
  out["toolRefs"] = sv::texts_of(result.tool_refs);
  out["rolledBack"] = result.rolled_back;
  out["auditEventIds"] = sv::texts_of(result.audit_event_ids);
  out["materializedAt"] = sv::nullable(result.materialized_at);
  out["rolledBackAt"] = sv::nullable(result.rolled_back_at);
  out["lastError"] = sv::nullable(result.last_error);
  return out;
}

json::Value to_json(const RunContextMaterializerSmokeCheckResult& result) {
  json::Value out = json::Value::object();
  out["status"] = sv::name_of(result.status);
  out["contextDirectoryName"] = result.context_directory_name;
  out["skillIndexPath"] = result.skill_index_path;
  out["providerResults"] = sv::list_of(result.provider_results);
  out["generatedFileCount"] = result.generated_file_count;
  out["materializedAt"] = sv::nullable(result.materialized_at);
  out["rolledBackAt"] = sv::nullable(result.rolled_back_at);
  out["lastError"] = sv::nullable(result.last_error);
  return out;
}

RunContextMaterializerStatus get_agent_run_context_materializer_status(
    const sidecar::SidecarSupervisor& supervisor) {
  return sv::or_unavailable(http::get_sidecar_json<RunContextMaterializerStatus>(
      supervisor, kStatusPath, read_materializer_status));
}

RunContextMaterializerSmokeCheckResult run_agent_run_context_materializer_smoke_check(
    const sidecar::SidecarSupervisor& supervisor) {
  return sv::or_unavailable(http::post_sidecar_json<RunContextMaterializerSmokeCheckResult>(
      supervisor, kSmokeCheckPath, json::Value::object(), read_smoke_check_result));
}

}  // namespace caldermoss::agent_bundles::run_context_materializer
