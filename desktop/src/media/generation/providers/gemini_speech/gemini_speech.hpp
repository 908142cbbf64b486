#pragma once

// Gemini speech: an interaction whose answer carries the spoken text as one inline WAV file.
// The audio readers here are shared with the music attempts, whose answers have the same shape.

#include <expected>
#include <string>

#include "json/strict_json.hpp"
#include "media/generation/runner/context.hpp"
#include "media/generation/transport/transport.hpp"

namespace caldermoss::media_generation::gemini_speech {

using contracts::MediaFailure;

inline constexpr std::size_t kAnswerCap = 180'005'548;
inline constexpr std::size_t kMaxAudioBytes = 134'217'728;
inline constexpr std::size_t kMaxAudioText = 178'956'972;  // the base64 length of the above

std::expected<json::Value, MediaFailure> request_body(const contracts::MediaNativeClaim& claim);
// The provider's WAV file, unchanged.
std::expected<std::string, MediaFailure> parse_audio(const json::Value& interaction);

// Shared with music: the one audio element of a finished interaction's model output.
std::expected<const json::Value*, MediaFailure> audio_element(const json::Value& interaction);
std::expected<std::string, MediaFailure> decode_audio(const json::Value& element);

class GeminiSpeechFlow final : public runner::MediaFlow {
 public:
  explicit GeminiSpeechFlow(transport::MediaTransport transport)
      : transport_(std::move(transport)) {}
  std::expected<runner::FlowSuccess, MediaFailure> run(
      const runner::AttemptContext& context, runner::AttemptState state,
      runner::StagedWriter& writer, const runner::RunnerTimings& timings) const override;

 private:
  transport::MediaTransport transport_;
};

}  // namespace caldermoss::media_generation::gemini_speech
