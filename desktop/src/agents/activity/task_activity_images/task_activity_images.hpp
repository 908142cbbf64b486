#pragma once

// Images that agents generated or viewed during a task run, fetched one at a time as a small
// thumbnail or at full size. The reply is checked against the request and against size bounds
// before the page gets it; the image bytes stay base64 text and are never decoded here.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_activity::task_activity_images {

inline constexpr std::string_view kInvalidReferenceText = "Invalid activity image reference.";
inline constexpr std::string_view kInvalidResponseText = "Invalid activity image response.";
inline constexpr std::string_view kMismatchText =
    "Activity image response did not match its request.";

enum class ImageKind : std::uint8_t { generated, viewed };
inline constexpr auto kImageKindNames =
    named_enum::name_table<ImageKind::viewed>({"generated", "viewed"});
constexpr const auto& enum_names(ImageKind) {
  return kImageKindNames;
}

enum class ImageVariant : std::uint8_t { thumbnail, original };
inline constexpr auto kImageVariantNames =
    named_enum::name_table<ImageVariant::original>({"thumbnail", "original"});
constexpr const auto& enum_names(ImageVariant) {
  return kImageVariantNames;
}

enum class ImageMime : std::uint8_t { png, jpeg, webp, gif, svg };
inline constexpr auto kImageMimeNames = named_enum::name_table<ImageMime::svg>(
    {"image/png", "image/jpeg", "image/webp", "image/gif", "image/svg+xml"});
constexpr const auto& enum_names(ImageMime) {
  return kImageMimeNames;
}

enum class UnavailableReason : std::uint8_t {
  reference_missing,
  source_missing,
  source_changed,
  display_limit,
  preview_unavailable,
};
inline constexpr auto kUnavailableReasonNames =
    named_enum::name_table<UnavailableReason::preview_unavailable>(
        {"reference_missing", "source_missing", "source_changed", "display_limit",
         "preview_unavailable"});
constexpr const auto& enum_names(UnavailableReason) {
  return kUnavailableReasonNames;
}

struct ReadyImage {
  std::string source_id;
  ImageVariant variant = ImageVariant::thumbnail;
  ImageMime mime_type = ImageMime::png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string content_base64;
};

// The agent service has no image to give; still a successful answer.
struct UnavailableImage {
  std::string source_id;
  ImageVariant variant = ImageVariant::thumbnail;
  UnavailableReason reason = UnavailableReason::reference_missing;
};

using TaskActivityImageResponse = std::variant<ReadyImage, UnavailableImage>;

// The longest base64 text of a thumbnail (2 MiB of bytes) and of an original (16 MiB).
inline constexpr std::size_t kMaxThumbnailBase64 = 2796204;
inline constexpr std::size_t kMaxOriginalBase64 = 22369624;

// The object tagged by `status`, or the array of the tag and the variant's fields.
std::expected<TaskActivityImageResponse, json::ReadError> read_image_response(
    const json::Value& value);
// `status` first, then the variant's fields.
json::Value to_json(const TaskActivityImageResponse& response);

// The agent-service path of one image, or the invalid-reference text. Identifiers are inserted
// as they are, so they must pass a strict character rule first.
std::expected<std::string, std::string> route(std::string_view run_id, ImageKind kind,
                                              std::string_view source_id, ImageVariant variant);
// Bounds first, then whether the reply answers this request.
std::expected<TaskActivityImageResponse, std::string> validate(TaskActivityImageResponse response,
                                                               std::string_view source_id,
                                                               ImageVariant variant);

std::expected<json::Value, std::string> get_task_activity_image(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id, ImageKind kind,
    std::string source_id, ImageVariant variant);

}  // namespace caldermoss::agent_activity::task_activity_images
