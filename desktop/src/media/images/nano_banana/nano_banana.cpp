/*
 * Builds the JSON body of an interaction request from a checked request and the URIs of its staged
 * files. Input parts are added in a fixed order: prompt, reference images, video, then media
 * references. Output format and optional settings follow, and a staged file without a URI ends the
 * build with an error instead of a partial body.
 */
#include "media/images/nano_banana/nano_banana.hpp"

#include "base64/base64.hpp"
#include "text/text.hpp"

namespace caldermoss::image_generation::nano_banana {
namespace {

using contracts::ImageFailure;
using contracts::ImageTask;
using contracts::LocalMedia;
using contracts::ReferenceRole;
using contracts::YoutubeVideo;

json::Value part(std::string_view type) {
  json::Value p = json::Value::object();
  p["type"] = std::string(type);
  return p;
}

json::Value annotation(std::string_view reference_type) {
  json::Value a = json::Value::object();
  a["type"] = "image_metadata";
  a["reference_type"] = std::string(reference_type);
  return json::Value::array({std::move(a)});
}

}  // namespace

std::expected<json::Value, ImageFailure> interaction_body(
    const contracts::NativeImageRequest& request, const StagedUris& staged) {
  const auto& gemini = request.gemini;
  json::Value input = json::Value::array();

  // The prompt is sent when no task is set or the task is svg_layering; other tasks go without it.
  // Trimming only decides whether it is blank, and the text itself is sent unchanged.
  const bool prompted = !gemini || !gemini->task || *gemini->task == ImageTask::svg_layering;
  if (prompted && !text::trim(request.prompt).empty()) {
    json::Value p = part("text");
    p["text"] = request.prompt;
    input.push_back(std::move(p));
  }
  for (const auto& ref : request.references) {
    json::Value p = part("image");
    p["mime_type"] = ref.mime_type;
    // A staged reference is sent by URI, any other one inline as base64. The URI is looked up by
    // the reference's own staged_index, not by its place in this loop.
    if (ref.staged_index) {
      auto uri = staged.references.find(*ref.staged_index);
      if (uri == staged.references.end())
        return std::unexpected(ImageFailure(contracts::codes::scope_unavailable));
      p["uri"] = uri->second;
    } else {
      p["data"] = ref.data;
    }
    if (ref.role == ReferenceRole::base)
      p["annotations"] = annotation("base_image");
    else if (ref.role == ReferenceRole::mask)
      p["annotations"] = annotation("mask");
    input.push_back(std::move(p));
  }
  if (gemini && gemini->video) {
    json::Value p = part("video");
    // A YouTube video is named by its own URL and needs no staging; a local one can only be sent
    // through its staged URI.
    if (const auto* youtube = std::get_if<YoutubeVideo>(&*gemini->video)) {
      p["mime_type"] = "video/mp4";
      p["uri"] = youtube->youtube_url;
    } else {
      if (!staged.video)
        return std::unexpected(ImageFailure(contracts::codes::scope_unavailable));
      p["mime_type"] = std::get<LocalMedia>(*gemini->video).mime_type;
      p["uri"] = *staged.video;
    }
    input.push_back(std::move(p));
  }
  if (gemini) {
    // The index counts every media reference, including texts and PDFs that are never looked up in
    // staged.media. With a text at 0 and a video at 1, the video's URI must be stored under 1.
    for (std::size_t i = 0; i < gemini->media_references.size(); ++i) {
      const LocalMedia& media = gemini->media_references[i];
      if (media.mime_type == "text/plain") {
        auto bytes = base64::decode(media.data);
        // The decoded bytes become a JSON string, which has to be valid UTF-8, so other content is
        // refused here.
        if (!bytes || !text::is_valid_utf8(*bytes))
          return std::unexpected(ImageFailure(contracts::codes::reference_invalid));
        json::Value p = part("text");
        p["text"] = std::move(*bytes);
        input.push_back(std::move(p));
      } else if (media.mime_type == "application/pdf") {
        json::Value p = part("document");
        p["mime_type"] = media.mime_type;
        p["data"] = media.data;
        input.push_back(std::move(p));
      } else {
        // Whatever is neither plain text nor PDF is treated as a video and must have been staged.
        auto uri = staged.media.find(i);
        if (uri == staged.media.end())
          return std::unexpected(ImageFailure(contracts::codes::scope_unavailable));
        json::Value p = part("video");
        p["mime_type"] = media.mime_type;
        p["uri"] = uri->second;
        input.push_back(std::move(p));
      }
    }
    // Runs after all parts are in place, so it also reaches the reference images and documents
    // added earlier; only text parts have no resolution.
    if (gemini->media_resolution) {
      for (auto& p : input) {
        if (p["type"] != "text")
          p["resolution"] = *gemini->media_resolution;
      }
    }
  }

  // A copy, so the changes below leave the request as it was. An output format other than png or
  // jpeg keeps the mime type the format came with, if any.
  json::Value format = request.response_format ? *request.response_format : part("image");
  if (request.is_nano_banana_3()) {
    if (request.output_format == "png")
      format["mime_type"] = "image/png";
    else if (request.output_format == "jpeg")
      format["mime_type"] = "image/jpeg";
    if (request.background != "auto")
      format["background"] = request.background;
  }

  json::Value body = json::Value::object();
  body["model"] = request.model;
  body["store"] = gemini ? gemini->store : false;
  // With text wanted as well, the format becomes an array of a text and an image entry; otherwise
  // it stays a single object.
  if (gemini && gemini->include_text)
    body["response_format"] = json::Value::array({part("text"), std::move(format)});
  else
    body["response_format"] = std::move(format);
  // An empty input is left out rather than sent as an empty array, for instance when a blank
  // prompt comes with no references or media.
  if (!input.empty())
    body["input"] = std::move(input);
  if (gemini && gemini->previous_interaction_id)
    body["previous_interaction_id"] = *gemini->previous_interaction_id;
  // generation_config appears only when it has something to hold, so an empty object is never
  // sent.
  if (gemini && (gemini->task || gemini->thinking_level)) {
    json::Value config = json::Value::object();
    if (gemini->task) {
      json::Value image = json::Value::object();
      image["task"] = std::string(named_enum::to_string(*gemini->task));
      config["image_config"] = std::move(image);
    }
    if (gemini->thinking_level)
      config["thinking_level"] = *gemini->thinking_level;
    body["generation_config"] = std::move(config);
  }
  return body;
}

}  // namespace caldermoss::image_generation::nano_banana
