/*
 * Decides whether a media claim may go ahead, by checking its fields against the rules of its
 * model and operation. validate_claim() is the main entry: it checks the ids, hands some models to
 * delegated rules, applies the shared limits and then passes the claim to one model-specific
 * check. The order matters, because a check reached early must repeat the shared limits it needs,
 * while a later one builds on those already applied. Refusals made here all carry the same
 * request_rejected code, so the caller does not learn which rule failed.
 */
#include "media/generation/capability/capability.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "digest/digest.hpp"

namespace caldermoss::media_generation::capability {
namespace {

using contracts::AspectRatio;
using contracts::FailureCode;
using contracts::InputKind;
using contracts::InputRole;
using contracts::MediaMode;
using contracts::MediaModel;
using contracts::Modality;
using contracts::Operation;
using contracts::OutputFormat;
using contracts::Resolution;

constexpr std::size_t kPromptLimit = 8000;
// Applies to the spoken text and to the instructions separately, not to their sum.
constexpr std::size_t kSpeechTextLimit = 4096;
constexpr std::uint64_t kImageLimit = 20ULL * 1024 * 1024;
constexpr std::uint64_t kVideoLimit = 256ULL * 1024 * 1024;
// A cap on all images of one claim together, on top of the limit for each.
constexpr std::uint64_t kLyriaImageTotal = 32ULL * 1024 * 1024;

std::expected<void, MediaFailure> refuse() {
  return std::unexpected(MediaFailure(FailureCode::request_rejected));
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Unicode scalar values; the text is UTF-8 from the strict reader.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Bytes of the form 10xxxxxx continue a character and are skipped, so a two-byte "é" counts as
    // 1 and a four-byte emoji also as 1.
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U)
      ++n;
  }
  return n;
}

// Empty text counts as blank, since the search finds nothing. Only ASCII white space is looked
// for.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

bool image_type(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/webp";
}
bool video_type(std::string_view type) {
  return type == "video/mp4" || type == "video/quicktime" || type == "video/webm";
}

// validate_claim() comes here before its shared checks on prompt, inputs, quality, scope and
// retrieval, so this function has to cover them itself.
std::expected<void, MediaFailure> validate_speech(const MediaNativeClaim& c) {
  if (!c.speech)
    return refuse();
  const bool gemini = provider_types::is_gemini_speech_model(c.model);
  if (c.operation != (gemini ? Operation::gemini_speech : Operation::openai_speech))
    return refuse();
  // Voice and model must belong together: an OpenAI voice on a Gemini model is refused, and so is
  // any other voice on an OpenAI model.
  if (provider_types::is_openai_voice(c.speech->voice) == gemini)
    return refuse();
  if (c.modality != Modality::speech)
    return refuse();
  // Gemini speech takes normal speed and WAV only; the wider speed range and MP3 below are thus
  // left to the OpenAI models.
  if (gemini && (c.speech->speed != 1.0F || c.output.format != OutputFormat::wav))
    return refuse();
  if (c.mode != MediaMode::speech ||
      (c.output.format != OutputFormat::mp3 && c.output.format != OutputFormat::wav) ||
      c.output.resolution || c.output.aspect_ratio || c.output.duration_seconds ||
      c.output.output_quality)
    return refuse();
  if (blank(c.prompt) || scalar_count(c.prompt) > kSpeechTextLimit)
    return refuse();
  if (c.speech->instructions && scalar_count(*c.speech->instructions) > kSpeechTextLimit)
    return refuse();
  const float speed = c.speech->speed;
  // Comparisons with NaN are false, so the range test alone would let it through; isfinite() stops
  // it.
  if (!std::isfinite(speed) || speed < 0.25F || speed > 4.0F)
    return refuse();
  if (!c.inputs.empty() || c.store_interaction || c.previous_interaction ||
      c.source_provider_video || c.provider_operation || c.provider_scope || c.retrieval)
    return refuse();
  return {};
}

