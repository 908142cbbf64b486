#pragma once

// The library's processing as the agent service reports it: whether it can run, which external
// agent runs it, what the outside analysis model accepts, and each file's state. Read fresh on
// every call and written back as read; nothing of it is kept here.

#include <cstdint>
#include <expected>
// Holds JSON values by value, so the whole type is needed here.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "providers/id/agent_provider_id.hpp"
#include "resources/contracts/contracts.hpp"

namespace caldermoss::resources::contracts {

// One external coding agent; there is no "automatic" among them.
using ExternalAgentProviderId = agent_provider_id::ExternalAgentProviderId;

// The saved choice of processing agent; "automatic" leaves it to the agent service.
enum class ResourceProcessorProviderPreference : std::uint8_t {
  automatic,
  codex_cli,
  claude_code_cli
};
inline constexpr auto kResourceProcessorProviderPreferenceNames =
    named_enum::name_table<ResourceProcessorProviderPreference::claude_code_cli>(
        {"automatic", "codex_cli", "claude_code_cli"});
constexpr const auto& enum_names(ResourceProcessorProviderPreference) {
  return kResourceProcessorProviderPreferenceNames;
}

enum class ResourceProcessingStatusKind : std::uint8_t { ready, unavailable };
inline constexpr auto kResourceProcessingStatusKindNames =
    named_enum::name_table<ResourceProcessingStatusKind::unavailable>({"ready", "unavailable"});
constexpr const auto& enum_names(ResourceProcessingStatusKind) {
  return kResourceProcessingStatusKindNames;
}

enum class ArtifactAnalysisReadinessStatus : std::uint8_t {
  checking,
  missing,
  valid,
  invalid,
  model_unavailable,
  unavailable,
};
inline constexpr auto kArtifactAnalysisReadinessStatusNames =
    named_enum::name_table<ArtifactAnalysisReadinessStatus::unavailable>(
        {"checking", "missing", "valid", "invalid", "model_unavailable", "unavailable"});
constexpr const auto& enum_names(ArtifactAnalysisReadinessStatus) {
  return kArtifactAnalysisReadinessStatusNames;
}

enum class ArtifactAnalysisModality : std::uint8_t { pdf, image, audio, video };
inline constexpr auto kArtifactAnalysisModalityNames =
    named_enum::name_table<ArtifactAnalysisModality::video>({"pdf", "image", "audio", "video"});
constexpr const auto& enum_names(ArtifactAnalysisModality) {
  return kArtifactAnalysisModalityNames;
}

// One file family the outside analysis model accepts.
struct ArtifactAnalysisFormat {
  ArtifactAnalysisModality modality = ArtifactAnalysisModality::pdf;
  std::vector<std::string> extensions;
  std::vector<std::string> accepted_mime_types;
  std::string provider_mime_type;
  std::uint64_t max_file_bytes = 0;  // 0 when the agent service leaves it out
};

// What the outside analysis model accepts, as the agent service publishes it. Read for its shape
// only: which values make analysis usable is decided where analysis runs.
struct ArtifactAnalysisCapabilities {
  std::uint8_t schema_version = 0;
  std::string provider;
  std::string model_id;
  std::string model_label;
  std::uint64_t max_file_bytes = 0;
  std::vector<ArtifactAnalysisFormat> formats;
};

struct ArtifactAnalysisReadiness {
  ArtifactAnalysisReadinessStatus status = ArtifactAnalysisReadinessStatus::checking;
  bool configured = false;
  std::string model_id;
  std::optional<std::string> validated_at;
  std::optional<std::string> last_error;
  std::optional<std::string> repair_action;
};

struct ResourceProviderStatus {
  ExternalAgentProviderId provider = ExternalAgentProviderId::codex_cli;
  bool ready = false;
  std::optional<std::string> last_error;
};

// One recent processing event. `type`, `severity` and `metadata` are the agent service's words;
// `metadata` goes back exactly as it came, null included.
struct ResourceActivityRecord {
  std::string id;
  std::string type;
  std::string severity;
  std::string message;
  std::optional<std::string> resource_id;
  std::string created_at;
  json::Value metadata;
};

struct ResourceProcessingStatus {
  ResourceProcessingStatusKind status = ResourceProcessingStatusKind::unavailable;
  ResourceProcessorProviderPreference preferred_provider =
      ResourceProcessorProviderPreference::automatic;
  ExternalAgentProviderId resolved_provider = ExternalAgentProviderId::codex_cli;
  ArtifactAnalysisCapabilities artifact_analysis;
  ArtifactAnalysisReadiness artifact_analysis_readiness;
  std::uint32_t active_run_count = 0;
  std::optional<std::uint32_t> max_concurrent_runs;
  std::vector<std::string> supported_file_families;
  std::vector<ResourceProviderStatus> providers;
  std::vector<ResourceFileRecord> resources;
  std::vector<ResourceActivityRecord> activity;
  std::optional<std::string> last_error;
};

struct ResourceProcessorPreferences {
  ResourceProcessorProviderPreference default_provider =
      ResourceProcessorProviderPreference::automatic;
  std::optional<std::string> updated_at;
};

// Readers skip members they do not name; one bad element refuses the whole status.
std::expected<ArtifactAnalysisCapabilities, json::ReadError> read_artifact_analysis_capabilities(
    const json::Value& value, std::string_view path = {});
std::expected<ResourceProcessingStatus, json::ReadError> read_processing_status(
    const json::Value& value, std::string_view path = {});
std::expected<ResourceProcessorPreferences, json::ReadError> read_processor_preferences(
    const json::Value& value, std::string_view path = {});

json::Value to_json(const ArtifactAnalysisFormat& format);
json::Value to_json(const ArtifactAnalysisCapabilities& capabilities);
json::Value to_json(const ArtifactAnalysisReadiness& readiness);
json::Value to_json(const ResourceProviderStatus& status);
json::Value to_json(const ResourceActivityRecord& activity);
json::Value to_json(const ResourceProcessingStatus& status);
json::Value to_json(const ResourceProcessorPreferences& preferences);

// {"defaultProvider": ...}
json::Value save_preferences_body(ResourceProcessorProviderPreference default_provider);
// {"provider": ...}, null when the caller named no agent.
json::Value process_body(std::optional<ExternalAgentProviderId> provider);

}  // namespace caldermoss::resources::contracts
