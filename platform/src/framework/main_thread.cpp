/*
 * Compares the calling thread's id with the application's stored main-thread id, and hands tasks
 * to the application's loop, returning its answer.
 */
#include "framework/main_thread.hpp"

#include <thread>

#include "framework/app_inner.hpp"

namespace caldermoss::platform {

bool on_main_thread(const App& app) {
  return app.inner()->main_thread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool try_run_on_main_thread(const App& app, std::function<void()> task) {
  return app.inner()->loop->post(std::move(task));
}

}  // namespace caldermoss::platform
