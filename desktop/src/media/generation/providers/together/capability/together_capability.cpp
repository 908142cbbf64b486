/*
 * Decides from the claim's own fields, with no file or network access, whether a Together attempt
 * may go ahead. validate first applies the output rules shared by both operations, then lets a
 * reconcile return early under its own rules, and judges prompt and inputs just for a new job.
 * Each input passes input_allowed before modes_allow looks at the whole set, and that order
 * matters because the mode rules lean on the per-file ones. The first check that fails decides the
 * failure code.
 */
#include "media/generation/providers/together/capability/together_capability.hpp"

#include <algorithm>

#include "digest/digest.hpp"
#include "media/generation/providers/together/together.hpp"
#include "text/text.hpp"

namespace caldermoss::media_generation::together_capability {
namespace {

using contracts::FailureCode;
using contracts::InputKind;
using contracts::InputRole;
using contracts::MediaFailure;
using contracts::MediaInput;
using contracts::MediaMode;
using contracts::Operation;

// Equal to the sum of the per-kind limits in modes_allow: 30 images, 10 videos and 10 audio files.
constexpr std::size_t kMaxInputs = 50;
// 32 MiB for all inputs together. Two videos of 20 MiB each pass input_allowed, yet their 40 MiB
// are refused in validate.
constexpr std::uint64_t kMaxInputBytes = 33'554'432;

std::unexpected<MediaFailure> refuse(FailureCode code = FailureCode::request_rejected) {
  return std::unexpected(MediaFailure(code));
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). An e with an acute accent is
// C3 A9; just C3 is counted, so the result is 1, not 2.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Ties each kind to its roles, MIME types and size, and refuses empty files. modes_allow can
// therefore go by role alone: a first_frame that got this far is a PNG or JPEG.
bool input_allowed(const MediaInput& in) {
  switch (in.kind) {
    case InputKind::image:
      return (in.role == InputRole::first_frame || in.role == InputRole::last_frame ||
              in.role == InputRole::identity || in.role == InputRole::product ||
              in.role == InputRole::style) &&
             (in.mime_type == "image/png" || in.mime_type == "image/jpeg") && in.byte_size >= 1 &&
             in.byte_size <= 8'388'608;
    case InputKind::video:
      return in.role == InputRole::video_reference && in.mime_type == "video/mp4" &&
             in.byte_size >= 1 && in.byte_size <= 20'971'520;
    case InputKind::audio:
      return in.role == InputRole::audio_reference &&
             (in.mime_type == "audio/mpeg" || in.mime_type == "audio/wav") && in.byte_size >= 1 &&
             in.byte_size <= 10'485'760;
  }
  return false;
}

bool modes_allow(const contracts::MediaNativeClaim& c) {
  const auto& in = c.inputs;
  const auto count = [&](auto pred) {
    return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), pred));
  };
  const auto role = [](InputRole r) { return [r](const MediaInput& i) { return i.role == r; }; };
  const auto kind = [](InputKind k) { return [k](const MediaInput& i) { return i.kind == k; }; };
  switch (c.mode) {
    case MediaMode::text_to_video:
      return in.empty();
    case MediaMode::image_to_video:
      return in.size() == 1 && in[0].role == InputRole::first_frame;
    case MediaMode::keyframes:
      // The two frames may come in either order; two first frames are refused.
      return in.size() == 2 && count(role(InputRole::first_frame)) == 1 &&
             count(role(InputRole::last_frame)) == 1;
    case MediaMode::reference_to_video:
      return !in.empty() && count(kind(InputKind::image)) <= 30 &&
             count(kind(InputKind::video)) <= 10 && count(kind(InputKind::audio)) <= 10 &&
             std::all_of(in.begin(), in.end(), [](const MediaInput& i) {
               return i.role == InputRole::identity || i.role == InputRole::product ||
                      i.role == InputRole::style || i.role == InputRole::video_reference ||
                      i.role == InputRole::audio_reference;
             });
    default:
      return false;
  }
}

}  // namespace

std::expected<void, MediaFailure> validate(const contracts::MediaNativeClaim& c) {
  if (c.modality != contracts::Modality::video)
    return refuse();
  if (c.operation != Operation::together_video && c.operation != Operation::together_reconcile)
    return refuse();
  if (c.output.format != contracts::OutputFormat::mp4 &&
      c.output.format != contracts::OutputFormat::webm)
    return refuse();
  if (c.output.output_quality || c.output.aspect_ratio)
    return refuse();
  if (c.output.resolution != contracts::Resolution::p720)
    return refuse();
  // A missing duration is refused, not defaulted; 4 and 30 themselves are accepted.
  if (!c.output.duration_seconds || *c.output.duration_seconds < 4 ||
      *c.output.duration_seconds > 30)
    return refuse();
  if (c.store_interaction)
    return refuse();
  if (c.previous_interaction || c.source_provider_video || c.retrieval)
    return refuse();
  // A reconcile sends no new work, so it carries no inputs and its prompt is not looked at. It
  // must name the job and a scope of 64 lower-case hex digits, which the flow later compares with
  // the key's own.
  if (c.operation == Operation::together_reconcile) {
    if (!c.inputs.empty() || !c.provider_operation ||
        !together::valid_job_id(*c.provider_operation) || !c.provider_scope ||
        c.provider_scope->size() != 64 || !digest::is_lower_hex(*c.provider_scope))
      return refuse(FailureCode::credential_context_mismatch);
    return {};
  }
  const std::size_t scalars = scalar_count(c.prompt);
  // The trimmed size is tested as well, so that one letter padded with spaces does not count as a
  // prompt.
  if (scalars < 2 || scalars > 10'000 || text::trim(c.prompt).size() < 2)
    return refuse();
  // A new job must not already name a provider job or scope.
  if (c.provider_operation || c.provider_scope)
    return refuse();
  if (c.inputs.size() > kMaxInputs)
    return refuse();
  std::uint64_t total = 0;
  for (const auto& input : c.inputs) {
    if (!input_allowed(input) || input.sha256.size() != 64 || !digest::is_lower_hex(input.sha256))
      return refuse();
    // The running total cannot overflow: it is tested after each addition, and input_allowed has
    // bounded every input that is added.
    total += input.byte_size;
    if (total > kMaxInputBytes)
      return refuse();
  }
  if (!modes_allow(c))
    return refuse();
  return {};
}

}  // namespace caldermoss::media_generation::together_capability
