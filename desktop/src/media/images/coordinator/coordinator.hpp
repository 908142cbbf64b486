#pragma once

// Image attempts on the desktop: each one the agent service announces is claimed, read,
// checked, given its key, run against its provider under a cancel signal and a time-out, and
// answered with exactly one result. The table of active attempts and the admission gate make a
// second run of one id, and any start after the gate closed, impossible.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "admission/admission.hpp"
#include "async_runtime/clock.hpp"
#include "async_runtime/runtime.hpp"
#include "media/images/client/client.hpp"
#include "providers/keys/service/gemini.hpp"
#include "providers/keys/service/service.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::image_generation::coordinator {

using client::NativeImageClient;
using client::Outcome;

inline constexpr std::string_view kInvalidAttemptText = "Invalid image attempt.";
inline constexpr std::string_view kAlreadyActiveText = "Image attempt already active.";
inline constexpr std::string_view kOwnershipUnavailableText =
    "Generation ownership is unavailable.";

struct CoordinatorSettings {
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  async_runtime::Duration attempt_limit = std::chrono::seconds(450);
  // Replies of hundreds of megabytes are held in memory: only this many attempts work at once,
  // the others wait their turn (still cancellable, still under their time-out).
  std::size_t max_working = 3;
  // Cancels for ids not registered yet, kept until their attempt registers (oldest dropped).
  std::size_t max_early_cancels = 256;
};

class ImageGenerationCoordinator {
 public:
  ImageGenerationCoordinator(NativeImageClient client, CoordinatorSettings settings = {});
  // The provider hosts and timings of this build (and their test override).
  static std::shared_ptr<ImageGenerationCoordinator> create_default();

  const std::shared_ptr<admission::NativeAdmission>& gate() const { return gate_; }
  const NativeImageClient& client() const { return client_; }

  // One attempt from registration to its result post. The three refusals before registration
  // are returned, and the agent service hears nothing of them. `runtime` runs the work.
  std::expected<void, std::string> run(std::string_view attempt_id,
                                       const sidecar::SidecarSupervisor& supervisor,
                                       const provider_keys::ProviderKeyService& keys,
                                       const provider_keys::gemini::GeminiKeyService& gemini,
                                       const std::shared_ptr<async_runtime::Runtime>& runtime);
  // Signals the attempt; an id not registered yet is remembered for when it registers.
  void cancel(std::string_view attempt_id);
  void cancel_all();
  std::expected<bool, std::string> update_idle() const;

  // Puts both keys' readiness to the agent service; the reply and any failure are dropped.
  static void answer_readiness(const sidecar::SidecarSupervisor& supervisor,
                               const provider_keys::ProviderKeyService& keys,
                               const provider_keys::gemini::GeminiKeyService& gemini);

  struct Attempt;

 private:
  struct Slot;
  std::shared_ptr<Slot> take_slot(std::stop_token stop);

  NativeImageClient client_;
  CoordinatorSettings settings_;
  std::shared_ptr<admission::NativeAdmission> gate_ = admission::NativeAdmission::create();

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Attempt>, std::less<>> active_;
  std::set<std::string, std::less<>> early_cancels_;
  std::deque<std::string> early_order_;

  std::shared_ptr<struct SlotPool> slots_;
};

}  // namespace caldermoss::image_generation::coordinator
