// The run loop on the main thread: setup, ready, posted tasks and exit requests.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "framework/app_inner.hpp"
#include "framework/termination_signals.hpp"
#include "framework/window_bridge.hpp"
#include "log/log.hpp"

namespace caldermoss::platform {

namespace {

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
  // Signals are exit requests while the loop runs: through the caller's watch, which may have
  // caught one already, or through one of the loop's own.
  std::shared_ptr<TerminationSignals> signals = std::move(inner.signals);
  if (!signals && inner.exit_on_signals)
    signals = std::make_shared<TerminationSignals>();
  if (signals)
    signals->deliver_to(app);

  auto finish = [&](int status) {
    end_loop(inner);
    if (signals) {
      signals->stop_delivering();
      signals.reset();
    }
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
      if (started.error().message == kProcessLimitReached)
        log::always("{}", kProcessLimitLine);
      else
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
