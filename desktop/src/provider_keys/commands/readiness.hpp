#pragma once

// What the key flows tell the agent service and the running generation jobs after a key changed:
// the analysis model they judge the Gemini key against, the analysis and media readiness they
// publish, and the cancellation of the attempts that used a deleted key.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/clock.hpp"
#include "provider_keys/records/records.hpp"
#include "provider_keys/service/gemini.hpp"
#include "provider_keys/service/service.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::provider_keys::readiness {

inline constexpr std::string_view kCapabilitiesPath = "/artifact-analysis/capabilities";
inline constexpr std::string_view kAnalysisReadinessPath = "/artifact-analysis/readiness";
inline constexpr std::string_view kMediaReadinessPath = "/media-generation/native/readiness";
inline constexpr std::string_view kInvalidCapabilitiesText =
    "Local services returned invalid Gemini analysis capabilities.";
inline constexpr std::string_view kMediaPublishFailedText =
    "Forvale could not publish media readiness to the sidecar.";
// A key command holds the vault's native operation across its readiness reports: each report
// is bounded so that a silent agent service cannot hold it for long.
inline constexpr auto kPublishLimit = std::chrono::seconds(10);

// The modelId of the agent service's analysis capabilities, as sent.
std::expected<std::string, std::string> analysis_model(
    const sidecar::SidecarSupervisor& supervisor);

// {status, configured, modelId, validatedAt, lastError, repairAction}
json::Value analysis_readiness(const GeminiKeyStatus& status, std::string_view model);
// The state of each media credential; never a key.
json::Value media_readiness(const ProviderKeyService& keys, const gemini::GeminiKeyService& gemini);

// Failures are reported on stderr and never reach the caller.
void publish_analysis_readiness(const sidecar::SidecarSupervisor& supervisor,
                                const GeminiKeyStatus& status, std::string_view model,
                                std::chrono::milliseconds limit = kPublishLimit);
void publish_media_readiness(const sidecar::SidecarSupervisor& supervisor,
                             const ProviderKeyService& keys, const gemini::GeminiKeyService& gemini,
                             std::chrono::milliseconds limit = kPublishLimit);
// The media readiness, after a change of an OpenAI, Together or Higgsfield key only.
void refresh_media(const ProviderKeyStatus& status, const sidecar::SidecarSupervisor& supervisor,
                   const ProviderKeyService& keys, const gemini::GeminiKeyService& gemini);

// Running generation attempts by provider, so that deleting a key can stop the attempts that
// use it. An attempt watches the token it was given.
enum class MediaProvider : std::uint8_t { google, openai, together, higgsfield };
class MediaGenerationCoordinator {
 public:
  std::stop_token begin_attempt(MediaProvider provider);
  // Flags every running attempt of the provider; does not wait for them.
  void cancel_provider(MediaProvider provider);

 private:
  std::mutex mutex_;
  std::vector<std::pair<MediaProvider, std::stop_source>> attempts_;
};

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
