/*
 * Obtains a short-lived client secret from OpenAI for a realtime voice session and shapes the
 * answer for the page. create_realtime_voice_session first sends the page's request to the agent
 * service and gets a configuration back. create_client_secret then checks that configuration,
 * fetches the user's key, posts the session description and picks the secret out of the reply
 * through nested record tables. The first failure ends the run, nothing is retried here, and error
 * texts pass through redact_secret_text before they are returned.
 */
#include "agents/voice/realtime_voice/session/session.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "redaction/redaction.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::voice_sessions::realtime_voice::session {
namespace {

namespace record = json::record;
using redaction::redact_secret_text;

// The reply's faults are quoted in the error text, worded as the strict reader words them.
constexpr record::Options kOfferForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

// The secret may come at the top or inside the session.
struct NestedSecret {
  std::string value;
  std::optional<std::int64_t> expires_at;
};
// Once client_secret is present its value is required, so a nested secret without one makes the
// whole reply unreadable.
constexpr auto kNestedSecret = record::fields<NestedSecret>(
    kOfferForm, record::required<record::Text>("value", &NestedSecret::value),
    record::optional<record::Int<std::int64_t>>("expires_at", &NestedSecret::expires_at));

struct OfferedSession {
  std::optional<NestedSecret> client_secret;
};
constexpr auto kOfferedSession = record::fields<OfferedSession>(
    kOfferForm,
    record::optional<record::Of<kNestedSecret>>("client_secret", &OfferedSession::client_secret));

struct Offered {
  std::optional<std::string> value;
  std::optional<std::int64_t> expires_at;
  std::optional<OfferedSession> session;
};
// No member is required at this level: a reply with no secret at all still reads, and
// create_client_secret refuses it when it finds nothing to choose.
constexpr auto kOffered = record::fields<Offered>(
    kOfferForm, record::optional<record::Text>("value", &Offered::value),
    record::optional<record::Int<std::int64_t>>("expires_at", &Offered::expires_at),
    record::optional<record::Of<kOfferedSession>>("session", &Offered::session));

std::string client_secret_body(const contracts::RealtimeVoiceSessionConfiguration& config) {
  json::Value session = json::Value::object();
  session["type"] = "realtime";
  session["model"] = contracts::kRealtimeModel;
  session["instructions"] = config.instructions;
  session["output_modalities"] = json::Value::array({"audio"});
  json::Value audio = json::Value::object();
  // Indexing creates the missing objects on the way, giving
  // {"input":{"transcription":{"model":...}}}.
  audio["input"]["transcription"]["model"] = contracts::kTranscriptionModel;
  audio["output"]["voice"] = contracts::kVoice;
  session["audio"] = std::move(audio);
  session["tools"] = config.tools;
  json::Value body = json::Value::object();
  body["session"] = std::move(session);
  return body.dump();
}

std::string describe(const outside_http::Failure& failure) {
  // The text is appended after a colon, so an empty description is replaced with words.
  return failure.description.empty() ? std::string("the exchange failed") : failure.description;
}

}  // namespace

// Redaction happens on construction, so the code below can pass in text from the key service or
// the transport without treating it first.
RealtimeVoiceError::RealtimeVoiceError(std::string_view text) : message(redact_secret_text(text)) {}

json::Value to_json(const RealtimeVoiceClientSecret& secret) {
  json::Value out = json::Value::object();
  out["value"] = secret.value;
  out["expiresAt"] = secret.expires_at ? json::Value(*secret.expires_at) : json::Value(nullptr);
  out["model"] = contracts::kRealtimeModel;
  out["voice"] = contracts::kVoice;
  out["tools"] = secret.tools;
  out["conversationItems"] = contracts::items_to_json(secret.conversation_items);
  out["greetingResponse"] = secret.greeting_response ? contracts::to_json(*secret.greeting_response)
                                                     : json::Value(nullptr);
  // Left out altogether when there is no state, unlike expiresAt and greetingResponse, which are
  // written as null.
  if (secret.voice_memory_state)
    out["voiceMemoryState"] = voice_memory_context::to_json(*secret.voice_memory_state);
  return out;
}

