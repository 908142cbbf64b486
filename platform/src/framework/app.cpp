#include <cxxabi.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "framework/app_inner.hpp"
#include "framework/window_bridge.hpp"

namespace caldermoss::platform {

using json = nlohmann::ordered_json;

namespace detail {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type.name();
  std::free(name);
  return out;
}

void AppInner::post_window_event(const std::shared_ptr<WindowNode>& node, WindowEvent event) {
  std::weak_ptr<WindowNode> weak = node;
  post([this, weak, event] {
    auto n = weak.lock();
    if (!n)
      return;
    Window w(n);
    for (auto& listener : window_listeners)
      listener(w, event);
  });
}

void AppInner::run_loop_end_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex);
    hooks.swap(loop_end_hooks);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
    (*it)();
}

AppInner::~AppInner() {
  run_loop_end_hooks();
}

void add_loop_end_hook(const App& app, std::function<void()> hook) {
  std::lock_guard lock(app.inner()->hooks_mutex);
  app.inner()->loop_end_hooks.push_back(std::move(hook));
}

struct BuilderState {
  std::string init_script;
  std::vector<Plugin> plugins;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  std::vector<std::string> duplicate_states;
  CommandHandler handler;
  SetupHook setup;
  std::vector<WindowEventListener> window_listeners;
  MenuBuilder menu;
  std::vector<MenuEventListener> menu_listeners;
  std::map<std::string, SchemeEntry, std::less<>> schemes;
  std::vector<std::string> duplicate_schemes;
  std::vector<PageLoadHook> page_load_hooks;
  bool exit_on_signals = false;
};

}  // namespace detail

namespace {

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

std::string window_url_text(const WindowUrl& url) {
  return url.value;
}

std::shared_ptr<detail::WindowNode> make_window(const std::shared_ptr<detail::AppInner>& app,
                                                WindowConfig config) {
  auto node = std::make_shared<detail::WindowNode>();
  node->app = app;
  node->label = config.label;
  node->url = window_url_text(config.url);
  node->visible = config.visible;
  node->maximized = config.maximized;
  node->focused = config.visible && config.focus;
  node->width = config.width;
  node->height = config.height;
  node->config = std::move(config);
  return node;
}

std::expected<void, Error> check_failure(const detail::WindowNode& n, WindowOp op) {
  if (auto it = n.failures.find(op); it != n.failures.end()) {
    return std::unexpected(Error{it->second});
  }
  return {};
}

}  // namespace

// ---- Window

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
  if (!valid_name(event)) {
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

// ---- SchemeResponder

struct SchemeResponder::State {
  std::mutex mutex;
  std::function<void(Response)> done;

  void answer(Response r) {
    std::function<void(Response)> fn;
    {
      std::lock_guard lock(mutex);
      fn = std::move(done);
      done = nullptr;
    }
    if (fn)
      fn(std::move(r));
  }
};

SchemeResponder::SchemeResponder(std::function<void(Response)> done)
    : state_(std::make_shared<State>()) {
  state_->done = std::move(done);
}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    if (state_)
      state_->answer(Response{500, {}, {}});
    state_ = std::move(other.state_);
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  if (state_)
    state_->answer(Response{500, {}, {}});
}

void SchemeResponder::respond(Response response) {
  if (state_)
    state_->answer(std::move(response));
}

// ---- App

std::shared_ptr<void> App::state_erased(const std::type_info& type) const {
  std::lock_guard lock(inner_->state_mutex);
  auto it = inner_->states.find(std::type_index(type));
  return it == inner_->states.end() ? nullptr : it->second;
}

bool App::manage_erased(const std::type_info& type, std::shared_ptr<void> value) const {
  std::lock_guard lock(inner_->state_mutex);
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
  return PathResolver(inner_->context.config.identifier);
}
const std::string& App::initialization_script() const {
  return inner_->init_script;
}

std::optional<Window> App::get_webview_window(std::string_view label) const {
  std::lock_guard lock(inner_->windows_mutex);
  for (auto& w : inner_->windows) {
    if (w->label == label)
      return Window(w);
  }
  return std::nullopt;
}

std::vector<Window> App::webview_windows() const {
  std::lock_guard lock(inner_->windows_mutex);
  std::vector<Window> out;
  for (auto& w : inner_->windows)
    out.emplace_back(w);
  return out;
}

