#pragma once

// What an image itself declares, as its inspection prints it: the volumes it wants and its own
// health check. Read leniently, since Docker adds members as it pleases.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::previews::docker_image_metadata {

using source_fault::SourceFault;

// The inspection format whose output `ImageMetadata::read` takes.
inline constexpr std::string_view kInspectFormat =
    R"({"volumes":{{json .Config.Volumes}},"healthcheck":{{json .Config.Healthcheck}}})";

struct ImageHealthcheck {
  std::optional<std::vector<std::string>> test;
  friend bool operator==(const ImageHealthcheck&, const ImageHealthcheck&) = default;
};

struct ImageMetadata {
  // The container paths declared as volumes, in ascending byte order.
  std::optional<std::vector<std::string>> volumes;
  std::optional<ImageHealthcheck> healthcheck;
  friend bool operator==(const ImageMetadata&, const ImageMetadata&) = default;

  // The declared volume paths, none when the image declares none.
  std::vector<std::string> volume_paths() const {
    return volumes.value_or(std::vector<std::string>{});
  }

  // A health check that runs something: a test whose first word is not NONE.
  bool has_healthcheck() const;

  // Members of other names are skipped; a member given twice fails.
  static std::expected<ImageMetadata, json::ReadError> read(std::string_view text);
};

// Every dependency on a service in `healthy` waits until that service is healthy.
// EvidenceIncomplete when the document's services or a service's depends_on is not an object.
std::expected<void, SourceFault> apply_healthchecks(json::Value& document,
                                                    const std::vector<std::string>& healthy);

}  // namespace caldermoss::previews::docker_image_metadata
