#pragma once

// Every request to end the application meets `handle_run_event`. The first request is refused and
// starts one shutdown task; later requests are refused while it runs; the task ends the process
// with a final exit request that is let through.

#include <atomic>
#include <chrono>
#include <optional>

#include "framework/app.hpp"

namespace caldermoss::app_exit {

// Managed service; both flags only ever go from clear to set.
class ApplicationExitCoordinator {
 public:
  // True for exactly one caller.
  bool try_start() {
    bool expected = false;
    return started_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  bool started() const { return started_.load(std::memory_order_acquire); }
  void mark_finished() { finished_.store(true, std::memory_order_release); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
};

inline constexpr std::chrono::seconds kShutdownDeadline{120};

// What the stopping steps of a shutdown reported.
struct ShutdownOutcome {
  bool imports_and_agent_service_clean = true;
  bool docker_jobs_clean = true;
  bool import_environments_revoked = true;

  bool clean() const {
    return imports_and_agent_service_clean && docker_jobs_clean && import_environments_revoked;
  }
};

// A clean shutdown reports the status asked for (0 when none); an unclean one never reports 0,
// and a non-zero requested status passes through either way.
int exit_status(std::optional<int> requested, const ShutdownOutcome& outcome);

// The run-event callback of the run loop.
void handle_run_event(platform::App& app, platform::RunEvent& event);

// The shutdown task: stops what runs, sets the finished flag and requests the final exit.
void shutdown(platform::App app, std::optional<int> requested);

}  // namespace caldermoss::app_exit
