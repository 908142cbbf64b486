// The application handle: managed state, windows, events, exit requests and the page's call
// path. The builder, the run loop, windows, schemes and the framework's own operations have
// files of their own.

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "framework/app_inner.hpp"

namespace caldermoss::platform {

using json = nlohmann::ordered_json;

namespace detail {

// The demangler hands back a malloc'd buffer, which is why it is released with free and not
// delete. When demangling fails the raw name from type.name() is used, so the result is never
// empty for that reason, and free accepts the null pointer.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type.name();
  std::free(name);
  return out;
}

// Delivery is always deferred: the event is copied into a task on the loop's queue, so listeners
// run after this call returns, in posting order with other tasks.
void AppInner::post_window_event(const std::shared_ptr<WindowNode>& node, WindowEvent event) {
  std::weak_ptr<WindowNode> weak = node;
  std::shared_ptr<WindowNode> kept;
  if (event.kind == WindowEvent::Kind::destroyed)
    kept = node;
  // For a destroyed event `kept` holds the node until the task has run; for others only `weak` is
  // set, and a failed lock means the event is dropped.
  post([this, weak, kept, event] {
    auto n = kept ? kept : weak.lock();
    if (!n)
      return;
    Window w(n);
    for (auto& listener : window_listeners)
      listener(w, event);
    // The window's own listeners are copied under the lock and called after it is released, so a
    // listener may add or remove listeners without deadlocking. One removed during delivery still
    // gets this event.
    std::vector<WindowEventFn> own;
    {
      locking::Lock lock(n->mutex);
      for (auto& [id, fn] : n->event_listeners)
        own.push_back(fn);
      // Nothing follows a destroyed event; what the listeners hold goes with them.
      if (event.kind == WindowEvent::Kind::destroyed)
        n->event_listeners.clear();
    }
    for (auto& fn : own)
      fn(w, event);
  });
}

// Swapping the list out under the lock makes a second call find nothing, and lets a hook add
// another without deadlocking; that one waits for the next call. Hooks run in reverse: added as A,
// B, C, they run C, B, A.
void AppInner::run_loop_end_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    locking::Lock lock(hooks_mutex);
    hooks.swap(loop_end_hooks);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
    (*it)();
}

AppInner::~AppInner() {
  run_loop_end_hooks();
}

void add_loop_end_hook(const App& app, std::function<void()> hook) {
  locking::Lock lock(app.inner()->hooks_mutex);
  app.inner()->loop_end_hooks.push_back(std::move(hook));
}

}  // namespace detail

// ---- App

std::shared_ptr<void> App::state_erased(const std::type_info& type) const {
  locking::Lock lock(inner_->state_mutex);
  auto it = inner_->states.find(std::type_index(type));
  return it == inner_->states.end() ? nullptr : it->second;
}

// emplace leaves an existing entry untouched and reports false, so pointers already handed out for
// a type keep matching the stored value.
bool App::manage_erased(const std::type_info& type, std::shared_ptr<void> value) const {
  locking::Lock lock(inner_->state_mutex);
  return inner_->states.emplace(std::type_index(type), std::move(value)).second;
}

const AppConfig& App::config() const {
  return inner_->context.config;
}
const PackageInfo& App::package_info() const {
  return inner_->context.package_info;
}
const std::optional<Icon>& App::default_window_icon() const {
  return inner_->context.default_window_icon;
}
const AccessControl& App::access() const {
  return *inner_->context.access;
}
const AssetProvider& App::assets() const {
  return *inner_->context.assets;
}
PathResolver App::path() const {
  return *inner_->paths;
}
const std::string& App::initialization_script() const {
  return inner_->init_script;
}

std::optional<Window> App::get_webview_window(std::string_view label) const {
  locking::Lock lock(inner_->windows_mutex);
  for (auto& w : inner_->windows) {
    if (w->label == label)
      return Window(w);
  }
  return std::nullopt;
}

