#pragma once

// The task pool every command, supervisor loop and native job runs on.
//
// Task bodies are ordinary blocking code. When every worker is busy, spawn() starts another
// worker (up to max_workers), so a task blocked on another task can never starve it. Where no
// thread can be made (the user's process limit), a task no free worker takes is refused: its
// handle reports `no_thread` at once, and the workers that run keep serving. Workers idle for
// idle_timeout retire. A task may take a std::stop_token: it is requested by
// JoinHandle::request_stop() and by Runtime::shutdown().
//
//   Runtime rt;
//   auto h = rt.spawn([](std::stop_token stop) { return work(stop); });
//   auto result = h.join(Deadline::after(steady_clock(), 5s));

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "async_runtime/clock.hpp"

namespace caldermoss::async_runtime {

enum class JoinErrorKind {
  timed_out,  // join(deadline): the task had not finished by the deadline
  stopped,    // join(deadline, stop): the waiter's stop token was requested
  cancelled,  // the task never ran: the runtime was shut down before it started
  failed,     // the task threw; `message` holds what()
  taken,      // the result was already taken by an earlier join
  no_thread,  // the task never ran: no worker was free and no thread could be made for it
};
std::string_view to_string(JoinErrorKind kind);

struct JoinError {
  JoinErrorKind kind;
  std::string message;
};

namespace detail {

struct TaskStateBase {
  std::mutex mutex;
  std::condition_variable_any done_cv;
  bool done = false;
  bool taken = false;
  bool refused = false;
  std::stop_source stop;
};

template <class T>
struct TaskState : TaskStateBase {
  std::optional<std::expected<T, JoinError>> result;
};

}  // namespace detail

// The handle of one spawned task. Dropping it lets the task run on; it is only the way to wait
// for the task and take its result.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;

  bool valid() const { return state_ != nullptr; }

  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Whether the task was refused because no thread could be made for it: it never runs, and its
  // caller may do the work itself.
  bool refused() const {
    std::lock_guard lock(state_->mutex);
    return state_->done && state_->refused;
  }

  // Asks this task to stop (through its stop token).
  void request_stop() { state_->stop.request_stop(); }

  // Waits until the task has finished, the deadline passes or `stop` is requested.
  std::expected<void, WaitError> wait(const Deadline& deadline, std::stop_token stop = {}) const {
    std::unique_lock lock(state_->mutex);
    return wait_until(lock, state_->done_cv, deadline, std::move(stop),
                      [this] { return state_->done; });
  }

  // Waits without a deadline and takes the result.
  std::expected<T, JoinError> join() { return join(Deadline::never()); }

  // Takes the result once the task has finished; a second call gives `taken`.
  std::expected<T, JoinError> join(const Deadline& deadline, std::stop_token stop = {}) {
    std::unique_lock lock(state_->mutex);
    auto waited = wait_until(lock, state_->done_cv, deadline, std::move(stop),
                             [this] { return state_->done; });
    if (!waited) {
      const bool stopped = waited.error() == WaitError::stopped;
      return std::unexpected(
          JoinError{stopped ? JoinErrorKind::stopped : JoinErrorKind::timed_out,
                    stopped ? "the wait was stopped" : "the task is still running"});
    }
    if (state_->taken) {
      return std::unexpected(JoinError{JoinErrorKind::taken, "the task result was already taken"});
    }
    state_->taken = true;
    return std::move(*state_->result);
  }

 private:
  friend class Runtime;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

// The stop token of the task running on this thread: requested when its handle asks it to stop
// or its runtime shuts down. Off a worker, a token that is never requested. Blocking code deep in
// a task reads it to bound a wait it has no token for.
std::stop_token this_task_stop_token();

struct RuntimeOptions {
  // Upper bound on workers; tasks beyond it queue until a worker is free.
  std::size_t max_workers = 512;
  // A worker with no task for this long exits.
  Duration idle_timeout = std::chrono::seconds(10);
  // Drives idle retirement; tests pass a ManualClock. Must outlive the runtime.
  const Clock* clock = &steady_clock();
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker. `task` is called as task(std::stop_token) if it takes one, else as
  // task(). After shutdown the handle reports `cancelled` at once; a task no thread could be made
  // for, `no_thread`.
  template <class F>
  auto spawn(F&& task) {
    using Fn = std::decay_t<F>;
    constexpr bool kTakesStop = std::is_invocable_v<Fn&, std::stop_token>;
    using R = std::conditional_t<kTakesStop, std::invoke_result<Fn&, std::stop_token>,
                                 std::invoke_result<Fn&>>::type;
    auto state = std::make_shared<detail::TaskState<R>>();
    std::stop_token stop = state->stop.get_token();
    Job job{[state, stop, fn = Fn(std::forward<F>(task))]() mutable {
              std::optional<std::expected<R, JoinError>> out;
              try {
                if constexpr (std::is_void_v<R>) {
                  if constexpr (kTakesStop) {
                    fn(stop);
                  } else {
                    fn();
                  }
                  out.emplace();
                } else if constexpr (kTakesStop) {
                  out.emplace(fn(stop));
                } else {
                  out.emplace(fn());
                }
              } catch (const std::exception& e) {
                out.emplace(std::unexpected(JoinError{JoinErrorKind::failed, e.what()}));
              } catch (...) {
                out.emplace(std::unexpected(
                    JoinError{JoinErrorKind::failed, "the task threw a non-standard exception"}));
              }
              finish(*state, std::move(out));
            },
            [state](JoinError why) {
              finish(*state,
                     std::optional<std::expected<R, JoinError>>(std::unexpected(std::move(why))));
            },
            state};
    enqueue(std::move(job));
    return JoinHandle<R>(std::move(state));
  }

  // Requests stop on every task, cancels tasks not yet started, waits for running tasks to end and
  // joins every worker. Idempotent. Called from a task it does not wait for that task.
  void shutdown();
  // The same, waiting no later than `deadline`: false when a task still runs then. Its worker is
  // left to run on (a later shutdown can still join it); only a process that ends at once may go
  // on without it.
  bool shutdown(const Deadline& deadline);

  std::size_t workers() const;       // live workers, busy or idle
  std::size_t busy_workers() const;  // workers running a task
  std::size_t queued() const;        // tasks waiting for a worker (only when at max_workers)

 private:
  struct Job {
    std::move_only_function<void()> run;
    // Ends the task unrun, with why.
    std::move_only_function<void(JoinError)> cancel;
    std::shared_ptr<detail::TaskStateBase> state;
  };
  // Shared with the workers, so a worker that outlives this object (a task that shut the runtime
  // down) never touches freed state.
  struct Inner;

  template <class R>
  static void finish(detail::TaskState<R>& state, std::optional<std::expected<R, JoinError>> out) {
    {
      std::lock_guard lock(state.mutex);
      state.refused = out && !*out && out->error().kind == JoinErrorKind::no_thread;
      state.result = std::move(out);
      state.done = true;
    }
    state.done_cv.notify_all();
  }

  void enqueue(Job job);

  std::shared_ptr<Inner> inner_;
};

}  // namespace caldermoss::async_runtime
