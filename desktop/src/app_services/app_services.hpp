#pragma once

// Assembles the application on the builder: the menu, the plugins, the shared services every
// command and task looks up by type, and the main window's event handling.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_exit/app_exit.hpp"
#include "app_link/app_link.hpp"
#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::app_services {

// The shared services that are made from more than their default value.
struct NativeServices {
  std::shared_ptr<sidecar::SidecarSupervisor> supervisor;  // required
  app_exit::ShutdownTimings shutdown;
};

// Sends the supervisor's events to every page of the application behind `link`; dropped before
// the application exists or after it has gone.
sidecar::EventSink page_event_sink(std::shared_ptr<app_link::AppLink> link);

// The agent-service supervisor of this application; it does nothing until started. Fails only
// when the system's random source fails.
std::expected<std::shared_ptr<sidecar::SidecarSupervisor>, std::string> make_supervisor(
    std::shared_ptr<async_runtime::Runtime> runtime, std::shared_ptr<app_link::AppLink> link,
    std::filesystem::path app_data_dir);

// Menu, plugins, managed services and the window-event handler, in their fixed order.
platform::Builder register_builder(platform::Builder builder, const NativeServices& services);

// The shared services made while the builder is assembled, in their order of registration.
platform::Builder register_native_services(platform::Builder builder,
                                           const NativeServices& services);

// A second launch handed over by the single-instance plugin: brings the main window forward,
// except for a save-for-uninstall request, which belongs to maintenance.
void on_second_launch(platform::App& app, const std::vector<std::string>& args);

}  // namespace caldermoss::app_services
