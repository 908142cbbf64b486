#pragma once

// The failure the provider flows hand back: a code and nothing else, so no provider message or
// address can travel with it. The attempt road owns the record; the flows meet it only here.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace caldermoss::media_generation {

enum class FailureCode : std::uint8_t {
  media_credential_missing,
  media_credential_invalid,
  media_credential_unavailable,
  media_credential_context_mismatch,
  media_model_unavailable,
  media_speech_model_retired,
  media_quota_exhausted,
  media_cost_limit,
  media_request_rejected,
  media_safety_blocked,
  media_region_unavailable,
  media_conversation_expired,
  media_source_ineligible,
  media_provider_failed,
  media_output_invalid,
  media_output_too_large,
  media_download_failed,
  media_outcome_unknown,
  media_canceled,
  media_timeout,
};

struct MediaFailure {
  FailureCode code = FailureCode::media_provider_failed;
  bool operator==(const MediaFailure&) const = default;
};

constexpr MediaFailure fail(FailureCode code) {
  return MediaFailure{code};
}

// The provider's token counters of one attempt; each only when the provider gave it.
struct MediaUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> thought_tokens;
  std::optional<std::uint64_t> video_output_tokens;
  bool operator==(const MediaUsage&) const = default;
};

// Whether work may be at the provider: 0 nothing was sent, 1 sent and not answered, 2 the
// provider answered or holds the job.
using SubmissionMarker = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t kNothingSent = 0;
inline constexpr std::uint8_t kSentUnanswered = 1;
inline constexpr std::uint8_t kAnswered = 2;

}  // namespace caldermoss::media_generation
