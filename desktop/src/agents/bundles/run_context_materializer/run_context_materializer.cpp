/*
 * Covers two exchanges with the agent service about run contexts: fetching the materializer's
 * status, and asking for a smoke check that reports a result per provider. Both answers pass
 * through constexpr field tables that also write them for the page. The tables for validation
 * errors and provider results are nested in the larger ones and so come first. When a request or
 * its reading fails, the caller gets that type's unavailable record, which still carries the
 * default directory and index path.
 */
#include "agents/bundles/run_context_materializer/run_context_materializer.hpp"

#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::agent_bundles::run_context_materializer {

namespace sv = shared_values;

namespace {

namespace record = json::record;
using record::Bool;
using record::Text;

// Same shape as the prompt renderer's errors, from the same template but for this module's own
// type.
constexpr auto kValidationError =
    sv::provider_validation_error<RunContextMaterializerValidationError>();

using R = RunContextProviderMaterializationResult;
// `status` has an enumeration of its own here, not the `BundleStatusKind` of the materializer as a
// whole. `rolledBack` is required while `rolledBackAt` may be null, so the flag, not the time, is
// what tells whether a rollback took place.
constexpr auto kProviderResult = record::fields<R>(
    sv::kForm, record::required<sv::Choice<sv::PromptProviderId>>("provider", &R::provider),
    record::required<Text>("bundleName", &R::bundle_name),
    record::required<sv::Choice<RunContextProviderMaterializationStatus>>("status", &R::status),
    record::required<Text>("contextDirectoryName", &R::context_directory_name),
    record::required<Text>("skillIndexPath", &R::skill_index_path),
    record::required<record::Texts>("generatedRelativePaths", &R::generated_relative_paths),
    record::required<sv::Count>("generatedFileCount", &R::generated_file_count),
    record::required<record::Texts>("skillRefs", &R::skill_refs),
    record::required<record::Texts>("toolRefs", &R::tool_refs),
    record::required<Bool>("rolledBack", &R::rolled_back),
    record::required<record::Texts>("auditEventIds", &R::audit_event_ids),
    record::or_null<Text>("materializedAt", &R::materialized_at),
    record::or_null<Text>("rolledBackAt", &R::rolled_back_at),
    record::or_null<Text>("lastError", &R::last_error));

using S = RunContextMaterializerStatus;
// `supportedProviders` is a list of enumeration values, so a provider new to the service also has
// to be added to `PromptProviderId`.
constexpr auto kStatus = record::fields<S>(
    sv::kForm, record::required<sv::Choice<sv::BundleStatusKind>>("status", &S::status),
    record::required<Text>("contextDirectoryName", &S::context_directory_name),
    record::required<Text>("skillIndexPath", &S::skill_index_path),
    record::required<sv::Choices<sv::PromptProviderId>>("supportedProviders",
                                                        &S::supported_providers),
    record::required<Bool>("fileProcessorCodexReady", &S::file_processor_codex_ready),
    record::required<Bool>("fileProcessorClaudeReady", &S::file_processor_claude_ready),
    record::required<record::List<record::Of<kValidationError>>>("validationErrors",
                                                                 &S::validation_errors),
    record::or_null<Text>("lastMaterializedAt", &S::last_materialized_at),
    record::or_null<Text>("lastError", &S::last_error));

using C = RunContextMaterializerSmokeCheckResult;
// `generatedFileCount` stands beside the counts inside `providerResults` and is not summed from
// them on this side: two results of 3 files each do not make it 6 unless the service says so.
constexpr auto kSmokeCheck = record::fields<C>(
    sv::kForm, record::required<sv::Choice<RunContextSmokeCheckStatus>>("status", &C::status),
    record::required<Text>("contextDirectoryName", &C::context_directory_name),
    record::required<Text>("skillIndexPath", &C::skill_index_path),
    record::required<record::List<record::Of<kProviderResult>>>("providerResults",
                                                                &C::provider_results),
    record::required<sv::Count>("generatedFileCount", &C::generated_file_count),
    record::or_null<Text>("materializedAt", &C::materialized_at),
    record::or_null<Text>("rolledBackAt", &C::rolled_back_at),
    record::or_null<Text>("lastError", &C::last_error));

}  // namespace

// Unlike the unavailable records of the other views, this one fills in more than the status and
// the reason.
RunContextMaterializerStatus RunContextMaterializerStatus::unavailable(std::string message) {
  RunContextMaterializerStatus out;
  out.status = sv::BundleStatusKind::unavailable;
  // Both are required text in `kStatus`, so the page gets the usual names even when the service
  // gave none.
  out.context_directory_name = kDefaultContextDirectoryName;
  out.skill_index_path = kDefaultSkillIndexPath;
  // A fixed list for the fallback only; a status that was read has the service's list instead. A
  // provider added to the enumeration has to be added here by hand.
  out.supported_providers = {sv::PromptProviderId::codex_cli,
                             sv::PromptProviderId::claude_code_cli};
  out.last_error = std::move(message);
  return out;
}

// Sets no provider results: a check that could not be requested or read says nothing about any
// single provider.
RunContextMaterializerSmokeCheckResult RunContextMaterializerSmokeCheckResult::unavailable(
    std::string message) {
  RunContextMaterializerSmokeCheckResult out;
  // The smoke check's own enumeration, separate from the one in the status record although both
  // have an `unavailable`.
  out.status = RunContextSmokeCheckStatus::unavailable;
  out.context_directory_name = kDefaultContextDirectoryName;
  out.skill_index_path = kDefaultSkillIndexPath;
  out.last_error = std::move(message);
  return out;
}

// Fails with the reason and does not fall back to `unavailable`.
sv::Read<RunContextMaterializerStatus> read_materializer_status(const json::Value& value) {
  return record::read(kStatus, value);
}

sv::Read<RunContextMaterializerSmokeCheckResult> read_smoke_check_result(const json::Value& value) {
  return record::read(kSmokeCheck, value);
}

json::Value to_json(const RunContextMaterializerValidationError& error) {
  return record::write(kValidationError, error);
}

json::Value to_json(const RunContextMaterializerStatus& status) {
  return record::write(kStatus, status);
}

// For one provider's result alone; those inside a smoke check are written through
// `kProviderResult`, which is therefore the place to change their form.
json::Value to_json(const RunContextProviderMaterializationResult& result) {
  return record::write(kProviderResult, result);
}

json::Value to_json(const RunContextMaterializerSmokeCheckResult& result) {
  return record::write(kSmokeCheck, result);
}

RunContextMaterializerStatus get_agent_run_context_materializer_status(
    const sidecar::SidecarSupervisor& supervisor) {
  return sv::or_unavailable(sv::get_view<kStatus>(supervisor, kStatusPath));
}

// The supervisor is the sole input: the caller chooses neither providers nor paths.
RunContextMaterializerSmokeCheckResult run_agent_run_context_materializer_smoke_check(
    const sidecar::SidecarSupervisor& supervisor) {
  // An explicit empty object, because a default-made JSON value is null and would be sent as
  // `null` rather than `{}`. It is passed by address below and outlives the call.
  const json::Value body = json::Value::object();
  // A POST with a body, so it names the method itself through `request_view`, where the status
  // above uses `get_view`. A failure becomes the smoke check's unavailable result, so calling this
  // needs no error handling beyond looking at `status`.
  return sv::or_unavailable(sv::request_view<kSmokeCheck>(
      supervisor, sidecar::loopback_client::Method::post, kSmokeCheckPath, &body));
}

}  // namespace caldermoss::agent_bundles::run_context_materializer
