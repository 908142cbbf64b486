#pragma once

// A small image standing for a library file or a chat attachment, made and kept by the agent
// service, or the reason there is none. "unavailable" is an answer, not a failure.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::resources::thumbnail {

enum class ThumbnailUnavailable : std::uint8_t {
  missing,
  stale,
  unsupported,
  runtime_unavailable,
  failed,
  withheld,
};
inline constexpr auto kThumbnailUnavailableNames =
    named_enum::name_table<ThumbnailUnavailable::withheld>(
        {"missing", "stale", "unsupported", "runtime_unavailable", "failed", "withheld"});
constexpr const auto& enum_names(ThumbnailUnavailable) {
  return kThumbnailUnavailableNames;
}

struct ReadyThumbnail {
  std::string content_base64;  // carried as sent: the page checks the image itself
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct UnavailableThumbnail {
  ThumbnailUnavailable reason = ThumbnailUnavailable::missing;
};
using ResourceThumbnail = std::variant<ReadyThumbnail, UnavailableThumbnail>;

// 1 to 200 bytes of A-Z a-z 0-9 "_" "-".
bool valid_id(std::string_view text);

// `status` may stand anywhere; members outside the chosen variant are skipped.
std::expected<ResourceThumbnail, json::ReadError> read_thumbnail(const json::Value& value,
                                                                 std::string_view path = {});
// `status` first, then the variant's members.
json::Value to_json(const ResourceThumbnail& thumbnail);

// A library file (projectId, resourceId) or a chat attachment (threadId, attachmentId), never a
// mix, with its content digest. The identifiers travel in the body only.
std::expected<ResourceThumbnail, std::string> get_resource_thumbnail(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> project_id,
    std::optional<std::string> resource_id, std::optional<std::string> thread_id,
    std::optional<std::string> attachment_id, std::string sha256);

}  // namespace caldermoss::resources::thumbnail
