/*
 * Carries out the page's preview commands: each tests the caller, then its arguments, then acts,
 * and the first failure ends the command with its text as the error. Preview windows are opened
 * and looked up through the windows functions, while the shared HtmlPreviews registry keeps their
 * entries and those of embedded previews. Documents come either from the page itself or, by
 * project, resource and digest, from the agent service. Commands that open or change a window
 * answer with its session; the others answer with a plain JSON value.
 */
#include "previews/html/commands/commands.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "previews/html/resource_source/resource_source.hpp"
#include "previews/html/windows/windows.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::html_previews::commands {
namespace {

using windows::require_main;

// Moves the bytes into a shared, immutable string, so whoever holds the document can keep it alive
// without copying it.
registry::Document document_of(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

// Takes the whole result, error included, so callers can pass on what the windows functions return
// without testing it first.
Reply session_reply(std::expected<windows::PreviewSession, std::string> session) {
  CALDERMOSS_TRY(s, std::move(session));
  return windows::to_json(s);
}

// Reading a viewport argument does not test its range, so a command must come through here before
// it uses the size. A width of 200 reads without error and is turned away here, being below 280.
std::expected<PreviewViewport, std::string> checked(const PreviewViewport& viewport) {
  return PreviewViewport::validated(viewport.width, viewport.height);
}

// Tests the form of all three values before the agent service is asked for anything. One text
// covers them all, so the reply does not tell which one was malformed.
std::expected<void, std::string> valid_file(std::string_view project_id,
                                            std::string_view resource_id, std::string_view sha256) {
  using resource_source::valid_resource_identifier;
  if (!valid_resource_identifier(project_id) || !valid_resource_identifier(resource_id) ||
      !resource_source::valid_digest(sha256)) {
    return std::unexpected(std::string(resource_source::kInvalidFileText));
  }
  return {};
}

}  // namespace

// The document comes straight from the page and is refused when empty. No scenario can be given
// here, so the window opens with none; reset_html_preview can set one later.
Reply open_html_preview(platform::App app, platform::Window window, HtmlPreviews& previews,
                        std::string title, std::string html, PreviewViewport viewport) {
  CALDERMOSS_CHECK(require_main(window));
  if (html.empty())
    return std::unexpected(std::string(kEmptyDocumentText));
  CALDERMOSS_TRY(size, checked(viewport));
  return session_reply(windows::open_window(app, previews, policy::preview_title(title),
                                            document_of(std::move(html)), std::nullopt, size.width,
                                            size.height));
}

// The size is tested before the window is looked up, so a bad size is reported even when the
// preview is already gone. A failure to focus is ignored, because the resize itself has been
// accepted by then.
Reply resize_html_preview(platform::App app, platform::Window window, HtmlPreviews& previews,
                          std::string preview_id, PreviewViewport viewport) {
  CALDERMOSS_CHECK(require_main(window));
  CALDERMOSS_TRY(size, checked(viewport));
  CALDERMOSS_TRY(preview, windows::preview_window(app, preview_id));
  if (!preview.set_size(size.width, size.height))
    return std::unexpected(std::string(kResizeFailedText));
  (void)preview.set_focus();
  // The size may still be the old one; the resized event that follows is measured later.
  return session_reply(windows::session(previews, preview, preview_id));
}

// Keeps the window and its document and changes only the scenario. The id is tested first, so a
// malformed one leaves the registry untouched.
Reply reset_html_preview(platform::App app, platform::Window window, HtmlPreviews& previews,
                         std::string preview_id, std::optional<std::string> scenario_id) {
  CALDERMOSS_CHECK(require_main(window));
  CALDERMOSS_TRY(scenario, windows::scenario(std::move(scenario_id)));
  CALDERMOSS_TRY(preview, windows::preview_window(app, preview_id));
  // The scenario must be stored before the navigation: the shell's URL carries only the handle, so
  // the new scenario cannot travel with it. The registry is keyed by window label, not by preview
  // id.
  auto handle = previews.set_scenario(preview.label(), std::move(scenario));
  if (!handle)
    return std::unexpected(std::string(windows::kNotOpenText));
  // Reloading the shell reloads the document, now at the new scenario.
  if (!preview.navigate(policy::shell_url(*handle)))
    return std::unexpected(std::string(kResetFailedText));
  (void)preview.set_focus();
  return session_reply(windows::session(previews, preview, preview_id));
}

// A preview that cannot be found is answered with closed set to false instead of an error, so
// closing the same preview twice does not fail the second time.
Reply close_html_preview(platform::App app, platform::Window window, HtmlPreviews& previews,
                         std::string preview_id) {
  CALDERMOSS_CHECK(require_main(window));
  json::Value reply = json::Value::object();
  auto preview = windows::preview_window(app, preview_id);
  if (!preview) {
    reply["closed"] = false;
    return reply;
  }
  // The entry stays while the window does, so a window that will not go still counts towards
  // the limit; a closed window is announced by this reply, not by an event.
  previews.mark_closing(preview->label());
  // The closing mark has to be set before this call, since the window's end may be noticed while
  // it runs.
  if (!preview->destroy()) {
    // The window is still there, so the mark is taken back; otherwise its later end would still
    // count as one this command had announced.
    previews.unmark_closing(preview->label());
    return std::unexpected(std::string(kCloseFailedText));
  }
  // Only now is the window known to be gone and its entry given up.
  previews.remove(preview->label());
  reply["closed"] = true;
  return reply;
}

// The scenario is tested before an entry is reserved, so a malformed id takes up no place. The
// reply is the bare handle, which the page needs for the frame's address and for unmounting.
Reply mount_html_preview(platform::Window window, HtmlPreviews& previews, std::string html,
                         std::optional<std::string> scenario_id) {
  CALDERMOSS_CHECK(require_main(window));
  CALDERMOSS_TRY(scenario, windows::scenario(std::move(scenario_id)));
  CALDERMOSS_TRY(handle,
                 previews.reserve_embedded(document_of(std::move(html)), std::move(scenario)));
  return json::Value(std::move(handle));
}

// A malformed handle is passed over without an error, and the reply is null whether or not an
// entry was removed, so the page can unmount without tracking what is still mounted.
Reply unmount_html_preview(platform::Window window, HtmlPreviews& previews, std::string handle) {
  CALDERMOSS_CHECK(require_main(window));
  if (policy::valid_handle(handle))
    previews.remove_embedded(handle);
  return json::Value(nullptr);
}

// Returns the document's text to the page and creates neither a window nor a registry entry.
Reply read_resource_html_preview(platform::Window window, sidecar::SidecarSupervisor& supervisor,
                                 std::string project_id, std::string resource_id,
                                 std::string sha256) {
  CALDERMOSS_CHECK(require_main(window));
  CALDERMOSS_CHECK(valid_file(project_id, resource_id, sha256));
  CALDERMOSS_TRY(bytes,
                 resource_source::resource_html(supervisor, project_id, resource_id, sha256));
  // The bytes become a JSON string here, which must be valid UTF-8, so other encodings are refused
  // with their own text.
  if (!text::is_valid_utf8(bytes))
    return std::unexpected(std::string(resource_source::kNotUtf8Text));
  return json::Value(std::move(bytes));
}

// Joins the fetch of read_resource_html_preview to the window of open_html_preview. Identifiers,
// digest, size and scenario are all tested before the fetch, so a call with bad arguments costs no
// request.
Reply open_resource_html_preview(platform::App app, platform::Window window, HtmlPreviews& previews,
                                 sidecar::SidecarSupervisor& supervisor, std::string project_id,
                                 std::string resource_id, std::string sha256, std::string title,
                                 PreviewViewport viewport, std::optional<std::string> scenario_id) {
  CALDERMOSS_CHECK(require_main(window));
  CALDERMOSS_CHECK(valid_file(project_id, resource_id, sha256));
  CALDERMOSS_TRY(size, checked(viewport));
  CALDERMOSS_TRY(scenario, windows::scenario(std::move(scenario_id)));
  CALDERMOSS_TRY(bytes,
                 resource_source::resource_html(supervisor, project_id, resource_id, sha256));
  // The verified bytes go to the window as they are, UTF-8 or not.
  return session_reply(windows::open_window(app, previews, policy::preview_title(title),
                                            document_of(std::move(bytes)), std::move(scenario),
                                            size.width, size.height));
}

Reply get_design_reference(platform::Window window, sidecar::SidecarSupervisor& supervisor,
                           std::string project_id, std::string resource_id) {
  CALDERMOSS_CHECK(require_main(window));
  if (!resource_source::valid_resource_identifier(project_id) ||
      !resource_source::valid_resource_identifier(resource_id)) {
    return std::unexpected(std::string(resource_source::kInvalidReferenceText));
  }
  // There are two kinds of nothing here: a failed request ends the command with its error, while a
  // successful one without a reference gives null.
  CALDERMOSS_TRY(view, resource_source::design_reference(supervisor, project_id, resource_id));
  if (!view)
    return json::Value(nullptr);
  return resource_source::to_json(*view);
}

}  // namespace caldermoss::html_previews::commands
