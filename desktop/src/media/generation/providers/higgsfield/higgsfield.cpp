/*
 * Decides whether a video claim can go to Higgsfield, picks its route and builds its JSON body,
 * doing no I/O and keeping no state. validate is the gate: it checks the claim's fields, asks
 * endpoint whether the model and mode have a route, then tallies the inputs by role and holds that
 * tally to the rules for model, mode and duration. endpoint and body check only what they need for
 * their own work, so a claim must pass validate before their results mean it is acceptable. body
 * pairs uploaded addresses with the claim's inputs by position.
 */
#include "media/generation/providers/higgsfield/higgsfield.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "named_enum/named_enum.hpp"
#include "text/text.hpp"

namespace caldermoss::media_generation::higgsfield {
namespace {

using contracts::AspectRatio;
using contracts::FailureCode;
using contracts::InputKind;
using contracts::InputRole;
using contracts::MediaInput;
using contracts::MediaMode;
using contracts::MediaModel;
using contracts::Resolution;

std::unexpected<MediaFailure> refuse() {
  return std::unexpected(MediaFailure(FailureCode::request_rejected));
}

// Upper-case digits are refused here, unlike in valid_id, which takes either case.
bool valid_sha256(std::string_view s) {
  return s.size() == 64 && digest::is_lower_hex(s);
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts
// once. The text is taken to be valid UTF-8; nothing here checks it.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

struct Counts {
  std::map<InputRole, std::size_t> by_role;
  // A role with no inputs reads as 0 without being added to the map.
  std::size_t of(InputRole r) const {
    const auto it = by_role.find(r);
    return it == by_role.end() ? 0 : it->second;
  }
  std::size_t frames() const {
    return of(InputRole::first_frame) + of(InputRole::middle_frame) + of(InputRole::last_frame);
  }
  std::size_t image_refs() const {
    return of(InputRole::identity) + of(InputRole::product) + of(InputRole::style);
  }
  std::size_t sources() const { return of(InputRole::edit_source) + of(InputRole::extend_source); }
};

// Judges one input alone: its digest, then the kind, MIME type and size its role calls for. The
// caps are 20 MiB for an image, 200 MiB for a video and 10 MiB for audio. How many inputs may go
// together is left to model_rule and mode_rule.
bool input_allowed(const MediaInput& in) {
  if (!valid_sha256(in.sha256) || in.byte_size < 1)
    return false;
  switch (in.role) {
    case InputRole::first_frame:
    case InputRole::middle_frame:
    case InputRole::last_frame:
    case InputRole::identity:
    case InputRole::product:
    case InputRole::style:
      return in.kind == InputKind::image &&
             (in.mime_type == "image/png" || in.mime_type == "image/jpeg") &&
             in.byte_size <= 20'971'520;
    case InputRole::video_reference:
    case InputRole::edit_source:
    case InputRole::extend_source:
      return in.kind == InputKind::video && in.mime_type == "video/mp4" &&
             in.byte_size <= 209'715'200;
    case InputRole::audio_reference:
      return in.kind == InputKind::audio &&
             (in.mime_type == "audio/wav" || in.mime_type == "audio/mpeg") &&
             in.byte_size <= 10'485'760;
    case InputRole::inspiration:
      return false;
  }
  // The switch has no default, so a role value outside the listed ones ends here and is refused.
  return false;
}

// Caps on references and middle frames for each model. It reads c.higgsfield unchecked, so
// validate must have found it set. For models that take inputs, edit and extend sources are not
// limited here but in mode_rule.
bool model_rule(const MediaNativeClaim& c, const Counts& n) {
  const auto& ctl = *c.higgsfield;
  switch (c.model) {
    case MediaModel::higgsfield_seedance:
      return n.of(InputRole::video_reference) <= 10 && n.image_refs() <= 30 &&
             n.of(InputRole::audio_reference) <= 10 && n.of(InputRole::middle_frame) == 0;
    case MediaModel::higgsfield_kling_4:
      return n.of(InputRole::video_reference) <= 5 && n.image_refs() <= 10 &&
             n.of(InputRole::audio_reference) == 0 && n.of(InputRole::middle_frame) <= 8;
    case MediaModel::higgsfield_kling_4_flash:
      // Tighter than the 30 seconds of duration_rule: a 25-second claim passes there and fails
      // here.
      return c.inputs.empty() && c.output.duration_seconds && *c.output.duration_seconds <= 20;
    case MediaModel::higgsfield_cinema_4:
      return c.inputs.empty();
    case MediaModel::higgsfield_genjutsu:
      // First and last frames are not tested because this model only has routes for edit, and
      // mode_rule refuses any frame in an edit.
      if (n.of(InputRole::video_reference) != 0 || n.of(InputRole::audio_reference) != 0 ||
          n.of(InputRole::middle_frame) != 0)
        return false;
      // Restyle needs a preset and may go without images; the other transformations need one to
      // eight images and must not name a preset.
      if (ctl.transformation == "restyle")
        return n.image_refs() <= 5 && ctl.style_preset && valid_id(*ctl.style_preset);
      return n.image_refs() >= 1 && n.image_refs() <= 8 && !ctl.style_preset;
    default:
      return false;
  }
}

bool mode_rule(const MediaNativeClaim& c, const Counts& n) {
  // True when every input is a frame, which keeps references out of frame modes. First, last and
  // two middle frames give 4 of 4 and pass; a style image added to them gives 4 of 5 and fails.
  const bool all_frames = n.frames() == c.inputs.size();
  switch (c.mode) {
    case MediaMode::text_to_video:
      return c.inputs.empty();
    case MediaMode::image_to_video:
      return n.of(InputRole::first_frame) == 1 && n.of(InputRole::last_frame) == 0 && all_frames;
    case MediaMode::keyframes:
      return n.of(InputRole::first_frame) == 1 && n.of(InputRole::last_frame) == 1 && all_frames;
    case MediaMode::reference_to_video:
      return !c.inputs.empty() && n.frames() == 0 && n.sources() == 0;
    case MediaMode::edit:
      // One source in total, and that one an edit source, so an extend source cannot slip in.
      // References may accompany it within model_rule's caps.
      return n.sources() == 1 && n.frames() == 0 && n.of(InputRole::edit_source) == 1;
    case MediaMode::extend:
      return n.sources() == 1 && n.frames() == 0 && n.of(InputRole::extend_source) == 1;
    default:
      return false;
  }
}

// An edit must leave the duration unset unless the model is kling_4; every other claim that gets
// here must set it. Three seconds passes for kling_4 but not for seedance, whose minimum is 4.
bool duration_rule(const MediaNativeClaim& c) {
  const auto& d = c.output.duration_seconds;
  if (c.mode == MediaMode::edit && c.model != MediaModel::higgsfield_kling_4)
    return !d;
  if (!d)
    return false;
  unsigned minimum = 4;
  if (c.model == MediaModel::higgsfield_kling_4 || c.model == MediaModel::higgsfield_kling_4_flash)
    minimum = 3;
  else if (c.model == MediaModel::higgsfield_cinema_4)
    minimum = 5;
  return *d >= minimum && *d <= 30;
}

bool aspect_allowed(MediaModel model, AspectRatio ratio) {
  switch (ratio) {
    case AspectRatio::wide:
    case AspectRatio::tall:
      return true;
    case AspectRatio::square:
    case AspectRatio::cinema:
      return model == MediaModel::higgsfield_seedance || model == MediaModel::higgsfield_kling_4 ||
             model == MediaModel::higgsfield_kling_4_flash;
    case AspectRatio::classic:
    case AspectRatio::portrait:
      return model == MediaModel::higgsfield_seedance;
  }
  return false;
}

// Sets list to say whether the member holds one address or an array. The default case gathers
// middle frames and identity, product and style images into image_urls. A single-address member
// has room for one input only, which mode_rule ensures by allowing one first frame, one last frame
// or one source.
const char* member_for(InputRole role, bool& list) {
  list = false;
  switch (role) {
    case InputRole::first_frame:
      return "image_url";
    case InputRole::last_frame:
      return "end_image_url";
    case InputRole::edit_source:
    case InputRole::extend_source:
      return "video_url";
    case InputRole::video_reference:
      list = true;
      return "video_urls";
    case InputRole::audio_reference:
      list = true;
      return "audio_urls";
    default:
      list = true;
      return "image_urls";
  }
}

}  // namespace

bool valid_id(std::string_view text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The dashes split the digits into groups of 8, 4, 4, 4 and 12, the text form of a UUID.
    // Version and variant digits are not examined.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-')
        return false;
    } else if (!digest::is_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

// A model and mode without a route, such as kling_4 with extend, breaks out of the switch to the
// refusal at the end. validate relies on that to reject unsupported pairs.
std::expected<std::string, MediaFailure> endpoint(const MediaNativeClaim& c) {
  if (!c.higgsfield)
    return refuse();
  const auto& ctl = *c.higgsfield;
  const MediaMode m = c.mode;
  // Both frame modes share a route; the body tells them apart by whether end_image_url is present.
  const bool frames = m == MediaMode::image_to_video || m == MediaMode::keyframes;
  switch (c.model) {
    case MediaModel::higgsfield_seedance:
      // The draft is tested before the mode, so the mode is ignored here; validate is what
      // requires continue_.
      if (ctl.draft_id)
        return "bytedance/seedance-2.5/finalize-draft";
      if (m == MediaMode::text_to_video)
        return "bytedance/seedance-2.5/text-to-video";
      if (frames)
        return "bytedance/seedance-2.5/image-to-video";
      if (m == MediaMode::reference_to_video)
        return "bytedance/seedance-2.5/reference-to-video";
      if (m == MediaMode::edit)
        return "bytedance/seedance-2.5/video-edit";
      if (m == MediaMode::extend)
        return "bytedance/seedance-2.5/video-extend";
      break;
    case MediaModel::higgsfield_kling_4:
      if (m == MediaMode::text_to_video)
        return "kling-video/v4.0/text-to-video";
      if (frames)
        return "kling-video/v4.0/image-to-video";
      if (m == MediaMode::reference_to_video)
        return "kling-video/v4.0/reference-to-video";
      if (m == MediaMode::edit)
        return "kling-video/v4.0/video-edit";
      break;
    case MediaModel::higgsfield_kling_4_flash:
      if (m == MediaMode::text_to_video)
        return "kling-video/v4.0-flash/text-to-video";
      break;
    case MediaModel::higgsfield_cinema_4:
      if (m == MediaMode::text_to_video)
        return "higgsfield/cinema-studio/4.0";
      break;
    case MediaModel::higgsfield_genjutsu:
      if (m == MediaMode::edit && ctl.transformation == "restyle")
        return "higgsfield/genjutsu/restyle/v1.0";
      if (m == MediaMode::edit && ctl.transformation == "object_swap")
        return "higgsfield/genjutsu/object-swap/v1.0";
      if (m == MediaMode::edit && ctl.transformation == "motion_transfer")
        return "higgsfield/genjutsu/motion-transfer/v1.0";
      break;
    default:
      break;
  }
  return refuse();
}

std::expected<json::Value, MediaFailure> body(const MediaNativeClaim& c,
                                              const std::vector<std::string>& input_urls) {
  // input_urls[i] belongs to c.inputs[i], so a differing count would pair addresses with the wrong
  // roles or read past the end.
  if (!c.higgsfield || input_urls.size() != c.inputs.size())
    return refuse();
  const auto& ctl = *c.higgsfield;
  // Built sorted, then written in that order.
  std::map<std::string, json::Value> members;
  // Finalizing a draft sends these two members alone. The fixed resolution agrees with the p1080
  // validate demands.
  if (ctl.draft_id) {
    members["draft_id"] = *ctl.draft_id;
    members["resolution"] = "1080p";
  } else {
    if (!c.output.resolution)
      return refuse();
    members["prompt"] = c.prompt;
    members["resolution"] = std::string(named_enum::to_string(*c.output.resolution));
    if (c.output.duration_seconds)
      members["duration"] = *c.output.duration_seconds;
    if (c.output.aspect_ratio)
      members["aspect_ratio"] = std::string(named_enum::to_string(*c.output.aspect_ratio));
    // These options are tested for presence: one that is set is sent whatever its value, and an
    // unset one leaves its member out.
    if (ctl.audio)
      members["generate_audio"] = *ctl.audio;
    if (ctl.draft)
      members["draft"] = *ctl.draft;
    if (ctl.style_preset)
      members["preset_id"] = *ctl.style_preset;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      bool list = false;
      const char* key = member_for(c.inputs[i].role, list);
      if (!list) {
        members[key] = input_urls[i];
        continue;
      }
      // The first input for a list creates a null member, which becomes an array; later ones
      // append. Inputs of identity, video_reference and style give image_urls the first and third
      // addresses and video_urls the second.
      auto& array = members[key];
      if (!array.is_array())
        array = json::Value::array();
      array.push_back(input_urls[i]);
    }
  }
  json::Value out = json::Value::object();
  for (auto& [k, v] : members)
    out[k] = std::move(v);
  return out;
}

// Accepts three shapes of claim, tested in turn: a reconcile, the finalizing of a draft, and a new
// generation. The first two return early, so the prompt, input and duration rules below apply to
// generations only.
std::expected<void, MediaFailure> validate(const MediaNativeClaim& c) {
  if (c.modality != contracts::Modality::video || c.output.format != contracts::OutputFormat::mp4 ||
      c.output.output_quality || c.store_interaction || c.previous_interaction ||
      c.source_provider_video || c.retrieval || c.speech)
    return refuse();
  if (c.operation == contracts::Operation::higgsfield_reconcile) {
    if (c.inputs.empty() && !c.higgsfield && c.provider_operation &&
        valid_id(*c.provider_operation) && c.provider_scope && valid_sha256(*c.provider_scope))
      return {};
    return refuse();
  }
  // A submission must not carry the two provider fields that a reconcile needs.
  if (!c.higgsfield || c.operation != contracts::Operation::higgsfield_video ||
      c.provider_operation || c.provider_scope)
    return refuse();
  const auto& ctl = *c.higgsfield;
  if (!valid_id(ctl.idempotency_key) || ctl.revision.empty())
    return refuse();
  // The finite test is needed as well as the comparison, because NaN <= 0 is false and would pass
  // as a ceiling.
  if (ctl.max_cost_usd && (!std::isfinite(*ctl.max_cost_usd) || *ctl.max_cost_usd <= 0))
    return refuse();
  if (auto route = endpoint(c); !route)
    return std::unexpected(route.error());
  if (c.output.aspect_ratio && !aspect_allowed(c.model, *c.output.aspect_ratio))
    return refuse();
  if (!c.output.resolution)
    return refuse();
  const Resolution res = *c.output.resolution;
  // Everything body would leave out of a draft's request must be unset, so no setting is dropped
  // silently.
  if (ctl.draft_id) {
    if (c.model == MediaModel::higgsfield_seedance && c.mode == MediaMode::continue_ &&
        valid_id(*ctl.draft_id) && res == Resolution::p1080 && c.inputs.empty() &&
        !c.output.aspect_ratio && c.prompt.empty() && !c.output.duration_seconds && !ctl.audio &&
        !ctl.draft && !ctl.transformation && !ctl.style_preset)
      return {};
    return refuse();
  }
  // Trimming only detects a blank prompt. The limit counts the untrimmed text, which is also what
  // body sends.
  if (text::trim(c.prompt).empty() || scalar_count(c.prompt) > 10'000)
    return refuse();
  // 51 is the most the later rules could accept: for seedance, 10 video, 30 image and 10 audio
  // references plus one source.
  if (c.inputs.size() > 51)
    return refuse();
  if (res == Resolution::p360 || res == Resolution::k4)
    return refuse();
  if (res == Resolution::p480 && c.model == MediaModel::higgsfield_kling_4)
    return refuse();
  if ((c.model == MediaModel::higgsfield_kling_4_flash ||
       c.model == MediaModel::higgsfield_cinema_4) &&
      res != Resolution::p720)
    return refuse();
  if (ctl.draft && !(c.model == MediaModel::higgsfield_seedance && res == Resolution::p480))
    return refuse();
  if (ctl.audio && c.model != MediaModel::higgsfield_seedance &&
      c.model != MediaModel::higgsfield_cinema_4)
    return refuse();
  if ((ctl.transformation || ctl.style_preset) && c.model != MediaModel::higgsfield_genjutsu)
    return refuse();
  // 64 bits are needed: 51 inputs at the video cap come to 10,695,475,200 bytes, past the range of
  // 32 bits. Each size is checked before it is added.
  std::uint64_t total = 0;
  Counts counts;
  for (const auto& in : c.inputs) {
    if (!input_allowed(in))
      return refuse();
    total += in.byte_size;
    ++counts.by_role[in.role];
  }
  // 400 MiB together. Two videos at their own cap reach it exactly and still pass.
  if (total > 419'430'400)
    return refuse();
  if (!model_rule(c, counts) || !mode_rule(c, counts) || !duration_rule(c))
    return refuse();
  // An aspect ratio cannot accompany a frame, nor a source video except with kling_4.
  if (c.output.aspect_ratio) {
    if (counts.frames() > 0)
      return refuse();
    if (counts.sources() > 0 && c.model != MediaModel::higgsfield_kling_4)
      return refuse();
  }
  return {};
}

}  // namespace caldermoss::media_generation::higgsfield
