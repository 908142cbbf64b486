#pragma once

// The one owner of running media attempts. Each attempt id runs at most once; an attempt is
// leased, claimed, checked, given its key at its revision, run under its deadline, settled into
// one result and posted back. Cancels reach one attempt, one provider's attempts, or all.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "admission/admission.hpp"
#include "async_runtime/clock.hpp"
#include "async_runtime/runtime.hpp"
#include "media/generation/capability/capability.hpp"
#include "media/generation/runner/runner.hpp"
#include "providers/keys/service/gemini.hpp"
#include "providers/keys/service/service.hpp"
#include "shared/outside_http/outside_http.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::media_generation::coordinator {

using artifact_analysis::cancellation::AnalysisCancellation;
using contracts::MediaFailure;
using contracts::MediaNativeResult;
using runner::MediaRunner;

inline constexpr std::string_view kInvalidAttemptText = "Invalid media attempt.";
inline constexpr std::string_view kAlreadyActiveText = "Media attempt already active.";
inline constexpr std::string_view kStagingUnavailableText = "Media staging is unavailable.";
inline constexpr std::string_view kOwnershipUnavailableText =
    "Generation ownership is unavailable.";

enum class AttemptProvider : std::uint8_t { google, openai, together, higgsfield };
AttemptProvider provider_of(contracts::MediaModel model);

// Deletes one Gemini object ("interactions/..." or "files/...") for a provider clean-up.
enum class DeleteOutcome : std::uint8_t { deleted, not_found, failed, canceled };
using ProviderDelete = std::function<DeleteOutcome(std::string_view target, std::string_view key,
                                                   std::stop_token stop)>;
// DELETE <base>/v1beta/<target> with the key header, bounded by `limit`.
ProviderDelete gemini_delete(std::string base_url, outside_http::Settings http,
                             async_runtime::Duration limit);

struct CoordinatorSettings {
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  // Calendar time, for the claim's deadlineAt.
  std::function<std::chrono::system_clock::time_point()> utc_now = [] {
    return std::chrono::system_clock::now();
  };
  async_runtime::Duration max_attempt = std::chrono::seconds(1200);
  // The agent service's own requests are bounded too, so a stalled service cannot hold the
  // attempt (and with it an update) forever.
  async_runtime::Duration claim_limit = std::chrono::seconds(60);
  async_runtime::Duration report_limit = std::chrono::seconds(60);
  async_runtime::Duration result_limit = std::chrono::seconds(60);
  // Outputs of hundreds of megabytes may be in memory: only this many attempts do provider work
  // at once, the others wait their turn (cancellable, under their deadline).
  std::size_t max_working = 3;
  // Cancels for ids not registered yet, kept until their attempt registers (oldest dropped).
  std::size_t max_early_cancels = 256;
  capability::DelegatedRules rules;
  ProviderDelete delete_object;
};

// What the work step hands to settling.
struct RunReport {
  std::variant<runner::RunSuccess, MediaFailure> outcome;
  contracts::DeliveryFacts facts;
  contracts::ProviderCleanup cleanup = contracts::ProviderCleanup::not_applicable;
};

MediaNativeResult settle(const RunReport& report, std::uint8_t marker, bool timed_out,
                         const std::optional<std::string>& credential_revision);

// Until deadlineAt, never below 0 nor above `max`; `max` when it does not parse.
async_runtime::Duration deadline_delay(std::string_view deadline_at,
                                       std::chrono::system_clock::time_point now,
                                       async_runtime::Duration max);

class MediaGenerationCoordinator {
 public:
  MediaGenerationCoordinator(std::shared_ptr<const MediaRunner> runner,
                             CoordinatorSettings settings = {});

  const std::shared_ptr<admission::NativeAdmission>& gate() const { return gate_; }
  const MediaRunner& runner() const { return *runner_; }

  std::expected<std::shared_ptr<AnalysisCancellation>, std::string> register_attempt(
      std::string_view attempt_id);
  // True when the id is registered. An id not registered yet is remembered for when it is.
  bool cancel(std::string_view attempt_id);
  // Attempts whose claim has not been validated yet have no provider and are left alone.
  void cancel_provider(AttemptProvider provider);
  void cancel_all();
  std::expected<bool, std::string> update_idle() const;

  // One attempt from registration to its result post. Refusals before the claim are returned and
  // the agent service hears nothing of them; so is a result post that failed.
  std::expected<void, std::string> run_hosted(
      const std::filesystem::path& data_dir, std::string_view attempt_id,
      const sidecar::SidecarSupervisor& supervisor,
      const provider_keys::gemini::GeminiKeyService& gemini,
      const provider_keys::ProviderKeyService& keys,
      const std::shared_ptr<async_runtime::Runtime>& runtime);

 private:
  struct Entry {
    std::shared_ptr<AnalysisCancellation> cancellation;
    std::optional<AttemptProvider> provider;
  };
  struct Slots;
  class Slot;

  std::unique_ptr<Slot> take_slot(const AnalysisCancellation& cancellation);
  void remove(std::string_view attempt_id);
  void set_provider(std::string_view attempt_id, AttemptProvider provider);

  std::shared_ptr<const MediaRunner> runner_;
  CoordinatorSettings settings_;
  std::shared_ptr<admission::NativeAdmission> gate_ = admission::NativeAdmission::create();

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> attempts_;
  std::set<std::string, std::less<>> early_cancels_;
  std::deque<std::string> early_order_;

  std::shared_ptr<Slots> slots_;
};

}  // namespace caldermoss::media_generation::coordinator
