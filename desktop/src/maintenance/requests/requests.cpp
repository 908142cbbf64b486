/*
 * Carries a maintenance request from the window that asked to a started action: check the window,
 * ask the user, then call `start`. The command returns an error text to its caller, while the menu
 * route runs the same function in a task and shows the text in a dialog.
 */
#include "maintenance/requests/requests.hpp"

#include <utility>

#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "maintenance/confirmation/confirmation.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/handoff/app/app.hpp"

namespace caldermoss::maintenance {
namespace {

void show_failure(platform::Dialogs& dialogs, const platform::Window& window, std::string text) {
  platform::DialogRequest request;
  request.kind = platform::DialogRequest::Kind::message;
  request.level = platform::DialogRequest::Level::info;
  request.title = "Caldermoss";
  request.text = std::move(text);
  request.buttons = {"OK"};
  request.window = window.label();
  (void)dialogs.show(std::move(request));
}

}  // namespace

std::expected<bool, std::string> request_app_maintenance(platform::Window window, platform::App app,
                                                         Action action,
                                                         platform::Dialogs& dialogs) {
  if (window.label() != kMainWindow)
    return std::unexpected(std::string(texts::kUnexpectedEntry));
  // The window is checked first, so a request from another window never puts a question to the
  // user; declining is `false`, not an error.
  if (!confirmation::in_app(window, action, dialogs))
    return false;
  if (auto started = start(app, action); !started)
    return std::unexpected(std::move(started).error());
  return true;
}

void menu_uninstall(platform::App& app) {
  auto window = app.get_webview_window(kMainWindow);
  if (!window)
    return;
  auto runtime = app.state<async_runtime::Runtime>();
  auto dialogs = app.state<platform::Dialogs>();
  if (!runtime || !dialogs)
    return;
  // The task can outlive this call, so it captures its own copies of the app, the window and the
  // dialogs handle. A declined question has a value and therefore shows nothing.
  const auto task = (*runtime)->spawn([app, window = *window, dialogs = *dialogs] {
    auto asked = request_app_maintenance(window, app, Action::uninstall, *dialogs);
    if (!asked)
      show_failure(*dialogs, window, std::move(asked).error());
  });
  // The menu's choice is answered also when no thread could be made for it.
  if (task.refused())
    show_failure(**dialogs, *window, std::string(platform::kProcessLimitReached));
}

}  // namespace caldermoss::maintenance
