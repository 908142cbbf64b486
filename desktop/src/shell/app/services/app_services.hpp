#pragma once

// Assembles the application on the builder: the menu, the plugins, the shared services every
// command and task looks up by type, and the main window's event handling.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "runtime/manager/manager.hpp"
#include "secret_window/secret_window.hpp"
#include "shell/app/exit/app_exit.hpp"
#include "shell/app/link/app_link.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::app_services {

// The shared services that are made from more than their default value.
struct NativeServices {
  std::shared_ptr<runtime::manager::RuntimeSetupManager> runtime_setup;  // required
  std::shared_ptr<sidecar::SidecarSupervisor> supervisor;                // required
  app_exit::ShutdownTimings shutdown;
};

// Sends the supervisor's events to every page of the application behind `link`; dropped before
// the application exists or after it has gone.
sidecar::EventSink page_event_sink(std::shared_ptr<app_link::AppLink> link);

// The packaged files beside the running executable, `<its directory>/../share/caldermoss`;
// none when the executable's own path cannot be read.
std::optional<std::filesystem::path> resource_directory();

// Runtime setup of this application: installs from the embedded bundle below the resource
// directory into the data directory (either may be missing; the installer says so), and sends
// its status to every page behind `link`. Nothing runs until it is begun.
std::shared_ptr<runtime::manager::RuntimeSetupManager> make_runtime_setup(
    std::shared_ptr<async_runtime::Runtime> runtime, std::shared_ptr<app_link::AppLink> link,
    std::optional<std::filesystem::path> app_data_dir,
    std::optional<std::filesystem::path> resource_dir);

// The agent-service supervisor of this application; it does nothing until started. It launches
// the agent service on what `runtime_setup` hands out. Its event lines go to the features that
// own them, and their events to every page of the application behind `link`. Fails only when the
// system's random source fails.
std::expected<std::shared_ptr<sidecar::SidecarSupervisor>, std::string> make_supervisor(
    std::shared_ptr<async_runtime::Runtime> runtime, std::shared_ptr<app_link::AppLink> link,
    std::filesystem::path app_data_dir,
    std::shared_ptr<runtime::manager::RuntimeSetupManager> runtime_setup,
    std::optional<std::filesystem::path> resource_dir);

// Menu, plugins, managed services and the window-event handler, in their fixed order.
platform::Builder register_builder(platform::Builder builder, const NativeServices& services);

// The shared services made while the builder is assembled, in their order of registration
// (the terminal bridge right after the supervisor it talks through).
platform::Builder register_native_services(platform::Builder builder,
                                           const NativeServices& services);

// The secret services, registered by the set-up hook once the data directory can be used: the
// vault handle (unavailable, never missing, when it cannot be opened), the project secret
// service over it and the presenter that shows a value in `window` on the calling (main)
// thread. Must run on the main thread.
void manage_secret_services(platform::App& app,
                            std::shared_ptr<platform::SecretWindow> window =
                                std::make_shared<platform::HeadlessSecretWindow>());

// The vault of the data directory, opening on its own worker so that set-up can go on
// meanwhile. `manage` registers the secret services over it without waiting for the open;
// `finish` then revokes what a crashed run left staged, which waits for it, and registers first
// when `manage` has not. Each does its work once.
class SecretServicesOpening {
 public:
  explicit SecretServicesOpening(platform::App& app);
  ~SecretServicesOpening();
  SecretServicesOpening(const SecretServicesOpening&) = delete;
  SecretServicesOpening& operator=(const SecretServicesOpening&) = delete;
  void manage(std::shared_ptr<platform::SecretWindow> window =
                  std::make_shared<platform::HeadlessSecretWindow>());
  void finish(std::shared_ptr<platform::SecretWindow> window =
                  std::make_shared<platform::HeadlessSecretWindow>());

 private:
  struct Opening;
  platform::App& app_;
  std::unique_ptr<Opening> opening_;
};

// Native copies of project imports: the copy service, with its private root in the data
// directory (none when that cannot be resolved), registered before any command or agent-service
// line can reach it, and the import workflow's native side over it.
void manage_copy_imports(platform::App& app);

// The imported-command jobs, registered once the registry of picked sources exists.
void manage_import_process_jobs(platform::App& app);

// Project previews: the registry of starts in flight, behind the preview starts' admission gate,
// and the Docker job owner the stops cancel through.
void manage_project_previews(platform::App& app);
// Docker preview jobs: the worker, registered before the agent service starts. Fails with
// "Preview runtime unavailable." when it cannot be made.
std::expected<void, std::string> manage_docker_jobs(platform::App& app);

// A second launch handed over by the single-instance plugin: brings the main window forward,
// except for a save-for-uninstall request, which belongs to maintenance.
void on_second_launch(platform::App& app, const std::vector<std::string>& args);

}  // namespace caldermoss::app_services
