#pragma once

// OpenAI speech: one request whose answer body is the audio file, streamed into the staged
// output as it arrives. Its models are retired after 2027-01-05; from then on an attempt fails
// before anything is sent.

#include <chrono>
#include <expected>
#include <string>

#include "json/strict_json.hpp"
#include "media/generation/runner/context.hpp"
#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::media_generation::openai_speech {

using contracts::FailureCode;
using contracts::MediaFailure;

// The last day (UTC) on which the speech models are sent anything.
inline constexpr std::chrono::year_month_day kLastDay{std::chrono::year{2027}, std::chrono::January,
                                                      std::chrono::day{5}};

struct OpenAiSpeechClient {
  std::string endpoint;  // "https://" + the OpenAI API host + "/v1/audio/speech"
  std::chrono::milliseconds time_limit{600'000};
  outside_http::Settings http;

  // This build's OpenAI host, and in test builds the provider hosts' override.
  static OpenAiSpeechClient production();
};

bool retired(std::chrono::system_clock::time_point now);
FailureCode classify_error(std::uint16_t status);
// Members in alphabetical order; none when the claim has no speech settings.
std::expected<json::Value, MediaFailure> request_body(const contracts::MediaNativeClaim& claim);

class OpenAiSpeechFlow final : public runner::MediaFlow {
 public:
  explicit OpenAiSpeechFlow(OpenAiSpeechClient client) : client_(std::move(client)) {}
  std::expected<runner::FlowSuccess, MediaFailure> run(
      const runner::AttemptContext& context, runner::AttemptState state,
      runner::StagedWriter& writer, const runner::RunnerTimings& timings) const override;

 private:
  OpenAiSpeechClient client_;
};

}  // namespace caldermoss::media_generation::openai_speech
