#pragma once

// Creating a live session at OpenAI with the page's connection offer. Every reply is bounded
// before it is parsed; no text of OpenAI's reaches the page, only this module's own sentences
// and the one rejection code the page answers by trying the backup model.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "agents/voice/openai_exchange/openai_exchange.hpp"
#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::voice_sessions::live_voice::client {

inline constexpr std::string_view kSessionsPath = "/v1/live/sessions";
inline constexpr std::size_t kMaxSdpBytes = 65536;
inline constexpr std::size_t kMaxAnswerBytes = 131072;
inline constexpr std::size_t kMaxErrorBytes = 8192;
inline constexpr std::size_t kMaxSessionIdBytes = 200;

inline constexpr std::string_view kPrimaryRejectedCode = "live_primary_model_rejected";
inline constexpr std::string_view kCouldNotConnectText =
    "GPT-Live could not connect. Check your connection and try again.";
inline constexpr std::string_view kUnavailableText =
    "GPT-Live is unavailable for this OpenAI project. Review access or select GPT-Realtime 2.1 in "
    "Settings.";
inline constexpr std::string_view kKeyRejectedText =
    "GPT-Live rejected the OpenAI key. Review API keys in Settings.";
inline constexpr std::string_view kUsageLimitText =
    "GPT-Live reached an OpenAI usage limit. Review your API quota.";
inline constexpr std::string_view kCreationFailedText =
    "GPT-Live session creation failed. Try again or review the voice model in Settings.";
inline constexpr std::string_view kOversizedText =
    "GPT-Live returned an oversized connection answer.";
inline constexpr std::string_view kIncompleteText =
    "GPT-Live returned an incomplete connection answer.";
inline constexpr std::string_view kInvalidText = "GPT-Live returned an invalid connection answer.";

struct SessionAnswer {
  std::string session_id;
  std::string sdp;
};

// Whether OpenAI refused the primary model itself (not the project, key or quota): the body is
// examined only up to kMaxErrorBytes.
bool model_rejected(std::uint16_t status, std::string_view body);

// `session` is the live configuration; its model decides whether a refusal is examined.
std::expected<SessionAnswer, std::string> create_session(const openai_exchange::Target& target,
                                                         const secret::SecretString& key,
                                                         const json::Value& session,
                                                         std::string_view offer_sdp);

}  // namespace caldermoss::voice_sessions::live_voice::client
