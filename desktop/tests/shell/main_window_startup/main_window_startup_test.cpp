/*
 * Drives begin and on_window_event against an app built from the generated context, with window
 * state and errors set by hand on the window. begin tries the reveal at set-up; if the main window
 * is not maximized yet, resize events handed to on_window_event try again until one finds it
 * maximized. Both work on one shared MainWindowReveal, whose revealed flag stops further attempts
 * from events. Errors come back from begin as its result and from the event path through a
 * callback that fills failures_.
 */
#include "shell/main_window_startup/main_window_startup.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "generated_context/context.hpp"

namespace caldermoss::main_window_startup {
namespace {

using platform::WindowEvent;
using platform::WindowOp;

class MainWindowStartup : public ::testing::Test {
 protected:
  void build(bool with_main = true) {
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    // The windows have to be dropped here, before the build takes the context by move.
    if (!with_main)
      context->config.windows.clear();
    platform::Builder builder;
    // begin is given only the app, so it reaches the state through what the app manages; the
    // fixture stays a second owner to read revealed and to call the event handler.
    builder.manage(state_);
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    app_.emplace(std::move(*app));
  }
  platform::Window main() { return *app_->get_webview_window("main"); }
  void event(platform::Window& window, WindowEvent::Kind kind = WindowEvent::Kind::resized) {
    WindowEvent e;
    e.kind = kind;
    on_window_event(*state_, window, e,
                    [this](const std::string& text) { failures_.push_back(text); });
  }

  std::shared_ptr<MainWindowReveal> state_ = std::make_shared<MainWindowReveal>();
  std::optional<platform::App> app_;
  std::vector<std::string> failures_;
};

TEST_F(MainWindowStartup, AlreadyMaximizedIsRevealedAtSetUpAndOnlyThen) {
  build();
  auto window = main();
  ASSERT_FALSE(window.visible()) << "configured hidden";
  window.set_state(true, std::nullopt, std::nullopt);
  ASSERT_TRUE(begin(*app_).has_value());
  EXPECT_TRUE(window.visible());
  EXPECT_TRUE(window.focused());
  EXPECT_TRUE(state_->revealed);

  // The user hides it again; later resizes leave that alone.
  ASSERT_TRUE(window.hide().has_value());
  event(window);
  EXPECT_FALSE(window.visible());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(MainWindowStartup, RevealedByTheFirstResizeThatFindsItMaximized) {
  build();
  auto window = main();
  window.set_state(false, std::nullopt, std::nullopt);
  ASSERT_TRUE(begin(*app_).has_value());
  EXPECT_FALSE(window.visible());

  event(window);  // still not maximized
  EXPECT_FALSE(window.visible());
  window.set_state(true, std::nullopt, std::nullopt);
  event(window, WindowEvent::Kind::moved);
  event(window, WindowEvent::Kind::focused);
  EXPECT_FALSE(window.visible()) << "only resize events count";

  // Another window's resize never reveals the main window.
  platform::WindowConfig preview;
  preview.label = "html-preview-1";
  auto other = app_->create_webview_window(preview);
  ASSERT_TRUE(other.has_value());
  // Both windows are maximized now, so a handler that looked at the state but not at which window
  // was resized would reveal the main one here.
  other->set_state(true, std::nullopt, std::nullopt);
  event(*other);
  EXPECT_FALSE(window.visible());

  event(window);
  EXPECT_TRUE(window.visible());
  EXPECT_TRUE(window.focused());
  ASSERT_TRUE(window.hide().has_value());
  event(window);
  EXPECT_FALSE(window.visible());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(MainWindowStartup, AFailedShowIsReportedOnceAndNotRetried) {
  build();
  auto window = main();
  window.set_state(false, std::nullopt, std::nullopt);
  ASSERT_TRUE(begin(*app_).has_value());
  window.set_state(true, std::nullopt, std::nullopt);
  window.fail(WindowOp::show, "no display");
  event(window);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0], "Caldermoss could not show the main window: no display");
  // revealed records that the attempt was made, not that it worked: the window is still hidden.
  EXPECT_TRUE(state_->revealed);
  // With the injected error cleared a second show would succeed, so a window that stays hidden
  // proves none was tried.
  window.fail(WindowOp::show, std::nullopt);
  event(window);
  EXPECT_EQ(failures_.size(), 1u);
  EXPECT_FALSE(window.visible());
}

TEST_F(MainWindowStartup, SetUpFailures) {
  build();
  auto window = main();
  window.fail(WindowOp::is_maximized, "gone");
  EXPECT_EQ(begin(*app_).error(), "Caldermoss could not read the main window state: gone");
  event(window);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0], "Caldermoss could not read the main window state: gone");

  // A failed read does not use up the reveal: begin runs again and gets as far as the focus step,
  // whose error is reported under the same "could not show" text as a failed show.
  window.fail(WindowOp::is_maximized, std::nullopt);
  window.set_state(true, std::nullopt, std::nullopt);
  window.fail(WindowOp::focus, "refused");
  EXPECT_EQ(begin(*app_).error(), "Caldermoss could not show the main window: refused");
}

TEST_F(MainWindowStartup, WithoutAMainWindowSetUpStops) {
  build(false);
  EXPECT_EQ(begin(*app_).error(),
            "The main Caldermoss window was not created from the app configuration.");
}

}  // namespace
}  // namespace caldermoss::main_window_startup
