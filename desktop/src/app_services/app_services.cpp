#include "app_services/app_services.hpp"

#include <memory>

#include "app_exit/app_exit.hpp"
#include "app_exit_menu/app_exit_menu.hpp"
#include "app_link/app_link.hpp"
#include "framework/plugins.hpp"
#include "framework/single_instance.hpp"
#include "main_window_startup/main_window_startup.hpp"
#include "maintenance/startup.hpp"

namespace caldermoss::app_services {

platform::Builder register_native_services(platform::Builder builder) {
  builder.manage(std::make_shared<app_exit::ApplicationExitCoordinator>());
  builder.manage(std::make_shared<main_window_startup::MainWindowReveal>());
  return builder;
}

void on_second_launch(platform::App& app, const std::vector<std::string>& args) {
  if (maintenance::save_for_uninstall_launch(args))
    return;
  auto window = app.get_webview_window(main_window_startup::kMainLabel);
  if (!window)
    return;
  // Each step is worth trying even when the one before failed.
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

platform::Builder register_builder(platform::Builder builder) {
  builder = app_exit_menu::register_menu(std::move(builder));
  builder.plugin(
      platform::single_instance_plugin([](platform::App& app, std::vector<std::string> args,
                                          std::string /*cwd*/) { on_second_launch(app, args); }));
  builder.plugin(platform::opener_plugin());
  builder.plugin(platform::dialog_plugin());
  builder.plugin(platform::shell_plugin());
  builder.plugin(platform::updater_plugin());
  builder.plugin(platform::notification_plugin());
  builder = register_native_services(std::move(builder));

  // Window events carry no application handle; the link reaches the managed reveal state and
  // the exit request after a failure.
  auto link = app_link::install(builder);
  builder.on_window_event([link](platform::Window& window, const platform::WindowEvent& event) {
    auto app = link->get();
    if (!app)
      return;
    auto state = app->state<main_window_startup::MainWindowReveal>();
    if (!state)
      return;
    main_window_startup::on_window_event(**state, window, event, [&](const std::string& text) {
      main_window_startup::fail_after_setup(*app, text);
    });
  });
  return builder;
}

}  // namespace caldermoss::app_services
