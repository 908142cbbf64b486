#include "resources/thumbnail/thumbnail.hpp"

#include "resources/office_preview/office_preview.hpp"
#include "resources/wire/wire.hpp"

namespace caldermoss::resources::thumbnail {

using json::ObjectReader;
using json::ReadError;

namespace {

enum class Status : std::uint8_t { ready, unavailable };
inline constexpr auto kStatusNames =
    named_enum::name_table<Status::unavailable>({"ready", "unavailable"});
constexpr const auto& enum_names(Status) {
  return kStatusNames;
}

}  // namespace

bool valid_id(std::string_view text) {
  // The same form as a resource id; kept under its own name for the thumbnail's four ids.
  return office_preview::valid_resource_id(text);
}

std::expected<ResourceThumbnail, ReadError> read_thumbnail(const json::Value& value,
                                                           std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ResourceThumbnail, ReadError> {
        CALDERMOSS_TRY(status, r.string("status"));
        const auto kind = named_enum::from_string<Status>(status);
        if (!kind)
          return std::unexpected(
              ReadError::invalid(r.member_path("status"), "expected \"ready\" or \"unavailable\""));
        if (*kind == Status::unavailable) {
          UnavailableThumbnail u;
          CALDERMOSS_TRY_ASSIGN(u.reason, wire::enum_member<ThumbnailUnavailable>(r, "reason"));
          return u;
        }
        ReadyThumbnail t;
        CALDERMOSS_TRY_ASSIGN(t.content_base64, r.string("contentBase64"));
        CALDERMOSS_TRY_ASSIGN(t.width, r.integer<std::uint32_t>("width"));
        CALDERMOSS_TRY_ASSIGN(t.height, r.integer<std::uint32_t>("height"));
        return t;
      });
}

json::Value to_json(const ResourceThumbnail& thumbnail) {
  json::Value out = json::Value::object();
  if (const auto* ready = std::get_if<ReadyThumbnail>(&thumbnail)) {
    out["status"] = "ready";
    out["contentBase64"] = ready->content_base64;
    out["width"] = ready->width;
    out["height"] = ready->height;
  } else {
    out["status"] = "unavailable";
    out["reason"] = wire::name_of(std::get<UnavailableThumbnail>(thumbnail).reason);
  }
  return out;
}

std::expected<ResourceThumbnail, std::string> get_resource_thumbnail(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> project_id,
    std::optional<std::string> resource_id, std::optional<std::string> thread_id,
    std::optional<std::string> attachment_id, std::string sha256) {
  const auto invalid = [] {
    return std::unexpected(std::string(office_preview::kInvalidResourceText));
  };
  if (!office_preview::valid_sha256(sha256))
    return invalid();
  // Members in ascending order of their names.
  json::Value body = json::Value::object();
  if (project_id) {
    if (!resource_id || thread_id || attachment_id || !valid_id(*project_id) ||
        !valid_id(*resource_id))
      return invalid();
    body["projectId"] = std::move(*project_id);
    body["resourceId"] = std::move(*resource_id);
    body["sha256"] = std::move(sha256);
  } else {
    if (resource_id || !thread_id || !attachment_id || !valid_id(*thread_id) ||
        !valid_id(*attachment_id))
      return invalid();
    body["attachmentId"] = std::move(*attachment_id);
    body["sha256"] = std::move(sha256);
    body["threadId"] = std::move(*thread_id);
  }
  return wire::exchange<ResourceThumbnail>(supervisor, wire::Method::post, "/resources/thumbnail",
                                           &body, read_thumbnail);
}

}  // namespace caldermoss::resources::thumbnail
