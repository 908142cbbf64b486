/*
 * Turns uploaded inputs and a claim into an interaction body, and a finished interaction back into
 * one video. The text refers to media by position, as Image1 or Video1, and request_body emits the
 * parts from the same vector, so the caller passes the inputs through ordered once before building
 * the body. On the way back, parse_response accepts exactly one MP4, as a URI or as decoded bytes,
 * and otherwise picks a failure code that tells a provider failure, an unfinished answer, a
 * refusal and malformed output apart.
 */
#include "media/generation/providers/omni/omni.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base64/base64.hpp"
#include "media/generation/transport/transport.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::media_generation::omni {
namespace {

using contracts::FailureCode;
using contracts::InputKind;
using contracts::InputRole;
using contracts::MediaMode;

// Images rank 0 to 2 and videos 10 or 11, so every image sorts before every video whatever its
// role.
int rank(const UploadedInput& in) {
  if (in.kind == InputKind::image)
    return in.role == InputRole::first_frame ? 0 : in.role == InputRole::last_frame ? 1 : 2;
  return 10 + (in.role == InputRole::edit_source || in.role == InputRole::extend_source ? 0 : 1);
}

// The separator depends on the text built so far, so empty leading parts add none. An empty list
// gives an empty string, which compose_text relies on to drop unused pieces.
std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty())
      out += between;
    out += p;
  }
  return out;
}

}  // namespace

std::vector<UploadedInput> ordered(std::vector<UploadedInput> inputs) {
  // The sort must be stable: inputs of equal rank keep the claim's order, and that order decides
  // their numbers. A video reference, a style image and a first frame come out as first frame
  // (Image1), style (Image2) and video (Video1).
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return inputs;
}

std::string compose_text(const contracts::MediaNativeClaim& claim,
                         const std::vector<UploadedInput>& inputs) {
  int images = 0;
  int videos = 0;
  int image_refs = 0;
  int video_refs = 0;
  std::vector<std::string> sources, references, instructions, image_labels, video_labels;
  for (const auto& in : inputs) {
    // Labels count from 1 for each kind, while reference tags count from 0 across identity,
    // product and style together. A first frame, an identity and a style image become Image1,
    // Image2 and Image3, and the last two carry IMAGE_REF_0 and IMAGE_REF_1.
    const std::string label = in.kind == InputKind::image ? "Image" + std::to_string(++images)
                                                          : "Video" + std::to_string(++videos);
    switch (in.role) {
      case InputRole::first_frame:
        sources.push_back("<FIRST_FRAME>@" + label);
        instructions.push_back("Use " + label + " as the starting frame.");
        break;
      case InputRole::last_frame:
        sources.push_back("<LAST_FRAME>@" + label);
        instructions.push_back("Use " + label + " as the final frame.");
        break;
      case InputRole::identity:
      case InputRole::product:
      case InputRole::style: {
        references.push_back("<IMAGE_REF_" + std::to_string(image_refs++) + ">@" + label);
        const char* what = in.role == InputRole::identity  ? "an identity"
                           : in.role == InputRole::product ? "a product"
                                                           : "a style";
        instructions.push_back("Use " + label + " as " + what + " reference.");
        image_labels.push_back(label);
        break;
      }
      case InputRole::video_reference:
        references.push_back("<VIDEO_REF_" + std::to_string(video_refs++) + ">@" + label);
        video_labels.push_back(label);
        break;
      case InputRole::edit_source:
      case InputRole::extend_source:
        // The source video gets a fixed tag and no instruction sentence; the prompt itself says
        // what to do with it.
        sources.push_back("<VIDEO_0>@" + label);
        break;
      // The label counter has already moved on, so an untagged image still takes a number and
      // later labels keep matching the positions of the media parts.
      default:  // inspiration: a labelled media part, no tag
        break;
    }
  }
  // One closing sentence covers all reference images, in addition to the sentence each already
  // has. With Image2 and Image3 as references it begins "Use Image2, Image3 only as references".
  if (!image_labels.empty())
    instructions.push_back("Use " + joined(image_labels, ", ") +
                           " only as references for video generation, not as literal initial "
                           "frames.");
  if (!video_labels.empty())
    instructions.push_back("Use " + joined(video_labels, ", ") +
                           " only as references. Do not use them as a source for video editing.");
  std::vector<std::string> headers;
  if (!sources.empty())
    headers.push_back("[# Sources " + joined(sources, " ") + "]");
  if (!references.empty())
    headers.push_back("[# References " + joined(references, " ") + "]");
  std::vector<std::string> pieces;
  // Headers come first, then the prompt, then the instructions. Empty pieces are left out so they
  // add no stray spaces, and a claim without inputs sends just its prompt.
  for (std::string piece : {joined(headers, " "), claim.prompt, joined(instructions, " ")})
    if (!piece.empty())
      pieces.push_back(std::move(piece));
  return joined(pieces, " ");
}

