#pragma once

// Preview windows: opening one for a document, measuring it, finding it by preview id, and the
// listeners that keep the registry in step with the windows (a window that goes away frees its
// place; when the main window goes, every preview window goes with it).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/app.hpp"
#include "json/strict_json.hpp"
#include "previews/html/registry/registry.hpp"

namespace caldermoss::html_previews::windows {

inline constexpr std::string_view kControlText =
    "Interactive previews are controlled from Caldermoss only.";
inline constexpr std::string_view kScenarioText = "Choose a listed screen or scenario.";
inline constexpr std::string_view kNotOpenText = "This interactive preview is not open.";
inline constexpr std::string_view kOpenFailedText =
    "The interactive preview window could not be opened.";
inline constexpr std::string_view kUnavailableText =
    "The interactive preview window is unavailable.";

inline constexpr std::string_view kResizedEvent = "caldermoss://html-preview-resized";
inline constexpr std::string_view kClosedEvent = "caldermoss://html-preview-closed";
inline constexpr std::string_view kTitleSuffix = " (Interactive preview)";

// A preview window's size as the front end keeps it: the larger `measurement` is the newer.
struct PreviewSession {
  std::string preview_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t measurement = 0;
};
json::Value to_json(const PreviewSession& session);

// The calling window may control previews only when it is the main window.
std::expected<void, std::string> require_main(const platform::Window& caller);

// An absent scenario, or one that valid_scenario_id accepts; else the scenario text.
std::expected<std::optional<std::string>, std::string> scenario(
    std::optional<std::string> scenario_id);

// Reserves a place, builds the window on the shell page and measures it. `title` is already
// normalised; the document is stored as given. A window that cannot be built leaves no entry.
std::expected<PreviewSession, std::string> open_window(const platform::App& app,
                                                       registry::HtmlPreviews& previews,
                                                       std::string title,
                                                       registry::Document document,
                                                       std::optional<std::string> scenario,
                                                       std::uint32_t width, std::uint32_t height);

// The open window of a well-formed preview id (32 lower-case hex digits).
std::expected<platform::Window, std::string> preview_window(const platform::App& app,
                                                            std::string_view preview_id);

// The window's inner size in logical pixels under the next measurement number.
std::expected<PreviewSession, std::string> session(registry::HtmlPreviews& previews,
                                                   const platform::Window& window,
                                                   std::string_view preview_id);

// Physical pixels to logical ones, rounded to the nearest (halves away from zero).
std::pair<std::uint32_t, std::uint32_t> logical_size(double physical_width, double physical_height,
                                                     double scale);

// Destroys every registered preview window and forgets it. A window whose destruction fails
// keeps its place, so the window limit still counts it.
void close_all(const platform::App& app, registry::HtmlPreviews& previews);

}  // namespace caldermoss::html_previews::windows
