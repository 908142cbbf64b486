// Windows by label: their state, the test controls and the events to their page.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "framework/app_inner.hpp"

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
  node->url = config.url.value;
  node->visible = config.visible;
  node->maximized = config.maximized;
  node->focused = config.visible && config.focus;
  node->width = config.width;
  node->height = config.height;
  node->config = std::move(config);
  return node;
}

}  // namespace detail

namespace {

std::expected<void, Error> check_failure(const detail::WindowNode& n, WindowOp op) {
  if (auto it = n.failures.find(op); it != n.failures.end()) {
    return std::unexpected(Error{it->second});
  }
  return {};
}

}  // namespace

const std::string& Window::label() const {
  return node_->label;
}

std::string Window::url() const {
  std::lock_guard lock(node_->mutex);
  return node_->url;
}

bool Window::url_is_app_content() const {
  std::lock_guard lock(node_->mutex);
  return node_->config.url.kind == WindowUrl::Kind::app;
}

std::expected<std::string, Error> Window::title() const {
  std::lock_guard lock(node_->mutex);
  if (auto f = check_failure(*node_, WindowOp::title); !f)
    return std::unexpected(f.error());
  return node_->config.title;
}

WindowConfig Window::config() const {
  std::lock_guard lock(node_->mutex);
  return node_->config;
}

std::expected<void, Error> Window::show() {
  std::lock_guard lock(node_->mutex);
  if (auto f = check_failure(*node_, WindowOp::show); !f)
    return f;
  node_->visible = true;
  return {};
}

std::expected<void, Error> Window::hide() {
  std::lock_guard lock(node_->mutex);
  if (auto f = check_failure(*node_, WindowOp::hide); !f)
    return f;
  node_->visible = false;
  node_->focused = false;
  return {};
}

std::expected<void, Error> Window::minimize() {
  std::lock_guard lock(node_->mutex);
  if (auto f = check_failure(*node_, WindowOp::minimize); !f)
    return f;
  node_->minimized = true;
  node_->focused = false;
  return {};
}

std::expected<void, Error> Window::unminimize() {
  std::lock_guard lock(node_->mutex);
  if (auto f = check_failure(*node_, WindowOp::unminimize); !f)
    return f;
  node_->minimized = false;
  return {};
}

std::expected<void, Error> Window::maximize() {
  {
    std::lock_guard lock(node_->mutex);
    if (auto f = check_failure(*node_, WindowOp::maximize); !f)
      return f;
    node_->maximized = true;
  }
  if (auto app = node_->app.lock()) {
    app->post_window_event(
        node_, WindowEvent{WindowEvent::Kind::resized, node_->width, node_->height, false});
  }
  return {};
}

std::expected<void, Error> Window::set_focus() {
  bool gained = false;
  {
    std::lock_guard lock(node_->mutex);
    if (auto f = check_failure(*node_, WindowOp::focus); !f)
      return f;
    gained = !node_->focused;
    node_->focused = true;
  }
  if (auto app = node_->app.lock(); app && gained) {
    app->post_window_event(node_, WindowEvent{WindowEvent::Kind::focused, 0, 0, true});
  }
  return {};
}

std::expected<bool, Error> Window::is_maximized() const {
  std::lock_guard lock(node_->mutex);
  if (auto f = check_failure(*node_, WindowOp::is_maximized); !f) {
    return std::unexpected(f.error());
  }
  return node_->maximized;
}

bool Window::visible() const {
  std::lock_guard lock(node_->mutex);
  return node_->visible;
}
bool Window::focused() const {
  std::lock_guard lock(node_->mutex);
  return node_->focused;
}
bool Window::minimized() const {
  std::lock_guard lock(node_->mutex);
  return node_->minimized;
}
bool Window::maximized() const {
  std::lock_guard lock(node_->mutex);
  return node_->maximized;
}

std::expected<void, Error> Window::emit(std::string_view event, const json& payload) const {
  if (!detail::valid_name(event)) {
    return std::unexpected(Error{fmt::format("invalid event name \"{}\"", event)});
  }
  std::vector<PageEventFn> listeners;
  {
    std::lock_guard lock(node_->mutex);
    for (auto& [id, fn] : node_->page_listeners)
      listeners.push_back(fn);
  }
  for (auto& fn : listeners)
    fn(event, payload);
  return {};
}

void Window::navigate(std::string url) {
  {
    std::lock_guard lock(node_->mutex);
    node_->url = url;
  }
  auto app = node_->app.lock();
  if (!app)
    return;
  Window self(node_);
  for (auto phase : {PageLoadEvent::Phase::started, PageLoadEvent::Phase::finished}) {
    PageLoadEvent ev{phase, url};
    for (auto& hook : app->page_load_hooks)
      hook(self, ev);
  }
}

std::size_t Window::add_page_listener(PageEventFn fn) const {
  std::lock_guard lock(node_->mutex);
  std::size_t id = node_->next_page_listener++;
  node_->page_listeners.emplace(id, std::move(fn));
  return id;
}

void Window::remove_page_listener(std::size_t id) const {
  PageEventFn dropped;
  std::lock_guard lock(node_->mutex);
  if (auto it = node_->page_listeners.find(id); it != node_->page_listeners.end()) {
    dropped = std::move(it->second);
    node_->page_listeners.erase(it);
  }
}

std::vector<std::string> Window::listened_events() const {
  std::lock_guard lock(node_->mutex);
  std::vector<std::string> out;
  for (auto& [id, name] : node_->listens)
    out.push_back(name);
  return out;
}

void Window::set_state(std::optional<bool> maximized, std::optional<bool> minimized,
                       std::optional<bool> visible) {
  std::lock_guard lock(node_->mutex);
  if (maximized)
    node_->maximized = *maximized;
  if (minimized)
    node_->minimized = *minimized;
  if (visible)
    node_->visible = *visible;
}

void Window::resize(double width, double height, std::optional<bool> maximized) {
  {
    std::lock_guard lock(node_->mutex);
    node_->width = width;
    node_->height = height;
    if (maximized)
      node_->maximized = *maximized;
  }
  if (auto app = node_->app.lock()) {
    app->post_window_event(node_, WindowEvent{WindowEvent::Kind::resized, width, height, false});
  }
}

void Window::fail(WindowOp op, std::optional<std::string> message) {
  std::lock_guard lock(node_->mutex);
  if (message) {
    node_->failures[op] = *message;
  } else {
    node_->failures.erase(op);
  }
}

}  // namespace caldermoss::platform
