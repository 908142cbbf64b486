#pragma once

// The application: a builder that collects plugins, managed state, the command handler, the
// setup hook, listeners, the menu and URI schemes; the application handle; and the run loop
// that owns the main thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "framework/assets.hpp"
#include "framework/context.hpp"
#include "framework/error.hpp"
#include "framework/invoke.hpp"
#include "framework/menu.hpp"
#include "framework/paths.hpp"
#include "framework/window.hpp"

namespace caldermoss::platform {

class App;
class TerminationSignals;

namespace detail {
struct AppInner;
struct BuilderState;
std::string type_name(const std::type_info& type);
}  // namespace detail

// A plugin: a name and what it does while the application is built (register state, hand a
// launch over to a running instance, ...). A failure fails the build.
struct Plugin {
  std::string name;
  std::function<std::expected<void, Error>(App&)> initialize;
};

// A request of a registered URI scheme, e.g. "forvale-media://localhost/...".
struct SchemeRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  std::string webview_label;
};

// Answers one asynchronous scheme request exactly once, from any thread. Dropped unanswered, the
// request is answered with status 500.
class SchemeResponder {
 public:
  explicit SchemeResponder(std::function<void(Response)> done);
  SchemeResponder(SchemeResponder&&) noexcept = default;
  SchemeResponder& operator=(SchemeResponder&&) noexcept;
  SchemeResponder(const SchemeResponder&) = delete;
  SchemeResponder& operator=(const SchemeResponder&) = delete;
  ~SchemeResponder();
  void respond(Response response);
  struct State;

 private:
  std::shared_ptr<State> state_;
};

using SchemeHandler = std::function<Response(App&, const SchemeRequest&)>;
using AsyncSchemeHandler = std::function<void(App&, SchemeRequest, SchemeResponder)>;

struct PageLoadEvent {
  enum class Phase { started, finished };
  Phase phase = Phase::started;
  std::string url;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using WindowEventListener = std::function<void(Window&, const WindowEvent&)>;
using MenuBuilder = std::function<std::expected<Menu, Error>(App&)>;
using MenuEventListener = std::function<void(App&, const MenuEvent&)>;
using PageLoadHook = std::function<void(Window&, const PageLoadEvent&)>;
// A page's request for a new window, with the address it asked for.
using NewWindowHook = std::function<void(App&, Window&, const std::string& url)>;

// One event of the run loop, delivered to the run callback on the main thread.
class RunEvent {
 public:
  enum class Kind { ready, exit_requested, exit };

  RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  // The status an exit request carries, or the status the loop ends with (exit).
  std::optional<int> exit_code() const { return code_; }
  // Refuses an exit request; the loop keeps running. No effect on other events.
  void prevent_exit() {
    if (kind_ == Kind::exit_requested)
      prevented_ = true;
  }
  bool prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};

using RunCallback = std::function<void(App&, RunEvent&)>;

class App {
 public:
  // Managed state by type. state() fails with the state-not-registered text.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state() const {
    auto value = state_erased(typeid(T));
    if (!value)
      return std::unexpected(state_not_registered_text(detail::type_name(typeid(T))));
    return std::static_pointer_cast<T>(value);
  }
  // At run time a second registration of a type keeps the first value: returns false then.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }

  const AppConfig& config() const;
  const PackageInfo& package_info() const;
  const std::optional<Icon>& default_window_icon() const;
  const AccessControl& access() const;
  const AssetProvider& assets() const;
  PathResolver path() const;
  // The page initialisation script that every page gets before its own scripts.
  const std::string& initialization_script() const;

  std::optional<Window> get_webview_window(std::string_view label) const;
  std::vector<Window> webview_windows() const;
  // Creates a window at run time (labels are unique: [A-Za-z0-9-/:_]+).
  std::expected<Window, Error> create_webview_window(WindowConfig config) const;
  // Test control: every window creation fails with `message` until cleared (nullopt).
  void fail_window_creation(std::optional<std::string> message) const;

  // Events to every page, or to one window's page. Names: [A-Za-z0-9-/:_]+.
  std::expected<void, Error> emit(std::string_view event,
                                  const nlohmann::ordered_json& payload) const;
  std::expected<void, Error> emit_to(std::string_view window_label, std::string_view event,
                                     const nlohmann::ordered_json& payload) const;

  // Exit requests, from any thread: delivered to the run callback as exit_requested, which may
  // refuse them; an accepted request ends the loop with the status (0 when none).
  void exit(int code) const;
  void request_exit(std::optional<int> code) const;

