#pragma once

// The maintenance completion slot: which hand-off, if any, must be finished after shutdown.

#include <mutex>
#include <optional>
#include <utility>

namespace caldermoss::maintenance {

// The hand-off to deliver once the application has shut down.
struct Completion {
  enum class Kind { maintenance_handoff, save_for_uninstall_reply, qualification_ack };
  Kind kind;
};

// Managed service; registered empty at start-up.
class Pending {
 public:
  bool has_value() const {
    std::lock_guard lock(mutex_);
    return slot_.has_value();
  }
  // Fills an empty slot; false when it already holds a completion.
  bool store(Completion completion) {
    std::lock_guard lock(mutex_);
    if (slot_)
      return false;
    slot_ = std::move(completion);
    return true;
  }
  std::optional<Completion> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(slot_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Completion> slot_;
};

}  // namespace caldermoss::maintenance
