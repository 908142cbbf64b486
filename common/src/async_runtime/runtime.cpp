#include "async_runtime/runtime.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "async_runtime/channel.hpp"
#include "locking/locking.hpp"
#include "threads/threads.hpp"

namespace caldermoss::async_runtime {

std::string_view to_string(JoinErrorKind kind) {
  switch (kind) {
    case JoinErrorKind::timed_out:
      return "timed_out";
    case JoinErrorKind::stopped:
      return "stopped";
    case JoinErrorKind::cancelled:
      return "cancelled";
    case JoinErrorKind::failed:
      return "failed";
    case JoinErrorKind::taken:
      return "taken";
    case JoinErrorKind::no_thread:
      return "no_thread";
  }
  return "unknown";
}

std::string_view to_string(ChannelError error) {
  switch (error) {
    case ChannelError::full:
      return "full";
    case ChannelError::empty:
      return "empty";
    case ChannelError::closed:
      return "closed";
    case ChannelError::timed_out:
      return "timed_out";
    case ChannelError::stopped:
      return "stopped";
  }
  return "unknown";
}

namespace {

// The runtime whose worker the current thread is, if any.
thread_local const void* current_runtime = nullptr;
// The stop token of the task this worker runs.
thread_local std::stop_token current_task_stop;

struct RelayStop {
  std::shared_ptr<detail::TaskStateBase> state;
  void operator()() const noexcept { state->stop.request_stop(); }
};

}  // namespace

struct Runtime::Inner {
  explicit Inner(const RuntimeOptions& o) : options(o) {
    if (options.max_workers == 0)
      options.max_workers = 1;
    if (options.clock == nullptr)
      options.clock = &steady_clock();
  }

  RuntimeOptions options;
  mutable locking::Mutex mutex;
  std::condition_variable_any work_cv;
  std::condition_variable_any exited_cv;
  std::deque<Job> queue CALDERMOSS_GUARDED_BY(mutex);
  std::map<std::uint64_t, std::jthread> workers CALDERMOSS_GUARDED_BY(mutex);
  // Workers that retired: they have left their loop and only need joining.
  std::vector<std::jthread> retired CALDERMOSS_GUARDED_BY(mutex);
  std::uint64_t next_worker_id CALDERMOSS_GUARDED_BY(mutex) = 0;
  std::size_t live CALDERMOSS_GUARDED_BY(mutex) = 0;  // worker threads still in their loop
  std::size_t idle CALDERMOSS_GUARDED_BY(mutex) = 0;
  std::size_t busy CALDERMOSS_GUARDED_BY(mutex) = 0;
  std::size_t shutting_down_from_tasks CALDERMOSS_GUARDED_BY(mutex) = 0;
  bool stopping CALDERMOSS_GUARDED_BY(mutex) = false;
  std::stop_source stop_all;

  // Why no worker could be started, or nothing.
  static std::optional<std::string> start_worker_locked(const std::shared_ptr<Inner>& self)
      CALDERMOSS_REQUIRES(self->mutex) {
    const std::uint64_t id = self->next_worker_id++;
    ++self->live;
    auto worker = threads::make([self, id] { worker_loop(self, id); });
    if (!worker) {
      --self->live;
      return worker.error().message();
    }
    // Inserted under the lock, before the worker can look itself up to retire.
    self->workers.emplace(id, std::move(*worker));
    return std::nullopt;
  }

