#pragma once

// Internal to the framework: the shared state behind App and Window handles.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <variant>

#include "framework/app.hpp"
#include "locking/locking.hpp"

namespace caldermoss::platform::detail {

struct WindowNode {
  std::weak_ptr<AppInner> app;
  std::string label;
  mutable locking::Mutex mutex;
  WindowConfig config CALDERMOSS_GUARDED_BY(mutex);
  std::string url CALDERMOSS_GUARDED_BY(mutex);
  bool visible CALDERMOSS_GUARDED_BY(mutex) = false;
  bool focused CALDERMOSS_GUARDED_BY(mutex) = false;
  bool minimized CALDERMOSS_GUARDED_BY(mutex) = false;
  bool maximized CALDERMOSS_GUARDED_BY(mutex) = false;
  bool destroyed CALDERMOSS_GUARDED_BY(mutex) = false;
  // Physical pixels.
  double width CALDERMOSS_GUARDED_BY(mutex) = 0;
  double height CALDERMOSS_GUARDED_BY(mutex) = 0;
  double scale_factor CALDERMOSS_GUARDED_BY(mutex) = 1;
  std::map<WindowOp, std::string> failures CALDERMOSS_GUARDED_BY(mutex);
  std::map<std::size_t, WindowEventFn> event_listeners CALDERMOSS_GUARDED_BY(mutex);
  std::size_t next_event_listener CALDERMOSS_GUARDED_BY(mutex) = 1;
  std::map<std::size_t, PageEventFn> page_listeners CALDERMOSS_GUARDED_BY(mutex);
  std::size_t next_page_listener CALDERMOSS_GUARDED_BY(mutex) = 1;
  std::map<std::uint64_t, std::string> listens
      CALDERMOSS_GUARDED_BY(mutex);  // listener id -> event name
  std::uint64_t next_listen CALDERMOSS_GUARDED_BY(mutex) = 1;
};

struct SchemeEntry {
  SchemeHandler sync;
  AsyncSchemeHandler async;
};

struct ExitRequest {
  std::optional<int> code;
};

using LoopItem = std::variant<std::function<void()>, ExitRequest>;

// The main thread's queue. Shared on its own so that threads can post without keeping the
// application alive.
struct LoopQueue {
  locking::Mutex mutex;
  std::condition_variable cv;
  std::deque<LoopItem> items CALDERMOSS_GUARDED_BY(mutex);
  bool ended CALDERMOSS_GUARDED_BY(mutex) = false;

  // False, and the item dropped, once the loop has ended.
  bool post(LoopItem item) {
    {
      locking::Lock lock(mutex);
      if (ended)
        return false;
      items.push_back(std::move(item));
    }
    cv.notify_one();
    return true;
  }
};

struct AppInner {
  Context context;
  std::string init_script;
  CommandHandler handler;
  SetupHook setup;
  std::vector<WindowEventListener> window_listeners;
  std::vector<MenuEventListener> menu_listeners;
  std::map<std::string, SchemeEntry, std::less<>> schemes;
  std::vector<PageLoadHook> page_load_hooks;
  std::vector<NewWindowHook> new_window_hooks;
  bool exit_on_signals = false;
  std::shared_ptr<TerminationSignals> signals;
  std::optional<Menu> menu;
  // The per-user places as found when the app was built; every path it names derives from them.
  std::optional<PathResolver> paths;

  locking::Mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states
      CALDERMOSS_GUARDED_BY(state_mutex);

  mutable locking::Mutex windows_mutex;
  std::vector<std::shared_ptr<WindowNode>> windows CALDERMOSS_GUARDED_BY(windows_mutex);
  // A test control.
  std::optional<std::string> window_creation_failure CALDERMOSS_GUARDED_BY(windows_mutex);

  std::shared_ptr<LoopQueue> loop = std::make_shared<LoopQueue>();
  std::atomic<bool> ran{false};
  // The thread that runs the loop, once it runs.
  std::atomic<std::thread::id> main_thread{};

  locking::Mutex hooks_mutex;
  std::vector<std::function<void()>> loop_end_hooks CALDERMOSS_GUARDED_BY(hooks_mutex);
  // Runs the loop-end hooks once (at the end of run, or when the app goes away unrun).
  void run_loop_end_hooks();
  ~AppInner();

  void post(LoopItem item) { loop->post(std::move(item)); }
  // A destroyed event keeps its window alive until it has been delivered; other events are
  // dropped with a window nobody holds any more.
  void post_window_event(const std::shared_ptr<WindowNode>& node, WindowEvent event);
};

// Something to do when the loop ends (plugins stop their threads here).
void add_loop_end_hook(const App& app, std::function<void()> hook);

// Event names, window labels and scheme names: [A-Za-z0-9-/:_]+.
bool valid_name(std::string_view name);

std::shared_ptr<WindowNode> make_window(const std::shared_ptr<AppInner>& app, WindowConfig config);

// The framework's own operations that a page may be granted (plugin:app|version, ...). The
// access check has passed; `call` is answered exactly once.
void run_framework_operation(const App& app, Invoke call);

}  // namespace caldermoss::platform::detail
