#pragma once

// The agent service's analysis lines as the application reads them, and what it tells the agent
// service back about Gemini: the analysis capabilities read and checked, and the readiness built
// from the key's status and published best effort.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"
#include "providers/keys/records/records.hpp"
#include "resources/contracts/processing.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::artifact_analysis::native_events {

inline constexpr std::string_view kRequestedType = "artifact.analysis.requested";
inline constexpr std::string_view kCancelRequestedType = "artifact.analysis.cancel_requested";
inline constexpr std::string_view kCleanupRequestedType = "artifact.analysis.cleanup_requested";
inline constexpr std::string_view kReadinessRequestedType = "artifact.analysis.readiness_requested";

inline constexpr std::string_view kCapabilitiesPath = "/artifact-analysis/capabilities";
inline constexpr std::string_view kReadinessPath = "/artifact-analysis/readiness";
inline constexpr std::string_view kInvalidCapabilitiesText =
    "Local services returned invalid Gemini analysis capabilities.";
// The model a readiness names when it cannot learn the capabilities' one.
inline constexpr std::string_view kFallbackModel = "gemini-3.8-flash";

struct Requested {
  std::string run_id;
  bool operator==(const Requested&) const = default;
};
struct CancelRequested {
  std::string run_id;
  bool operator==(const CancelRequested&) const = default;
};
struct CleanupRequested {
  std::string run_id;
  bool operator==(const CleanupRequested&) const = default;
};
struct ReadinessRequested {
  bool operator==(const ReadinessRequested&) const = default;
};
using ArtifactAnalysisNativeEvent =
    std::variant<Requested, CancelRequested, CleanupRequested, ReadinessRequested>;

// 1 to 100 ASCII letters, digits, "-" or "_".
bool valid_run_id(std::string_view id);
// The stricter rule a run request applies before it registers: no "_".
bool valid_run_request_id(std::string_view id);

// Nothing for a line of another type or without a valid run id.
std::optional<ArtifactAnalysisNativeEvent> parse_native_event(const json::Value& line);

using resources::contracts::ArtifactAnalysisCapabilities;
using GeminiReadiness = resources::contracts::ArtifactAnalysisReadiness;

// GET of the capabilities, checked: schema 1, provider "gemini", a model, at least one format.
// The failure is a user text.
std::expected<ArtifactAnalysisCapabilities, std::string> read_capabilities(
    const sidecar::SidecarSupervisor& supervisor);

GeminiReadiness readiness_from(const provider_keys::GeminiKeyStatus& status,
                               std::string_view model_id);
GeminiReadiness unavailable_readiness(std::string last_error);

// PUT of the readiness; its echo is read and dropped, and every failure is dropped too.
void put_readiness(const sidecar::SidecarSupervisor& supervisor, const GeminiReadiness& readiness);
void publish_readiness(const sidecar::SidecarSupervisor& supervisor,
                       const provider_keys::GeminiKeyStatus& status, std::string_view model_id);

}  // namespace caldermoss::artifact_analysis::native_events
