#pragma once

// The image request an attempt claims from the agent service, its Gemini options, the one check
// every attempt passes before any provider is reached, and the failure record with the complete
// set of codes the image attempts report back. The agent service owns the user's wording: a
// failure carries its code and nothing else.

#include <cstdint>
#include <expected>
// Holds a JSON value by value, so the whole type is needed here.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::image_generation::contracts {

inline constexpr std::string_view kNanoBanana3 = "gemini-nano-banana-3";
// The largest claim reply read: inline images are bounded far below it by the reference limits.
inline constexpr std::size_t kClaimReplyCap = std::size_t{64} << 20;

namespace codes {
inline constexpr std::string_view input_invalid = "image_input_invalid";
inline constexpr std::string_view reference_invalid = "image_reference_invalid";
inline constexpr std::string_view reference_too_large = "image_reference_too_large";
inline constexpr std::string_view scope_unavailable = "image_scope_unavailable";
inline constexpr std::string_view canceled = "image_canceled";
inline constexpr std::string_view not_submitted = "image_not_submitted";
inline constexpr std::string_view outcome_unknown = "image_outcome_unknown";
inline constexpr std::string_view provider_unavailable = "image_provider_unavailable";
inline constexpr std::string_view provider_missing = "image_provider_missing";
inline constexpr std::string_view credential_unavailable = "image_credential_unavailable";
inline constexpr std::string_view provider_invalid = "image_provider_invalid";
inline constexpr std::string_view model_unavailable = "image_model_unavailable";
inline constexpr std::string_view quota_exhausted = "image_quota_exhausted";
inline constexpr std::string_view refused = "image_refused";
inline constexpr std::string_view output_invalid = "image_output_invalid";
}  // namespace codes

// The failure of one attempt: a code, written as {"failureCode": code}.
struct ImageFailure {
  std::string code;
  explicit ImageFailure(std::string_view c) : code(c) {}
  bool operator==(const ImageFailure&) const = default;
};
json::Value to_json(const ImageFailure& failure);

enum class ReferenceRole : std::uint8_t { base, mask, markup };
inline constexpr auto kReferenceRoleNames =
    named_enum::name_table<ReferenceRole::markup>({"base", "mask", "markup"});
constexpr const auto& enum_names(ReferenceRole) {
  return kReferenceRoleNames;
}

enum class ImageTask : std::uint8_t { upscale, svg_layering };
inline constexpr auto kImageTaskNames =
    named_enum::name_table<ImageTask::svg_layering>({"upscale", "svg_layering"});
constexpr const auto& enum_names(ImageTask) {
  return kImageTaskNames;
}

struct ImageReference {
  std::string data;  // standard base64, or empty when the image is staged
  std::string mime_type;
  std::optional<ReferenceRole> role;
  std::optional<std::uint64_t> staged_index;
  std::optional<std::uint64_t> byte_size;
};

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// A keyword ("auto" is the only one that passes) or an explicit size.
using ImageSize = std::variant<std::string, Dimensions>;

struct LocalMedia {
  std::string data;  // standard base64
  std::string mime_type;
};
struct YoutubeVideo {
  std::string youtube_url;
};
using VideoInput = std::variant<LocalMedia, YoutubeVideo>;

struct GeminiOptions {
  std::optional<ImageTask> task;
  std::optional<std::string> thinking_level;
  bool include_text = false;
  std::optional<std::string> media_resolution;
  std::vector<LocalMedia> media_references;
  bool store = false;
  std::optional<std::string> previous_interaction_id;
  std::optional<VideoInput> video;
};

struct NativeImageRequest {
  std::string attempt_id;
  std::string provider;
  std::string model;
  std::optional<std::string> expected_credential_revision;
  std::string prompt;
  ImageSize size;
  std::string background;
  std::string output_format = "png";
  std::optional<std::string> complexity;
  std::optional<ImageReference> markup;
  std::vector<ImageReference> references;
  std::optional<json::Value> response_format;
  std::optional<GeminiOptions> gemini;

  // The first rule broken, as its code; a pure check.
  std::expected<void, ImageFailure> validate() const;
  bool is_nano_banana_3() const { return provider == "gemini" && model == kNanoBanana3; }
};

// The whole claim reply as one request: no unknown, repeated or missing member.
std::expected<NativeImageRequest, json::ReadError> read_request_text(std::string_view body);
std::expected<NativeImageRequest, json::ReadError> read_request(const json::Value& value);

// 36 bytes of hexadecimal digits (either case) or "-", anywhere.
bool valid_attempt_id(std::string_view id);
// 1 to 256 ASCII letters, digits, "_" or "-".
bool valid_interaction_id(std::string_view id);
// The roles and Gemini options of a Nano Banana 3 request.
std::expected<void, ImageFailure> validate_options(const NativeImageRequest& request);
// An https link to a YouTube video, without credentials or a port of its own.
bool valid_youtube_link(std::string_view link);

// The code of a provider's refusal: its error code or status first, then the HTTP status.
std::string_view classify_provider_error(std::uint16_t status, const json::Value& body);

// "image_size" of the response format when it is text.
std::optional<std::string> response_image_size(const NativeImageRequest& request);

}  // namespace caldermoss::image_generation::contracts
