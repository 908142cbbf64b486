/*
 * Fetches a thumbnail from the sidecar and converts its tagged JSON record to and from a variant.
 * get_resource_thumbnail checks the identifiers, builds the body for one of two kinds of source
 * and lets wire::exchange post it, with read_thumbnail as the reader of the reply. The `status`
 * member chooses the alternative on reading, and the alternative held chooses `status` on writing.
 */
#include "resources/thumbnail/thumbnail.hpp"

#include "resources/office_preview/office_preview.hpp"
#include "resources/wire/form.hpp"
#include "resources/wire/wire.hpp"
#include "result/try.hpp"

namespace caldermoss::resources::thumbnail {

using json::ReadError;

namespace {

// Used only to read the tag; callers see the choice as the alternative held by ResourceThumbnail.
enum class Status : std::uint8_t { ready, unavailable };
inline constexpr auto kStatusNames =
    named_enum::name_table<Status::unavailable>({"ready", "unavailable"});
constexpr const auto& enum_names(Status) {
  return kStatusNames;
}

namespace record = json::record;

// The variant's members, beside the `status` read first.
constexpr record::Options kVariantForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .tag = "status", .located = true};
constexpr auto kReady = record::fields<ReadyThumbnail>(
    kVariantForm, record::required<record::Text>("contentBase64", &ReadyThumbnail::content_base64),
    record::required<record::Int<std::uint32_t>>("width", &ReadyThumbnail::width),
    record::required<record::Int<std::uint32_t>>("height", &ReadyThumbnail::height));
constexpr auto kUnavailable = record::fields<UnavailableThumbnail>(
    kVariantForm,
    record::required<record::Enum<ThumbnailUnavailable>>("reason", &UnavailableThumbnail::reason));

}  // namespace

bool valid_id(std::string_view text) {
  // The same form as a resource id; kept under its own name for the thumbnail's four ids.
  return office_preview::valid_resource_id(text);
}

std::expected<ResourceThumbnail, ReadError> read_thumbnail(const json::Value& value,
                                                           std::string_view path) {
  // The tag is read on its own first, because the two variants require different members and the
  // right table is not known until then.
  CALDERMOSS_TRY(status, record::read_tag(value, "status", path));
  const auto kind = named_enum::from_string<Status>(status);
  // An unknown status is a read error located at the member itself, not treated as "unavailable".
  if (!kind)
    return std::unexpected(ReadError::invalid(record::member_path(path, "status"),
                                              "expected \"ready\" or \"unavailable\""));
  if (*kind == Status::unavailable)
    return wire::read<kUnavailable>(value, path);
  return wire::read<kReady>(value, path);
}

json::Value to_json(const ResourceThumbnail& thumbnail) {
  // With two alternatives, a failed get_if means the other one is held, so the std::get below
  // finds its type. A third alternative would need its own branch here.
  if (const auto* ready = std::get_if<ReadyThumbnail>(&thumbnail))
    return wire::tagged("status", "ready", json::record::write(kReady, *ready));
  return wire::tagged("status", "unavailable",
                      json::record::write(kUnavailable, std::get<UnavailableThumbnail>(thumbnail)));
}

std::expected<ResourceThumbnail, std::string> get_resource_thumbnail(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> project_id,
    std::optional<std::string> resource_id, std::optional<std::string> thread_id,
    std::optional<std::string> attachment_id, std::string sha256) {
  const auto invalid = [] {
    return std::unexpected(std::string(office_preview::kInvalidResourceText));
  };
  // Every identifier is checked before the exchange, so a malformed one costs no request.
  if (!office_preview::valid_sha256(sha256))
    return invalid();
  // Members in ascending order of their names.
  json::Value body = json::Value::object();
  // The presence of project_id alone picks the branch. A call with no identifiers at all falls to
  // the second one and fails there for want of a thread_id.
  if (project_id) {
    // The order matters: resource_id is tested for a value before it is dereferenced. A thread or
    // attachment id given as well makes the call invalid instead of being ignored.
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
    // "attachmentId" sorts before "sha256" and "threadId" after it, so the digest is set in the
    // middle here and last in the other branch.
    body["attachmentId"] = std::move(*attachment_id);
    body["sha256"] = std::move(sha256);
    body["threadId"] = std::move(*thread_id);
  }
  return wire::exchange<ResourceThumbnail>(supervisor, wire::Method::post, "/resources/thumbnail",
                                           &body, read_thumbnail);
}

}  // namespace caldermoss::resources::thumbnail
