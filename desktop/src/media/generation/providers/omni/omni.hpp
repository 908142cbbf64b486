#pragma once

// Gemini omni video: the interaction body (the uploaded inputs, then the prompt with tags that
// say which input is which frame or reference) and the reading of the finished interaction.

#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "json/strict_json.hpp"
#include "media/generation/contracts/contracts.hpp"

namespace caldermoss::media_generation::omni {

using contracts::MediaFailure;

inline constexpr std::size_t kAnswerCap = 67'108'864;

struct UploadedInput {
  std::string uri;
  std::string mime_type;
  contracts::InputKind kind = contracts::InputKind::image;
  contracts::InputRole role = contracts::InputRole::first_frame;
};

struct VideoUri {
  std::string uri;
};
struct VideoBytes {
  std::string bytes;
};

struct OmniOutput {
  std::variant<VideoUri, VideoBytes> video;
  contracts::ProviderOutcome outcome;
};

// Images before videos; frames first, source videos first; otherwise the claim's order.
std::vector<UploadedInput> ordered(std::vector<UploadedInput> inputs);
std::string compose_text(const contracts::MediaNativeClaim& claim,
                         const std::vector<UploadedInput>& ordered_inputs);
json::Value request_body(const contracts::MediaNativeClaim& claim,
                         const std::vector<UploadedInput>& ordered_inputs);
// Which interaction ids may be handed on as a stored interaction; the attempt road's claim
// checks own that rule.
using HandleCheck = std::function<bool(std::string_view)>;

std::expected<OmniOutput, MediaFailure> parse_response(const json::Value& interaction,
                                                       bool keep_interaction_id,
                                                       const HandleCheck& valid_handle);

}  // namespace caldermoss::media_generation::omni
