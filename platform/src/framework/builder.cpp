// The application builder: what it collects, and build(), which creates the windows, the menu
// and runs the plugins.

#include <fmt/format.h>

#include "framework/app_inner.hpp"
#include "result/try.hpp"

namespace caldermoss::platform {

namespace detail {

// Everything collected before build(). Registration calls return the builder for chaining and
// cannot report an error, so repeated states and schemes are noted in the duplicate lists and
// turned into errors by build().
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
  std::vector<NewWindowHook> new_window_hooks;
  bool exit_on_signals = false;
  std::shared_ptr<TerminationSignals> signals;
  std::optional<PathResolver> paths;
};

}  // namespace detail

Builder::Builder() : state_(std::make_unique<detail::BuilderState>()) {}
// The move operations and destructor are defined here because destroying the owned BuilderState
// needs its complete type. A moved-from builder has no state and must not be used until assigned
// again.
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::append_initialization_script(std::string_view script) {
  // Scripts are joined with nothing between them, so each one must end its own last statement or
  // line.
  state_->init_script += script;
  return *this;
}

Builder& Builder::plugin(Plugin plugin) {
  state_->plugins.push_back(std::move(plugin));
  return *this;
}

// The type is the key, so there is at most one value per type. The first value stays; a second
// only records the type's name, which makes build() fail.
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

// Handler, setup hook, menu and paths hold a single value, so a later call replaces the earlier
// one. Plugins, listeners and hooks accumulate in call order.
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
  // Plain and async handlers share one map, so a name can be taken only once across both kinds.
  // The entry fills just one of its two handler slots. The name is copied into emplace so that it
  // is still intact for the duplicate list.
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

Builder& Builder::on_new_window(NewWindowHook hook) {
  state_->new_window_hooks.push_back(std::move(hook));
  return *this;
}

Builder& Builder::paths(PathResolver resolver) {
  state_->paths = std::move(resolver);
  return *this;
}

Builder& Builder::exit_on_termination_signals(bool enabled) {
  state_->exit_on_signals = enabled;
  return *this;
}

Builder& Builder::exit_on_termination_signals(std::shared_ptr<TerminationSignals> signals) {
  // A null pointer turns the exit behaviour off; any other turns it on and is handed to the
  // application by build().
  state_->exit_on_signals = signals != nullptr;
  state_->signals = std::move(signals);
  return *this;
}

const std::string& Builder::initialization_script() const {
  return state_->init_script;
}
bool Builder::has_menu() const {
  return static_cast<bool>(state_->menu);
}

// Moves handlers, hooks and states out of the builder, so a builder is good for one build. The
// checks come first and return before anything has been moved.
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
    if (!detail::valid_name(name) || name.find('/') != std::string::npos) {
      return std::unexpected(Error{fmt::format("invalid URI scheme name \"{}\"", name)});
    }
  }
  auto inner = std::make_shared<detail::AppInner>();
  if (!context.access) {
    // No access list: nothing is callable from a page.
    auto empty = AccessControl::create({}, ResolvedAccess{});
    context.access = std::make_shared<const AccessControl>(std::move(*empty));
  }
  // An empty provider stands in for a missing one, so later code can use the pointer without a
  // null test; every lookup then finds nothing.
  if (!context.assets) {
    context.assets = std::make_shared<const EmbeddedAssets>(std::span<const EmbeddedAsset>{},
                                                            std::vector<std::string>{});
  }
  inner->context = std::move(context);
  // The identifier is read from inner because context has just been moved from.
  inner->paths = s.paths ? std::move(*s.paths) : PathResolver(inner->context.config.identifier);
  inner->init_script = s.init_script;
  inner->handler = std::move(s.handler);
  inner->setup = std::move(s.setup);
  inner->window_listeners = std::move(s.window_listeners);
  inner->menu_listeners = std::move(s.menu_listeners);
  inner->schemes = std::move(s.schemes);
  inner->page_load_hooks = std::move(s.page_load_hooks);
  inner->new_window_hooks = std::move(s.new_window_hooks);
  inner->exit_on_signals = s.exit_on_signals;
  inner->signals = std::move(s.signals);
  {
    // The states are filled under their mutex, and the block releases it before any plugin code
    // runs.
    locking::Lock lock(inner->state_mutex);
    for (auto& [k, v] : s.states)
      inner->states.emplace(k, std::move(v));
  }
  App app(inner);

  // Plugins start in registration order, before any configured window exists. The first failure
  // ends the build, though earlier plugins have already run.
  for (auto& plugin : s.plugins) {
    if (!plugin.initialize)
      continue;
    if (auto r = plugin.initialize(app); !r) {
      return std::unexpected(
          Error{fmt::format("the {} plugin could not start: {}", plugin.name, r.error().message)});
    }
  }
  for (const auto& wc : inner->context.config.windows) {
    // An entry with create off stays in the configuration but gets no window here.
    if (!wc.create)
      continue;
    CALDERMOSS_CHECK(app.create_webview_window(wc));
  }
  // The menu is built last, so its builder receives an app whose plugins have started and whose
  // configured windows exist.
  if (s.menu) {
    CALDERMOSS_TRY_ASSIGN(inner->menu, s.menu(app));
  }
  return app;
}

}  // namespace caldermoss::platform
