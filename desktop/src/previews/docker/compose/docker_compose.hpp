#pragma once

// The Compose project of one preview job, locked down: every container drops all capabilities
// but a few, runs under an init, cannot gain privileges, is limited in memory and processes and
// writes only to temporary file systems; the preview is reachable on one loopback port only.
// Every container, network and built image carries the job's owner label, so that cleanup finds
// them again. Secrets appear only as variable references that Docker Compose fills in.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/directory.hpp"
#include "json/strict_json.hpp"
#include "previews/docker/types/docker_types.hpp"
#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::previews::docker_compose {

using docker_types::DockerPreview;
using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::string_view kOwnerLabel = "com.caldermoss.preview.owner";
inline constexpr std::string_view kConfigurationLabel = "com.caldermoss.preview.configuration";
inline constexpr std::string_view kBuildFile = "build.json";
inline constexpr std::string_view kComposeFile = "compose.json";

// "cm-" and the owner id.
std::string project_name(std::string_view owner);
// The image a built service runs.
std::string built_image(std::string_view owner, std::string_view service);

// The document, every object's members in ascending byte order. Writes the recipe of each built
// service into the payload directory on the way; those stay when a later step fails.
// `configuration` is already valid; `owner` is the job's owner id, `configuration_digest` that of
// `configuration`, and `host_port` the loopback port the preview is published on.
std::expected<json::Value, SourceFault> render(
    const DockerPreview& configuration, const SourceDirectory& checkout,
    const SourceDirectory& payload, std::string_view owner, std::string_view configuration_digest,
    std::uint16_t host_port, const InspectionControl& control);

// A container path that may become a temporary file system.
bool safe_volume(std::string_view path);

// Each image's declared volumes become temporary file systems of its service, never Docker
// volumes. Services handled before a failure keep their change.
std::expected<void, SourceFault> add_image_volumes(
    json::Value& document, const std::map<std::string, std::vector<std::string>>& volumes);

// The compact text of a document: members by byte order at every level, minimal escaping.
std::expected<std::string, SourceFault> document_text(const json::Value& document);

// Writes the document's text as a new file `name` in the payload directory.
std::expected<void, SourceFault> write_document(const SourceDirectory& payload,
                                                std::string_view name, const json::Value& document);

}  // namespace caldermoss::previews::docker_compose
