#pragma once

// The restart an update asks for. The run loop is asked to end (the exit handler still stops
// everything in order), and once this process has exited the installation's `app` starts again,
// with the same arguments and environment, as a process of its own: a runtime use handed off as
// awaiting this process's exit must see it end.

#include <atomic>
#include <memory>

#include "updates/installation/apply/update_install.hpp"

namespace caldermoss::app_restart {

class RestartRequest {
 public:
  // The hook the update install and the plain restart call.
  std::shared_ptr<updates::update_install::AppRestart> hook() const;
  bool requested() const { return requested_->load(std::memory_order_acquire); }
  // Leaves the installation's `app` to start once this process has exited; call it last.
  void replace_process() const;

 private:
  std::shared_ptr<std::atomic<bool>> requested_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace caldermoss::app_restart
