/*
 * Carries a secret from a calling thread to a window on the main thread and hands the outcome
 * back. The presenter moves the value into a posted task, then blocks on an answer shared with
 * that task until the task finishes, is dropped, or the caller asks to stop. The headless window
 * stands in for a display: it notes what it was given, runs an optional hook as the open window,
 * and returns.
 */
#include "secret_window/secret_window.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "async_runtime/clock.hpp"

namespace caldermoss::platform {

namespace {

// One showing, for a test of the whole application that has no other way to look at the window.
void record_for_test(const SecretWindowShowing& showing) {
  const char* path = std::getenv("CALDERMOSS_TEST_SECRET_WINDOW_RECORD");
  if (path == nullptr)
    return;
  // For the key API_KEY and a value of size 5 the line is {"message":"API_KEY","valueBytes":5}.
  const std::string line =
      nlohmann::json{{"message", showing.layout.message}, {"valueBytes", showing.value_size}}
          .dump() +
      "\n";
  // Append mode keeps the lines of earlier showings. A file that cannot be opened is skipped, and
  // the showing goes on.
  if (std::FILE* f = std::fopen(path, "ae")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace

std::expected<void, std::string> HeadlessSecretWindow::run_modal(
    const SecretWindowLayout& layout, const secret::SecretString& value) {
  SecretWindowShowing showing;
  showing.layout = layout;
  showing.value_size = value.size();
  if (options_.keep_values)
    showing.value = value.clone();
  showing.thread = std::this_thread::get_id();
  record_for_test(showing);
  {
    // Held for the push alone: the hook below runs unlocked, so it may call count() or showings()
    // without deadlock. A showing that the hook then fails is already counted.
    locking::Lock lock(mutex_);
    showings_.push_back(std::move(showing));
  }
  if (options_.while_open) {
    if (auto failure = options_.while_open())
      return std::unexpected(std::move(*failure));
  }
  return {};
}

std::size_t HeadlessSecretWindow::count() const {
  locking::Lock lock(mutex_);
  return showings_.size();
}

std::vector<SecretWindowShowing> HeadlessSecretWindow::showings() const {
  locking::Lock lock(mutex_);
  std::vector<SecretWindowShowing> out;
  for (const auto& s : showings_) {
    SecretWindowShowing copy;
    copy.layout = s.layout;
    copy.value_size = s.value_size;
    if (s.value)
      copy.value = s.value->clone();
    copy.thread = s.thread;
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

// Shared by the waiter and the task, so a task finishing after a stopped waiter has left still has
// somewhere to write.
struct Answer {
  locking::Mutex mutex;
  std::condition_variable_any cv;
  std::optional<std::expected<void, SecretWindowError>> result CALDERMOSS_GUARDED_BY(mutex);
};

// Owned by the posted task. When the task is dropped unrun, the last copy answers not_delivered;
// the value is zeroed when this goes, whichever way.
struct Showing {
  std::shared_ptr<Answer> answer;
  std::string key;
  secret::SecretString value;

  // The first result stays. After a normal showing the destructor's not_delivered therefore
  // changes nothing.
  void finish(std::expected<void, SecretWindowError> result) {
    {
      locking::Lock lock(answer->mutex);
      if (answer->result)
        return;
      answer->result = result;
    }
    answer->cv.notify_all();
  }
  ~Showing() {
    value.clear();
    finish(std::unexpected(SecretWindowError::not_delivered));
  }
};

}  // namespace

SecretWindowPresenter::SecretWindowPresenter(MainThreadPost post, std::thread::id main_thread,
                                             std::shared_ptr<SecretWindow> window)
    : post_(std::move(post)), main_thread_(main_thread), window_(std::move(window)) {}

std::expected<void, SecretWindowError> SecretWindowPresenter::show(std::string key,
                                                                   secret::SecretString value,
                                                                   std::stop_token stop) const {
  auto answer = std::make_shared<Answer>();
  {
    // This scope must end before the wait: a reference kept here would hold off the destructor of
    // a dropped task, and the wait, which has no deadline, would not end.
    auto showing = std::make_shared<Showing>();
    showing->answer = answer;
    showing->key = std::move(key);
    showing->value = std::move(value);
    if (!post_ || !window_)
      return std::unexpected(SecretWindowError::not_delivered);
    post_([showing, window = window_, main = main_thread_]() {
      if (std::this_thread::get_id() != main) {
        showing->finish(std::unexpected(SecretWindowError::not_main_thread));
        return;
      }
      SecretWindowLayout layout;
      layout.message = showing->key;
      auto shown = window->run_modal(layout, showing->value);
      // Cleared before the answer is given, so the value is gone by the time the caller wakes.
      showing->value.clear();
      if (!shown)
        showing->finish(std::unexpected(SecretWindowError::window_failed));
      else
        showing->finish({});
    });
  }
  locking::UniqueLock lock(answer->mutex);
  // The predicate also covers an answer given before the wait began, whose notification nobody
  // heard.
  auto waited = async_runtime::wait_until(lock.native(), answer->cv,
                                          async_runtime::Deadline::never(), std::move(stop), [&] {
                                            answer->mutex.assert_held();
                                            return answer->result.has_value();
                                          });
  if (!waited)
    return std::unexpected(SecretWindowError::not_delivered);
  return *answer->result;
}

}  // namespace caldermoss::platform
