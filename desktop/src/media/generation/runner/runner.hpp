#pragma once

// The worker for provider attempts: opens the attempt's output under its cap, hands the attempt
// to the flow of its operation, and finishes the output when the flow leaves that to it. Shared
// read-only between attempts.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>

#include "media/generation/runner/context.hpp"

namespace caldermoss::media_generation::runner {

using contracts::Operation;

inline constexpr std::uint64_t kAudioOutputCap = 128ULL * 1024 * 1024;
inline constexpr std::uint64_t kVideoOutputCap = 512ULL * 1024 * 1024;

// The smaller of the claim's maxOutputBytes and its model family's cap.
std::uint64_t output_limit(const contracts::MediaNativeClaim& claim);

struct RunSuccess {
  ProviderOutcome outcome;
  StagedOutput output;
};

// The flows by operation; an operation without one is refused.
class FlowTable {
 public:
  FlowTable& set(Operation operation, std::shared_ptr<const MediaFlow> flow);
  const MediaFlow* find(Operation operation) const;

 private:
  std::array<std::shared_ptr<const MediaFlow>, 12> flows_{};
};

class MediaRunner {
 public:
  MediaRunner(FlowTable flows, RunnerTimings timings = {})
      : flows_(std::move(flows)), timings_(std::move(timings)) {}

  std::expected<RunSuccess, MediaFailure> run_inner(const AttemptContext& context,
                                                    AttemptState state) const;

  const RunnerTimings& timings() const { return timings_; }
  const FlowTable& flows() const { return flows_; }

 private:
  FlowTable flows_;
  RunnerTimings timings_;
};

}  // namespace caldermoss::media_generation::runner
