#pragma once

// One file of a project's library as the agent service reports it. The application never makes
// or changes one: it reads it from a reply and writes it back to the page. Identifiers, digests
// and timestamps are opaque text here; the reply is trusted for its shape only.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "resources/generated_image_contracts/generated_image_contracts.hpp"
#include "resources/media_contracts/media_contracts.hpp"
#include "resources/metadata_issue_contracts/metadata_issue_contracts.hpp"
#include "resources/publication_contracts/publication_contracts.hpp"

namespace caldermoss::resources::contracts {

using generated_image_contracts::GeneratedImageProvenance;
using media_contracts::ResourceMediaSummary;
using metadata_issue_contracts::ResourceMetadataIssue;
using publication_contracts::ResourcePublication;

enum class ResourceFileState : std::uint8_t { available, missing };
inline constexpr auto kResourceFileStateNames =
    named_enum::name_table<ResourceFileState::missing>({"available", "missing"});
constexpr const auto& enum_names(ResourceFileState) {
  return kResourceFileStateNames;
}

enum class ResourceProcessingState : std::uint8_t {
  uploaded,
  queued,
  processing,
  processed,
  failed
};
inline constexpr auto kResourceProcessingStateNames =
    named_enum::name_table<ResourceProcessingState::failed>(
        {"uploaded", "queued", "processing", "processed", "failed"});
constexpr const auto& enum_names(ResourceProcessingState) {
  return kResourceProcessingStateNames;
}

enum class ResourceProcessingMode : std::uint8_t { deterministic, gemini_assisted, none };
inline constexpr auto kResourceProcessingModeNames =
    named_enum::name_table<ResourceProcessingMode::none>(
        {"deterministic", "gemini_assisted", "none"});
constexpr const auto& enum_names(ResourceProcessingMode) {
  return kResourceProcessingModeNames;
}

enum class ResourceProcessingStage : std::uint8_t { preparing, analyzing, finalizing };
inline constexpr auto kResourceProcessingStageNames =
    named_enum::name_table<ResourceProcessingStage::finalizing>(
        {"preparing", "analyzing", "finalizing"});
constexpr const auto& enum_names(ResourceProcessingStage) {
  return kResourceProcessingStageNames;
}

enum class ResourceProcessingSkipReason : std::uint8_t {
  gemini_unavailable_at_upload,
  unsupported_for_processing,
  gemini_disabled_during_processing,
};
inline constexpr auto kResourceProcessingSkipReasonNames =
    named_enum::name_table<ResourceProcessingSkipReason::gemini_disabled_during_processing>(
        {"gemini_unavailable_at_upload", "unsupported_for_processing",
         "gemini_disabled_during_processing"});
constexpr const auto& enum_names(ResourceProcessingSkipReason) {
  return kResourceProcessingSkipReasonNames;
}

// Descriptive metadata of a file. Nothing ties the members together: tagCount is passed on as
// sent, whatever the length of tags.
struct ResourceMetadataSummary {
  std::optional<std::string> description;
  std::optional<std::string> short_description;
  std::optional<std::string> category;
  std::optional<std::string> subcategory;
  std::vector<std::string> tags;
  std::uint32_t tag_count = 0;
  std::optional<double> confidence;
  std::optional<std::string> language;
  std::vector<std::string> key_entities;
  std::optional<std::string> processing_notes;
  bool operator==(const ResourceMetadataSummary&) const = default;
};

// Which Gemini model analysed the file, and when.
struct ResourceGeminiProvenance {
  std::string model;
  std::string analysis_completed_at;
  std::string audit_run_id;
  bool operator==(const ResourceGeminiProvenance&) const = default;
};

// The chat attachment a library file was made from.
struct ConversationFileOrigin {
  std::string thread_id;
  std::string attachment_id;
  bool operator==(const ConversationFileOrigin&) const = default;
};

struct ResourceFileRecord {
  std::optional<ResourceMediaSummary> media_summary;
  std::optional<GeneratedImageProvenance> generated_image;
  std::optional<ConversationFileOrigin> conversation_file;
  std::vector<ResourceMetadataIssue> metadata_issues;
  std::string project_id;
  std::string resource_id;
  std::string file_id;
  std::string file_name;
  std::optional<std::string> mime_type;
  std::uint32_t byte_size = 0;
  std::string sha256;
  ResourceFileState file_state = ResourceFileState::available;
  ResourceProcessingState processing_state = ResourceProcessingState::uploaded;
  ResourceProcessingMode processing_mode = ResourceProcessingMode::none;
  std::optional<ResourceProcessingStage> processing_stage;
  std::optional<std::string> processing_requested_at;
  std::optional<ResourceProcessingSkipReason> processing_skip_reason;
  std::optional<ResourceGeminiProvenance> gemini_provenance;
  bool retryable = false;
  std::optional<std::string> latest_run_id;
  std::optional<std::string> latest_run_status;
  ResourceMetadataSummary metadata_summary;
  std::optional<std::string> failure_reason;
  std::optional<std::string> repair_action;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> processed_at;
  std::optional<ResourcePublication> publication;
  bool operator==(const ResourceFileRecord&) const = default;
};

// Readers skip members they do not name.
std::expected<ResourceMetadataSummary, json::ReadError> read_metadata_summary(
    const json::Value& value, std::string_view path = {});
std::expected<ResourceGeminiProvenance, json::ReadError> read_gemini_provenance(
    const json::Value& value, std::string_view path = {});
std::expected<ConversationFileOrigin, json::ReadError> read_conversation_file_origin(
    const json::Value& value, std::string_view path = {});
std::expected<ResourceFileRecord, json::ReadError> read_file_record(const json::Value& value,
                                                                    std::string_view path = {});

json::Value to_json(const ResourceMetadataSummary& summary);
json::Value to_json(const ResourceGeminiProvenance& provenance);
json::Value to_json(const ConversationFileOrigin& origin);
// The first three members are left out when they have no value; every other one is written, null
// where there is none.
json::Value to_json(const ResourceFileRecord& record);

}  // namespace caldermoss::resources::contracts
