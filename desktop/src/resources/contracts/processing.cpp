/*
 * Converts the processing status, its nested parts and the saved processor preferences between
 * JSON and structs, and builds the bodies of two requests. Small tables for formats, capabilities,
 * readiness, providers and activity are combined into the status table, which also calls the file
 * record reader for each resource. Readers and writers share these tables, while the request
 * bodies are put together by hand since nothing reads them back here.
 */
#include "resources/contracts/processing.hpp"

#include "resources/wire/form.hpp"
#include "resources/wire/wire.hpp"

namespace caldermoss::resources::contracts {
namespace {

namespace record = json::record;
using record::Text;
using record::Texts;
using wire::kForm;

using Fm = ArtifactAnalysisFormat;
// Only maxFileBytes may be left out, and it then reads as 0. That 0 means no limit was stated for
// this format, and it is written back as 0 rather than omitted.
constexpr auto kFormat = record::fields<Fm>(
    kForm, record::required<record::Enum<ArtifactAnalysisModality>>("modality", &Fm::modality),
    record::required<Texts>("extensions", &Fm::extensions),
    record::required<Texts>("acceptedMimeTypes", &Fm::accepted_mime_types),
    record::required<Text>("providerMimeType", &Fm::provider_mime_type),
    record::defaulted<record::U64>("maxFileBytes", &Fm::max_file_bytes));

using C = ArtifactAnalysisCapabilities;
// Here maxFileBytes is required, unlike the field of the same name in a format. Sizes are 64-bit,
// while schemaVersion has to fit 0 to 255. The version is stored without being compared to a known
// one.
constexpr auto kCapabilities = record::fields<C>(
    kForm, record::required<record::Int<std::uint8_t>>("schemaVersion", &C::schema_version),
    record::required<Text>("provider", &C::provider),
    record::required<Text>("modelId", &C::model_id),
    record::required<Text>("modelLabel", &C::model_label),
    record::required<record::U64>("maxFileBytes", &C::max_file_bytes),
    record::required<record::List<record::Of<kFormat>>>("formats", &C::formats));

using A = ArtifactAnalysisReadiness;
// configured and status are read separately, so configured true beside a status of "invalid" is a
// legitimate reading.
constexpr auto kReadiness = record::fields<A>(
    kForm, record::required<record::Enum<ArtifactAnalysisReadinessStatus>>("status", &A::status),
    record::required<record::Bool>("configured", &A::configured),
    record::required<Text>("modelId", &A::model_id),
    record::or_null<Text>("validatedAt", &A::validated_at),
    record::or_null<Text>("lastError", &A::last_error),
    record::or_null<Text>("repairAction", &A::repair_action));

using P = ResourceProviderStatus;
// The provider must be one of the external agents; "automatic" has no enumerator in that type.
constexpr auto kProviderStatus = record::fields<P>(
    kForm, record::required<record::Enum<ExternalAgentProviderId>>("provider", &P::provider),
    record::required<record::Bool>("ready", &P::ready),
    record::or_null<Text>("lastError", &P::last_error));

using Ac = ResourceActivityRecord;
// type and severity are plain text rather than enums, so a word this application has never met
// still passes through to the page.
constexpr auto kActivity = record::fields<Ac>(
    kForm, record::required<Text>("id", &Ac::id), record::required<Text>("type", &Ac::type),
    record::required<Text>("severity", &Ac::severity),
    record::required<Text>("message", &Ac::message),
    record::or_null<Text>("resourceId", &Ac::resource_id),
    record::required<Text>("createdAt", &Ac::created_at),
    // Required even when null.
    record::required<record::Sorted>("metadata", &Ac::metadata));

using S = ResourceProcessingStatus;
// The two provider fields differ in type on purpose: preferredProvider may be "automatic", but
// resolvedProvider has to name a concrete agent. With a preference of "automatic", the reply could
// resolve to "codex_cli". The lists are required even when there is nothing to report, so an idle
// service sends [] and not a missing name. maxConcurrentRuns may be null, which is distinct from a
// limit of 0.
constexpr auto kProcessingStatus = record::fields<S>(
    kForm, record::required<record::Enum<ResourceProcessingStatusKind>>("status", &S::status),
    record::required<record::Enum<ResourceProcessorProviderPreference>>("preferredProvider",
                                                                        &S::preferred_provider),
    record::required<record::Enum<ExternalAgentProviderId>>("resolvedProvider",
                                                            &S::resolved_provider),
    record::required<record::Of<kCapabilities>>("artifactAnalysis", &S::artifact_analysis),
    record::required<record::Of<kReadiness>>("artifactAnalysisReadiness",
                                             &S::artifact_analysis_readiness),
    record::required<record::Int<std::uint32_t>>("activeRunCount", &S::active_run_count),
    record::or_null<record::Int<std::uint32_t>>("maxConcurrentRuns", &S::max_concurrent_runs),
    record::required<Texts>("supportedFileFamilies", &S::supported_file_families),
    record::required<record::List<record::Of<kProviderStatus>>>("providers", &S::providers),
    record::required<record::List<record::Calls<read_file_record>>>("resources", &S::resources),
    record::required<record::List<record::Of<kActivity>>>("activity", &S::activity),
    record::or_null<Text>("lastError", &S::last_error));

using Pr = ResourceProcessorPreferences;
// updatedAt may be null, so preferences with no recorded save time still read.
constexpr auto kPreferences =
    record::fields<Pr>(kForm,
                       record::required<record::Enum<ResourceProcessorProviderPreference>>(
                           "defaultProvider", &Pr::default_provider),
                       record::or_null<Text>("updatedAt", &Pr::updated_at));

}  // namespace

// Reads a capabilities object that arrives by itself, using the table that the status applies to
// its "artifactAnalysis" member.
std::expected<ArtifactAnalysisCapabilities, json::ReadError> read_artifact_analysis_capabilities(
    const json::Value& value, std::string_view path) {
  return wire::read<kCapabilities>(value, path);
}

// There is no partial result: if the tenth file record is malformed, the nine good ones are not
// returned either.
std::expected<ResourceProcessingStatus, json::ReadError> read_processing_status(
    const json::Value& value, std::string_view path) {
  return wire::read<kProcessingStatus>(value, path);
}

// Gives the choice as the reply states it; "automatic" is kept and not turned into an agent.
std::expected<ResourceProcessorPreferences, json::ReadError> read_processor_preferences(
    const json::Value& value, std::string_view path) {
  return wire::read<kPreferences>(value, path);
}

// The parts below have writers but no separate readers, as they are read only inside a larger
// record.
json::Value to_json(const ArtifactAnalysisFormat& format) {
  return record::write(kFormat, format);
}

json::Value to_json(const ArtifactAnalysisCapabilities& capabilities) {
  return record::write(kCapabilities, capabilities);
}

// Missing times, errors and repair hints are written as null, so the page finds every name
// present.
json::Value to_json(const ArtifactAnalysisReadiness& readiness) {
  return record::write(kReadiness, readiness);
}

json::Value to_json(const ResourceProviderStatus& status) {
  return record::write(kProviderStatus, status);
}

// Metadata is carried as raw JSON and is not interpreted on the way out.
json::Value to_json(const ResourceActivityRecord& activity) {
  return record::write(kActivity, activity);
}

// Writes the nested records through their own tables, so a change to one of those shows up here
// too.
json::Value to_json(const ResourceProcessingStatus& status) {
  return record::write(kProcessingStatus, status);
}

json::Value to_json(const ResourceProcessorPreferences& preferences) {
  return record::write(kPreferences, preferences);
}

// The choice is always sent by name. Picking automatic gives {"defaultProvider": "automatic"}, not
// null or an empty object.
json::Value save_preferences_body(ResourceProcessorProviderPreference default_provider) {
  json::Value out = json::Value::object();
  out["defaultProvider"] = wire::name_of(default_provider);
  return out;
}

json::Value process_body(std::optional<ExternalAgentProviderId> provider) {
  json::Value out = json::Value::object();
  // The name is present in both cases: codex_cli gives {"provider": "codex_cli"} and no choice
  // gives {"provider": null}. The optional is tested before it is dereferenced, and the null is
  // spelled as a json::Value because both arms of the conditional need a common type.
  out["provider"] = provider ? wire::name_of(*provider) : json::Value(nullptr);
  return out;
}

}  // namespace caldermoss::resources::contracts
