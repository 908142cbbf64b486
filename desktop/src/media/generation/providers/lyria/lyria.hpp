/*
 * Declares the parts of one music attempt: a body builder, an answer reader that gives either an
 * outcome with its audio or a MediaFailure, and a flow that runs behind the MediaFlow interface.
 * The flow's run is const, so the state of an attempt travels through the arguments and not
 * through members.
 */
#pragma once

// Lyria music: an interaction with the prompt and any images, answered with one inline MP3 and,
// sometimes, the lyrics as text.

#include <expected>
#include <string>
#include <vector>

#include "json/strict_json.hpp"
#include "media/generation/runner/context.hpp"
#include "media/generation/transport/transport.hpp"

namespace caldermoss::media_generation::lyria {

using contracts::MediaFailure;

inline constexpr std::size_t kAnswerCap = 229'288'620;
inline constexpr std::size_t kMaxLyrics = 20'000;  // characters

struct InlineImage {
  std::string mime_type;
  std::string bytes;
};

struct LyriaOutput {
  contracts::ProviderOutcome outcome;
  std::string audio;
};

json::Value request_body(const contracts::MediaNativeClaim& claim,
                         const std::vector<InlineImage>& images);
std::expected<LyriaOutput, MediaFailure> parse_response(const json::Value& interaction);

class LyriaFlow final : public runner::MediaFlow {
 public:
  // Takes the transport by value and moves it in, so the flow keeps no reference to the caller's
  // object.
  explicit LyriaFlow(transport::MediaTransport transport) : transport_(std::move(transport)) {}
  std::expected<runner::FlowSuccess, MediaFailure> run(
      const runner::AttemptContext& context, runner::AttemptState state,
      runner::StagedWriter& writer, const runner::RunnerTimings& timings) const override;

 private:
  transport::MediaTransport transport_;
};

}  // namespace caldermoss::media_generation::lyria
