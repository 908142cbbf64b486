#pragma once

// A webview window by label. Headless: its state is what the calls and the test controls made
// it, and its page side is whoever listens to the events emitted to it (the window bridge, a
// test).

#include <cstddef>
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
  double width = 0;  // resized
  double height = 0;
  bool focused = false;  // focused: gained (true) or lost (false)
};

// The operations a test can make fail.
enum class WindowOp { show, hide, unminimize, minimize, focus, is_maximized, maximize, title };

using PageEventFn =
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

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

  // Plain reads for tests and callers that cannot fail.
  bool visible() const;
  bool focused() const;
  bool minimized() const;
  bool maximized() const;

  // Emits an event to this window's page.
  std::expected<void, Error> emit(std::string_view event,
                                  const nlohmann::ordered_json& payload) const;

  // Loads another page into the window; runs the page-load hooks (started, then finished).
  void navigate(std::string url);

  // Page side: receives every event emitted to this window. Returns an id for removal.
  std::size_t add_page_listener(PageEventFn fn) const;
  void remove_page_listener(std::size_t id) const;
  // Event names the page registered through the framework's listen operation.
  std::vector<std::string> listened_events() const;

  // Test controls. set_state changes what the window reports without an event; resize changes
  // the size (and the maximized state when given) and delivers a resized event to the
  // window-event listeners on the main thread. fail makes an operation fail with `message`
  // until cleared (nullopt).
  void set_state(std::optional<bool> maximized, std::optional<bool> minimized,
                 std::optional<bool> visible);
  void resize(double width, double height, std::optional<bool> maximized = std::nullopt);
  void fail(WindowOp op, std::optional<std::string> message);

  bool same_as(const Window& other) const { return node_ == other.node_; }

  explicit Window(std::shared_ptr<detail::WindowNode> node) : node_(std::move(node)) {}
  const std::shared_ptr<detail::WindowNode>& node() const { return node_; }

 private:
  std::shared_ptr<detail::WindowNode> node_;
};

}  // namespace caldermoss::platform
