#pragma once

// The file-processor commands: forwarded to the agent service, which owns the runs, and answered
// with its records as read. The status and the smoke check never fail once their arguments are
// read: a failed exchange becomes an "unavailable" record carrying the failure text.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "resources/file_processor/records/records.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::file_processor::commands {

using records::ExternalAgentProviderId;
using records::FileProcessorRunRecord;

enum class FileProcessorStatusKind : std::uint8_t { ready, unavailable, validation_failed };
inline constexpr auto kFileProcessorStatusKindNames =
    named_enum::name_table<FileProcessorStatusKind::validation_failed>(
        {"ready", "unavailable", "validation_failed"});
constexpr const auto& enum_names(FileProcessorStatusKind) {
  return kFileProcessorStatusKindNames;
}

struct FileProcessorProviderStatus {
  ExternalAgentProviderId provider = ExternalAgentProviderId::codex_cli;
  bool ready = false;
  std::optional<std::string> last_error;
};

struct FileProcessorStatus {
  FileProcessorStatusKind status = FileProcessorStatusKind::unavailable;
  std::vector<std::string> supported_file_families;
  std::uint32_t active_run_count = 0;
  std::optional<std::uint32_t> max_concurrent_runs;
  std::vector<FileProcessorProviderStatus> providers;
  std::optional<std::string> last_error;

  static FileProcessorStatus unavailable(std::string reason);
};

struct FileProcessorSmokeCheckResult {
  std::string status;  // the agent service's words; "unavailable" when there was no reply
  ExternalAgentProviderId provider = ExternalAgentProviderId::codex_cli;
  std::optional<FileProcessorRunRecord> run;
  std::optional<std::string> last_error;
};

// Each reads an object (unknown members ignored); `path` names where it sits in errors.
records::Read<FileProcessorProviderStatus> read_provider_status(const json::Value& value,
                                                                std::string_view path = {});
records::Read<FileProcessorStatus> read_status(const json::Value& value,
                                               std::string_view path = {});
records::Read<FileProcessorSmokeCheckResult> read_smoke_check(const json::Value& value,
                                                              std::string_view path = {});
json::Value to_json(const FileProcessorProviderStatus& status);
json::Value to_json(const FileProcessorStatus& status);
json::Value to_json(const FileProcessorSmokeCheckResult& result);

json::Value get_file_processor_status(const sidecar::SidecarSupervisor& supervisor);
std::expected<json::Value, std::string> launch_file_processor_run(
    const sidecar::SidecarSupervisor& supervisor, ExternalAgentProviderId provider,
    std::string project_id, std::string resource_id, std::string file_id);
std::expected<json::Value, std::string> get_file_processor_run_record(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id);
std::expected<json::Value, std::string> cancel_file_processor_run(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id);
json::Value run_file_processor_smoke_check(const sidecar::SidecarSupervisor& supervisor,
                                           ExternalAgentProviderId provider);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::file_processor::commands