std::expected<Window, Error> App::create_webview_window(WindowConfig config) const {
  if (!valid_name(config.label)) {
    return std::unexpected(Error{fmt::format("invalid window label \"{}\"", config.label)});
  }
  std::lock_guard lock(inner_->windows_mutex);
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

std::expected<void, Error> App::emit(std::string_view event, const json& payload) const {
  if (!valid_name(event)) {
    return std::unexpected(Error{fmt::format("invalid event name \"{}\"", event)});
  }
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

namespace {

// The framework's own operations that a page may be granted.
void framework_operation(const App& app, const InvokeMessage& m, const ReplyFn& reply) {
  const json* args = m.payload.value();
  auto fail = [&](std::string_view key, std::string_view detail) {
    reply(false, json(invalid_args_text(m.command, key, detail)));
  };
  auto window = app.get_webview_window(m.window_label);
  if (m.command == kAppVersionKey) {
    reply(true, json(app.config().version.value_or(app.package_info().version.to_string())));
    return;
  }
  if (m.command == kWindowTitleKey) {
    if (!window)
      return reply(false, json("the calling window no longer exists"));
    auto t = window->title();
    if (!t)
      return reply(false, json(t.error().message));
    return reply(true, json(*t));
  }
  if (m.command == kPathResolveDirectoryKey) {
    if (args == nullptr || !args->is_object() || !args->contains("directory") ||
        !(*args)["directory"].is_string()) {
      return fail("directory", "expected the name of a base directory");
    }
    auto dir = parse_base_directory((*args)["directory"].get<std::string>());
    if (!dir)
      return fail("directory", "unknown base directory");
    auto p = app.path().resolve(*dir);
    if (!p)
      return reply(false, json(p.error().message));
    return reply(true, json(p->string()));
  }
  if (m.command == kEventListenKey || m.command == kEventUnlistenKey) {
    if (!window)
      return reply(false, json("the calling window no longer exists"));
    if (args == nullptr || !args->is_object() || !args->contains("event") ||
        !(*args)["event"].is_string() || !valid_name((*args)["event"].get<std::string>())) {
      return fail("event", "expected an event name");
    }
    std::string event = (*args)["event"].get<std::string>();
    auto& node = *window->node();
    if (m.command == kEventListenKey) {
      std::lock_guard lock(node.mutex);
      std::uint64_t id = node.next_listen++;
      node.listens.emplace(id, event);
      return reply(true, json(id));
    }
    if (!args->contains("eventId") || !(*args)["eventId"].is_number_unsigned()) {
      return fail("eventId", "expected a listener id");
    }
    std::lock_guard lock(node.mutex);
    auto it = node.listens.find((*args)["eventId"].get<std::uint64_t>());
    if (it != node.listens.end() && it->second == event)
      node.listens.erase(it);
    return reply(true, json(nullptr));
  }
  reply(false, json(not_found_text(m.command)));
}

}  // namespace

void App::invoke(InvokeMessage message, ReplyFn reply) const {
  auto grants = inner_->context.access->resolve(message.command, message.window_label,
                                                message.webview_label, message.origin);
  if (!grants) {
    reply(false, json(not_allowed_text(message.command)));
    return;
  }
  if (is_framework_key(message.command)) {
    framework_operation(*this, message, reply);
    return;
  }
  std::string command = message.command;
  Invoke call{std::move(message), Resolver(std::move(command), std::move(reply)),
              std::move(*grants)};
  if (!inner_->handler)
    return;  // the call is dropped: "not found"
  // A false return means the call was released; its resolver answers "not found".
  inner_->handler(std::move(call));
}

std::expected<void, Error> App::load(std::string_view window_label, std::string url,
                                     std::function<void(Response)> done) const {
  auto window = get_webview_window(window_label);
  if (!window)
    return std::unexpected(Error{fmt::format("no window labelled \"{}\"", window_label)});
  auto sep = url.find("://");
  bool has_scheme = sep != std::string::npos && sep > 0 && url.find_first_of("/?#") > sep;
  if (!has_scheme) {
    std::string path = url.starts_with('/') ? url : "/" + url;
    done(serve_app_content(*inner_->context.assets, path, inner_->context.config.security));
    return {};
  }
  std::string scheme = url.substr(0, sep);
  auto it = inner_->schemes.find(scheme);
  if (it == inner_->schemes.end()) {
    return std::unexpected(Error{fmt::format("no handler for URLs of the scheme \"{}\"", scheme)});
  }
  SchemeRequest request;
  request.url = std::move(url);
  request.webview_label = std::string(window_label);
  App self = *this;
  if (it->second.sync) {
    done(it->second.sync(self, request));
  } else {
    it->second.async(self, std::move(request), SchemeResponder(std::move(done)));
  }
  return {};
}

// ---- Builder

Builder::Builder() : state_(std::make_unique<detail::BuilderState>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::append_initialization_script(std::string_view script) {
  state_->init_script += script;
  return *this;
}

Builder& Builder::plugin(Plugin plugin) {
  state_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::manage_erased(const std::type_info& type, std::shared_ptr<void> value) {
  std::type_index key(type);
  for (auto& [k, v] : state_->states) {
    if (k == key) {
      state_->duplicate_states.push_back(detail::type_name(type));
      return *this;
    }
  }
  state_->states.emplace_back(key, std::move(value));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  state_->handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  state_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventListener listener) {
  state_->window_listeners.push_back(std::move(listener));
  return *this;
}

Builder& Builder::menu(MenuBuilder builder) {
  state_->menu = std::move(builder);
  return *this;
}

Builder& Builder::on_menu_event(MenuEventListener listener) {
  state_->menu_listeners.push_back(std::move(listener));
  return *this;
}

Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  if (!state_->schemes.emplace(scheme, detail::SchemeEntry{std::move(handler), {}}).second) {
    state_->duplicate_schemes.push_back(std::move(scheme));
  }
  return *this;
}

Builder& Builder::register_async_uri_scheme(std::string scheme, AsyncSchemeHandler handler) {
  if (!state_->schemes.emplace(scheme, detail::SchemeEntry{{}, std::move(handler)}).second) {
    state_->duplicate_schemes.push_back(std::move(scheme));
  }
  return *this;
}

Builder& Builder::on_page_load(PageLoadHook hook) {
  state_->page_load_hooks.push_back(std::move(hook));
  return *this;
}

Builder& Builder::exit_on_termination_signals(bool enabled) {
  state_->exit_on_signals = enabled;
  return *this;
}

const std::string& Builder::initialization_script() const {
  return state_->init_script;
}
bool Builder::has_menu() const {
  return static_cast<bool>(state_->menu);
}

std::expected<App, Error> Builder::build(Context context) {
  auto& s = *state_;
  if (!s.duplicate_states.empty()) {
    return std::unexpected(Error{fmt::format("state `{}` is registered twice with the application",
                                             s.duplicate_states.front())});
  }
  if (!s.duplicate_schemes.empty()) {
    return std::unexpected(Error{
        fmt::format("the URI scheme \"{}\" is registered twice", s.duplicate_schemes.front())});
  }
  for (auto& [name, entry] : s.schemes) {
    if (!valid_name(name) || name.find('/') != std::string::npos) {
      return std::unexpected(Error{fmt::format("invalid URI scheme name \"{}\"", name)});
    }
  }
  auto inner = std::make_shared<detail::AppInner>();
  if (!context.access) {
    // No access list: nothing is callable from a page.
    auto empty = AccessControl::create({}, ResolvedAccess{});
    context.access = std::make_shared<const AccessControl>(std::move(*empty));
  }
  if (!context.assets) {
    context.assets = std::make_shared<const EmbeddedAssets>(std::span<const EmbeddedAsset>{},
                                                            std::vector<std::string>{});
  }
  inner->context = std::move(context);
  inner->init_script = s.init_script;
  inner->handler = std::move(s.handler);
  inner->setup = std::move(s.setup);
  inner->window_listeners = std::move(s.window_listeners);
  inner->menu_listeners = std::move(s.menu_listeners);
  inner->schemes = std::move(s.schemes);
  inner->page_load_hooks = std::move(s.page_load_hooks);
  inner->exit_on_signals = s.exit_on_signals;
  for (auto& [k, v] : s.states)
    inner->states.emplace(k, std::move(v));
  App app(inner);

  for (auto& plugin : s.plugins) {
    if (!plugin.initialize)
      continue;
    if (auto r = plugin.initialize(app); !r) {
      return std::unexpected(
          Error{fmt::format("the {} plugin could not start: {}", plugin.name, r.error().message)});
    }
  }
  for (const auto& wc : inner->context.config.windows) {
    if (!wc.create)
      continue;
    if (auto w = app.create_webview_window(wc); !w)
      return std::unexpected(w.error());
  }
  if (s.menu) {
    auto menu = s.menu(app);
    if (!menu)
      return std::unexpected(menu.error());
    inner->menu = std::move(*menu);
  }
  return app;
}

// ---- run

namespace {

int g_signal_pipe_write = -1;

extern "C" void on_termination_signal(int) {
  if (g_signal_pipe_write >= 0) {
    char c = 'x';
    [[maybe_unused]] auto n = ::write(g_signal_pipe_write, &c, 1);
  }
}

// Turns SIGTERM and SIGINT into exit requests while the loop runs.
class SignalWatcher {
 public:
  explicit SignalWatcher(App app) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
      return;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    g_signal_pipe_write = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &old_term_);
    ::sigaction(SIGINT, &sa, &old_int_);
    thread_ = std::jthread([this, app] {
      pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      while (true) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR)
            continue;
          return;
        }
        if (fds[1].revents != 0)
          return;
        if (fds[0].revents != 0) {
          char buf[64];
          while (::read(pipe_[0], buf, sizeof buf) > 0) {
          }
          app.request_exit(std::nullopt);
        }
      }
    });
  }
  ~SignalWatcher() {
    if (stop_fd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    }
    if (thread_.joinable())
      thread_.join();
    if (pipe_[1] >= 0) {
      ::sigaction(SIGTERM, &old_term_, nullptr);
      ::sigaction(SIGINT, &old_int_, nullptr);
      g_signal_pipe_write = -1;
      ::close(pipe_[0]);
      ::close(pipe_[1]);
    }
    if (stop_fd_ >= 0)
      ::close(stop_fd_);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  int pipe_[2] = {-1, -1};
  int stop_fd_ = -1;
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  std::jthread thread_;
};

