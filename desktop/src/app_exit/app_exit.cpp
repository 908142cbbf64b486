#include "app_exit/app_exit.hpp"

#include "async_runtime/runtime.hpp"

namespace caldermoss::app_exit {

int exit_status(std::optional<int> requested, const ShutdownOutcome& outcome) {
  if (outcome.clean())
    return requested.value_or(0);
  if (requested && *requested != 0)
    return *requested;
  return 1;
}

void shutdown(platform::App app, std::optional<int> requested) {
  auto coordinator = app.state<ApplicationExitCoordinator>();
  // Each subsystem that runs work adds its stopping step here, within kShutdownDeadline of the
  // start, and reports into the outcome. With none running yet, the shutdown is clean.
  ShutdownOutcome outcome;
  const int status = exit_status(requested, outcome);
  if (coordinator)
    (*coordinator)->mark_finished();
  app.exit(status);
}

void handle_run_event(platform::App& app, platform::RunEvent& event) {
  if (event.kind() != platform::RunEvent::Kind::exit_requested)
    return;
  auto coordinator = app.state<ApplicationExitCoordinator>();
  if (!coordinator)
    return;  // nothing registered to coordinate with
  if ((*coordinator)->finished())
    return;
  event.prevent_exit();
  if (!(*coordinator)->try_start())
    return;

  const std::optional<int> requested = event.exit_code();
  if (auto runtime = app.state<async_runtime::Runtime>()) {
    (*runtime)->spawn([app, requested] { shutdown(app, requested); });
    return;
  }
  // Without a runtime the task runs here; its final request is queued behind this event.
  shutdown(app, requested);
}

}  // namespace caldermoss::app_exit
