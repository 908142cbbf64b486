#pragma once

// Assembles the application on the builder: the menu, the plugins, the shared services every
// command and task looks up by type, and the main window's event handling.

#include <string>
#include <vector>

#include "framework/app.hpp"

namespace caldermoss::app_services {

// Menu, plugins, managed services and the window-event handler, in their fixed order.
platform::Builder register_builder(platform::Builder builder);

// The shared services made while the builder is assembled, in their order of registration.
platform::Builder register_native_services(platform::Builder builder);

// A second launch handed over by the single-instance plugin: brings the main window forward,
// except for a save-for-uninstall request, which belongs to maintenance.
void on_second_launch(platform::App& app, const std::vector<std::string>& args);

}  // namespace caldermoss::app_services