std::expected<RealtimeVoiceClientSecret, RealtimeVoiceError> create_client_secret(
    const openai_exchange::Target& target,
    const contracts::RealtimeVoiceSessionConfiguration& config,
    const provider_keys::ProviderKeyService& keys) {
  if (!contracts::not_blank(config.instructions))
    return std::unexpected(RealtimeVoiceError("OpenAI Realtime voice instructions are empty."));
  auto memory = voice_memory_context::VoiceMemoryState::from_metadata(config.metadata);
  // There are two layers here: an error stops the session, while an empty optional means no memory
  // state and lets it go on.
  if (!memory)
    return std::unexpected(RealtimeVoiceError(memory.error()));
  // Read only once everything that needs no key has passed.
  auto key = keys.get_provider_api_key_for_internal_use("openai");
  if (!key)
    return std::unexpected(RealtimeVoiceError(key.error().message));

  auto reply = openai_exchange::post_json(
      target, kClientSecretsPath, *key, client_secret_body(config), kMaxReplyBytes,
      {{"OpenAI-Safety-Identifier", std::string(kSafetyIdentifier)}});
  if (!reply) {
    const auto& failure = reply.error();
    // A status came back: the time-out or the break happened while the body was read.
    const bool received = failure.status != 0;
    // A bad status takes precedence over the broken read. A 401 whose body was cut off is reported
    // as HTTP 401, a 200 cut off the same way as unreadable, and status 0 as a failed request.
    if (received && (failure.status < 200 || failure.status > 299)) {
      return std::unexpected(
          RealtimeVoiceError(fmt::format("OpenAI Realtime client secret request returned HTTP {}",
                                         sidecar::loopback_client::status_line(failure.status))));
    }
    if (received) {
      return std::unexpected(RealtimeVoiceError(
          "OpenAI Realtime client secret response could not be read: " + describe(failure)));
    }
    return std::unexpected(
        RealtimeVoiceError("OpenAI Realtime client secret request failed: " + describe(failure)));
  }
  // An error body may quote what was sent; it stays out of the text.
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(
        RealtimeVoiceError(fmt::format("OpenAI Realtime client secret request returned HTTP {}",
                                       sidecar::loopback_client::status_line(reply->status))));
  }
  json::ReadOptions options;
  // The same limit as for the exchange, so that the parser's size limit is not tighter than the
  // transport's.
  options.max_bytes = kMaxReplyBytes;
  options.unknown_members = json::UnknownMembers::ignore;
  auto parsed = json::parse(reply->body, options);
  // Bad syntax and a wrong shape are joined into one result here, so both end in the same error
  // text with the reader's message behind it.
  auto offer = parsed ? record::read(kOffered, *parsed) : std::unexpected(parsed.error());
  if (!offer) {
    return std::unexpected(RealtimeVoiceError(
        "OpenAI Realtime client secret response was not valid JSON: " + offer.error().message));
  }
  // The conditional yields a temporary copy, and binding it to a const reference keeps it alive to
  // the end of the function.
  const auto& nested = offer->session ? offer->session->client_secret : std::nullopt;
  // The top-level value wins whenever it is present. The nested one is used only when the top has
  // none, so a blank value at the top is refused by the next check and not replaced.
  std::optional<std::string> chosen = offer->value ? offer->value
                                      : nested     ? std::optional(nested->value)
                                                   : std::nullopt;
  if (!chosen || !contracts::not_blank(*chosen))
    return std::unexpected(
        RealtimeVoiceError("OpenAI Realtime did not return a usable client secret value."));
  RealtimeVoiceClientSecret secret;
  secret.value = std::move(*chosen);
  // Looked up separately from the value, top level first. With no expiry in either place it stays
  // empty, and to_json writes null.
  secret.expires_at = offer->expires_at ? offer->expires_at
                      : nested          ? nested->expires_at
                                        : std::nullopt;
  // These come from the agent service's configuration, not from OpenAI's reply, so the page gets
  // the same tools that were sent in the session body.
  secret.tools = config.tools;
  secret.conversation_items = config.conversation_items;
  secret.greeting_response = config.greeting_response;
  // Takes the inner optional, which may be empty; the error case has already returned above.
  secret.voice_memory_state = *memory;
  return secret;
}

std::expected<json::Value, std::string> create_realtime_voice_session(
    const provider_keys::ProviderKeyService& keys, const sidecar::SidecarSupervisor& supervisor,
    contracts::OptionalSessionRequest request) {
  json::Value body = json::Value::object();
  contracts::write_members(request.value, body);
  // Both model names are constants of the native side, added beside the page's members.
  // client_secret_body sends the same two to OpenAI, so the instructions are requested for the
  // models the session will use.
  body["realtimeModel"] = contracts::kRealtimeModel;
  body["transcriptionModel"] = contracts::kTranscriptionModel;
  // read_configuration serves as the reader, so a live greeting with an unknown purpose fails here
  // too, although this path does not use the live texts.
  auto config =
      sidecar::supervisor_http::post_sidecar_json<contracts::RealtimeVoiceSessionConfiguration>(
          supervisor, contracts::kSessionInstructionsPath, body, contracts::read_configuration);
  // Redacted by hand because this text does not go through RealtimeVoiceError.
  if (!config)
    return std::unexpected("PM voice instructions are unavailable: " +
                           redact_secret_text(config.error()));
  auto secret = create_client_secret(openai_exchange::from_environment(), *config, keys);
  if (!secret)
    return std::unexpected(std::move(secret.error().message));
  return to_json(*secret);
}

}  // namespace caldermoss::voice_sessions::realtime_voice::session
