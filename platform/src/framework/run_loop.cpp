// The run loop on the main thread: setup, ready, posted tasks and exit requests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "framework/app_inner.hpp"
#include "framework/window_bridge.hpp"
#include "log/log.hpp"
#include "unique_fd/unique_fd.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::platform {

namespace {

// Written by the signal handler: an atomic int is lock-free and safe to read there.
std::atomic<int> g_signal_pipe_write{-1};

extern "C" void on_termination_signal(int) {
  int fd = g_signal_pipe_write.load();
  if (fd >= 0) {
    char c = 'x';
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
}

// Turns SIGTERM and SIGINT into exit requests while the loop runs.
class SignalWatcher {
 public:
  explicit SignalWatcher(App app) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
      return;
    read_end_.reset(ends[0]);
    write_end_.reset(ends[1]);
    g_signal_pipe_write = write_end_.get();
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &old_term_);
    ::sigaction(SIGINT, &sa, &old_int_);
    thread_ = std::jthread([this, app] {
      pollfd fds[2] = {{read_end_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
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
          while (::read(read_end_.get(), buf, sizeof buf) > 0) {
          }
          app.request_exit(std::nullopt);
        }
      }
    });
  }
  ~SignalWatcher() {
    stop_.notify();
    if (thread_.joinable())
      thread_.join();
    if (write_end_) {
      // The handlers go before the pipe does, so no signal writes to a closed descriptor. A
      // disposition set meanwhile by someone else (an exit that holds the signals ignored until
      // the process is gone) stays: putting back the old one would let a late signal end the
      // process in place of the status it is exiting with.
      restore_if_ours(SIGTERM, old_term_);
      restore_if_ours(SIGINT, old_int_);
      g_signal_pipe_write = -1;
    }
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  static void restore_if_ours(int signal, const struct sigaction& old) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == on_termination_signal)
      ::sigaction(signal, &old, nullptr);
  }

  unique_fd::UniqueFd read_end_;
  unique_fd::UniqueFd write_end_;
  detail::StopSignal stop_;
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  std::jthread thread_;
};

#ifdef CALDERMOSS_BRIDGE_TEST_HOOKS
// Tests: CALDERMOSS_TEST_BRIDGE_ACCEPT_DELAY_MS holds the accepting thread that long each time a
// connection waits, so a client stays between its connect and the bridge taking it.
std::function<void()> test_accept_delay() {
  const char* text = std::getenv("CALDERMOSS_TEST_BRIDGE_ACCEPT_DELAY_MS");
  if (text == nullptr)
    return {};
  const auto ms = std::strtoul(text, nullptr, 10);
  if (ms == 0 || ms > 60'000)
    return {};
  return [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}
#endif

void end_loop(detail::AppInner& inner) {
  std::deque<detail::LoopItem> dropped;
  {
    locking::Lock lock(inner.loop->mutex);
    inner.loop->ended = true;
    dropped.swap(inner.loop->items);
  }
}

}  // namespace

int run(App app, RunCallback callback) {
  auto& inner = *app.inner();
  if (inner.ran.exchange(true)) {
    log::error("the application loop can run only once");
    return 1;
  }
  inner.main_thread.store(std::this_thread::get_id(), std::memory_order_release);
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

  // The page side listens before the set-up hook, as a window exists before it: what the hook
  // starts reports to the page from its first event. Calls wait until the hook has returned.
  std::unique_ptr<WindowBridge> bridge;
  if (const char* path = std::getenv(std::string(kHeadlessBridgeEnv).c_str());
      path != nullptr && *path != '\0') {
    BridgeOptions options;
    options.hold_calls = true;
#ifdef CALDERMOSS_BRIDGE_TEST_HOOKS
    options.before_take = test_accept_delay();
#endif
    auto started = WindowBridge::start(app, path, "main", std::move(options));
    if (!started) {
      log::error("the headless window bridge could not start: {}", started.error().message);
      return finish(1);
    }
    bridge = std::move(*started);
#ifdef CALDERMOSS_BRIDGE_TEST_HOOKS
    // Tests: the set-up waits for the first client, which therefore sees its first event.
    if (std::getenv("CALDERMOSS_TEST_SETUP_AWAITS_BRIDGE_CLIENT") != nullptr)
      (void)bridge->wait_for_client(std::chrono::seconds(30));
#endif
  }

  if (inner.setup) {
    if (auto r = inner.setup(app); !r) {
      log::always("{}{}", kSetupFailurePrefix, r.error());
      bridge.reset();
      return finish(1);
    }
  }
  if (bridge)
    bridge->serve_calls();

  RunEvent ready(RunEvent::Kind::ready, std::nullopt);
  deliver(ready);

  int status = 0;
  while (true) {
    detail::LoopItem item;
    {
      locking::UniqueLock lock(inner.loop->mutex);
      inner.loop->cv.wait(lock.native(), [&] {
        inner.loop->mutex.assert_held();
        return !inner.loop->items.empty();
      });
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