// The handles are a snapshot, so callers such as emit can work through them without holding
// windows_mutex.
std::vector<Window> App::webview_windows() const {
  locking::Lock lock(inner_->windows_mutex);
  std::vector<Window> out;
  for (auto& w : inner_->windows)
    out.emplace_back(w);
  return out;
}

std::expected<Window, Error> App::create_webview_window(WindowConfig config) const {
  if (!detail::valid_name(config.label)) {
    return std::unexpected(Error{fmt::format("invalid window label \"{}\"", config.label)});
  }
  // The lock is held from the duplicate check to the push_back, so two threads cannot both create
  // the same label. make_window therefore runs with windows_mutex held and must not take it again.
  locking::Lock lock(inner_->windows_mutex);
  if (inner_->window_creation_failure)
    return std::unexpected(Error{*inner_->window_creation_failure});
  for (auto& w : inner_->windows) {
    if (w->label == config.label) {
      return std::unexpected(
          Error{fmt::format("a window labelled \"{}\" already exists", config.label)});
    }
  }
  auto node = make_window(inner_, std::move(config));
  inner_->windows.push_back(node);
  return Window(node);
}

void App::fail_window_creation(std::optional<std::string> message) const {
  locking::Lock lock(inner_->windows_mutex);
  inner_->window_creation_failure = std::move(message);
}

std::expected<void, Error> App::emit(std::string_view event, const json& payload) const {
  if (!detail::valid_name(event)) {
    return std::unexpected(Error{fmt::format("invalid event name \"{}\"", event)});
  }
  // Stops at the first window that fails: with three windows and a failure in the second, the
  // first has the event and the third does not.
  for (auto& w : webview_windows()) {
    if (auto r = w.emit(event, payload); !r)
      return r;
  }
  return {};
}

std::expected<void, Error> App::emit_to(std::string_view window_label, std::string_view event,
                                        const json& payload) const {
  auto w = get_webview_window(window_label);
  if (!w)
    return std::unexpected(Error{fmt::format("no window labelled \"{}\"", window_label)});
  return w->emit(event, payload);
}

void App::exit(int code) const {
  inner_->post(detail::ExitRequest{code});
}
void App::request_exit(std::optional<int> code) const {
  inner_->post(detail::ExitRequest{code});
}
void App::run_on_main_thread(std::function<void()> task) const {
  inner_->post(std::move(task));
}

std::optional<Menu> App::menu() const {
  return inner_->menu;
}

void App::activate_menu_item(std::string id) const {
  // A queued item must not own the application, so the task holds it weakly and does nothing if it
  // has gone.
  std::weak_ptr<detail::AppInner> weak = inner_;
  inner_->post([weak, id = std::move(id)] {
    auto inner = weak.lock();
    if (!inner)
      return;
    App app(inner);
    MenuEvent ev{id};
    for (auto& listener : inner->menu_listeners)
      listener(app, ev);
  });
}

void App::invoke(InvokeMessage message, ReplyFn reply) const {
  if (message.frame_url) {
    reply(false, json(not_allowed_text(message.command)));
    return;
  }
  auto grants = inner_->context.access->resolve(message.command, message.window_label,
                                                message.webview_label, message.origin);
  // Tests for a missing list, not an empty one: an uncontrolled own command resolves to an empty
  // list and goes on.
  if (!grants) {
    reply(false, json(not_allowed_text(message.command)));
    return;
  }
  // Copied first because the braces below evaluate left to right: `message` is already moved from
  // when the Resolver is built.
  std::string command = message.command;
  Invoke call{std::move(message), Resolver(std::move(command), std::move(reply)),
              std::move(*grants)};
  if (is_framework_key(call.message.command)) {
    detail::run_framework_operation(*this, std::move(call));
    return;
  }
  if (!inner_->handler)
    return;  // the call is dropped: "not found"
  // A false return means the call was released; its resolver answers "not found".
  inner_->handler(std::move(call));
}

}  // namespace caldermoss::platform
