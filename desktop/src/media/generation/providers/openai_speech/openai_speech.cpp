/*
 * Sends one speech request and streams the audio into the staged writer as it arrives. The
 * callbacks share status, streaming and refused with the code after send, which tests them in a
 * fixed order to tell a local refusal, a cancel, an HTTP error, a broken stream and an unknown
 * result apart. The submitted marker moves forward before sending and again when a head arrives,
 * and goes back only when no connection was made.
 */
#include "media/generation/providers/openai_speech/openai_speech.hpp"

#include <nlohmann/json.hpp>

#include "named_enum/named_enum.hpp"
#include "providers/keys/endpoints/endpoints.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::media_generation::openai_speech {

OpenAiSpeechClient OpenAiSpeechClient::production() {
  const auto endpoints = provider_keys::endpoints::from_environment();
  OpenAiSpeechClient c;
  c.endpoint = endpoints.openai + "/v1/audio/speech";
  c.http = endpoints.http;
  return c;
}

bool retired(std::chrono::system_clock::time_point now) {
  // The time is cut down to a whole UTC day and compared with a strict greater-than, so the model
  // still works throughout kLastDay.
  const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  return today > kLastDay;
}

// Only 401 blames the key; a 403 counts as an unavailable model, like a 404. Server errors and any
// unlisted status end as provider_failed.
FailureCode classify_error(std::uint16_t status) {
  switch (status) {
    case 400:
    case 409:
    case 422:
      return FailureCode::request_rejected;
    case 401:
      return FailureCode::credential_invalid;
    case 403:
    case 404:
      return FailureCode::model_unavailable;
    case 429:
      return FailureCode::quota_exhausted;
    default:
      return FailureCode::provider_failed;
  }
}

std::expected<json::Value, MediaFailure> request_body(const contracts::MediaNativeClaim& claim) {
  if (!claim.speech)
    return std::unexpected(MediaFailure(FailureCode::request_rejected));
  const auto& speech = *claim.speech;
  json::Value body = json::Value::object();
  body["input"] = claim.prompt;
  if (speech.instructions)
    body["instructions"] = *speech.instructions;
  body["model"] = std::string(named_enum::to_string(claim.model));
  body["response_format"] = std::string(named_enum::to_string(claim.output.format));
  body["speed"] = static_cast<double>(speech.speed);
  body["voice"] = std::string(named_enum::to_string(speech.voice));
  return body;
}

std::expected<runner::FlowSuccess, MediaFailure> OpenAiSpeechFlow::run(
    const runner::AttemptContext& context, runner::AttemptState, runner::StagedWriter& writer,
    const runner::RunnerTimings& timings) const {
  const std::stop_token cancel = context.cancellation->token();
  if (auto reported = context.host.phase("submission_started", std::nullopt); !reported)
    return std::unexpected(reported.error());
  auto body = request_body(context.claim);
  if (!body)
    return std::unexpected(body.error());
  // Tested before the submitted marker is touched, so a retired model ends the attempt with
  // nothing marked as sent.
  if (retired(timings.utc_now()))
    return std::unexpected(MediaFailure(FailureCode::speech_model_retired));

  outside_http::Request r;
  r.method = outside_http::Method::post;
  r.url = client_.endpoint;
  r.body = body->dump();
  r.headers.emplace_back("Content-Type", "application/json");
  // The header value is built in a SecretBuffer and passed as the credential header, so this
  // function makes no plain string of the key.
  secret::SecretBuffer bearer = secret::SecretBuffer::copy_of("Bearer ");
  bearer.append(context.api_key);
  r.credential_header =
      std::make_pair(std::string("Authorization"), secret::SecretString(std::move(bearer)));
  r.time_limit = client_.time_limit;
  r.stop = cancel;

  std::uint16_t status = 0;
  bool streaming = false;
  std::optional<MediaFailure> refused;
  // The status is recorded before any decision, because the code after send needs it even when
  // this callback stops the transfer.
  r.on_head = [&](std::uint16_t s, const auto& headers) {
    status = s;
    context.submitted.store(contracts::kProviderHolds);
    if (s < 200 || s > 299)
      return false;  // an error body is not read
    // A declared length larger than the remaining room is refused before any audio is written.
    // Without a declared length the transfer goes on, and on_chunk stops it if a write fails.
    if (const auto length = outside_http::declared_length(headers);
        length && *length > writer.room()) {
      refused = MediaFailure(FailureCode::output_too_large);
      return false;
    }
    streaming = true;
    return true;
  };
  r.on_chunk = [&](std::string_view chunk) {
    if (auto written = writer.write(chunk); !written) {
      refused = written.error();
      return false;
    }
    return true;
  };

  // Stored before sending, so the marker never claims less than what may have left.
  context.submitted.store(contracts::kSentUnanswered);
  const auto reply = outside_http::send(client_.http, r);
  // Comes first because a transfer stopped by a callback would otherwise be reported below as
  // provider_failed, hiding the real reason.
  if (refused)
    return std::unexpected(*refused);
  if (!reply) {
    const auto& f = reply.error();
    if (f.stopped || cancel.stop_requested())
      return std::unexpected(MediaFailure(FailureCode::canceled));
    // A head arrived but its body was declined, so the status gives the failure.
    if (status != 0 && !streaming)
      return std::unexpected(MediaFailure(classify_error(status)));
    // Part of the audio may have been written. The provider did answer, so this is a failure and
    // not an unknown outcome.
    if (streaming)
      return std::unexpected(MediaFailure(FailureCode::provider_failed));
    // Without a connection the request cannot have reached the provider, so the marker can go
    // back.
    if (f.kind == outside_http::FailureKind::transport && f.connect_failed) {
      context.submitted.store(contracts::kNotSent);
      return std::unexpected(MediaFailure(FailureCode::provider_failed));
    }
    // The request may have been received and carried out although no head came back.
    return std::unexpected(MediaFailure(FailureCode::outcome_unknown));
  }
  if (status < 200 || status > 299)
    return std::unexpected(MediaFailure(classify_error(status)));
  return runner::FlowSuccess{};
}

}  // namespace caldermoss::media_generation::openai_speech
