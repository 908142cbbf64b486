#include "native_app_setup/native_app_setup.hpp"

#include <unistd.h>

#include <cstdio>

#include "framework/single_instance.hpp"
#include "main_window_startup/main_window_startup.hpp"
#include "maintenance/files.hpp"
#include "maintenance/startup.hpp"
#include "maintenance/texts.hpp"

namespace caldermoss::native_app_setup {

Options process_options() {
  return Options{platform::current_process_args(), [](int status) {
                   std::fflush(nullptr);
                   ::_exit(status);
                 }};
}

std::expected<void, std::string> configure(platform::App& app, const Options& options) {
  // A save-for-uninstall launch is meant for a running instance, which takes it through the
  // single-instance hand-over; getting here means none took it.
  if (maintenance::save_for_uninstall_launch(options.args)) {
    options.exit_now(1);
    return std::unexpected(std::string());  // only reached when exit_now returns (tests)
  }

  if (auto begun = main_window_startup::begin(app); !begun)
    return begun;

  // Each subsystem adds its set-up step here, in the fixed order, as it is built.

  auto data_dir = app.path().app_data_dir();
  if (!data_dir)
    return std::unexpected(std::string(maintenance::texts::kCleanup));
  const auto marker = *data_dir / maintenance::kSetupMarkerName;
  auto present = maintenance::files::regular(marker);
  if (!present)
    return std::unexpected(present.error());
  if (*present) {
    if (auto removed = maintenance::files::remove(marker); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return {};
}

platform::SetupHook hook(Options options) {
  return [options = std::move(options)](platform::App& app) { return configure(app, options); };
}

}  // namespace caldermoss::native_app_setup
