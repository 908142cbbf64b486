// Windows by label: their state, the test controls and the events to their page.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "framework/app_inner.hpp"
#include "result/try.hpp"

namespace caldermoss::platform {

using json = nlohmann::ordered_json;

namespace detail {

bool valid_name(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

std::shared_ptr<WindowNode> make_window(const std::shared_ptr<AppInner>& app, WindowConfig config) {
  auto node = std::make_shared<WindowNode>();
  node->app = app;
  node->label = config.label;
  locking::Lock lock(node->mutex);
  node->url = config.url.value;
  node->visible = config.visible;
  node->maximized = config.maximized;
  node->focused = config.visible && config.focus;
  node->width = std::round(config.width * node->scale_factor);
  node->height = std::round(config.height * node->scale_factor);
  node->config = std::move(config);
  return node;
}

}  // namespace detail

namespace {

constexpr std::string_view kWindowGone = "the window no longer exists";

std::uint32_t pixels(double value) {
  if (!(value > 0))
    return 0;
  return static_cast<std::uint32_t>(
      std::min(std::round(value), double{std::numeric_limits<std::uint32_t>::max()}));
}

// Runs `change` on the window's state under its lock, unless a test has made `op` fail or the
// window is gone.
template <class Change>
auto change_state(detail::WindowNode& n, WindowOp op, Change change)
    -> std::expected<std::invoke_result_t<Change, detail::WindowNode&>, Error> {
  locking::Lock lock(n.mutex);
  if (auto it = n.failures.find(op); it != n.failures.end())
    return std::unexpected(Error{it->second});
  if (n.destroyed)
    return std::unexpected(Error{std::string(kWindowGone)});
  if constexpr (std::is_void_v<std::invoke_result_t<Change, detail::WindowNode&>>) {
    change(n);
    return {};
  } else {
    return change(n);
  }
}

}  // namespace

const std::string& Window::label() const {
  return node_->label;
}

std::string Window::url() const {
  locking::Lock lock(node_->mutex);
  return node_->url;
}

bool Window::url_is_app_content() const {
  locking::Lock lock(node_->mutex);
  return node_->config.url.kind == WindowUrl::Kind::app;
}

std::expected<std::string, Error> Window::title() const {
  return change_state(*node_, WindowOp::title, [](auto& n) {
    n.mutex.assert_held();
    return n.config.title;
  });
}

WindowConfig Window::config() const {
  locking::Lock lock(node_->mutex);
  return node_->config;
}

std::expected<void, Error> Window::show() {
  return change_state(*node_, WindowOp::show, [](auto& n) {
    n.mutex.assert_held();
    n.visible = true;
  });
}

std::expected<void, Error> Window::hide() {
  return change_state(*node_, WindowOp::hide, [](auto& n) {
    n.mutex.assert_held();
    n.visible = false;
    n.focused = false;
  });
}

std::expected<void, Error> Window::minimize() {
  return change_state(*node_, WindowOp::minimize, [](auto& n) {
    n.mutex.assert_held();
    n.minimized = true;
    n.focused = false;
  });
}

std::expected<void, Error> Window::unminimize() {
  return change_state(*node_, WindowOp::unminimize, [](auto& n) {
    n.mutex.assert_held();
    n.minimized = false;
  });
}

std::expected<void, Error> Window::maximize() {
  CALDERMOSS_TRY(size, change_state(*node_, WindowOp::maximize, [](auto& n) {
                   n.mutex.assert_held();
                   n.maximized = true;
                   return std::pair{n.width, n.height};
                 }));
  if (auto app = node_->app.lock()) {
    app->post_window_event(node_,
                           WindowEvent{WindowEvent::Kind::resized, size.first, size.second, false});
  }
  return {};
}

std::expected<void, Error> Window::set_focus() {
  CALDERMOSS_TRY(gained, change_state(*node_, WindowOp::focus, [](auto& n) {
                   n.mutex.assert_held();
                   return !std::exchange(n.focused, true);
                 }));
  if (auto app = node_->app.lock(); app && gained) {
    app->post_window_event(node_, WindowEvent{WindowEvent::Kind::focused, 0, 0, true});
  }
  return {};
}

std::expected<bool, Error> Window::is_maximized() const {
  return change_state(*node_, WindowOp::is_maximized, [](auto& n) {
    n.mutex.assert_held();
    return n.maximized;
  });
}

std::expected<double, Error> Window::scale_factor() const {
  return change_state(*node_, WindowOp::scale_factor, [](auto& n) {
    n.mutex.assert_held();
    return n.scale_factor;
  });
}

std::expected<PhysicalSize, Error> Window::inner_size() const {
  return change_state(*node_, WindowOp::inner_size, [](auto& n) {
    n.mutex.assert_held();
    return PhysicalSize{pixels(n.width), pixels(n.height)};
  });
}

std::expected<void, Error> Window::set_size(double logical_width, double logical_height) {
  CALDERMOSS_TRY(size, change_state(*node_, WindowOp::set_size, [&](auto& n) {
                   n.mutex.assert_held();
                   n.width = std::round(logical_width * n.scale_factor);
                   n.height = std::round(logical_height * n.scale_factor);
                   return std::pair{n.width, n.height};
                 }));
  if (auto app = node_->app.lock()) {
    app->post_window_event(node_,
                           WindowEvent{WindowEvent::Kind::resized, size.first, size.second, false});
  }
  return {};
}

std::expected<void, Error> Window::destroy() {
  CALDERMOSS_CHECK(change_state(*node_, WindowOp::destroy, [](auto& n) {
    n.mutex.assert_held();
    n.destroyed = true;
    n.visible = false;
    n.focused = false;
  }));
  auto app = node_->app.lock();
  if (!app)
    return {};
  {
    locking::Lock lock(app->windows_mutex);
    std::erase(app->windows, node_);
  }
  app->post_window_event(node_, WindowEvent{WindowEvent::Kind::destroyed, 0, 0, false});
  return {};
}

bool Window::visible() const {
  locking::Lock lock(node_->mutex);
  return node_->visible;
}
bool Window::focused() const {
  locking::Lock lock(node_->mutex);
  return node_->focused;
}
bool Window::minimized() const {
  locking::Lock lock(node_->mutex);
  return node_->minimized;
}
bool Window::maximized() const {
  locking::Lock lock(node_->mutex);
  return node_->maximized;
}
bool Window::destroyed() const {
  locking::Lock lock(node_->mutex);
  return node_->destroyed;
}

std::expected<void, Error> Window::emit(std::string_view event, const json& payload) const {
  if (!detail::valid_name(event)) {
    return std::unexpected(Error{fmt::format("invalid event name \"{}\"", event)});
  }
  std::vector<PageEventFn> listeners;
  {
    locking::Lock lock(node_->mutex);
    for (auto& [id, fn] : node_->page_listeners)
      listeners.push_back(fn);
  }
  for (auto& fn : listeners)
    fn(event, payload);
  return {};
}

std::expected<void, Error> Window::navigate(std::string url) {
  CALDERMOSS_CHECK(change_state(*node_, WindowOp::navigate, [&](auto& n) {
    n.mutex.assert_held();
    n.url = url;
  }));
  auto app = node_->app.lock();
  if (!app)
    return {};
  Window self(node_);
  for (auto phase : {PageLoadEvent::Phase::started, PageLoadEvent::Phase::finished}) {
    PageLoadEvent ev{phase, url};
    for (auto& hook : app->page_load_hooks)
      hook(self, ev);
  }
  return {};
}

std::size_t Window::listen(WindowEventFn fn) const {
  locking::Lock lock(node_->mutex);
  std::size_t id = node_->next_event_listener++;
  node_->event_listeners.emplace(id, std::move(fn));
  return id;
}

void Window::unlisten(std::size_t id) const {
  WindowEventFn dropped;
  locking::Lock lock(node_->mutex);
  if (auto it = node_->event_listeners.find(id); it != node_->event_listeners.end()) {
    dropped = std::move(it->second);
    node_->event_listeners.erase(it);
  }
}

std::size_t Window::add_page_listener(PageEventFn fn) const {
  locking::Lock lock(node_->mutex);
  std::size_t id = node_->next_page_listener++;
  node_->page_listeners.emplace(id, std::move(fn));
  return id;
}

void Window::remove_page_listener(std::size_t id) const {
  PageEventFn dropped;
  locking::Lock lock(node_->mutex);
  if (auto it = node_->page_listeners.find(id); it != node_->page_listeners.end()) {
    dropped = std::move(it->second);
    node_->page_listeners.erase(it);
  }
}

std::vector<std::string> Window::listened_events() const {
  locking::Lock lock(node_->mutex);
  std::vector<std::string> out;
  for (auto& [id, name] : node_->listens)
    out.push_back(name);
  return out;
}

void Window::set_state(std::optional<bool> maximized, std::optional<bool> minimized,
                       std::optional<bool> visible) {
  locking::Lock lock(node_->mutex);
  if (maximized)
    node_->maximized = *maximized;
  if (minimized)
    node_->minimized = *minimized;
  if (visible)
    node_->visible = *visible;
}

void Window::resize(double width, double height, std::optional<bool> maximized) {
  {
    locking::Lock lock(node_->mutex);
    node_->width = width;
    node_->height = height;
    if (maximized)
      node_->maximized = *maximized;
  }
  if (auto app = node_->app.lock()) {
    app->post_window_event(node_, WindowEvent{WindowEvent::Kind::resized, width, height, false});
  }
}

void Window::set_scale_factor(double scale) {
  locking::Lock lock(node_->mutex);
  if (scale > 0 && std::isnormal(scale))
    node_->scale_factor = scale;
}

void Window::request_new_window(std::string url) {
  auto app = node_->app.lock();
  if (!app)
    return;
  App handle(app);
  Window self(node_);
  for (auto& hook : app->new_window_hooks)
    hook(handle, self, url);
}

void Window::fail(WindowOp op, std::optional<std::string> message) {
  locking::Lock lock(node_->mutex);
  if (message) {
    node_->failures[op] = *message;
  } else {
    node_->failures.erase(op);
  }
}

}  // namespace caldermoss::platform
