#pragma once

// An omni video attempt: the inputs uploaded to the Files API, one interaction that returns the
// finished video, and afterwards the provider's copies deleted, kept for a stored interaction,
// or handed to a later retrieval through a checkpoint.

#include <expected>
#include <string>
#include <vector>

#include "media/analysis/gemini_client/gemini_client.hpp"
#include "media/generation/download/download.hpp"
#include "media/generation/providers/omni/omni.hpp"
#include "media/generation/runner/context.hpp"
#include "media/generation/transport/transport.hpp"

namespace caldermoss::media_generation::omni_flow {

using contracts::MediaFailure;

// What the attempt made at the provider.
struct ProviderObjects {
  std::vector<std::string> files;
  std::optional<std::string> interaction;
  bool uncertain = false;  // something may exist there that the attempt cannot name
};

// A Files API failure as this attempt reports it; none (a cancel) is canceled.
MediaFailure files_failure(const artifact_analysis::gemini_transport::GeminiArtifactError& error,
                           contracts::FailureCode fallback);

struct OmniSettings {
  transport::MediaTransport transport;
  artifact_analysis::gemini_client::GeminiArtifactClient files;
  download::FetchSettings fetch;
  omni::HandleCheck valid_handle;
};

class OmniFlow final : public runner::MediaFlow {
 public:
  explicit OmniFlow(OmniSettings settings) : settings_(std::move(settings)) {}
  std::expected<runner::FlowSuccess, MediaFailure> run(
      const runner::AttemptContext& context, runner::AttemptState state,
      runner::StagedWriter& writer, const runner::RunnerTimings& timings) const override;

  contracts::ProviderCleanup clean_up(const ProviderObjects& objects,
                                      const runner::AttemptContext& context) const;

 private:
  OmniSettings settings_;
};

}  // namespace caldermoss::media_generation::omni_flow
