#pragma once

// What the Gemini key flows tell the file analyses after a key changed: the analysis model they
// judge the key against, the analysis readiness they publish, and the cancellation of the
// analyses that used a deleted key. Media generation hears of key changes on its own terms.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/clock.hpp"
#include "providers/keys/records/records.hpp"
#include "providers/keys/service/gemini.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::provider_keys::readiness {

inline constexpr std::string_view kCapabilitiesPath = "/artifact-analysis/capabilities";
inline constexpr std::string_view kAnalysisReadinessPath = "/artifact-analysis/readiness";
inline constexpr std::string_view kInvalidCapabilitiesText =
    "Local services returned invalid Gemini analysis capabilities.";
// A key command holds the vault's native operation across its readiness report: the report is
// bounded so that a silent agent service cannot hold it for long.
inline constexpr auto kPublishLimit = std::chrono::seconds(10);

// The modelId of the agent service's analysis capabilities, as sent.
std::expected<std::string, std::string> analysis_model(
    const sidecar::SidecarSupervisor& supervisor);

// {status, configured, modelId, validatedAt, lastError, repairAction}
json::Value analysis_readiness(const GeminiKeyStatus& status, std::string_view model);
// Failures are reported on stderr and never reach the caller.
void publish_analysis_readiness(const sidecar::SidecarSupervisor& supervisor,
                                const GeminiKeyStatus& status, std::string_view model,
                                std::chrono::milliseconds limit = kPublishLimit);

// Running automatic file analyses, cancelled together when the Gemini key goes.
class ArtifactAnalysisCoordinator {
 public:
  std::stop_token begin_analysis();
  void cancel_all();

 private:
  std::mutex mutex_;
  std::vector<std::stop_source> analyses_;
};

}  // namespace caldermoss::provider_keys::readiness
