#pragma once

// A font face the agent service manages, fetched for a form page's preview and answered as raw
// bytes. No bytes means there is no such font and the page falls back to its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/clock.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_requests::hitl::preview_font {

inline constexpr std::string_view kUnavailableText = "The preview font is unavailable.";
inline constexpr std::size_t kMaxFontBytes = std::size_t{8} << 20;
inline constexpr auto kFontTimeLimit = std::chrono::seconds(5);

// The route of a family (1 to 128 bytes once trimmed) in weight 400 or 700.
std::expected<std::string, std::string> font_path(std::string_view family, std::uint16_t weight);

// The face's bytes, all of them by `deadline`, or kUnavailableText for any failure.
std::expected<std::vector<std::uint8_t>, std::string> read_managed_font(
    const sidecar::SidecarSupervisor& supervisor, std::string_view family, std::uint16_t weight,
    const async_runtime::Deadline& deadline);

// The bytes as the raw reply form: a binary JSON value, which the bridge sends as bytes.
std::expected<json::Value, std::string> get_managed_preview_font(
    const sidecar::SidecarSupervisor& supervisor, std::string family, std::uint16_t weight);

}  // namespace caldermoss::agent_requests::hitl::preview_font
