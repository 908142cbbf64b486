/*
 * Posts a session configuration and the page's connection offer to OpenAI, then reduces the
 * outcome to a session id with an answer SDP, or to one fixed string. Transport failures, refused
 * statuses and malformed answers are told apart in that order. A refusal is examined for a
 * model-specific cause only when the session asked for the primary model.
 */
#include "agents/voice/live_voice/client/client.hpp"

#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace caldermoss::voice_sessions::live_voice::client {
namespace {

// Must stay equal to configuration::kPrimaryModel. If they differ, create_session no longer sees a
// session as primary and kPrimaryRejectedCode is never returned.
constexpr std::string_view kPrimaryModel = "gpt-live-1.1";

bool success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The text two object levels down, or nothing.
const std::string* text_at(const json::Value& value, const char* outer, const char* inner) {
  if (!value.is_object())
    return nullptr;
  auto o = value.find(outer);
  if (o == value.end() || !o->is_object())
    return nullptr;
  auto i = o->find(inner);
  if (i == o->end() || !i->is_string())
    return nullptr;
  // Points into value, so it may be used only while that value lives unchanged.
  return &i->get_ref<const std::string&>();
}

// A missing member or one of the wrong type counts as no match, not as an error.
bool string_at(const json::Value& value, const char* outer, const char* inner,
               std::string_view expected) {
  const std::string* found = text_at(value, outer, inner);
  return found != nullptr && *found == expected;
}

std::string refusal(std::uint16_t status, std::string_view body, bool primary) {
  // The model check comes first because the same statuses have a general text below. A 429 blamed
  // on the model gives kPrimaryRejectedCode for the primary model, but kUsageLimitText for the
  // backup. A status added to model_rejected must be added here too.
  if (primary && (status == 403 || status == 404 || status == 429 || status == 503) &&
      model_rejected(status, body)) {
    return std::string(kPrimaryRejectedCode);
  }
  switch (status) {
    case 403:
    case 404:
      return std::string(kUnavailableText);
    case 401:
      return std::string(kKeyRejectedText);
    case 429:
      return std::string(kUsageLimitText);
    default:
      return std::string(kCreationFailedText);
  }
}

}  // namespace

bool model_rejected(std::uint16_t status, std::string_view body) {
  // An oversized or unparsable body proves nothing about the model, so a 404 with 9000 bytes falls
  // back to kUnavailableText.
  if (body.size() > kMaxErrorBytes)
    return false;
  json::ReadOptions options;
  options.max_bytes = kMaxErrorBytes;
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(body, options);
  if (!value)
    return false;
  switch (status) {
    case 403:
    case 404:
      return string_at(*value, "error", "code", "model_not_found");
    case 503:
      return string_at(*value, "error", "code", "server_is_overloaded");
    case 429:
      // The code alone also fits limits that are not about the model, so param must name it as
      // well.
      return string_at(*value, "error", "code", "rate_limit_exceeded") &&
             string_at(*value, "error", "param", "model");
    default:
      return false;
  }
}

std::expected<SessionAnswer, std::string> create_session(const openai_exchange::Target& target,
                                                         const secret::SecretString& key,
                                                         const json::Value& session,
                                                         std::string_view offer_sdp) {
  // contains comes first because operator[] on a const JSON object requires the key to exist.
  const bool primary = session.contains("model") && session["model"] == kPrimaryModel;
  json::Value body = json::Value::object();
  body["session"] = session;
  body["transport"]["type"] = "webrtc";
  body["transport"]["sdp"] = std::string(offer_sdp);
  auto reply = openai_exchange::post_json(target, kSessionsPath, key, body.dump(), kMaxAnswerBytes);
  if (!reply) {
    const auto& failure = reply.error();
    using outside_http::FailureKind;
    // Status 0 means no HTTP status was received. Otherwise the status outranks the failure kind:
    // a 401 with an oversized body reports the rejected key, not the size.
    if (failure.status == 0)
      return std::unexpected(std::string(kCouldNotConnectText));
    // A refusal whose body could not be had whole maps by its status alone.
    if (!success(failure.status))
      return std::unexpected(refusal(failure.status, {}, false));
    if (failure.kind == FailureKind::body_too_large)
      return std::unexpected(std::string(kOversizedText));
    return std::unexpected(std::string(kIncompleteText));
  }
  if (!success(reply->status))
    return std::unexpected(refusal(reply->status, reply->body, primary));

  json::ReadOptions options;
  options.max_bytes = kMaxAnswerBytes;
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(reply->body, options);
  const auto invalid = std::unexpected(std::string(kInvalidText));
  if (!value)
    return invalid;
  const std::string* id = text_at(*value, "session", "id");
  const std::string* sdp = text_at(*value, "transport", "sdp");
  if (id == nullptr || sdp == nullptr)
    return invalid;
  // Copies both strings out of the parsed value, which ends with this function.
  SessionAnswer answer{*id, *sdp};
  // The id must be 1 to 200 bytes. An SDP of nothing but whitespace is refused, yet an accepted
  // one is returned untrimmed.
  if (answer.session_id.empty() || answer.session_id.size() > kMaxSessionIdBytes ||
      answer.sdp.size() > kMaxSdpBytes || text::trim(answer.sdp).empty())
    return invalid;
  return answer;
}

}  // namespace caldermoss::voice_sessions::live_voice::client
