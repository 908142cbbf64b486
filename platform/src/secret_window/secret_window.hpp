#pragma once

// The native window that shows one secret value: a modal alert run on the main thread, titled
// with the secret's key, with a read-only selectable text box holding the value and one "Close"
// button. The value goes only to this window: never to the page, a log or an error text.
//
//   SecretWindowPresenter presenter(post_to_main, main_thread_id, window);
//   auto shown = presenter.show("API_KEY", std::move(value));   // returns once it was closed
//
// SecretWindow is what a platform implements; HeadlessSecretWindow is this build's (no display):
// it records each showing, for tests and diagnostics. When CALDERMOSS_TEST_SECRET_WINDOW_RECORD
// names a file, a test of the whole application also finds there one line per showing with the
// title and the value's size; never the value.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "locking/locking.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::platform {

inline constexpr std::string_view kSecretWindowInformativeText =
    "Close this window to hide the value. Changes are made with Edit.";
inline constexpr std::string_view kSecretWindowCloseButton = "Close";
inline constexpr int kSecretWindowTextWidth = 480;
inline constexpr int kSecretWindowTextHeight = 200;

// What a window puts on screen.
struct SecretWindowLayout {
  std::string message;  // the key
  std::string_view informative = kSecretWindowInformativeText;
  std::vector<std::string_view> buttons = {kSecretWindowCloseButton};
  int text_width = kSecretWindowTextWidth;
  int text_height = kSecretWindowTextHeight;
  bool editable = false;
  bool selectable = true;
};

class SecretWindow {
 public:
  virtual ~SecretWindow() = default;
  // On the main thread only: shows `value` and returns when the user has closed the window. The
  // window's text is emptied before it returns. A failure carries no part of the value.
  virtual std::expected<void, std::string> run_modal(const SecretWindowLayout& layout,
                                                     const secret::SecretString& value) = 0;
};

// One showing as the headless window saw it.
struct SecretWindowShowing {
  SecretWindowLayout layout;
  std::size_t value_size = 0;
  // The value itself, only when the window was made to keep values (tests).
  std::optional<secret::SecretString> value;
  std::thread::id thread;
};

struct HeadlessSecretWindowOptions {
  // Keep each shown value (zeroed when the window goes). Off by default: an application
  // showing values headless keeps no copy of them.
  bool keep_values = false;
  // Called on the main thread while the window is open, before it is closed: stands for the user
  // reading the value. Returning a text makes the showing fail with it.
  std::function<std::optional<std::string>()> while_open;
};

class HeadlessSecretWindow final : public SecretWindow {
 public:
  explicit HeadlessSecretWindow(HeadlessSecretWindowOptions options = {})
      : options_(std::move(options)) {}

  std::expected<void, std::string> run_modal(const SecretWindowLayout& layout,
                                             const secret::SecretString& value) override;

  std::size_t count() const;
  // Copies of the showings so far (values cloned).
  std::vector<SecretWindowShowing> showings() const;

 private:
  HeadlessSecretWindowOptions options_;
  mutable locking::Mutex mutex_;
  std::vector<SecretWindowShowing> showings_ CALDERMOSS_GUARDED_BY(mutex_);
};

// Posts a task to the main thread's queue, in order. A task that can no longer run (the loop
// has ended) must be destroyed without being run.
using MainThreadPost = std::function<void(std::function<void()>)>;

enum class SecretWindowError : std::uint8_t {
  not_main_thread,  // the posted task ran elsewhere
  not_delivered,    // the main thread dropped the task, or the waiter was stopped
  window_failed,    // the window itself failed
};

// Carries one value to the main thread, shows it there and waits for the window to close.
class SecretWindowPresenter {
 public:
  SecretWindowPresenter(MainThreadPost post, std::thread::id main_thread,
                        std::shared_ptr<SecretWindow> window);

  // From any thread but the main one. The value is zeroed once the window is closed (or when the
  // task is dropped). A stop request ends the wait; the window then closes on its own time.
  std::expected<void, SecretWindowError> show(std::string key, secret::SecretString value,
                                              std::stop_token stop = {}) const;

 private:
  MainThreadPost post_;
  std::thread::id main_thread_;
  std::shared_ptr<SecretWindow> window_;
};

}  // namespace caldermoss::platform
