#include "agents/activity/task_activity_images/task_activity_images.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "agents/activity/client/reading.hpp"
#include "agents/activity/wire/wire.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::agent_activity::task_activity_images {

namespace {

using json::ReadError;
using json::Value;

constexpr std::array<std::string_view, 7> kReadyFields = {
    "status", "sourceId", "variant", "mimeType", "width", "height", "contentBase64"};
constexpr std::array<std::string_view, 4> kUnavailableFields = {"status", "sourceId", "variant",
                                                                "reason"};

std::expected<ReadyImage, ReadError> read_ready(const Value& value) {
  CALDERMOSS_TRY(f, wire::fields(value, kReadyFields, "variant Ready"));
  ReadyImage r;
  CALDERMOSS_TRY_ASSIGN(r.source_id, wire::text(f[1], "sourceId"));
  CALDERMOSS_TRY_ASSIGN(r.variant, wire::enumeration<ImageVariant>(f[2], "variant"));
  CALDERMOSS_TRY_ASSIGN(r.mime_type, wire::enumeration<ImageMime>(f[3], "mimeType"));
  CALDERMOSS_TRY_ASSIGN(r.width, wire::integer<std::uint32_t>(f[4], "width"));
  CALDERMOSS_TRY_ASSIGN(r.height, wire::integer<std::uint32_t>(f[5], "height"));
  CALDERMOSS_TRY_ASSIGN(r.content_base64, wire::text(f[6], "contentBase64"));
  return r;
}

std::expected<UnavailableImage, ReadError> read_unavailable(const Value& value) {
  CALDERMOSS_TRY(f, wire::fields(value, kUnavailableFields, "variant Unavailable"));
  UnavailableImage u;
  CALDERMOSS_TRY_ASSIGN(u.source_id, wire::text(f[1], "sourceId"));
  CALDERMOSS_TRY_ASSIGN(u.variant, wire::enumeration<ImageVariant>(f[2], "variant"));
  CALDERMOSS_TRY_ASSIGN(u.reason, wire::enumeration<UnavailableReason>(f[3], "reason"));
  return u;
}

// 1 to 200 bytes of letters, digits, "_", ".", ":" and "-", and not a dot segment: the value goes
// into the path unencoded.
bool valid_reference(std::string_view id) {
  if (id.empty() || id.size() > 200 || id == "." || id == "..")
    return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
  });
}

bool within_bounds(const ReadyImage& r) {
  const auto dimension = [](std::uint32_t n) { return n >= 1 && n <= 100000; };
  if (!dimension(r.width) || !dimension(r.height))
    return false;
  const std::size_t cap =
      r.variant == ImageVariant::thumbnail ? kMaxThumbnailBase64 : kMaxOriginalBase64;
  if (r.content_base64.empty() || r.content_base64.size() > cap)
    return false;
  if (r.variant == ImageVariant::thumbnail)
    return r.width <= 512 && r.height <= 512 && r.mime_type == ImageMime::png;
  return true;
}

}  // namespace

std::expected<TaskActivityImageResponse, ReadError> read_image_response(const Value& value) {
  const Value* tag = nullptr;
  if (value.is_array() && !value.empty()) {
    tag = &value[0];
  } else if (value.is_object()) {
    auto it = value.find("status");
    if (it != value.end())
      tag = &*it;
  }
  CALDERMOSS_TRY(status, wire::text(tag, "status"));
  if (status == "ready") {
    CALDERMOSS_TRY(ready, read_ready(value));
    return ready;
  }
  if (status == "unavailable") {
    CALDERMOSS_TRY(unavailable, read_unavailable(value));
    return unavailable;
  }
  return std::unexpected(ReadError::invalid("status", "unknown variant"));
}

Value to_json(const TaskActivityImageResponse& response) {
  Value out = Value::object();
  if (const auto* r = std::get_if<ReadyImage>(&response)) {
    out["status"] = "ready";
    out["sourceId"] = r->source_id;
    out["variant"] = wire::spelling(r->variant);
    out["mimeType"] = wire::spelling(r->mime_type);
    out["width"] = r->width;
    out["height"] = r->height;
    out["contentBase64"] = r->content_base64;
    return out;
  }
  const auto& u = std::get<UnavailableImage>(response);
  out["status"] = "unavailable";
  out["sourceId"] = u.source_id;
  out["variant"] = wire::spelling(u.variant);
  out["reason"] = wire::spelling(u.reason);
  return out;
}

std::expected<std::string, std::string> route(std::string_view run_id, ImageKind kind,
                                              std::string_view source_id, ImageVariant variant) {
  if (!valid_reference(run_id) || !valid_reference(source_id))
    return std::unexpected(std::string(kInvalidReferenceText));
  return fmt::format("/agent-activity/runs/{}/images/{}/{}?variant={}", run_id,
                     named_enum::to_string(kind), source_id, named_enum::to_string(variant));
}

std::expected<TaskActivityImageResponse, std::string> validate(TaskActivityImageResponse response,
                                                               std::string_view source_id,
                                                               ImageVariant variant) {
  if (const auto* r = std::get_if<ReadyImage>(&response); r && !within_bounds(*r))
    return std::unexpected(std::string(kInvalidResponseText));
  const auto matches = [&](const auto& image) {
    return image.source_id == source_id && image.variant == variant;
  };
  if (!std::visit(matches, response))
    return std::unexpected(std::string(kMismatchText));
  return response;
}

std::expected<Value, std::string> get_task_activity_image(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id, ImageKind kind,
    std::string source_id, ImageVariant variant) {
  // Refused before a connection is taken: nothing is sent for a bad reference.
  CALDERMOSS_TRY(path, route(run_id, kind, source_id, variant));
  CALDERMOSS_TRY(image,
                 client::get_record(supervisor, path, read_image_response, client::kImageReplyCap));
  CALDERMOSS_TRY(checked, validate(std::move(image), source_id, variant));
  return to_json(checked);
}

}  // namespace caldermoss::agent_activity::task_activity_images