void end_loop(detail::AppInner& inner) {
  std::deque<detail::LoopItem> dropped;
  {
    std::lock_guard lock(inner.loop->mutex);
    inner.loop->ended = true;
    dropped.swap(inner.loop->items);
  }
}

}  // namespace

int run(App app, RunCallback callback) {
  auto& inner = *app.inner();
  if (inner.ran.exchange(true)) {
    std::fputs("the application loop can run only once\n", stderr);
    return 1;
  }
  auto deliver = [&](RunEvent& ev) {
    if (callback)
      callback(app, ev);
  };
  std::unique_ptr<SignalWatcher> signals;
  if (inner.exit_on_signals)
    signals = std::make_unique<SignalWatcher>(app);

  auto finish = [&](int status) {
    end_loop(inner);
    signals.reset();
    inner.run_loop_end_hooks();
    return status;
  };

  if (inner.setup) {
    if (auto r = inner.setup(app); !r) {
      std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kSetupFailurePrefix.size()),
                   kSetupFailurePrefix.data(), r.error().c_str());
      return finish(1);
    }
  }

  std::unique_ptr<WindowBridge> bridge;
  if (const char* path = std::getenv(std::string(kHeadlessBridgeEnv).c_str());
      path != nullptr && *path != '\0') {
    auto started = WindowBridge::start(app, path);
    if (!started) {
      std::fprintf(stderr, "the headless window bridge could not start: %s\n",
                   started.error().message.c_str());
      return finish(1);
    }
    bridge = std::move(*started);
  }

  RunEvent ready(RunEvent::Kind::ready, std::nullopt);
  deliver(ready);

  int status = 0;
  while (true) {
    detail::LoopItem item;
    {
      std::unique_lock lock(inner.loop->mutex);
      inner.loop->cv.wait(lock, [&] { return !inner.loop->items.empty(); });
      item = std::move(inner.loop->items.front());
      inner.loop->items.pop_front();
    }
    if (auto* task = std::get_if<std::function<void()>>(&item)) {
      if (*task)
        (*task)();
      continue;
    }
    auto request = std::get<detail::ExitRequest>(item);
    RunEvent ev(RunEvent::Kind::exit_requested, request.code);
    deliver(ev);
    if (ev.prevented())
      continue;
    status = request.code.value_or(0);
    break;
  }
  end_loop(inner);
  RunEvent exit_event(RunEvent::Kind::exit, status);
  deliver(exit_event);
  bridge.reset();
  return finish(status);
}

}  // namespace caldermoss::platform
