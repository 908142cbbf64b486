/*
 * Declares the commands and what the binding code needs to call them. Each returns a Reply,
 * holding either the JSON value for the page or an error text. The app, window, registry and
 * supervisor parameters are supplied on the application's side; the strings, sizes and scenario
 * ids after them come from the page and are tested by the command itself.
 */
#pragma once

// The front end's preview commands. Each first requires that the calling window is the main
// window; preview windows and embedded previews hold documents from elsewhere and control
// nothing.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "json/strict_json.hpp"
#include "previews/html/policy/policy.hpp"
#include "previews/html/registry/registry.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::command_binding {
// Marks an HtmlPreviews parameter as a service of the application, not an argument the page has to
// send. The specialization must be visible before a command taking that type is bound, which is
// why it stands ahead of the declarations.
template <>
struct service_parameter<html_previews::registry::HtmlPreviews> {
  static constexpr std::string_view name = "previews";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::html_previews::commands {

using Reply = std::expected<json::Value, std::string>;
using policy::PreviewViewport;
using registry::HtmlPreviews;

// This text answers an empty document given to open_html_preview; mount_html_preview has no such
// test.
inline constexpr std::string_view kEmptyDocumentText = "Choose a non-empty HTML document.";
inline constexpr std::string_view kResizeFailedText =
    "The interactive preview could not be resized.";
inline constexpr std::string_view kResetFailedText = "The interactive preview could not be reset.";
inline constexpr std::string_view kCloseFailedText = "The interactive preview could not be closed.";

Reply open_html_preview(platform::App app, platform::Window window, HtmlPreviews& previews,
                        std::string title, std::string html, PreviewViewport viewport);
// Replies with the session as read right after the request, so its size may lag behind the one
// asked for.
Reply resize_html_preview(platform::App app, platform::Window window, HtmlPreviews& previews,
                          std::string preview_id, PreviewViewport viewport);
Reply reset_html_preview(platform::App app, platform::Window window, HtmlPreviews& previews,
                         std::string preview_id, std::optional<std::string> scenario_id);
// Replies with an object whose one member, closed, tells whether this call closed the window. An
// error means the window was found but could not be destroyed.
Reply close_html_preview(platform::App app, platform::Window window, HtmlPreviews& previews,
                         std::string preview_id);
Reply mount_html_preview(platform::Window window, HtmlPreviews& previews, std::string html,
                         std::optional<std::string> scenario_id);
Reply unmount_html_preview(platform::Window window, HtmlPreviews& previews, std::string handle);

Reply read_resource_html_preview(platform::Window window, sidecar::SidecarSupervisor& supervisor,
                                 std::string project_id, std::string resource_id,
                                 std::string sha256);
// Unlike read_resource_html_preview, this also accepts a document that is not valid UTF-8.
Reply open_resource_html_preview(platform::App app, platform::Window window, HtmlPreviews& previews,
                                 sidecar::SidecarSupervisor& supervisor, std::string project_id,
                                 std::string resource_id, std::string sha256, std::string title,
                                 PreviewViewport viewport, std::optional<std::string> scenario_id);
// Replies with null when the resource has no design reference.
Reply get_design_reference(platform::Window window, sidecar::SidecarSupervisor& supervisor,
                           std::string project_id, std::string resource_id);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::html_previews::commands
