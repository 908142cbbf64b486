#pragma once

// The local-storage commands: the agent service's view of its storage, and an end-to-end check
// that it can persist a project file and read its metadata back.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::storage {

inline constexpr std::string_view kSmokeProjectName = "Story 1.3 diagnostic project";
inline constexpr std::string_view kSmokeFileName = "story-1.3-smoke.txt";
inline constexpr std::string_view kSmokeContents = "Caldermoss storage smoke check\n";
inline constexpr std::string_view kSmokeMimeType = "text/plain";
inline constexpr std::string_view kSmokeNotPersistedText =
    "Storage smoke check did not persist file metadata.";

enum class LocalStorageStatusKind : std::uint8_t {
  initializing,
  ready,
  unavailable,
  migration_failed
};
inline constexpr auto kLocalStorageStatusKindNames =
    named_enum::name_table<LocalStorageStatusKind::migration_failed>(
        {"initializing", "ready", "unavailable", "migration_failed"});
constexpr const auto& enum_names(LocalStorageStatusKind) {
  return kLocalStorageStatusKindNames;
}

struct LocalStorageStatus {
  LocalStorageStatusKind status = LocalStorageStatusKind::unavailable;
  std::optional<std::string> app_data_path;
  bool database_initialized = false;
  std::optional<std::uint32_t> migration_version;
  std::uint32_t table_count = 0;
  bool object_store_initialized = false;
  std::uint32_t project_count = 0;
  std::uint32_t file_count = 0;
  std::optional<std::string> last_error;
};
std::expected<LocalStorageStatus, json::ReadError> read_local_storage_status(const json::Value& v);
// Members in order; nulls written out.
json::Value to_json(const LocalStorageStatus& status);

// Never fails: a failure becomes the "unavailable" record with the failure text as lastError.
json::Value get_local_storage_status(const sidecar::SidecarSupervisor& supervisor);

// The stored file's record as the agent service reported it, or the first failing step's text.
std::expected<json::Value, std::string> run_local_storage_smoke_check(
    const sidecar::SidecarSupervisor& supervisor);

}  // namespace caldermoss::storage
