#pragma once

// The post-shutdown slot: the one hand-off, if any, that must be finished once the application
// has shut down. It is filled at most once per run and emptied only by the shutdown.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "maintenance/plan/plan.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::maintenance {

struct Completion {
  enum class Kind { maintenance_handoff, save_for_uninstall_reply, qualification_ack };

  explicit Completion(Kind what) : kind(what) {}
  static Completion child(pid_t child, unique_fd::UniqueFd pipe, Action action) {
    Completion c(Kind::maintenance_handoff);
    c.child_pid = child;
    c.pipe = std::move(pipe);
    c.action = action;
    return c;
  }
  static Completion installer(std::filesystem::path request) {
    Completion c(Kind::save_for_uninstall_reply);
    c.request = std::move(request);
    return c;
  }

  Kind kind;
  // maintenance_handoff: the maintenance child, the write end of its standard input, and what
  // it is to do.
  pid_t child_pid = 0;
  unique_fd::UniqueFd pipe;
  Action action = Action::reset;
  // save_for_uninstall_reply: the utility's request file, which the reply goes beside.
  std::filesystem::path request;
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
  // Runs `make` while the slot is held empty and keeps the completion it returns; its error is
  // passed on. `taken` when the slot already holds one (`make` is not run then).
  template <class F, class E>
  std::expected<void, E> fill(F&& make, E taken) {
    std::lock_guard lock(mutex_);
    if (slot_)
      return std::unexpected(std::move(taken));
    auto made = std::forward<F>(make)();
    if (!made)
      return std::unexpected(std::move(made).error());
    slot_.emplace(std::move(*made));
    return {};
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
