#pragma once

// One usage figure of a realtime voice conversation, checked and handed to the agent service,
// which accounts the conversation's cost. A report that cannot be delivered in time is given up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::voice_sessions::realtime_voice::usage {

inline constexpr std::string_view kUsagePath = "/voice/realtime/usage";
inline constexpr std::chrono::seconds kReportTimeLimit{3};
inline constexpr std::string_view kInvalidText = "The voice usage report is invalid.";
inline constexpr std::string_view kTimedOutText = "Saving voice usage timed out.";
inline constexpr std::string_view kNotSavedText = "Voice usage could not be saved.";

enum class UsageKind : std::uint8_t { response, transcription };
inline constexpr auto kUsageKindNames =
    named_enum::name_table<UsageKind::transcription>({"response", "transcription"});
constexpr const auto& enum_names(UsageKind) {
  return kUsageKindNames;
}

enum class Outcome : std::uint8_t { completed, failed, canceled, unknown };
inline constexpr auto kOutcomeNames =
    named_enum::name_table<Outcome::unknown>({"completed", "failed", "canceled", "unknown"});
constexpr const auto& enum_names(Outcome) {
  return kOutcomeNames;
}

struct RealtimeUsage {
  std::string pm_thread_id;
  std::string voice_session_id;
  UsageKind kind = UsageKind::response;
  std::string usage_id;
  Outcome outcome = Outcome::completed;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<double> transcription_seconds;

  // Token usage of either kind (a count, no seconds), or the seconds of a completed
  // transcription alone.
  bool valid() const;

  // Only the nine members; anything else is refused.
  static std::expected<RealtimeUsage, std::string> from_json_arg(const json::Value& value);
};
json::Value to_json(const RealtimeUsage& usage);

// Checks and posts one report within `deadline`.
std::expected<json::Value, std::string> record_usage(const sidecar::SidecarSupervisor& supervisor,
                                                     const RealtimeUsage& usage,
                                                     const async_runtime::Deadline& deadline);

std::expected<json::Value, std::string> record_realtime_voice_usage(
    const sidecar::SidecarSupervisor& supervisor, RealtimeUsage request);

}  // namespace caldermoss::voice_sessions::realtime_voice::usage
