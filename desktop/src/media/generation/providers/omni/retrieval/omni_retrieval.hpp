#pragma once

// Delivering a generated Gemini file into the staged output: wait until the provider has it
// ready, check it is the video expected, download it and finish the output. Also the attempt
// that fetches an earlier omni output again.

#include <expected>
#include <string_view>

#include "media/generation/download/download.hpp"
#include "media/generation/runner/context.hpp"
#include "media/generation/transport/transport.hpp"

namespace caldermoss::media_generation::omni_retrieval {

using contracts::MediaFailure;

inline constexpr std::size_t kMetadataCap = 65'536;
inline constexpr std::chrono::milliseconds kMetadataLimit{60'000};

struct Delivery {
  const transport::MediaTransport& transport;
  const download::FetchSettings& fetch;
  const runner::RunnerTimings& timings;
};

// Finishes the writer on success; on failure the caller drops it.
std::expected<contracts::StagedOutput, MediaFailure> deliver_generated_file(
    const Delivery& delivery, runner::StagedWriter& writer, std::string_view file_id,
    const runner::AttemptContext& context, contracts::DeliveryFacts& facts);

class OmniRetrieveFlow final : public runner::MediaFlow {
 public:
  OmniRetrieveFlow(transport::MediaTransport transport, download::FetchSettings fetch)
      : transport_(std::move(transport)), fetch_(std::move(fetch)) {}
  std::expected<runner::FlowSuccess, MediaFailure> run(
      const runner::AttemptContext& context, runner::AttemptState state,
      runner::StagedWriter& writer, const runner::RunnerTimings& timings) const override;

 private:
  transport::MediaTransport transport_;
  download::FetchSettings fetch_;
};

}  // namespace caldermoss::media_generation::omni_retrieval
