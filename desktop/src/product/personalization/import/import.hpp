#pragma once

// Bringing preference notes in from the coding agents' own files or a Markdown file the user
// picks. The app never reads a source: it checks what it forwards and what comes back.

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "product/personalization/contracts/contracts.hpp"
#include "shared/command_binding/binding.hpp"
#include "shared/command_binding/dialogs.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::personalization::import {

inline constexpr std::string_view kInvalidProjectText =
    "Choose a valid project to review its saved preferences.";
inline constexpr std::string_view kNotLocalText = "Choose a local Markdown preferences file.";
inline constexpr std::string_view kUnopenableText = "This preferences file can't be opened.";

// A preview holds up to 100 candidates of 64 KiB each; escaped, that is tens of megabytes.
inline constexpr std::size_t kPreviewReplyCap = std::size_t{64} << 20;

std::expected<json::Value, std::string> discover_preference_sources(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> project_id);
std::expected<contracts::PreferencePreview, std::string> preview_preference_source(
    const sidecar::SidecarSupervisor& supervisor, std::string source_id);
// Null when the user closed the panel without a choice.
std::expected<json::Value, std::string> select_preference_file(
    const sidecar::SidecarSupervisor& supervisor, platform::Dialogs& dialogs,
    contracts::PreferenceProvider provider);
std::expected<json::Value, std::string> close_preference_preview(
    const sidecar::SidecarSupervisor& supervisor, std::string preview_id);

}  // namespace caldermoss::personalization::import
