#include "sidecar/supervisor/process_room.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "threads/threads.hpp"

namespace caldermoss::sidecar {

namespace {

// Holds every trial thread until all that could be made are there, so that each counts at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
};

void* wait_at(void* arg) {
  auto& gate = *static_cast<Gate*>(arg);
  std::unique_lock lock(gate.mutex);
  gate.cv.wait(lock, [&] { return gate.open; });
  return nullptr;
}

}  // namespace

std::uint64_t process_room_of_this_user(std::uint64_t wanted) {
  Gate gate;
  // They only wait: the smallest stack will do.
  const threads::NativeOptions options{.stack_size = 64u * 1024u};
  std::vector<pthread_t> made;
  made.reserve(wanted);
  bool refused = false;
  while (made.size() < wanted) {
    auto thread = threads::make_native(options, wait_at, &gate);
    if (!thread) {
      refused = true;
      break;
    }
    made.push_back(*thread);
  }
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.cv.notify_all();
  for (const pthread_t thread : made)
    ::pthread_join(thread, nullptr);
  return refused ? made.size() : wanted;
}

}  // namespace caldermoss::sidecar
