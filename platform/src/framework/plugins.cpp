#include "framework/plugins.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "json/strict_json.hpp"
#include "log/log.hpp"
#include "process/process.hpp"
#include "text/ascii.hpp"
#include "unique_fd/unique_fd.hpp"

extern char** environ;

namespace caldermoss::platform {
namespace {

#ifdef CALDERMOSS_DIALOG_TEST_OVERRIDE
// A test of the whole application answers its dialogs from a file: a JSON array whose entries
// are null (cancelled), the list of paths picked or the label of the button clicked, in the order
// the dialogs are shown.
void script_from_test_file(Dialogs& dialogs) {
  const char* path = std::getenv("CALDERMOSS_TEST_DIALOG_ANSWERS");
  if (path == nullptr)
    return;
  unique_fd::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  char chunk[4096];
  ssize_t n = 0;
  while (fd && (n = ::read(fd.get(), chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (!fd || n < 0) {
    if (errno == ENOENT)
      log::warn("Ignoring the dialog answers: {} was not found.", path);
    else
      log::warn("Ignoring the dialog answers: {} could not be read: {}", path,
                std::strerror(errno));
    return;
  }
  auto answers = json::parse(text);
  if (!answers || !answers->is_array()) {
    log::warn("Ignoring the dialog answers: {} is not a JSON array.", path);
    return;
  }
  for (const auto& entry : *answers) {
    std::vector<std::filesystem::path> picked;
    if (entry.is_array()) {
      for (const auto& p : entry) {
        if (p.is_string())
          picked.emplace_back(p.get<std::string>());
      }
    }
    if (entry.is_string())
      dialogs.script(DialogAnswer::clicked(entry.get<std::string>()));
    else
      dialogs.script(entry.is_null() ? DialogAnswer::cancel() : DialogAnswer::picked(picked));
  }
}
#endif

}  // namespace

std::expected<void, std::string> start_detached(std::vector<std::string> argv) {
  if (argv.empty())
    return std::unexpected(std::string("no program to run"));
  // An opener hands the URL to the desktop session, which it finds through the session's own
  // variables: it gets this process's environment, given explicitly.
  process::LaunchOptions options;
  std::string_view path_list;
  for (char** e = environ; e && *e; ++e) {
    options.environment.emplace_back(*e);
    if (std::string_view(*e).starts_with("PATH="))
      path_list = std::string_view(*e).substr(5);
  }
  const auto program = process::find_program(argv[0], path_list);
  if (!program) {
    return std::unexpected(
        fmt::format("{} could not be started: {}", argv[0], std::strerror(ENOENT)));
  }
  options.executable = *program;
  const std::string name = argv[0];
  options.argv = std::move(argv);
  // The handler may stay for as long as the browser it starts: it is the user's, not ours.
  if (auto started = process::spawn_detached(std::move(options)); !started)
    return std::unexpected(
        fmt::format("{} could not be started: {}", name, started.error().message));
  return {};
}

Opener::Opener(ProgramRunner runner) : runner_(std::move(runner)) {}

std::expected<void, std::string> Opener::open_url(std::string_view url) {
  auto lower = text::ascii_lower(url.substr(0, 8));
  bool allowed =
      lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:");
  if (!allowed)
    return std::unexpected(std::string("only web and mail links can be opened"));
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(std::string("the link contains control characters"));
    }
  }
  return runner_({"xdg-open", std::string(url)});
}

std::expected<void, std::string> Opener::open_path(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return std::unexpected(std::string("the path is not absolute"));
  return runner_({"xdg-open", path.lexically_normal().string()});
}

std::expected<void, std::string> Opener::reveal_item_in_dir(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return std::unexpected(std::string("the path is not absolute"));
  auto normal = path.lexically_normal();
  if (normal.has_filename() == false)
    normal = normal.parent_path();
  auto dir = normal.parent_path();
  if (dir.empty())
    dir = "/";
  return runner_({"xdg-open", dir.string()});
}

Plugin opener_plugin(ProgramRunner runner) {
  return Plugin{"opener", [runner = std::move(runner)](App& app) -> std::expected<void, Error> {
                  app.manage(std::make_shared<Opener>(runner));
                  return {};
                }};
}

DialogAnswer Dialogs::show(DialogRequest request) {
  locking::Lock lock(mutex_);
  shown_.push_back(std::move(request));
  if (script_.empty())
    return DialogAnswer::cancel();
  DialogAnswer a = std::move(script_.front());
  script_.erase(script_.begin());
  return a;
}

void Dialogs::script(DialogAnswer answer) {
  locking::Lock lock(mutex_);
  script_.push_back(std::move(answer));
}

std::vector<DialogRequest> Dialogs::shown() const {
  locking::Lock lock(mutex_);
  return shown_;
}

Plugin dialog_plugin() {
  return Plugin{"dialog", [](App& app) -> std::expected<void, Error> {
                  auto dialogs = std::make_shared<Dialogs>();
#ifdef CALDERMOSS_DIALOG_TEST_OVERRIDE
                  script_from_test_file(*dialogs);
#endif
                  app.manage(std::move(dialogs));
                  return {};
                }};
}

Dialogs& launch_dialogs() {
  static Dialogs* const dialogs = [] {
    auto* made = new Dialogs();  // never destroyed: a late caller must still find it
#ifdef CALDERMOSS_DIALOG_TEST_OVERRIDE
    script_from_test_file(*made);
#endif
    return made;
  }();
  return *dialogs;
}

std::expected<void, std::string> Notifications::send(Notification notification) {
  locking::Lock lock(mutex_);
  if (permission_ != NotificationPermission::granted) {
    return std::unexpected(std::string("notifications are not allowed"));
  }
  delivered_.push_back(std::move(notification));
  return {};
}

NotificationPermission Notifications::permission() const {
  locking::Lock lock(mutex_);
  return permission_;
}

NotificationPermission Notifications::request_permission() {
  locking::Lock lock(mutex_);
  // Headless: nobody can be asked, so a pending prompt stays pending.
  return permission_;
}

void Notifications::set_permission(NotificationPermission permission) {
  locking::Lock lock(mutex_);
  permission_ = permission;
}

std::vector<Notification> Notifications::delivered() const {
  locking::Lock lock(mutex_);
  return delivered_;
}

Plugin notification_plugin() {
  return Plugin{"notification", [](App& app) -> std::expected<void, Error> {
                  app.manage(std::make_shared<Notifications>());
                  return {};
                }};
}

Plugin shell_plugin() {
  return Plugin{"shell", {}};
}
Plugin updater_plugin() {
  return Plugin{"updater", {}};
}

}  // namespace caldermoss::platform
