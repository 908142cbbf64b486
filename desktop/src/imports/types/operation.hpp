#pragma once

// Fresh operation identifiers for imports and the command that hands one out.

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::imports::types {

inline constexpr std::string_view kOperationIdentityUnavailable =
    "Import operation identity is unavailable.";

// A fresh lower-case version-4 identifier, or kOperationIdentityUnavailable when the system random
// source fails.
std::expected<std::string, std::string> prepare_operation();

inline constexpr std::string_view kImportInputNotAccepted = "The import input was not accepted.";

// Body of the synchronous command `prepare_project_import_operation`. The payload must be an empty
// JSON object or an empty array; anything else answers kImportInputNotAccepted and draws nothing.
std::expected<std::string, std::string> prepare_project_import_operation(
    const json::Value& payload);
// A raw byte body is never an accepted payload.
std::expected<std::string, std::string> prepare_project_import_operation(
    std::span<const std::byte> raw_body);

}  // namespace caldermoss::imports::types
