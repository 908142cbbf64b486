#pragma once

// Origin details of a library file that the agent service found invalid in its own records.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::resources::metadata_issue_contracts {

enum class ResourceMetadataIssueCode : std::uint8_t {
  invalid_generated_image_provenance,
  invalid_generated_media_provenance,
};
inline constexpr auto kResourceMetadataIssueCodeNames =
    named_enum::name_table<ResourceMetadataIssueCode::invalid_generated_media_provenance>(
        {"invalid_generated_image_provenance", "invalid_generated_media_provenance"});
constexpr const auto& enum_names(ResourceMetadataIssueCode) {
  return kResourceMetadataIssueCodeNames;
}

// Which origin details the issue concerns; "generatedImage" is the file record's member of that
// name, while generated media have no member of their own.
enum class ResourceMetadataIssueField : std::uint8_t { generated_image, generated_media };
inline constexpr auto kResourceMetadataIssueFieldNames =
    named_enum::name_table<ResourceMetadataIssueField::generated_media>(
        {"generatedImage", "generatedMedia"});
constexpr const auto& enum_names(ResourceMetadataIssueField) {
  return kResourceMetadataIssueFieldNames;
}

struct ResourceMetadataIssue {
  ResourceMetadataIssueCode code = ResourceMetadataIssueCode::invalid_generated_image_provenance;
  ResourceMetadataIssueField field = ResourceMetadataIssueField::generated_image;
  std::string message;
  bool operator==(const ResourceMetadataIssue&) const = default;
};

// Members it does not name are skipped.
std::expected<ResourceMetadataIssue, json::ReadError> read_metadata_issue(
    const json::Value& value, std::string_view path = {});
json::Value to_json(const ResourceMetadataIssue& issue);

}  // namespace caldermoss::resources::metadata_issue_contracts
