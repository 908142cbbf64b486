#pragma once

// The analysis run's record as the agent service keeps it, and the one body the application
// writes into it. The application never creates a record and never writes one whole: it reads
// it (the run's first GET and every update's reply) and changes it only through UpdateRequest.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "resources/contracts/processing.hpp"

namespace caldermoss::artifact_analysis::contracts {

using resources::contracts::ArtifactAnalysisModality;

enum class ArtifactAnalysisStatus : std::uint8_t {
  requested,
  consented,
  uploading,
  processing,
  succeeded,
  failed,
  canceled,
};
inline constexpr auto kArtifactAnalysisStatusNames =
    named_enum::name_table<ArtifactAnalysisStatus::canceled>(
        {"requested", "consented", "uploading", "processing", "succeeded", "failed", "canceled"});
constexpr const auto& enum_names(ArtifactAnalysisStatus) {
  return kArtifactAnalysisStatusNames;
}

using UsageCounts = std::map<std::string, std::uint64_t, std::less<>>;

// The owner of a run started by a project import. Every member is required; no other is allowed.
struct ImportAnalysisOwner {
  std::string import_ref;
  std::string attempt_id;
  std::uint64_t source_revision = 0;
  std::string copy_operation_id;
};

// What the user was told and agreed to before the file left the machine.
struct ArtifactAnalysisDisclosure {
  std::optional<std::uint8_t> schema_version;
  std::string provider;
  std::optional<std::int64_t> credential_revision;
  std::string file_name;
  std::string mime_type;
  std::uint64_t byte_size = 0;
  std::string sha256;
  std::string purpose;
  std::string cost_notice;
  std::string provider_retention;
  std::string local_retention;
  std::optional<ArtifactAnalysisModality> modality;
  std::optional<std::string> provider_mime_type;
  std::optional<std::string> authorization_source;
};

struct ArtifactAnalysisRecord {
  std::string run_id;
  std::optional<std::string> project_id;
  std::optional<std::string> conversation_attachment_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> file_id;
  std::string provider;
  std::string model;
  ArtifactAnalysisStatus status = ArtifactAnalysisStatus::requested;
  std::optional<std::string> parent_file_processor_run_id;
  std::optional<std::string> parent_task_run_id;
  std::optional<ImportAnalysisOwner> parent_import;
  std::optional<std::string> parent_pm_thread_id;
  std::optional<std::string> authorization_source;
  std::optional<std::string> cleanup_status;
  ArtifactAnalysisDisclosure disclosure;
  std::string consented_at;
  std::optional<std::string> upload_started_at;
  std::optional<std::string> uploaded_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> provider_file_name;
  std::optional<std::string> result_text;
  std::optional<UsageCounts> usage;
  std::optional<std::string> failure_code;
  std::optional<std::string> failure_message;
  std::optional<std::string> repair_action;
  std::string created_at;
  std::string updated_at;

  // How many owners the record names, 0 to 4; a malformed import owner makes it 0.
  std::uint32_t parent_count() const;
};

// The whole record from one reply value; unknown members are skipped except in parentImport.
std::expected<ArtifactAnalysisRecord, json::ReadError> read_record(const json::Value& value);

// The only thing the application writes into a record: every key every time, absent ones null.
struct UpdateRequest {
  ArtifactAnalysisStatus status = ArtifactAnalysisStatus::requested;
  std::optional<std::string> provider_file_name;
  std::optional<std::int64_t> credential_revision;
  std::optional<std::string> result_text;
  std::optional<UsageCounts> usage;
  std::optional<std::string> failure_code;
  std::optional<std::string> failure_message;
  std::optional<std::string> repair_action;
  std::optional<std::string> cleanup_status;
};
json::Value to_json(const UpdateRequest& update);

// 8-4-4-4-12 hexadecimal with a version 1 to 8 and an RFC 4122 variant, or the nil or max UUID.
bool valid_uuid(std::string_view text);

}  // namespace caldermoss::artifact_analysis::contracts
