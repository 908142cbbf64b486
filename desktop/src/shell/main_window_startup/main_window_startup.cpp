/*
 * Two paths lead to one reveal: set-up tries at once, and later resize events of the main window
 * try again until one finds it maximized. Both go through the atomic flag in MainWindowReveal.
 * Failures during set-up return to the caller as text, later ones go to the callback.
 */
#include "shell/main_window_startup/main_window_startup.hpp"

#include "log/log.hpp"
#include "result/try.hpp"

namespace caldermoss::main_window_startup {

std::expected<void, std::string> reveal(MainWindowReveal& state, platform::Window& window) {
  bool expected = false;
  // The exchange claims the reveal before the window is touched, so of two calls only one gets
  // past here; the other returns success without showing anything.
  if (!state.revealed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return {};
  }
  if (auto shown = window.show(); !shown) {
    return std::unexpected(std::string(kShowText) + shown.error().message);
  }
  if (auto focused = window.set_focus(); !focused) {
    return std::unexpected(std::string(kShowText) + focused.error().message);
  }
  return {};
}

std::expected<void, std::string> begin(platform::App& app) {
  CALDERMOSS_TRY(state, app.state<MainWindowReveal>());
  auto window = app.get_webview_window(kMainLabel);
  if (!window)
    return std::unexpected(std::string(kNotCreatedText));
  auto maximized = window->is_maximized();
  if (!maximized)
    return std::unexpected(std::string(kReadStateText) + maximized.error().message);
  if (!*maximized)
    return {};  // a resize event will reveal it
  return reveal(*state, *window);
}

void on_window_event(MainWindowReveal& state, platform::Window& window,
                     const platform::WindowEvent& event,
                     const std::function<void(const std::string&)>& exit_with_failure) {
  if (window.label() != kMainLabel || event.kind != platform::WindowEvent::Kind::resized)
    return;
  // Once revealed, later resizes no longer query the window, so a failing state read can no longer
  // reach exit_with_failure.
  if (state.revealed.load(std::memory_order_acquire))
    return;
  auto maximized = window.is_maximized();
  if (!maximized) {
    exit_with_failure(std::string(kReadStateText) + maximized.error().message);
    return;
  }
  if (!*maximized)
    return;
  if (auto shown = reveal(state, window); !shown)
    exit_with_failure(shown.error());
}

void fail_after_setup(const platform::App& app, const std::string& text) {
  log::always("{}", text);
  app.request_exit(1);
}

}  // namespace caldermoss::main_window_startup
