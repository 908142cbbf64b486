#include "resources/contracts/processing.hpp"

#include "resources/wire/wire.hpp"

namespace caldermoss::resources::contracts {

using json::ObjectReader;
using json::ReadError;

namespace {

std::expected<std::vector<std::string>, ReadError> read_strings(const json::Value& value,
                                                                std::string_view path) {
  return project_tasks::record_forms::read_strings(value, path);
}

std::expected<ArtifactAnalysisFormat, ReadError> read_format(const json::Value& value,
                                                             std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ArtifactAnalysisFormat, ReadError> {
        ArtifactAnalysisFormat f;
        CALDERMOSS_TRY_ASSIGN(f.modality,
                              wire::enum_member<ArtifactAnalysisModality>(r, "modality"));
        CALDERMOSS_TRY_ASSIGN(f.extensions, wire::strings_member(r, "extensions"));
        CALDERMOSS_TRY_ASSIGN(f.accepted_mime_types, wire::strings_member(r, "acceptedMimeTypes"));
        CALDERMOSS_TRY_ASSIGN(f.provider_mime_type, r.string("providerMimeType"));
        CALDERMOSS_TRY(limit, wire::defaulted_member(r, "maxFileBytes"));
        if (limit != nullptr)
          CALDERMOSS_TRY_ASSIGN(f.max_file_bytes, r.u64("maxFileBytes"));
        return f;
      });
}

std::expected<ArtifactAnalysisReadiness, ReadError> read_readiness(const json::Value& value,
                                                                   std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ArtifactAnalysisReadiness, ReadError> {
        ArtifactAnalysisReadiness a;
        CALDERMOSS_TRY_ASSIGN(a.status,
                              wire::enum_member<ArtifactAnalysisReadinessStatus>(r, "status"));
        CALDERMOSS_TRY_ASSIGN(a.configured, r.boolean("configured"));
        CALDERMOSS_TRY_ASSIGN(a.model_id, r.string("modelId"));
        CALDERMOSS_TRY_ASSIGN(a.validated_at, r.optional_string("validatedAt"));
        CALDERMOSS_TRY_ASSIGN(a.last_error, r.optional_string("lastError"));
        CALDERMOSS_TRY_ASSIGN(a.repair_action, r.optional_string("repairAction"));
        return a;
      });
}

std::expected<ResourceProviderStatus, ReadError> read_provider_status(const json::Value& value,
                                                                      std::string_view path) {
  return wire::read_object(value, path, json::UnknownMembers::ignore,
                           [](ObjectReader& r) -> std::expected<ResourceProviderStatus, ReadError> {
                             ResourceProviderStatus p;
                             CALDERMOSS_TRY_ASSIGN(
                                 p.provider,
                                 wire::enum_member<ExternalAgentProviderId>(r, "provider"));
                             CALDERMOSS_TRY_ASSIGN(p.ready, r.boolean("ready"));
                             CALDERMOSS_TRY_ASSIGN(p.last_error, r.optional_string("lastError"));
                             return p;
                           });
}

std::expected<ResourceActivityRecord, ReadError> read_activity(const json::Value& value,
                                                               std::string_view path) {
  return wire::read_object(value, path, json::UnknownMembers::ignore,
                           [](ObjectReader& r) -> std::expected<ResourceActivityRecord, ReadError> {
                             ResourceActivityRecord a;
                             CALDERMOSS_TRY_ASSIGN(a.id, r.string("id"));
                             CALDERMOSS_TRY_ASSIGN(a.type, r.string("type"));
                             CALDERMOSS_TRY_ASSIGN(a.severity, r.string("severity"));
                             CALDERMOSS_TRY_ASSIGN(a.message, r.string("message"));
                             CALDERMOSS_TRY_ASSIGN(a.resource_id, r.optional_string("resourceId"));
                             CALDERMOSS_TRY_ASSIGN(a.created_at, r.string("createdAt"));
                             // Required even when null.
                             CALDERMOSS_TRY(metadata, r.value("metadata"));
                             a.metadata = wire::passed_on(*metadata);
                             return a;
                           });
}

}  // namespace

std::expected<ArtifactAnalysisCapabilities, ReadError> read_artifact_analysis_capabilities(
    const json::Value& value, std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ArtifactAnalysisCapabilities, ReadError> {
        ArtifactAnalysisCapabilities c;
        CALDERMOSS_TRY_ASSIGN(c.schema_version, r.integer<std::uint8_t>("schemaVersion"));
        CALDERMOSS_TRY_ASSIGN(c.provider, r.string("provider"));
        CALDERMOSS_TRY_ASSIGN(c.model_id, r.string("modelId"));
        CALDERMOSS_TRY_ASSIGN(c.model_label, r.string("modelLabel"));
        CALDERMOSS_TRY_ASSIGN(c.max_file_bytes, r.u64("maxFileBytes"));
        CALDERMOSS_TRY_ASSIGN(c.formats,
                              wire::list_member<ArtifactAnalysisFormat>(r, "formats", read_format));
        return c;
      });
}

