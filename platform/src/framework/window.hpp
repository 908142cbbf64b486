#pragma once

// A webview window by label. Headless: its state is what the calls and the test controls made
// it, and its page side is whoever listens to the events emitted to it (the window bridge, a
// test).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config.hpp"
#include "framework/error.hpp"

namespace caldermoss::platform {

namespace detail {
struct WindowNode;
}

struct WindowEvent {
  enum class Kind { resized, moved, focused, close_requested, destroyed };
  Kind kind = Kind::resized;
  double width = 0;  // resized: the new inner size in physical pixels
  double height = 0;
  bool focused = false;  // focused: gained (true) or lost (false)
};

// An inner size in physical pixels: logical pixels times the scale factor of the display.
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The operations a test can make fail.
enum class WindowOp {
  show,
  hide,
  unminimize,
  minimize,
  focus,
  is_maximized,
  maximize,
  title,
  scale_factor,
  inner_size,
  set_size,
  navigate,
  destroy,
};

using PageEventFn =
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

class Window;
using WindowEventFn = std::function<void(Window&, const WindowEvent&)>;

class Window {
 public:
  const std::string& label() const;
  // The page: "index.html", "index.html#/setup/welcome", or a remote URL.
  std::string url() const;
  bool url_is_app_content() const;
  std::expected<std::string, Error> title() const;
  WindowConfig config() const;

  std::expected<void, Error> show();
  std::expected<void, Error> hide();
  std::expected<void, Error> minimize();
  std::expected<void, Error> unminimize();
  std::expected<void, Error> maximize();
  std::expected<void, Error> set_focus();
  std::expected<bool, Error> is_maximized() const;
  // The display's scale factor: physical pixels per logical pixel (1 until a test changes it).
  std::expected<double, Error> scale_factor() const;
  std::expected<PhysicalSize, Error> inner_size() const;
  // Asks for an inner size in logical pixels; the resized event reports it in physical pixels.
  std::expected<void, Error> set_size(double logical_width, double logical_height);
  // Takes the window and its web view away at once, without asking the page. The window is gone
  // from the application when this returns; its destroyed event follows on the main thread, and
  // every later operation on it fails.
  std::expected<void, Error> destroy();

  // Plain reads for tests and callers that cannot fail.
  bool visible() const;
  bool focused() const;
  bool minimized() const;
  bool maximized() const;
  bool destroyed() const;

  // Emits an event to this window's page.
  std::expected<void, Error> emit(std::string_view event,
                                  const nlohmann::ordered_json& payload) const;

  // Loads another page into the window (the same URL reloads it); runs the page-load hooks
  // (started, then finished).
  std::expected<void, Error> navigate(std::string url);

  // This window's own events, after the application's listeners, on the main thread. Returns an
  // id for removal; listeners are dropped once the destroyed event has been delivered.
  std::size_t listen(WindowEventFn fn) const;
  void unlisten(std::size_t id) const;

  // Page side: receives every event emitted to this window. Returns an id for removal.
  std::size_t add_page_listener(PageEventFn fn) const;
  void remove_page_listener(std::size_t id) const;
  // Event names the page registered through the framework's listen operation.
  std::vector<std::string> listened_events() const;

  // Test controls. set_state changes what the window reports without an event; resize changes
  // the size in physical pixels (and the maximized state when given), as the user dragging its
  // edge would, and delivers a resized event to the window-event listeners on the main thread.
  // set_scale_factor moves the window to a display of that scale (a positive number). fail makes
  // an operation fail with `message` until cleared (nullopt). request_new_window is the page
  // asking for a new window (a link with a target, window.open): it goes to the application's
  // new-window hooks, and no web view is ever made for it.
  void set_state(std::optional<bool> maximized, std::optional<bool> minimized,
                 std::optional<bool> visible);
  void resize(double width, double height, std::optional<bool> maximized = std::nullopt);
  void set_scale_factor(double scale);
  void fail(WindowOp op, std::optional<std::string> message);
  void request_new_window(std::string url);

  bool same_as(const Window& other) const { return node_ == other.node_; }

  explicit Window(std::shared_ptr<detail::WindowNode> node) : node_(std::move(node)) {}
  const std::shared_ptr<detail::WindowNode>& node() const { return node_; }

 private:
  std::shared_ptr<detail::WindowNode> node_;
};

}  // namespace caldermoss::platform
