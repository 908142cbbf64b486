#pragma once

// Text and identifier checks shared by every import record, and fresh operation identifiers.

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::project_imports::types {

// True when `text` may be stored in an import record, sent to the agent service or shown: not
// blank, at most `max` code points (untrimmed), no C0/DEL/C1 control characters, nothing that looks
// like a credential and nothing that looks like an absolute path. Invalid UTF-8 is never safe.
bool safe_text(std::string_view text, std::size_t max);

// True when `text` matches the credential-looking token pattern anywhere. Shared by the path and
// metadata checks that must refuse the same tokens as `safe_text`. Invalid UTF-8 counts as a match.
bool contains_secret_token(std::string_view text);

// True when `text` is an acceptable identifier: 8-4-4-4-12 hexadecimal digits of either case with
// version 1-8 and the RFC 4122 variant, or the nil or max identifier.
bool uuid(std::string_view text);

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

}  // namespace caldermoss::project_imports::types
