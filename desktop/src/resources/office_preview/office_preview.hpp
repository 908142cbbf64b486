#pragma once

// Office documents in the library become a PDF copy for preview, made by the agent service; the
// page names each attempt with an id of its own so that a cancel on another call can name it too.
// Also the identifier and digest forms that other parts of the application check against.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::resources::office_preview {

inline constexpr std::string_view kInvalidResourceText = "Choose a valid resource.";
inline constexpr std::size_t kMaxResourceIdBytes = 200;

// 1 to 200 of A-Z a-z 0-9 "_" "-": a value that stands in a path with no escaping.
bool valid_resource_id(std::string_view text);
// 64 lower-case hexadecimal digits.
bool valid_sha256(std::string_view text);
// 36 of 0-9 a-f A-F "-", in any arrangement: a UUID in either case passes.
bool valid_request_id(std::string_view text);

// The agent service's answer passed on as it came, whatever it says of the conversion.
std::expected<json::Value, std::string> convert_resource_office_preview(
    const sidecar::SidecarSupervisor& supervisor, std::string resource_id, std::string request_id,
    std::optional<std::string> expected_sha256);
std::expected<json::Value, std::string> cancel_resource_office_preview(
    const sidecar::SidecarSupervisor& supervisor, std::string request_id);

}  // namespace caldermoss::resources::office_preview