json::Value request_body(const contracts::MediaNativeClaim& claim,
                         const std::vector<UploadedInput>& inputs) {
  json::Value input = json::Value::array();
  for (const auto& in : inputs) {
    json::Value part = json::Value::object();
    part["mime_type"] = in.mime_type;
    part["type"] = in.kind == InputKind::image ? "image" : "video";
    part["uri"] = in.uri;
    input.push_back(std::move(part));
  }
  json::Value text = json::Value::object();
  text["text"] = compose_text(claim, inputs);
  text["type"] = "text";
  input.push_back(std::move(text));

  json::Value format = json::Value::object();
  // The aspect ratio is left out when extending, and the duration below when editing or
  // continuing, even if the claim sets them. A duration of 8 is sent as the string "8s".
  if (claim.output.aspect_ratio && claim.mode != MediaMode::extend)
    format["aspect_ratio"] = std::string(named_enum::to_string(*claim.output.aspect_ratio));
  // Asks for a URI, though parse_response also accepts inline data.
  format["delivery"] = "uri";
  if (claim.output.duration_seconds && claim.mode != MediaMode::edit &&
      claim.mode != MediaMode::continue_)
    format["duration"] = std::to_string(*claim.output.duration_seconds) + "s";
  if (claim.output.resolution)
    format["resolution"] = std::string(named_enum::to_string(*claim.output.resolution));
  format["type"] = "video";

  json::Value body = json::Value::object();
  body["input"] = std::move(input);
  body["model"] = std::string(named_enum::to_string(claim.model));
  if (claim.previous_interaction)
    body["previous_interaction_id"] = *claim.previous_interaction;
  body["response_format"] = std::move(format);
  // Always true, whatever claim.store_interaction says. An interaction that the claim does not
  // want stored is deleted afterwards by the flow's clean_up.
  body["store"] = true;
  return body;
}

std::expected<OmniOutput, MediaFailure> parse_response(const json::Value& doc, bool keep_id,
                                                       const HandleCheck& valid_handle) {
  const auto refuse = [](FailureCode code) { return std::unexpected(MediaFailure(code)); };
  if (!doc.is_object())
    return refuse(FailureCode::output_invalid);
  // A missing or non-string status is not an error in itself; the content then decides. Any other
  // status than these three, such as one for work still running, gives outcome_unknown because the
  // result is not settled.
  if (const auto status = doc.find("status"); status != doc.end() && status->is_string()) {
    if (*status == "failed" || *status == "cancelled")
      return refuse(FailureCode::provider_failed);
    if (*status != "completed")
      return refuse(FailureCode::outcome_unknown);
  }
  // Holds pointers into doc, which outlives them here, so large inline data is not copied during
  // the search.
  std::vector<const json::Value*> videos;
  if (const auto steps = doc.find("steps"); steps != doc.end() && steps->is_array()) {
    for (const auto& step : *steps) {
      // The default is a null JSON value, so a missing or non-string type simply compares unequal
      // and the step is skipped.
      if (!step.is_object() || step.value("type", json::Value()) != "model_output")
        continue;
      const auto content = step.find("content");
      if (content == step.end() || !content->is_array())
        continue;
      for (const auto& element : *content)
        if (element.is_object() && element.value("type", json::Value()) == "video")
          videos.push_back(&element);
    }
  }
  // Two videos are refused rather than one being chosen. A refusal is looked for only when there
  // is no video at all.
  if (videos.size() != 1)
    return refuse(videos.empty() && transport::has_refusal(doc) ? FailureCode::safety_blocked
                                                                : FailureCode::output_invalid);
  const json::Value& video = *videos.front();
  if (video.value("mime_type", json::Value()) != "video/mp4")
    return refuse(FailureCode::output_invalid);
  OmniOutput out;
  // A string URI wins when both forms are present; a URI of another type falls through to data.
  if (const auto uri = video.find("uri"); uri != video.end() && uri->is_string()) {
    out.video = VideoUri{uri->get<std::string>()};
  } else if (const auto data = video.find("data"); data != video.end() && data->is_string()) {
    auto bytes = base64::decode(data->get_ref<const std::string&>());
    if (!bytes)
      return refuse(FailureCode::output_invalid);
    out.video = VideoBytes{std::move(*bytes)};
  } else {
    return refuse(FailureCode::output_invalid);
  }
  // A missing or rejected id does not fail the video; the outcome just carries no handle.
  if (keep_id) {
    if (const auto id = doc.find("id"); id != doc.end() && id->is_string() && valid_handle &&
                                        valid_handle(id->get_ref<const std::string&>()))
      out.outcome.interaction_handle = id->get<std::string>();
  }
  out.outcome.usage = transport::usage_from_interaction(doc);
  return out;
}

}  // namespace caldermoss::media_generation::omni
