#pragma once

// Headless stand-ins of the framework's plugins. Each plugin registers its service as managed
// state, so application code reaches it with app.state<T>().

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "locking/locking.hpp"

namespace caldermoss::platform {

// --- opener: opens a URL or reveals a path by running `xdg-open` with an argument vector.

// Runs one program with its argument vector (argv[0] is the program); fails with a text.
using ProgramRunner = std::function<std::expected<void, std::string>(std::vector<std::string>)>;

// The default runner: the program found on PATH, started detached (its own session, none of our
// descriptors, never waited for or killed); it succeeds once the program runs.
std::expected<void, std::string> start_detached(std::vector<std::string> argv);

class Opener {
 public:
  explicit Opener(ProgramRunner runner = start_detached);
  // http, https and mailto URLs only.
  std::expected<void, std::string> open_url(std::string_view url);
  // An absolute path, opened with the default application.
  std::expected<void, std::string> open_path(const std::filesystem::path& path);
  // Shows the folder that holds `path` (an absolute path).
  std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path);

 private:
  ProgramRunner runner_;
};

Plugin opener_plugin(ProgramRunner runner = start_detached);

// --- dialog: headless; answers come from a script a test sets, "cancelled" by default.

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  enum class Kind { message, ask, confirm, pick_folder, pick_file, pick_files, save_file };
  enum class Level { info, warning, error };
  Kind kind = Kind::message;
  std::string title;
  std::string text;
  std::optional<std::filesystem::path> default_path;
  std::vector<DialogFilter> filters;
  Level level = Level::info;
  // A message with buttons of its own, in the order they are added; the first is the default.
  std::vector<std::string> buttons;
  // Shown as a sheet of this window; none for a dialog of the application.
  std::optional<std::string> window;
};

struct DialogAnswer {
  bool cancelled = true;
  bool accepted = false;                     // ask and confirm: the user said yes
  std::vector<std::filesystem::path> paths;  // pickers and save
  std::optional<std::string> button;         // the label of the button clicked

  static DialogAnswer cancel() { return {}; }
  static DialogAnswer yes() { return DialogAnswer{false, true, {}, std::nullopt}; }
  static DialogAnswer no() { return DialogAnswer{false, false, {}, std::nullopt}; }
  static DialogAnswer picked(std::vector<std::filesystem::path> chosen) {
    return DialogAnswer{false, true, std::move(chosen), std::nullopt};
  }
  static DialogAnswer clicked(std::string label) {
    return DialogAnswer{false, false, {}, std::move(label)};
  }
};

class Dialogs {
 public:
  // Blocks until answered; headless it answers at once from the script.
  DialogAnswer show(DialogRequest request);
  // Queues the answer of the next dialog.
  void script(DialogAnswer answer);
  std::vector<DialogRequest> shown() const;

 private:
  mutable locking::Mutex mutex_;
  std::vector<DialogAnswer> script_ CALDERMOSS_GUARDED_BY(mutex_);
  std::vector<DialogRequest> shown_ CALDERMOSS_GUARDED_BY(mutex_);
};

Plugin dialog_plugin();

// The dialogs of code that runs before any application is built (launch-time questions). One per
// process, answered like the plugin's.
Dialogs& launch_dialogs();

// --- notification: records what would be shown.

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> identifier;
};

enum class NotificationPermission { granted, denied, prompt };

class Notifications {
 public:
  std::expected<void, std::string> send(Notification notification);
  NotificationPermission permission() const;
  NotificationPermission request_permission();
  void set_permission(NotificationPermission permission);  // tests
  std::vector<Notification> delivered() const;

 private:
  mutable locking::Mutex mutex_;
  NotificationPermission permission_ CALDERMOSS_GUARDED_BY(mutex_) =
      NotificationPermission::granted;
  std::vector<Notification> delivered_ CALDERMOSS_GUARDED_BY(mutex_);
};

Plugin notification_plugin();

// --- shell (child processes) and updater: registered; nothing uses them yet.
Plugin shell_plugin();
Plugin updater_plugin();

}  // namespace caldermoss::platform
