#pragma once

// The fixed rules of interactive HTML previews: the names and limits, which handles and
// scenario ids are well formed, how a window title is cleaned, which sizes a preview may take,
// and the address and shell page of a preview window.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::html_previews::policy {

inline constexpr std::string_view kScheme = "forvale-html-preview";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kWindowLabelPrefix = "html-preview-";

inline constexpr std::size_t kMaxWindows = 4;
inline constexpr std::size_t kMaxEmbedded = 16;
inline constexpr std::size_t kMaxTitleChars = 120;
inline constexpr std::size_t kHandleLength = 43;
inline constexpr std::size_t kPreviewIdLength = 32;
inline constexpr std::size_t kMaxScenarioBytes = 48;

inline constexpr std::uint32_t kMinWidth = 280;
inline constexpr std::uint32_t kMaxWidth = 3840;
inline constexpr std::uint32_t kMinHeight = 320;
inline constexpr std::uint32_t kMaxHeight = 2400;

inline constexpr std::string_view kDefaultTitle = "HTML preview";
inline constexpr std::string_view kWindowLimitText =
    "Close an interactive preview window before opening another one.";
inline constexpr std::string_view kEmbeddedLimitText =
    "Close an HTML viewer before opening another one.";
inline constexpr std::string_view kSizeText =
    "Choose a preview size between 280\u00d7320 and 3840\u00d72400.";

// 43 characters of the URL-safe base64 alphabet, as reserve hands them out.
bool valid_handle(std::string_view text);

// The first 120 characters, without white space at either end; "HTML preview" when nothing is
// left.
std::string preview_title(std::string_view text);

// The size of a preview's content area in logical pixels.
struct PreviewViewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Only sizes from 280x320 to 3840x2400 (bounds included); else the size text.
  static std::expected<PreviewViewport, std::string> validated(std::uint32_t width,
                                                               std::uint32_t height);
  // A command argument {width, height}; other members are ignored, no range check here.
  static std::expected<PreviewViewport, std::string> from_json_arg(const json::Value& value);
};

// 1 to 48 bytes of lower-case letters, digits and "-", not starting with "-".
bool valid_scenario_id(std::string_view text);

// "forvale-html-preview://localhost/" followed by the handle.
std::string shell_url(std::string_view handle);

// The page a preview window shows: the document in one frame, titled, starting at the scenario.
std::string shell_document(std::string_view handle, std::string_view title,
                           const std::optional<std::string>& scenario);

// The address of a preview's document relative to its shell: "/<handle>/document", then
// "#<scenario>" when there is one.
std::string document_address(std::string_view handle, const std::optional<std::string>& scenario);

// For text placed in HTML content or a quoted attribute.
std::string escape_html(std::string_view text);

}  // namespace caldermoss::html_previews::policy