// The inputs have passed validate_input() by now, so each image is at most 20 MiB. Two of 16 MiB
// reach the total of 32 MiB exactly and pass; 17 and 16 do not.
std::expected<void, MediaFailure> validate_lyria(const MediaNativeClaim& c) {
  std::uint64_t image_bytes = 0;
  for (const auto& input : c.inputs) {
    if (input.kind == InputKind::image)
      image_bytes += input.byte_size;
  }
  if (image_bytes > kLyriaImageTotal)
    return refuse();
  if (c.operation != Operation::lyria_interaction || c.modality != Modality::music ||
      c.mode != MediaMode::music || c.output.format != OutputFormat::mp3 || c.output.resolution ||
      c.output.aspect_ratio || c.output.duration_seconds)
    return refuse();
  if (c.inputs.size() > 10)
    return refuse();
  // The inspiration role also implies an image, since validate_input() refuses audio and allows
  // video only with the video roles.
  for (const auto& input : c.inputs) {
    if (input.role != InputRole::inspiration)
      return refuse();
  }
  if (c.store_interaction || c.previous_interaction || c.source_provider_video ||
      c.provider_operation)
    return refuse();
  return {};
}

// Works in two steps: the inputs are tallied by role, then the tallies are held against what the
// mode needs.
std::expected<void, MediaFailure> validate_omni(const MediaNativeClaim& c) {
  if (c.operation != Operation::omni_interaction || c.modality != Modality::video ||
      c.output.format != OutputFormat::mp4)
    return refuse();
  std::size_t first = 0, last = 0, refs = 0, video_refs = 0, edits = 0, extends = 0, images = 0;
  for (const auto& input : c.inputs) {
    // Counted by kind and not by role, so first and last frames use up the image allowance along
    // with the references.
    images += input.kind == InputKind::image ? 1 : 0;
    switch (input.role) {
      case InputRole::first_frame:
        ++first;
        break;
      case InputRole::last_frame:
        ++last;
        break;
      case InputRole::identity:
      case InputRole::product:
      case InputRole::style:
        ++refs;
        break;
      case InputRole::video_reference:
        ++video_refs;
        break;
      case InputRole::edit_source:
        ++edits;
        break;
      case InputRole::extend_source:
        ++extends;
        break;
      case InputRole::inspiration:
        return refuse();
      // From validate_claim(), neither middle_frame nor audio_reference can reach this point; both
      // are refused earlier.
      default:
        break;
    }
  }
  if (const auto d = c.output.duration_seconds) {
    if (*d < 3 || *d > 15)
      return refuse();
    // The range is 3 to 15, but the top part from 11 is closed to some claims: 12 passes with one
    // video reference and fails with two. An unset duration skips both tests.
    if (*d >= 11 &&
        (c.mode == MediaMode::keyframes || c.mode == MediaMode::extend || video_refs >= 2))
      return refuse();
  }
  if (video_refs > 0 && c.mode != MediaMode::reference_to_video)
    return refuse();
  if (images > 6 || refs > 6 || video_refs > 3 || c.source_provider_video || c.provider_operation)
    return refuse();
  if (c.prompt.find("[# Sources") != std::string::npos ||
      c.prompt.find("[# References") != std::string::npos)
    return refuse();
  if (c.mode == MediaMode::extend && c.output.aspect_ratio)
    return refuse();
  if (c.previous_interaction && !valid_interaction_handle(*c.previous_interaction))
    return refuse();
  // A previous interaction can stand in for a source input, so the modes below differ in whether
  // they forbid, require or accept it.
  const bool previous = c.previous_interaction.has_value();
  bool ok = false;
  switch (c.mode) {
    case MediaMode::text_to_video:
      ok = c.inputs.empty() && !previous;
      break;
    case MediaMode::image_to_video:
      // A tally that a case does not name is no obstacle to it: identity, product and style images
      // may come along here, within the caps above.
      ok = first == 1 && last == 0 && edits == 0 && extends == 0 && !previous;
      break;
    case MediaMode::keyframes:
      ok = first == 1 && last == 1 && edits == 0 && extends == 0 && !previous;
      break;
    case MediaMode::reference_to_video:
      ok = refs + video_refs >= 1 && first + last + edits + extends == 0 && !previous;
      break;
    case MediaMode::edit:
      // The material to edit comes from exactly one place, the previous interaction or a single
      // edit_source. Both together are refused, and so is neither. Extend follows the same pattern
      // with extend_source.
      ok = first + last + extends == 0 && edits <= 1 && (previous ? edits == 0 : edits == 1);
      break;
    case MediaMode::extend:
      ok = first + last + edits == 0 && extends <= 1 && (previous ? extends == 0 : extends == 1);
      break;
    case MediaMode::continue_:
      // The previous interaction is the only starting point here, so frames and source videos are
      // ruled out.
      ok = first + last + edits + extends == 0 && previous;
      break;
    case MediaMode::music:
    case MediaMode::speech:
      ok = false;
      break;
  }
  return ok ? std::expected<void, MediaFailure>{} : refuse();
}

