#pragma once

// The vocabulary of file-processor runs as the agent service reports them: the coding agent of
// a run, its state, the kinds of its events, and the run, event and summary records. Read from
// the agent service and written to the front end in one form; values are passed on, not judged.
//
// Reading: members in any order, unknown ones ignored, a member given twice refused, optional
// members absent or null. JSON-value members (an event's metadata and activity) are taken as
// they come, a repeated name inside them keeping its last value, and written with the members
// of every object in byte order of their names.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "providers/id/agent_provider_id.hpp"

namespace caldermoss::file_processor::records {

using ExternalAgentProviderId = agent_provider_id::ExternalAgentProviderId;

enum class FileProcessorRunStatus : std::uint8_t {
  queued,
  launching,
  running,
  waiting_for_human,
  succeeded,
  failed,
  canceling,
  canceled,
};
inline constexpr auto kFileProcessorRunStatusNames =
    named_enum::name_table<FileProcessorRunStatus::canceled>({"queued", "launching", "running",
                                                              "waiting_for_human", "succeeded",
                                                              "failed", "canceling", "canceled"});
constexpr const auto& enum_names(FileProcessorRunStatus) {
  return kFileProcessorRunStatusNames;
}

enum class FileProcessorRunEventType : std::uint8_t {
  started,
  output,
  stderr_output,
  completed,
  failed,
  canceled,
  status,
};
inline constexpr auto kFileProcessorRunEventTypeNames =
    named_enum::name_table<FileProcessorRunEventType::status>(
        {"run.started", "run.output", "run.stderr", "run.completed", "run.failed", "run.canceled",
         "run.status"});
constexpr const auto& enum_names(FileProcessorRunEventType) {
  return kFileProcessorRunEventTypeNames;
}

struct FileMetadataSummary {
  std::optional<std::string> short_description;
  std::optional<std::string> category;
  std::uint32_t tag_count = 0;
  std::optional<double> confidence;
};

struct FileProcessorRunEvent {
  std::string id;
  std::string run_id;
  ExternalAgentProviderId provider = ExternalAgentProviderId::codex_cli;
  FileProcessorRunEventType type = FileProcessorRunEventType::started;
  std::uint32_t sequence = 0;
  std::optional<std::string> message;
  std::optional<std::string> data;
  std::string created_at;
  json::Value metadata;  // any value, null included
  std::optional<json::Value> activity;
};

struct FileProcessorRunRecord {
  std::string run_id;
  ExternalAgentProviderId provider = ExternalAgentProviderId::codex_cli;
  FileProcessorRunStatus status = FileProcessorRunStatus::queued;
  std::optional<std::string> project_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> file_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::uint32_t> byte_size;
  std::optional<std::string> staged_relative_path;
  std::string context_directory_name;
  std::string skill_index_path;
  FileMetadataSummary metadata_summary;
  std::vector<FileProcessorRunEvent> events;  // in the order received
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> failure_reason;
  std::optional<std::string> failure_code;
  std::optional<std::string> repair_action;
};

template <class T>
using Read = std::expected<T, json::ReadError>;

// Each reads an object (unknown members ignored); `path` names where it sits in errors.
Read<FileMetadataSummary> read_summary(const json::Value& value, std::string_view path = {});
Read<FileProcessorRunEvent> read_event(const json::Value& value, std::string_view path = {});
Read<FileProcessorRunRecord> read_run_record(const json::Value& value, std::string_view path = {});
// An event as a stdout line carries it: its kind under `eventType`, the line's own `type`
// left to the caller.
Read<FileProcessorRunEvent> read_line_event(const json::Value& value);

// One JSON document by the record rules: nothing but white space after it, at most 127 levels of
// nesting, a repeated member name refused everywhere except inside metadata and activity values.
Read<json::Value> parse_document(std::string_view text,
                                 std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// A whole reply body that must be a run record.
Read<FileProcessorRunRecord> parse_run_record(std::string_view text);

json::Value to_json(const FileMetadataSummary& summary);
json::Value to_json(const FileProcessorRunEvent& event);
json::Value to_json(const FileProcessorRunRecord& record);

}  // namespace caldermoss::file_processor::records
