/*
 * Wires the application onto a platform builder before it runs. register_builder adds the menu,
 * the plugins, the managed services and last the window-event handler, which looks its state up by
 * type when an event arrives. The supervisor is made beforehand by make_supervisor and handed in
 * through NativeServices, so it exists before the application does. The event sink and the window
 * handler therefore ask an AppLink for the application each time and do nothing while it yields
 * none.
 */
#include "app_services/app_services.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "app_exit_menu/app_exit_menu.hpp"
#include "framework/plugins.hpp"
#include "framework/single_instance.hpp"
#include "main_window_startup/main_window_startup.hpp"
#include "maintenance/startup.hpp"

namespace caldermoss::app_services {

// The sink holds a share of the link, not the application, and looks the application up anew for
// each event, so it can be handed out before there is one.
sidecar::EventSink page_event_sink(std::shared_ptr<app_link::AppLink> link) {
  return [link = std::move(link)](std::string_view event, const json::Value& payload) {
    auto app = link->get();
    if (!app)
      return;
    // A page that cannot take the event changes nothing for the agent service.
    (void)app->emit(event, nlohmann::json(payload));
  };
}

std::expected<std::shared_ptr<sidecar::SidecarSupervisor>, std::string> make_supervisor(
    std::shared_ptr<async_runtime::Runtime> runtime, std::shared_ptr<app_link::AppLink> link,
    std::filesystem::path app_data_dir) {
  sidecar::SupervisorConfig config;
  config.runtime = std::move(runtime);
  config.app_data_dir = std::move(app_data_dir);
  config.emit = page_event_sink(std::move(link));
  return sidecar::SidecarSupervisor::create(std::move(config));
}

platform::Builder register_native_services(platform::Builder builder,
                                           const NativeServices& services) {
  // handle_run_event lets an exit request through when it finds no coordinator, so without this
  // registration the application would end with no shutdown task.
  builder.manage(std::make_shared<app_exit::ApplicationExitCoordinator>(services.shutdown));
  builder.manage(std::make_shared<main_window_startup::MainWindowReveal>());
  builder.manage(services.supervisor);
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

platform::Builder register_builder(platform::Builder builder, const NativeServices& services) {
  builder = app_exit_menu::register_menu(std::move(builder));
  builder.plugin(
      platform::single_instance_plugin([](platform::App& app, std::vector<std::string> args,
                                          std::string /*cwd*/) { on_second_launch(app, args); }));
  builder.plugin(platform::opener_plugin());
  builder.plugin(platform::dialog_plugin());
  builder.plugin(platform::shell_plugin());
  builder.plugin(platform::updater_plugin());
  builder.plugin(platform::notification_plugin());
  builder = register_native_services(std::move(builder), services);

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
    // The failure callback borrows the local `app` by reference, so on_window_event may call it
    // but must not keep it past its own return.
    main_window_startup::on_window_event(**state, window, event, [&](const std::string& text) {
      main_window_startup::fail_after_setup(*app, text);
    });
  });
  return builder;
}

}  // namespace caldermoss::app_services