// Accepts only the follow-up of an operation that already exists at the provider; a Veo claim with
// any other operation is refused.
std::expected<void, MediaFailure> validate_veo(const MediaNativeClaim& c) {
  if (c.operation != Operation::veo_reconcile || c.modality != Modality::video ||
      c.output.format != OutputFormat::mp4 || !c.provider_operation ||
      !valid_veo_operation(c.model, *c.provider_operation) || !c.inputs.empty() ||
      c.previous_interaction || c.source_provider_video)
    return refuse();
  return {};
}

// Serves both omni_retrieve and omni_cleanup. It runs before the shared prompt check, so it
// applies the length limit itself and lets a blank prompt pass.
std::expected<void, MediaFailure> validate_retrieval(const MediaNativeClaim& c) {
  if (c.model != MediaModel::gemini_omni_flash || c.modality != Modality::video ||
      c.mode == MediaMode::music || c.output.format != OutputFormat::mp4 ||
      scalar_count(c.prompt) > kPromptLimit || !c.inputs.empty() || c.previous_interaction ||
      c.source_provider_video || c.provider_operation || !c.retrieval ||
      !valid_retrieval(*c.retrieval))
    return refuse();
  return {};
}

}  // namespace

bool valid_attempt_id(std::string_view id) {
  return digest::is_lower_uuid_layout(id);
}

bool valid_veo_operation(MediaModel model, std::string_view name) {
  // The model's own name is part of the prefix, so an operation started under one model is refused
  // for another.
  const std::string prefix = "models/" + std::string(named_enum::to_string(model)) + "/operations/";
  if (!name.starts_with(prefix))
    return false;
  const auto rest = name.substr(prefix.size());
  // The token characters leave out "/", so the rest is a single path segment: "ab-1" passes and
  // "a/b" does not.
  return !rest.empty() && rest.size() <= 256 && std::ranges::all_of(rest, token_char);
}

bool valid_interaction_handle(std::string_view handle) {
  // The minimum of 4 demands at least one character after "v1_"; the bare prefix has 3 and fails.
  if (handle.size() < 4 || handle.size() > 512 || !handle.starts_with("v1_"))
    return false;
  return std::ranges::all_of(handle.substr(3), token_char);
}

bool valid_retrieval(const contracts::RetrievalClaim& r) {
  if (!delivery::valid_provider_file_name(r.output_file))
    return false;
  if (r.files.empty() || r.files.size() > 16)
    return false;
  std::set<std::string, std::less<>> seen;
  for (const auto& file : r.files) {
    // insert() reports false for a name already in the set, so a duplicate refuses the whole
    // claim.
    if (!seen.insert(file).second || !delivery::valid_provider_file_name(file))
      return false;
  }
  // The output must be one of the listed files: with files A and B, an output C is refused.
  if (!seen.contains(r.output_file))
    return false;
  if (r.interaction && !valid_interaction_handle(*r.interaction))
    return false;
  return !r.credential_revision || delivery::valid_credential_revision(*r.credential_revision);
}