  // Runs `task` on the main thread, in order, once the loop runs; dropped after it has ended.
  void run_on_main_thread(std::function<void()> task) const;

  // The menu built when the application was built, if any.
  std::optional<Menu> menu() const;
  // As if the user chose the menu item: its menu event reaches the listeners on the main thread.
  void activate_menu_item(std::string id) const;

  // The page's call path: the access check, then a framework operation or the command handler.
  // `reply` gets the one answer, possibly later and from another thread. Only a window's
  // top-level page may call: a call from a frame inside it is refused like an ungranted one, so
  // content framed by the page (a preview, a remote document) never reaches a command.
  void invoke(InvokeMessage message, ReplyFn reply) const;

  // Loads a URL as the web view of `window_label` would: application content ("/",
  // "/projects/42", "index.html") or a registered URI scheme ("forvale-media://..."), whose
  // handler learns that label. Fails for other URLs.
  std::expected<void, Error> load(std::string_view window_label, std::string url,
                                  std::function<void(Response)> done) const;

  bool same_as(const App& other) const { return inner_ == other.inner_; }

  explicit App(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<detail::AppInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<void> state_erased(const std::type_info& type) const;
  bool manage_erased(const std::type_info& type, std::shared_ptr<void> value) const;
  std::shared_ptr<detail::AppInner> inner_;
};

// The application held weakly, for callbacks that the application itself owns (window
// listeners, the command handler): a strong handle there would keep it alive for ever.
class WeakApp {
 public:
  WeakApp() = default;
  explicit WeakApp(const App& app) : inner_(app.inner()) {}
  // The application while it lives.
  std::optional<App> lock() const {
    if (auto inner = inner_.lock())
      return App(std::move(inner));
    return std::nullopt;
  }

 private:
  std::weak_ptr<detail::AppInner> inner_;
};

// The managed state a command parameter names; fails with the parameter's
// state-not-registered text.
template <class T>
std::expected<std::shared_ptr<T>, std::string> state_arg(const App& app, const Invoke& call,
                                                         std::string_view parameter) {
  auto value = app.state<T>();
  if (!value) {
    return std::unexpected(
        state_not_registered_text(detail::type_name(typeid(T)), parameter, call.message.command));
  }
  return value;
}

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder& append_initialization_script(std::string_view script);
  Builder& plugin(Plugin plugin);
  // Registering a type twice at builder time fails the build.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // The one command handler; a later call replaces it.
  Builder& invoke_handler(CommandHandler handler);
  // Runs once on the main thread when the loop is ready, after the windows exist. A failure ends
  // the application with the set-up failure message and the text.
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventListener listener);
  // The menu constructor, called once while building; replaces (and releases) an earlier one.
  Builder& menu(MenuBuilder builder);
  Builder& on_menu_event(MenuEventListener listener);
  Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  Builder& register_async_uri_scheme(std::string scheme, AsyncSchemeHandler handler);
  Builder& on_page_load(PageLoadHook hook);
  // Where pages' requests for new windows go. The framework itself never opens a web view for
  // one: without a hook the request is dropped.
  Builder& on_new_window(NewWindowHook hook);
  // SIGTERM and SIGINT become exit requests without a status while the loop runs. When the loop
  // ends their old dispositions come back, unless someone set others meanwhile.
  Builder& exit_on_termination_signals(bool enabled = true);
  // The same with a watch the caller made before the application, and keeps after it: a signal
  // that came before the loop ran is its first exit request.
  Builder& exit_on_termination_signals(std::shared_ptr<TerminationSignals> signals);
  // The per-user places the app names its files by, as the caller found them at start-up; by
  // default they are found when the app is built.
  Builder& paths(PathResolver resolver);

  const std::string& initialization_script() const;
  bool has_menu() const;

  // Creates the configured windows, builds the menu and initialises the plugins (the
  // single-instance hand-over of a second launch happens here).
  std::expected<App, Error> build(Context context);

 private:
  Builder& manage_erased(const std::type_info& type, std::shared_ptr<void> value);
  std::unique_ptr<detail::BuilderState> state_;
};

// The text the application ends with when the setup hook fails, before the hook's text.
inline constexpr std::string_view kSetupFailurePrefix = "failed to set up the application: ";

// Runs the loop on the calling (main) thread: the setup hook, then ready, then posted tasks and
// exit requests, until an exit request is accepted. Starts the headless window bridge when
// CALDERMOSS_HEADLESS_BRIDGE names a path. Returns the exit status for the caller to exit
// with; a failed setup hook or bridge prints one line to standard error and returns 1.
int run(App app, RunCallback callback);

}  // namespace caldermoss::platform
