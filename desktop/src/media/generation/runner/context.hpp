#pragma once

// What one attempt lends to the provider work: the claim, the key at its revision, the staging
// directory, where progress goes, the submission marker and the cancel signal. The coordinator
// owns every member and outlives the call.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"
#include "media/analysis/cancellation/cancellation.hpp"
#include "media/generation/contracts/contracts.hpp"
#include "media/generation/staging/staging.hpp"

namespace caldermoss::media_generation::runner {

using artifact_analysis::cancellation::AnalysisCancellation;
using contracts::DeliveryFacts;
using contracts::MediaFailure;
using contracts::ProviderCleanup;
using contracts::ProviderOutcome;
using contracts::StagedOutput;
using contracts::SubmissionMarker;
using staging::StagedWriter;

// Progress reports to the agent service. Each sends one request and is awaited before the flow
// goes on; a failure ends the attempt with the code it carries.
class PhaseSink {
 public:
  virtual ~PhaseSink() = default;
  virtual std::expected<void, MediaFailure> phase(
      std::string_view name, const std::optional<std::string>& provider_operation) = 0;
  virtual std::expected<void, MediaFailure> quoted(double estimate_usd) = 0;
  virtual std::expected<void, MediaFailure> provider_pending(std::string_view provider_operation,
                                                             std::string_view credential_revision,
                                                             std::string_view provider_scope) = 0;
  virtual std::expected<void, MediaFailure> downloading(
      const std::optional<std::string>& expires_at) = 0;
  // True only when the agent service refused the checkpoint for what it names.
  virtual bool checkpoint(const contracts::RetrievalCheckpoint& checkpoint) = 0;
};

struct AttemptContext {
  const contracts::MediaNativeClaim& claim;
  std::string_view api_key;
  std::string_view credential_revision;
  const staging::AttemptStaging& staging;
  PhaseSink& host;
  SubmissionMarker& submitted;
  const std::shared_ptr<AnalysisCancellation>& cancellation;
};

// The two values the flows write and the result reports, failed or not.
struct AttemptState {
  ProviderCleanup& cleanup;
  DeliveryFacts& facts;
};

// What a flow gives on success. A flow that finishes the writer itself (the omni generation and
// the generated-file delivery) hands back the staged output; otherwise the runner finishes it.
struct FlowSuccess {
  ProviderOutcome outcome;
  std::optional<StagedOutput> finished;
};

// Fixed waits and the clock that the flows read; tests shorten the waits and set the date.
struct RunnerTimings {
  async_runtime::Duration poll_interval = std::chrono::seconds(10);
  async_runtime::Duration generated_file_wait = std::chrono::seconds(300);
  // Steady time for waits between polls.
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  // Calendar time for the date rules (a model retired after a given day).
  std::function<std::chrono::system_clock::time_point()> utc_now = [] {
    return std::chrono::system_clock::now();
  };
};

// One provider flow. It writes the output through `writer`, reports through `context.host`,
// keeps the marker and the two state values current as it goes, and races every wait against
// `context.cancellation`.
class MediaFlow {
 public:
  virtual ~MediaFlow() = default;
  virtual std::expected<FlowSuccess, MediaFailure> run(const AttemptContext& context,
                                                       AttemptState state, StagedWriter& writer,
                                                       const RunnerTimings& timings) const = 0;
};

}  // namespace caldermoss::media_generation::runner