std::expected<ResourceProcessingStatus, ReadError> read_processing_status(const json::Value& value,
                                                                          std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ResourceProcessingStatus, ReadError> {
        ResourceProcessingStatus s;
        CALDERMOSS_TRY_ASSIGN(s.status,
                              wire::enum_member<ResourceProcessingStatusKind>(r, "status"));
        CALDERMOSS_TRY_ASSIGN(
            s.preferred_provider,
            wire::enum_member<ResourceProcessorProviderPreference>(r, "preferredProvider"));
        CALDERMOSS_TRY_ASSIGN(s.resolved_provider,
                              wire::enum_member<ExternalAgentProviderId>(r, "resolvedProvider"));
        CALDERMOSS_TRY_ASSIGN(
            s.artifact_analysis,
            wire::member(r, "artifactAnalysis", read_artifact_analysis_capabilities));
        CALDERMOSS_TRY_ASSIGN(s.artifact_analysis_readiness,
                              wire::member(r, "artifactAnalysisReadiness", read_readiness));
        CALDERMOSS_TRY_ASSIGN(s.active_run_count, r.integer<std::uint32_t>("activeRunCount"));
        CALDERMOSS_TRY_ASSIGN(s.max_concurrent_runs,
                              r.optional_integer<std::uint32_t>("maxConcurrentRuns"));
        CALDERMOSS_TRY_ASSIGN(s.supported_file_families,
                              wire::member(r, "supportedFileFamilies", read_strings));
        CALDERMOSS_TRY_ASSIGN(s.providers, wire::list_member<ResourceProviderStatus>(
                                               r, "providers", read_provider_status));
        CALDERMOSS_TRY_ASSIGN(
            s.resources, wire::list_member<ResourceFileRecord>(r, "resources", read_file_record));
        CALDERMOSS_TRY_ASSIGN(
            s.activity, wire::list_member<ResourceActivityRecord>(r, "activity", read_activity));
        CALDERMOSS_TRY_ASSIGN(s.last_error, r.optional_string("lastError"));
        return s;
      });
}

std::expected<ResourceProcessorPreferences, ReadError> read_processor_preferences(
    const json::Value& value, std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ResourceProcessorPreferences, ReadError> {
        ResourceProcessorPreferences p;
        CALDERMOSS_TRY_ASSIGN(
            p.default_provider,
            wire::enum_member<ResourceProcessorProviderPreference>(r, "defaultProvider"));
        CALDERMOSS_TRY_ASSIGN(p.updated_at, r.optional_string("updatedAt"));
        return p;
      });
}

json::Value to_json(const ArtifactAnalysisFormat& format) {
  json::Value out = json::Value::object();
  out["modality"] = wire::name_of(format.modality);
  out["extensions"] = wire::strings(format.extensions);
  out["acceptedMimeTypes"] = wire::strings(format.accepted_mime_types);
  out["providerMimeType"] = format.provider_mime_type;
  out["maxFileBytes"] = format.max_file_bytes;
  return out;
}

json::Value to_json(const ArtifactAnalysisCapabilities& capabilities) {
  json::Value out = json::Value::object();
  out["schemaVersion"] = capabilities.schema_version;
  out["provider"] = capabilities.provider;
  out["modelId"] = capabilities.model_id;
  out["modelLabel"] = capabilities.model_label;
  out["maxFileBytes"] = capabilities.max_file_bytes;
  out["formats"] = wire::list(capabilities.formats);
  return out;
}

json::Value to_json(const ArtifactAnalysisReadiness& readiness) {
  json::Value out = json::Value::object();
  out["status"] = wire::name_of(readiness.status);
  out["configured"] = readiness.configured;
  out["modelId"] = readiness.model_id;
  out["validatedAt"] = wire::or_null(readiness.validated_at);
  out["lastError"] = wire::or_null(readiness.last_error);
  out["repairAction"] = wire::or_null(readiness.repair_action);
  return out;
}

json::Value to_json(const ResourceProviderStatus& status) {
  json::Value out = json::Value::object();
  out["provider"] = wire::name_of(status.provider);
  out["ready"] = status.ready;
  out["lastError"] = wire::or_null(status.last_error);
  return out;
}

json::Value to_json(const ResourceActivityRecord& activity) {
  json::Value out = json::Value::object();
  out["id"] = activity.id;
  out["type"] = activity.type;
  out["severity"] = activity.severity;
  out["message"] = activity.message;
  out["resourceId"] = wire::or_null(activity.resource_id);
  out["createdAt"] = activity.created_at;
  out["metadata"] = activity.metadata;
  return out;
}

json::Value to_json(const ResourceProcessingStatus& status) {
  json::Value out = json::Value::object();
  out["status"] = wire::name_of(status.status);
  out["preferredProvider"] = wire::name_of(status.preferred_provider);
  out["resolvedProvider"] = wire::name_of(status.resolved_provider);
  out["artifactAnalysis"] = to_json(status.artifact_analysis);
  out["artifactAnalysisReadiness"] = to_json(status.artifact_analysis_readiness);
  out["activeRunCount"] = status.active_run_count;
  out["maxConcurrentRuns"] = wire::or_null(status.max_concurrent_runs);
  out["supportedFileFamilies"] = wire::strings(status.supported_file_families);
  out["providers"] = wire::list(status.providers);
  out["resources"] = wire::list(status.resources);
  out["activity"] = wire::list(status.activity);
  out["lastError"] = wire::or_null(status.last_error);
  return out;
}

json::Value to_json(const ResourceProcessorPreferences& preferences) {
  json::Value out = json::Value::object();
  out["defaultProvider"] = wire::name_of(preferences.default_provider);
  out["updatedAt"] = wire::or_null(preferences.updated_at);
  return out;
}

json::Value save_preferences_body(ResourceProcessorProviderPreference default_provider) {
  json::Value out = json::Value::object();
  out["defaultProvider"] = wire::name_of(default_provider);
  return out;
}

json::Value process_body(std::optional<ExternalAgentProviderId> provider) {
  json::Value out = json::Value::object();
  out["provider"] = provider ? wire::name_of(*provider) : json::Value(nullptr);
  return out;
}

}  // namespace caldermoss::resources::contracts
