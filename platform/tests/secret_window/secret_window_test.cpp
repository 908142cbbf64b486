/*
 * Checks that the presenter shows a secret on the main thread, waits until the window closes, and
 * reports a separate error for each way of failing. Loop plays the main thread. A presenter is
 * given a posting function and the id of the thread it should expect, so the tests provoke
 * failures by changing one or the other while a headless window records what was shown.
 */
#include "secret_window/secret_window.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "async_runtime/channel.hpp"

namespace caldermoss::platform {
namespace {

using secret::SecretString;

// A stand-in main thread that runs posted tasks in order.
class Loop {
 public:
  Loop()
      : thread_([this](std::stop_token stop) {
          while (auto task = queue_.receive(stop))
            (*task)();
        }) {}
  // After this body the members go in reverse order: the jthread requests a stop and joins while
  // queue_ still exists.
  ~Loop() { queue_.close(); }
  void post(std::function<void()> task) { (void)queue_.try_send(std::move(task)); }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  // Declared before thread_, whose function reads the queue as soon as it starts.
  async_runtime::Channel<std::function<void()>> queue_{64};
  std::jthread thread_;
};

TEST(SecretWindowPresenter, ShowsTheValueOnTheMainThreadAndWaitsForTheClose) {
  Loop loop;
  // A plain bool is enough although the loop thread writes it: the test reads it after show has
  // returned, and show waits for the window to close.
  bool open_seen_on_main = false;
  auto window = std::make_shared<HeadlessSecretWindow>(HeadlessSecretWindowOptions{
      .keep_values = true, .while_open = [&]() -> std::optional<std::string> {
        open_seen_on_main = std::this_thread::get_id() == loop.id();
        return std::nullopt;
      }});
  SecretWindowPresenter presenter([&](auto task) { loop.post(std::move(task)); }, loop.id(),
                                  window);
  ASSERT_TRUE(presenter.show("API_KEY", SecretString::copy_of("s3cret\nline")));
  EXPECT_TRUE(open_seen_on_main);
  auto showings = window->showings();
  ASSERT_EQ(showings.size(), 1u);
  EXPECT_EQ(showings[0].layout.message, "API_KEY");
  EXPECT_EQ(showings[0].layout.informative,
            "Close this window to hide the value. Changes are made with Edit.");
  EXPECT_EQ(showings[0].layout.text_width, 480);
  EXPECT_EQ(showings[0].layout.text_height, 200);
  EXPECT_FALSE(showings[0].layout.editable);
  EXPECT_TRUE(showings[0].layout.selectable);
  ASSERT_TRUE(showings[0].value);
  EXPECT_TRUE(showings[0].value->equals("s3cret\nline"));
}

TEST(SecretWindowPresenter, FailuresNeverShowAnything) {
  // One window serves the first two presenters, so a single zero count at the end covers both.
  auto window = std::make_shared<HeadlessSecretWindow>();

  // The main thread has gone: its queue drops the task.
  SecretWindowPresenter dropped([](std::function<void()> task) { task = nullptr; },
                                std::thread::id(), window);
  EXPECT_EQ(dropped.show("K", SecretString::copy_of("v")).error(),
            SecretWindowError::not_delivered);

  // The task ran on some other thread.
  Loop loop;
  // The task does run, but on the loop's thread, while the presenter was told that the test's own
  // thread is the main one.
  SecretWindowPresenter elsewhere([&](auto task) { loop.post(std::move(task)); },
                                  std::this_thread::get_id(), window);
  EXPECT_EQ(elsewhere.show("K", SecretString::copy_of("v")).error(),
            SecretWindowError::not_main_thread);
  EXPECT_EQ(window->count(), 0u);

  // A string returned from while_open stands for a window that failed; the first test returns
  // nullopt for a normal close.
  auto failing = std::make_shared<HeadlessSecretWindow>(HeadlessSecretWindowOptions{
      .while_open = []() -> std::optional<std::string> { return "no display"; }});
  SecretWindowPresenter broken([&](auto task) { loop.post(std::move(task)); }, loop.id(), failing);
  EXPECT_EQ(broken.show("K", SecretString::copy_of("v")).error(), SecretWindowError::window_failed);
}

}  // namespace
}  // namespace caldermoss::platform
