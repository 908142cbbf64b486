/*
 * Opens interactive HTML previews in windows of their own and keeps the shared registry in step
 * with them. Opening reserves a registry entry, hooks the main window, builds the preview window
 * from the reserved label and handle, attaches a listener and then measures the result. From there
 * window events drive the state: a resize sends a new measurement to the main window, and a
 * destroyed window gives up its entry. Deliberate closing marks the entry first, so that the
 * destroyed event can tell it from a window that went away by itself.
 */
#include "previews/html/windows/windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "previews/html/policy/policy.hpp"
#include "result/try.hpp"

namespace caldermoss::html_previews::windows {
namespace {

// Turns a computed size into a whole pixel count without ever casting a value the target type
// cannot hold, which would be undefined behaviour.
std::uint32_t rounded(double value) {
  const double r = std::round(value);
  // Written as a negated comparison so that NaN, which compares false with everything, ends up as
  // 0 along with zero and negative values.
  if (!(r > 0))
    return 0;
  // Infinity and oversized values are clamped to 4294967295 before the cast.
  return static_cast<std::uint32_t>(std::min(r, double{std::numeric_limits<std::uint32_t>::max()}));
}

// An empty string passes, so the caller has to check the length as well.
bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Both listeners reach the application weakly: the windows that hold them belong to it.
void on_preview_event(const platform::WeakApp& weak_app,
                      const std::shared_ptr<registry::HtmlPreviews>& previews,
                      const std::string& label, const std::string& preview_id,
                      const platform::WindowEvent& event) {
  // The application may already be gone when an event arrives; then there is nobody left to
  // notify.
  auto app = weak_app.lock();
  if (!app)
    return;
  if (event.kind == platform::WindowEvent::Kind::resized) {
    // A resize can still arrive for a label that no longer has a registry entry; it is dropped
    // rather than reported.
    if (!previews->handle_for(label))
      return;
    auto window = app->get_webview_window(label);
    if (!window)
      return;
    // Drawn from the same sequence that session uses, so the receiver can order event sizes
    // against sizes returned by commands. It is taken before the scale is read, and a failed read
    // simply leaves a number unused.
    const std::uint64_t measurement = previews->next_measurement();
    auto scale = window->scale_factor();
    if (!scale)
      return;
    // The event carries physical pixels, so the window's scale is needed to report the same
    // logical unit that session returns.
    auto [width, height] = logical_size(event.width, event.height, *scale);
    (void)app->emit_to(policy::kMainLabel, kResizedEvent,
                       to_json(PreviewSession{preview_id, width, height, measurement}));
  } else if (event.kind == platform::WindowEvent::Kind::destroyed) {
    // A window closed on purpose is announced by the command that closed it.
    auto departure = previews->remove_departed(label);
    // Announced only if this call took the entry out and nobody had marked it as closing.
    if (departure.removed && !departure.closing) {
      json::Value payload = json::Value::object();
      payload["previewId"] = preview_id;
      (void)app->emit_to(policy::kMainLabel, kClosedEvent, payload);
    }
  }
}

// Runs on each successful reservation, but the claim in the registry keeps later calls from adding
// another listener to the main window.
void hook_main_window(const platform::App& app,
                      const std::shared_ptr<registry::HtmlPreviews>& previews) {
  if (!previews->claim_main_window_hook())
    return;
  auto main = app.get_webview_window(policy::kMainLabel);
  if (!main)
    return;
  main->listen([weak_app = platform::WeakApp(app), previews](platform::Window&,
                                                             const platform::WindowEvent& event) {
    // Other events of the main window, such as resizes, must leave the previews alone.
    if (event.kind != platform::WindowEvent::Kind::destroyed)
      return;
    if (auto running = weak_app.lock())
      close_all(*running, *previews);
  });
}

}  // namespace

json::Value to_json(const PreviewSession& session) {
  json::Value out = json::Value::object();
  out["previewId"] = session.preview_id;
  out["width"] = session.width;
  out["height"] = session.height;
  out["measurement"] = session.measurement;
  return out;
}

std::expected<void, std::string> require_main(const platform::Window& caller) {
  if (caller.label() != policy::kMainLabel)
    return std::unexpected(std::string(kControlText));
  return {};
}

std::expected<std::optional<std::string>, std::string> scenario(
    std::optional<std::string> scenario_id) {
  if (scenario_id && !policy::valid_scenario_id(*scenario_id))
    return std::unexpected(std::string(kScenarioText));
  return scenario_id;
}

std::expected<PreviewSession, std::string> open_window(const platform::App& app,
                                                       registry::HtmlPreviews& registered,
                                                       std::string title,
                                                       registry::Document document,
                                                       std::optional<std::string> scenario,
                                                       std::uint32_t width, std::uint32_t height) {
  // The listeners below share ownership of the registry, so it has to be held by a shared_ptr
  // already; otherwise shared_from_this throws.
  std::shared_ptr<registry::HtmlPreviews> previews = registered.shared_from_this();
  // Built before the reservation, because title is moved from there.
  std::string window_title = title + std::string(kTitleSuffix);
  CALDERMOSS_TRY(reservation,
                 previews->reserve(std::move(title), std::move(document), std::move(scenario)));
  hook_main_window(app, previews);

  platform::WindowConfig config;
  // The registry chooses the label, and the same label later finds the entry from an event or in
  // close_all.
  config.label = reservation.label;
  config.create = false;
  config.url = platform::WindowUrl{platform::WindowUrl::Kind::external,
                                   policy::shell_url(reservation.handle)};
  config.title = std::move(window_title);
  config.width = width;
  config.height = height;
  config.visible = true;
  config.focus = true;
  config.drag_drop_enabled = false;
  // Preview pages keep nothing: no cookies or web storage outlive the window.
  config.incognito = true;
  auto built = app.create_webview_window(std::move(config));
  if (!built) {
    // Gives the reserved place back, so a failed build does not count as an open preview.
    previews->remove(reservation.label);
    return std::unexpected(std::string(kOpenFailedText));
  }
  // The listener outlives this call, so it holds its own copies of the label and preview id
  // instead of references to the reservation.
  built->listen(
      [weak_app = platform::WeakApp(app), previews, label = reservation.label,
       preview_id = reservation.preview_id](platform::Window&, const platform::WindowEvent& event) {
        on_preview_event(weak_app, previews, label, preview_id, event);
      });
  return session(*previews, *built, reservation.preview_id);
}

std::expected<platform::Window, std::string> preview_window(const platform::App& app,
                                                            std::string_view preview_id) {
  // Checked before the id becomes part of a label, so only a label of the preview form is ever
  // looked up. An id with an upper-case A, for example, is answered as not open.
  if (preview_id.size() != policy::kPreviewIdLength || !lower_hex(preview_id))
    return std::unexpected(std::string(kNotOpenText));
  auto window =
      app.get_webview_window(std::string(policy::kWindowLabelPrefix) + std::string(preview_id));
  if (!window)
    return std::unexpected(std::string(kNotOpenText));
  return *window;
}

// Needs both the scale factor and the physical inner size; if either cannot be read there is no
// partial result, only the unavailable text.
std::expected<PreviewSession, std::string> session(registry::HtmlPreviews& previews,
                                                   const platform::Window& window,
                                                   std::string_view preview_id) {
  // Taken first, so a later measurement always carries a larger number.
  const std::uint64_t measurement = previews.next_measurement();
  auto scale = window.scale_factor();
  if (!scale)
    return std::unexpected(std::string(kUnavailableText));
  auto size = window.inner_size();
  if (!size)
    return std::unexpected(std::string(kUnavailableText));
  auto [width, height] = logical_size(size->width, size->height, *scale);
  return PreviewSession{std::string(preview_id), width, height, measurement};
}

// Each side is divided and rounded separately: 1366 by 768 at scale 1.25 is 1092.8 by 614.4 and
// becomes 1093 by 614.
std::pair<std::uint32_t, std::uint32_t> logical_size(double physical_width, double physical_height,
                                                     double scale) {
  return {rounded(physical_width / scale), rounded(physical_height / scale)};
}

// Used when the main window is destroyed. One window that cannot be destroyed does not stop the
// loop from going on to the others.
void close_all(const platform::App& app, registry::HtmlPreviews& previews) {
  for (const std::string& label : previews.labels()) {
    auto window = app.get_webview_window(label);
    if (!window) {
      // The window is already gone, so only its stale entry is left to clear.
      previews.remove(label);
      continue;
    }
    // Must come before destroy, because the destroyed listener reads this mark to decide whether
    // to send the closed event. If destroy fails the mark is taken off again, so that a later
    // unplanned close is still announced.
    previews.mark_closing(label);
    if (window->destroy())
      previews.remove(label);
    else
      previews.unmark_closing(label);
  }
}

}  // namespace caldermoss::html_previews::windows
