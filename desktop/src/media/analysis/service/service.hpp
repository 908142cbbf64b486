#pragma once

// Automatic file analysis on the desktop: the active-run table with its admission gate, and the
// three tasks the agent service's lines start (a run, a clean-up of a finished run's provider
// file, a readiness answer). Only the desktop holds the Gemini key, so it carries out every run
// the agent service announces and writes each state change into the run's record.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "admission/admission.hpp"
#include "media/analysis/cancellation/cancellation.hpp"
#include "media/analysis/contracts/contracts.hpp"
#include "media/analysis/gemini_client/gemini_client.hpp"
#include "providers/keys/service/gemini.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::artifact_analysis::service {

using cancellation::AnalysisCancellation;
using contracts::ArtifactAnalysisRecord;
using gemini_client::GeminiArtifactClient;
using provider_keys::gemini::GeminiKeyService;
using sidecar::SidecarSupervisor;

inline constexpr std::string_view kAlreadyActiveText =
    "This automatic analysis run is already active.";
inline constexpr std::string_view kOwnershipUnavailableText = "Analysis ownership is unavailable.";
inline constexpr std::string_view kScopeInvalidText = "Automatic Gemini analysis scope is invalid.";
inline constexpr std::string_view kPurposeRequiredText = "Analysis purpose is required.";
inline constexpr std::string_view kInvalidRunIdText = "Invalid automatic analysis run.";

struct AnalysisTimings {
  // How long a run waits for Google to process its upload; a file that never turns active
  // would otherwise hold the run, and an update, until someone cancels it.
  async_runtime::Duration activation_limit = std::chrono::minutes(5);
  // Each PATCH of the run's record.
  async_runtime::Duration state_update_limit = std::chrono::seconds(60);
};

// Removes every NUL, then the white space at both ends; empty is refused.
std::expected<std::string, std::string> normalize_purpose(std::string_view purpose);

class ArtifactAnalysisCoordinator {
 public:
  explicit ArtifactAnalysisCoordinator(GeminiArtifactClient client, AnalysisTimings timings = {});
  // The Gemini host of this build (and its test override) with the default timings.
  static std::shared_ptr<ArtifactAnalysisCoordinator> create_default();

  const GeminiArtifactClient& client() const { return client_; }
  const std::shared_ptr<admission::NativeAdmission>& gate() const { return gate_; }

  // Admits a run or clean-up of `run_id`: refused while the gate is closed or the id is active.
  // A stop of `also` (the key deletion's) cancels it like cancel().
  std::expected<std::shared_ptr<AnalysisCancellation>, std::string> register_run(
      std::string_view run_id, std::stop_token also = {});
  void unregister(std::string_view run_id);
  // True when the id was registered and has been signalled.
  bool cancel(std::string_view run_id);
  void cancel_all();
  // True with no registered run.
  std::expected<bool, std::string> update_idle() const;

  // The three tasks; their failures go nowhere but stderr.
  void run_requested(std::string_view run_id, const SidecarSupervisor& supervisor,
                     GeminiKeyService& keys, std::stop_token key_deletion = {});
  void cleanup_requested(std::string_view run_id, const SidecarSupervisor& supervisor,
                         const GeminiKeyService& keys);
  void readiness_requested(const SidecarSupervisor& supervisor, const GeminiKeyService& keys);

  // One authorised run from the key read to its last update; the last PATCH's record or its
  // failure text.
  std::expected<ArtifactAnalysisRecord, std::string> run_authorized(
      const ArtifactAnalysisRecord& record, std::string_view purpose,
      const SidecarSupervisor& supervisor, GeminiKeyService& keys,
      const AnalysisCancellation& cancellation) const;

  std::expected<ArtifactAnalysisRecord, std::string> persist_failure(
      const SidecarSupervisor& supervisor, std::string_view run_id, std::string_view code,
      std::string_view message, std::string_view action) const;
  std::expected<ArtifactAnalysisRecord, std::string> persist_canceled(
      const SidecarSupervisor& supervisor, std::string_view run_id) const;

 private:
  struct Entry;
  std::expected<ArtifactAnalysisRecord, std::string> patch(
      const SidecarSupervisor& supervisor, std::string_view run_id,
      const contracts::UpdateRequest& update) const;

  GeminiArtifactClient client_;
  AnalysisTimings timings_;
  std::shared_ptr<admission::NativeAdmission> gate_ = admission::NativeAdmission::create();
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> active_;
};

}  // namespace caldermoss::artifact_analysis::service
