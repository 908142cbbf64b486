#include "media/generation/providers/gemini_speech/gemini_speech.hpp"

#include <nlohmann/json.hpp>

#include "base64/base64.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::media_generation::gemini_speech {
namespace {

using contracts::FailureCode;

std::unexpected<MediaFailure> refuse(FailureCode code) {
  return std::unexpected(MediaFailure(code));
}

}  // namespace

std::expected<json::Value, MediaFailure> request_body(const contracts::MediaNativeClaim& claim) {
  if (!claim.speech)
    return refuse(FailureCode::request_rejected);
  const auto& speech = *claim.speech;
  json::Value voice = json::Value::object();
  voice["voice"] = std::string(named_enum::to_string(speech.voice));
  json::Value annotation = json::Value::object();
  annotation["style"] = speech.instructions.value_or("");
  annotation["type"] = "speech_metadata";
  json::Value text = json::Value::object();
  text["annotations"] = json::Value::array({annotation});
  text["text"] = claim.prompt;
  text["type"] = "text";
  json::Value turn = json::Value::object();
  turn["content"] = json::Value::array({text});
  turn["type"] = "user_input";
  json::Value config = json::Value::object();
  config["speech_config"] = json::Value::array({voice});
  json::Value format = json::Value::object();
  format["mime_type"] = "audio/wav";
  format["type"] = "audio";

  json::Value body = json::Value::object();
  body["generation_config"] = std::move(config);
  body["input"] = json::Value::array({turn});
  body["model"] = std::string(named_enum::to_string(claim.model));
  body["response_format"] = std::move(format);
  body["store"] = false;
  return body;
}

std::expected<const json::Value*, MediaFailure> audio_element(const json::Value& interaction) {
  if (interaction.is_object()) {
    if (const auto status = interaction.find("status");
        status != interaction.end() && status->is_string()) {
      const auto& s = status->get_ref<const std::string&>();
      if (s == "failed" || s == "cancelled")
        return refuse(FailureCode::provider_failed);
      if (s != "completed")
        return refuse(FailureCode::outcome_unknown);
    }
  }
  std::vector<const json::Value*> audio;
  const auto steps = interaction.is_object() ? interaction.find("steps") : interaction.end();
  if (steps != interaction.end() && steps->is_array()) {
    for (const auto& step : *steps) {
      if (!step.is_object() || step.value("type", json::Value()) != "model_output")
        continue;
      const auto content = step.find("content");
      if (content == step.end() || !content->is_array())
        continue;
      for (const auto& element : *content)
        if (element.is_object() && element.value("type", json::Value()) == "audio")
          audio.push_back(&element);
    }
  }
  if (audio.empty())
    return refuse(transport::has_refusal(interaction) ? FailureCode::safety_blocked
                                                      : FailureCode::output_invalid);
  if (audio.size() > 1)
    return refuse(FailureCode::output_invalid);
  return audio.front();
}

std::expected<std::string, MediaFailure> decode_audio(const json::Value& element) {
  const auto data = element.find("data");
  if (data == element.end() || !data->is_string())
    return refuse(FailureCode::output_invalid);
  const auto& text = data->get_ref<const std::string&>();
  // Checked before decoding, so an oversized answer never gets a buffer of its own.
  if (text.size() > kMaxAudioText)
    return refuse(FailureCode::output_too_large);
  auto bytes = base64::decode(text);
  if (!bytes)
    return refuse(FailureCode::output_invalid);
  return std::move(*bytes);
}

std::expected<std::string, MediaFailure> parse_audio(const json::Value& interaction) {
  auto element = audio_element(interaction);
  if (!element)
    return std::unexpected(element.error());
  const auto mime = (*element)->find("mime_type");
  if (mime == (*element)->end() || !mime->is_string() || *mime != "audio/wav")
    return refuse(FailureCode::output_invalid);
  auto bytes = decode_audio(**element);
  if (!bytes)
    return std::unexpected(bytes.error());
  if (bytes->size() < 44 || !bytes->starts_with("RIFF") || bytes->compare(8, 4, "WAVE") != 0)
    return refuse(FailureCode::output_invalid);
  if (bytes->size() > kMaxAudioBytes)
    return refuse(FailureCode::output_too_large);
  return bytes;
}

std::expected<runner::FlowSuccess, MediaFailure> GeminiSpeechFlow::run(
    const runner::AttemptContext& context, runner::AttemptState state, runner::StagedWriter& writer,
    const runner::RunnerTimings&) const {
  if (auto reported = context.host.phase("submission_started", std::nullopt); !reported)
    return std::unexpected(reported.error());
  auto body = request_body(context.claim);
  if (!body)
    return std::unexpected(body.error());
  const auto key = secret::SecretString::copy_of(context.api_key);
  auto request = transport_.gemini(outside_http::Method::post, "interactions", key);
  request.body = body->dump();
  request.headers.emplace_back("Content-Type", "application/json");
  auto answer = transport::send_generation(transport_, std::move(request), context.submitted,
                                           context.cancellation->token(), kAnswerCap);
  if (!answer)
    return std::unexpected(answer.error());
  const auto usage = transport::usage_from_interaction(*answer);
  state.facts.usage = usage;
  auto audio = parse_audio(*answer);
  if (!audio)
    return std::unexpected(audio.error());
  if (auto written = writer.write(*audio); !written)
    return std::unexpected(written.error());
  runner::FlowSuccess success;
  success.outcome.usage = usage;
  return success;
}

}  // namespace caldermoss::media_generation::gemini_speech
