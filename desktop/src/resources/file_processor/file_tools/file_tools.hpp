#pragma once

// The agent service's file-metadata tool seen from the application: its status with the MCP
// bridge (always a record: an unreachable service or an unreadable answer becomes "unavailable"
// with the reason), and a smoke check proving end to end that the tool takes a submission once
// and recognises the same submission as a duplicate.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "resources/file_processor/records/records.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::file_processor::file_tools {

inline constexpr std::string_view kToolName = "submit_file_metadata";
inline constexpr std::string_view kSmokeCheckFailedText =
    "File metadata tool smoke check did not prove acceptance and duplicate protection.";

enum class FileToolStatusKind : std::uint8_t { ready, unavailable };
inline constexpr auto kFileToolStatusKindNames =
    named_enum::name_table<FileToolStatusKind::unavailable>({"ready", "unavailable"});
constexpr const auto& enum_names(FileToolStatusKind) {
  return kFileToolStatusKindNames;
}

struct FileToolManifest {
  std::string name;
  std::string title;
  std::string description;
  std::vector<std::string> surfaces;
  std::string permission_level;
  std::string audit_policy;
  std::string input_schema_version;
};

struct FileToolMcpBridgeStatus {
  bool enabled = false;
  std::string transport;
  std::uint32_t tool_count = 0;
  std::string preflight_status;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_error;
};

struct FileToolStatus {
  FileToolStatusKind status = FileToolStatusKind::unavailable;
  std::uint32_t tool_count = 0;
  std::vector<FileToolManifest> tools;
  FileToolMcpBridgeStatus mcp_bridge;
  std::optional<std::string> last_error;

  static FileToolStatus unavailable(std::string reason);
};

struct FileToolValidationError {
  std::string field_name;
  std::string message;
};

enum class FileMetadataSubmissionStatus : std::uint8_t { accepted, duplicate, rejected };
inline constexpr auto kFileMetadataSubmissionStatusNames =
    named_enum::name_table<FileMetadataSubmissionStatus::rejected>(
        {"accepted", "duplicate", "rejected"});
constexpr const auto& enum_names(FileMetadataSubmissionStatus) {
  return kFileMetadataSubmissionStatusNames;
}

// The tool's summary of a submission has the form of a run's summary.
using FileMetadataSummary = records::FileMetadataSummary;

struct FileMetadataSubmissionResult {
  FileMetadataSubmissionStatus status = FileMetadataSubmissionStatus::rejected;
  std::string tool_name;
  std::optional<std::string> invocation_id;
  std::optional<std::string> submission_id;
  std::optional<std::string> duplicate_of;
  std::optional<std::string> run_id;
  std::optional<std::string> project_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> file_id;
  FileMetadataSummary summary;
  std::vector<FileToolValidationError> validation_errors;
  std::optional<std::string> accepted_at;
};

struct FileMetadataToolSmokeCheckResult {
  std::string project_id;
  std::string resource_id;
  std::string file_id;
  std::string run_id;
  FileMetadataSubmissionResult first_submission;
  FileMetadataSubmissionResult duplicate_submission;
};

std::expected<FileToolStatus, json::ReadError> read_file_tool_status(const json::Value& value);
std::expected<FileMetadataSubmissionResult, json::ReadError> read_submission_result(
    const json::Value& value);
json::Value to_json(const FileToolStatus& status);
json::Value to_json(const FileMetadataSubmissionResult& result);
json::Value to_json(const FileMetadataToolSmokeCheckResult& result);

// "diagnostic-file-tool-run-" and the whole milliseconds since the Unix epoch (0 before it).
std::string run_identifier(std::chrono::system_clock::time_point now);

json::Value get_file_tool_status(const sidecar::SidecarSupervisor& supervisor);
std::expected<json::Value, std::string> run_file_metadata_tool_smoke_check(
    const sidecar::SidecarSupervisor& supervisor);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::file_processor::file_tools
