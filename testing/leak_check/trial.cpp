// Leaks nothing and holds a thread when it ends: it ends with status 0 where the leak checker can
// stop its threads.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

int main() {
  std::mutex mutex;
  std::condition_variable started;
  bool running = false;
  std::thread held([&] {
    {
      const std::lock_guard lock(mutex);
      running = true;
    }
    started.notify_one();
    std::this_thread::sleep_for(std::chrono::hours(1));
  });
  std::unique_lock lock(mutex);
  started.wait(lock, [&] { return running; });
  held.detach();
  return 0;
}