std::expected<void, MediaFailure> validate_input(const contracts::MediaInput& input) {
  if (input.kind == InputKind::audio)
    return refuse();
  const bool video_role = input.role == InputRole::video_reference ||
                          input.role == InputRole::edit_source ||
                          input.role == InputRole::extend_source;
  // Role and kind must agree in both directions: a video role needs a video, and a video needs a
  // video role. A style video fails as much as an image given as edit_source.
  if (input.role == InputRole::audio_reference || (video_role != (input.kind == InputKind::video)))
    return refuse();
  const bool is_image = input.kind == InputKind::image;
  if (!(is_image ? image_type(input.mime_type) : video_type(input.mime_type)))
    return refuse();
  // Both ends are inclusive: one byte is enough, and an image of exactly 20 MiB or a video of
  // exactly 256 MiB still passes.
  if (input.byte_size < 1 || input.byte_size > (is_image ? kImageLimit : kVideoLimit))
    return refuse();
  if (input.sha256.size() != 64 || !digest::is_lower_hex(input.sha256))
    return refuse();
  return {};
}

std::expected<void, MediaFailure> validate_claim(const MediaNativeClaim& c,
                                                 const DelegatedRules& rules) {
  if (!valid_attempt_id(c.attempt_id))
    return refuse();
  if (c.expected_credential_revision &&
      !delivery::valid_credential_revision(*c.expected_credential_revision))
    return refuse();
  // These models leave before the checks below, so the delegated rule must cover inputs, prompt
  // and output itself. An unset rule refuses the claim.
  if (provider_types::is_higgsfield_model(c.model) && c.model != MediaModel::higgsfield_marketing)
    return rules.higgsfield ? rules.higgsfield(c) : refuse();
  if (c.model == MediaModel::higgsfield_marketing)
    return refuse();
  if (c.output.aspect_ratio && *c.output.aspect_ratio != AspectRatio::wide &&
      *c.output.aspect_ratio != AspectRatio::tall)
    return refuse();
  if (c.higgsfield)
    return refuse();
  for (const auto& input : c.inputs) {
    if (input.role == InputRole::middle_frame)
      return refuse();
  }
  if (provider_types::is_speech_model(c.model))
    return validate_speech(c);
  // The speech models have returned by now, so speech settings on any other model are a mismatch.
  if (c.speech)
    return refuse();
  // The loop over validate_input() comes later, so this delegated rule receives inputs checked for
  // nothing but the middle_frame role.
  if (c.model == MediaModel::together_seedance)
    return rules.together ? rules.together(c) : refuse();
  // An unset resolution does not equal p480, so it passes.
  if (c.output.output_quality || c.provider_scope || c.output.resolution == Resolution::p480)
    return refuse();
  if (c.operation == Operation::omni_retrieve || c.operation == Operation::omni_cleanup)
    return validate_retrieval(c);
  // The two operations that use a retrieval block have returned above.
  if (c.retrieval)
    return refuse();
  // A reconcile claim may have a blank prompt, but the length limit still applies to it.
  if (scalar_count(c.prompt) > kPromptLimit ||
      (c.operation != Operation::veo_reconcile && blank(c.prompt)))
    return refuse();
  // Must stay ahead of the model checks: validate_lyria() and validate_omni() look at roles, kinds
  // and totals but not at an input's type, size or digest.
  for (const auto& input : c.inputs) {
    if (auto ok = validate_input(input); !ok)
      return ok;
  }
  if (provider_types::is_lyria_model(c.model))
    return validate_lyria(c);
  if (c.model == MediaModel::gemini_omni_flash)
    return validate_omni(c);
  if (provider_types::is_veo_model(c.model))
    return validate_veo(c);
  // A model that no branch above has claimed is refused, so a new one stays closed until it gets a
  // rule.
  return refuse();
}

}  // namespace caldermoss::media_generation::capability
