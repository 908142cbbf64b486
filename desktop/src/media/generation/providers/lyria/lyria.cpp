/*
 * Makes one music attempt: run reads the claim's inputs, sends them with the prompt in a single
 * generation request, and writes the returned audio to the staged writer. request_body puts the
 * prompt first and the images after it in claim order. parse_response gets the audio through the
 * gemini_speech helpers and gathers the answer's text parts as lyrics. Usage is recorded in the
 * attempt's facts whether or not the answer parses.
 */
#include "media/generation/providers/lyria/lyria.hpp"

#include <nlohmann/json.hpp>

#include "base64/base64.hpp"
#include "media/generation/providers/gemini_speech/gemini_speech.hpp"
#include "named_enum/named_enum.hpp"
#include "text/text.hpp"

namespace caldermoss::media_generation::lyria {
namespace {

using contracts::FailureCode;

// The first `count` characters (not bytes) of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  // seen counts the characters begun so far, and the cut falls where one more would begin. For
  // "héy" and a count of 2, y starts at byte 3 with seen at 2, so the first 3 bytes, "hé", are
  // returned.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count)
      return std::string(text.substr(0, i));
  }
  return std::string(text);
}

}  // namespace

json::Value request_body(const contracts::MediaNativeClaim& claim,
                         const std::vector<InlineImage>& images) {
  json::Value input = json::Value::array();
  json::Value text = json::Value::object();
  text["text"] = claim.prompt;
  text["type"] = "text";
  input.push_back(std::move(text));
  for (const auto& image : images) {
    json::Value part = json::Value::object();
    part["data"] = base64::encode(image.bytes);
    part["mime_type"] = image.mime_type;
    part["type"] = "image";
    input.push_back(std::move(part));
  }
  json::Value body = json::Value::object();
  body["input"] = std::move(input);
  body["model"] = std::string(named_enum::to_string(claim.model));
  body["store"] = false;
  return body;
}

// Only the audio can fail the answer; text that is missing or malformed is skipped and leaves the
// lyrics shorter or unset.
std::expected<LyriaOutput, MediaFailure> parse_response(const json::Value& interaction) {
  auto element = gemini_speech::audio_element(interaction);
  if (!element)
    return std::unexpected(element.error());
  auto audio = gemini_speech::decode_audio(**element);
  if (!audio)
    return std::unexpected(audio.error());
  // A MIME type that is absent or not a string is let through; only a string naming another type
  // is refused.
  if (const auto mime = (*element)->find("mime_type"); mime != (*element)->end() &&
                                                       mime->is_string() && *mime != "audio/mp3" &&
                                                       *mime != "audio/mpeg")
    return std::unexpected(MediaFailure(FailureCode::output_invalid));
  // The limit applies to the decoded bytes, not to their longer base64 text.
  if (audio->empty() || audio->size() > gemini_speech::kMaxAudioBytes)
    return std::unexpected(MediaFailure(FailureCode::output_invalid));

  std::string joined;
  bool first = true;
  const auto steps = interaction.find("steps");
  for (const auto& step : *steps) {  // an audio element was found, so steps is an array
    // The null default makes a step without a type compare unequal, so it is skipped like any
    // other kind of step.
    if (!step.is_object() || step.value("type", json::Value()) != "model_output")
      continue;
    const auto content = step.find("content");
    if (content == step.end() || !content->is_array())
      continue;
    for (const auto& part : *content) {
      if (!part.is_object() || part.value("type", json::Value()) != "text")
        continue;
      const auto words = part.find("text");
      if (words == part.end() || !words->is_string())
        continue;
      // The flag keeps the line of an empty part: "A", "" and "B" join as "A", a blank line and
      // "B".
      if (!first)
        joined += '\n';
      joined += words->get_ref<const std::string&>();
      first = false;
    }
  }
  LyriaOutput out;
  // Trimming comes before the cut, so leading blanks do not use up the character limit. Text that
  // is all blank leaves lyrics unset.
  if (const auto lyrics = text::trim(joined); !lyrics.empty())
    out.outcome.lyrics = first_characters(lyrics, kMaxLyrics);
  out.outcome.usage = transport::usage_from_interaction(interaction);
  out.audio = std::move(*audio);
  return out;
}

std::expected<runner::FlowSuccess, MediaFailure> LyriaFlow::run(
    const runner::AttemptContext& context, runner::AttemptState state, runner::StagedWriter& writer,
    const runner::RunnerTimings&) const {
  const auto& claim = context.claim;
  if (claim.output.format != contracts::OutputFormat::mp3)
    return std::unexpected(MediaFailure(FailureCode::request_rejected));
  std::vector<InlineImage> images;
  for (const auto& input : claim.inputs) {
    // The path itself is not used; the lookup is made for its error, which ends the attempt before
    // the input is read.
    if (auto path = context.staging.input_path(input); !path)
      return std::unexpected(path.error());
    auto bytes = staging::read_verified_input(context.staging, input);
    if (!bytes)
      return std::unexpected(bytes.error());
    images.push_back({input.mime_type, std::move(*bytes)});
  }
  const auto body = request_body(claim, images);
  // The body already holds the images as base64, so the raw bytes are released before the request
  // is sent.
  images.clear();
  // Reported before sending: if the host's answer is an error, the attempt ends with nothing
  // submitted.
  if (auto reported = context.host.phase("submission_started", std::nullopt); !reported)
    return std::unexpected(reported.error());
  const auto key = secret::SecretString::copy_of(context.api_key);
  auto request = transport_.gemini(outside_http::Method::post, "interactions", key);
  request.body = body.dump();
  request.headers.emplace_back("Content-Type", "application/json");
  auto answer = transport::send_generation(transport_, std::move(request), context.submitted,
                                           context.cancellation->token(), kAnswerCap);
  if (!answer)
    return std::unexpected(answer.error());
  auto music = parse_response(*answer);
  // The provider did answer, so usage is taken from the raw answer even though no music came out
  // of it.
  if (!music) {
    state.facts.usage = transport::usage_from_interaction(*answer);
    return std::unexpected(music.error());
  }
  // Set before the write, so a failed write still leaves the usage recorded, and before the
  // outcome is moved out below.
  state.facts.usage = music->outcome.usage;
  if (auto written = writer.write(music->audio); !written)
    return std::unexpected(written.error());
  return runner::FlowSuccess{std::move(music->outcome), std::nullopt};
}

}  // namespace caldermoss::media_generation::lyria
