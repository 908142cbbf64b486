/*
 * Recognises a second launch's save-for-uninstall arguments, checks the request they name and
 * stores it as the pending completion before asking the application to exit.
 */
#include "maintenance/installer_shutdown/app/app.hpp"

#include "framework/app.hpp"
#include "maintenance/pending.hpp"
#include "updates/worker/worker.hpp"

namespace caldermoss::maintenance::installer_shutdown {

bool forward(platform::App& app, std::span<const std::string> args) {
  if (args.size() < 2 || args[1] != kFlag)
    return false;
  if (args.size() < 3)
    return true;
  auto data_dir = app.path().app_data_dir();
  if (!data_dir)
    return true;
  const auto request = request_path(*data_dir, args[2]);
  if (!request || !requested(*request))
    return true;
  if (!updates::update_worker::can_start_maintenance(app))
    return true;
  auto pending = app.state<Pending>();
  if (!pending)
    return true;
  // The exit depends on the store succeeding; if it is refused, the application simply keeps
  // running.
  if ((*pending)->store(Completion::installer(*request)))
    app.request_exit(0);
  return true;
}

}  // namespace caldermoss::maintenance::installer_shutdown