  static void worker_loop(const std::shared_ptr<Inner>& self, std::uint64_t id) {
    current_runtime = self.get();
    locking::UniqueLock lock(self->mutex);
    while (true) {
      if (!self->queue.empty()) {
        Job job = std::move(self->queue.front());
        self->queue.pop_front();
        ++self->busy;
        lock.unlock();
        {
          // Shutdown reaches the task through its own stop token.
          std::stop_callback relay(self->stop_all.get_token(), RelayStop{job.state});
          current_task_stop = job.state->stop.get_token();
          job.run();
          current_task_stop = std::stop_token();
        }
        // Whatever the task captured is destroyed outside the lock.
        job = Job{};
        lock.lock();
        --self->busy;
        continue;
      }
      if (self->stopping)
        break;
      ++self->idle;
      const Deadline idle_until = Deadline::after(*self->options.clock, self->options.idle_timeout);
      auto woke = wait_until(lock.native(), self->work_cv, idle_until, {}, [&] {
        self->mutex.assert_held();
        return self->stopping || !self->queue.empty();
      });
      --self->idle;
      if (!woke && !self->stopping && self->queue.empty()) {
        // Retire: hand our own thread object to whoever joins retired workers next.
        auto node = self->workers.extract(id);
        if (!node.empty())
          self->retired.push_back(std::move(node.mapped()));
        break;
      }
    }
    --self->live;
    // Notified under the lock so a shutdown waiting for us cannot miss it.
    self->exited_cv.notify_all();
  }
};

Runtime::Runtime(RuntimeOptions options) : inner_(std::make_shared<Inner>(options)) {}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::enqueue(Job job) {
  std::vector<std::jthread> reap;
  std::optional<std::string> no_thread;
  {
    locking::UniqueLock lock(inner_->mutex);
    if (inner_->stopping) {
      lock.unlock();
      job.cancel(JoinError{JoinErrorKind::cancelled, "the runtime shut down before the task ran"});
      return;
    }
    inner_->queue.push_back(std::move(job));
    // Every idle worker will take one queued task; start another when they cannot cover them all.
    if (inner_->queue.size() > inner_->idle &&
        inner_->workers.size() < inner_->options.max_workers) {
      no_thread = Inner::start_worker_locked(inner_);
      if (no_thread) {
        // Queued behind busy workers it could wait for good (they may be waiting on it), so the
        // task is refused now and its caller decides.
        job = std::move(inner_->queue.back());
        inner_->queue.pop_back();
      }
    }
    reap.swap(inner_->retired);
  }
  if (no_thread) {
    job.cancel(
        JoinError{JoinErrorKind::no_thread, "no thread could be made for the task: " + *no_thread});
    job = Job{};
  } else {
    inner_->work_cv.notify_one();
  }
  // Retired threads have left their loop; joining them here is quick.
  for (auto& t : reap) {
    if (t.get_id() != std::this_thread::get_id())
      t.join();
  }
}

void Runtime::shutdown() {
  (void)shutdown(Deadline::never());
}

bool Runtime::shutdown(const Deadline& deadline) {
  // Keep the state alive even if this object goes away while we wait.
  const std::shared_ptr<Inner> inner = inner_;
  const bool on_own_worker = current_runtime == inner.get();
  std::deque<Job> cancelled;
  {
    locking::Lock lock(inner->mutex);
    inner->stopping = true;
    cancelled.swap(inner->queue);
    if (on_own_worker)
      ++inner->shutting_down_from_tasks;
  }
  inner->stop_all.request_stop();
  inner->work_cv.notify_all();
  for (auto& job : cancelled)
    job.cancel(JoinError{JoinErrorKind::cancelled, "the runtime shut down before the task ran"});
  cancelled.clear();

  // Threads are joined only once every worker has left its loop, so a task that overruns the
  // deadline leaves its thread where a later shutdown finds it. A concurrent shutdown waits for
  // the same, and whichever comes first joins.
  std::map<std::uint64_t, std::jthread> workers;
  std::vector<std::jthread> retired;
  {
    locking::UniqueLock lock(inner->mutex);
    const bool ended = wait_until(lock.native(), inner->exited_cv, deadline, {}, [&] {
                         inner->mutex.assert_held();
                         return inner->live <= inner->shutting_down_from_tasks;
                       }).has_value();
    if (on_own_worker)
      --inner->shutting_down_from_tasks;
    if (!ended)
      return false;
    workers.swap(inner->workers);
    retired.swap(inner->retired);
  }
  // A task shutting the runtime down cannot join its own thread: that worker ends on its own.
  const auto join = [self = std::this_thread::get_id()](std::jthread& t) {
    if (t.get_id() == self) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  };
  for (auto& t : retired)
    join(t);
  for (auto& [id, t] : workers)
    join(t);
  return true;
}

std::stop_token this_task_stop_token() {
  return current_task_stop;
}

std::size_t Runtime::workers() const {
  locking::Lock lock(inner_->mutex);
  return inner_->live;
}

std::size_t Runtime::busy_workers() const {
  locking::Lock lock(inner_->mutex);
  return inner_->busy;
}

std::size_t Runtime::queued() const {
  locking::Lock lock(inner_->mutex);
  return inner_->queue.size();
}

}  // namespace caldermoss::async_runtime
