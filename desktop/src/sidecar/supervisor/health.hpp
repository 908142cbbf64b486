#pragma once

// What the agent service reports about itself and what the page is shown about it.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::sidecar {

// The version of the agent service this build talks to; /health must report exactly this.
inline constexpr std::string_view kSidecarVersion = "0.9.0";

enum class SidecarStatus {
  starting,
  healthy,
  quitting,
  restarting,
  recovering,
  unavailable,
  verification_failed,
};
std::string_view to_string(SidecarStatus status);

enum class SidecarFailureCode {
  storage_writer_in_use,
  startup_failed,
  launch_failed,
  unexpected_exit,
  process_limit,
};
std::string_view to_string(SidecarFailureCode code);
std::optional<SidecarFailureCode> parse_failure_code(std::string_view text);

enum class SidecarRuntimeSetupMode : std::uint8_t { pending, ready };
inline constexpr auto kRuntimeSetupModeNames =
    named_enum::name_table<SidecarRuntimeSetupMode::ready>({"pending", "ready"});
constexpr const auto& enum_names(SidecarRuntimeSetupMode) {
  return kRuntimeSetupModeNames;
}

struct SidecarFailure {
  std::string message;
  bool retryable = true;
  SidecarFailureCode code = SidecarFailureCode::startup_failed;
  bool operator==(const SidecarFailure&) const = default;
};

struct StartupStageTiming {
  std::string stage;
  std::uint64_t duration_ms = 0;
  bool operator==(const StartupStageTiming&) const = default;
};

struct StartupReadiness {
  std::string stage;
  std::string stage_started_at;
  bool browsing_ready = false;
  bool execution_ready = false;
  std::vector<StartupStageTiming> timings;
  bool operator==(const StartupReadiness&) const = default;
};

// The reply of GET /health.
struct SidecarApiHealth {
  std::vector<std::string> capabilities;
  std::optional<StartupReadiness> startup_readiness;
  std::string status;
  SidecarRuntimeSetupMode runtime_setup_mode = SidecarRuntimeSetupMode::pending;
  std::string version;
  std::string build_id;
  std::string protocol_version;
  std::uint64_t uptime_ms = 0;
  std::string started_at;
};
// Unknown members ignored; a duplicate, a wrong type or a missing required member fails.
std::expected<SidecarApiHealth, json::ReadError> read_api_health(const json::Value& value);

struct TaskEnvironmentRecoveryDiagnostic {
  std::string phase;
  std::uint32_t attempt_count = 0;
  std::string timestamp;
  std::string failure_category;
  bool operator==(const TaskEnvironmentRecoveryDiagnostic&) const = default;
};

// The health snapshot the page receives (get_sidecar_health, retry_sidecar_startup).
struct SidecarHealth {
  std::optional<StartupReadiness> startup_readiness;
  SidecarStatus status = SidecarStatus::starting;
  std::uint64_t generation = 0;
  std::optional<SidecarRuntimeSetupMode> runtime_setup_mode;
  std::optional<std::string> version;
  std::optional<std::string> build_id;
  std::optional<std::string> protocol_version;
  std::optional<std::uint64_t> uptime_ms;
  std::uint32_t restart_count = 0;
  std::optional<std::string> last_started_at;
  std::optional<std::string> last_error;
  std::optional<SidecarFailureCode> last_error_code;
  std::optional<TaskEnvironmentRecoveryDiagnostic> task_environment_recovery;
  bool startup_delayed = false;

  // Forgets the five details of a ready service (build id and start time stay).
  void clear_ready_details();
};
// All 14 members, in order, absent values as null.
json::Value to_json(const SidecarHealth& health);

// "5.042Z": seconds since the epoch, a point, three-digit milliseconds and Z.
std::string epoch_timestamp(std::int64_t unix_millis);

}  // namespace caldermoss::sidecar
