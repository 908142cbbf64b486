#include "framework/plugins.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/ascii.hpp"

extern char** environ;

namespace caldermoss::platform {
namespace {

constexpr int kOpenerWaitMs = 10'000;
constexpr int kGraceMs = 2'000;

// Waits for `pid` up to `ms`; true when it ended (and was reaped).
bool wait_for(pid_t pid, int ms, int& status) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
    if (rc == 0)
      return false;
  }
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

}  // namespace

std::expected<void, std::string> spawn_and_wait(std::vector<std::string> argv) {
  if (argv.empty())
    return std::unexpected(std::string("no program to run"));
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(fmt::format("{} could not be started: {}", argv[0], std::strerror(rc)));
  }
  int status = 0;
  if (!wait_for(pid, kOpenerWaitMs, status)) {
    ::kill(-pid, SIGTERM);
    if (!wait_for(pid, kGraceMs, status)) {
      ::kill(-pid, SIGKILL);
      wait_for(pid, -1, status);
    }
    return std::unexpected(fmt::format("{} did not finish in time", argv[0]));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(fmt::format("{} failed", argv[0]));
  }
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
  std::lock_guard lock(mutex_);
  shown_.push_back(std::move(request));
  if (script_.empty())
    return DialogAnswer::cancel();
  DialogAnswer a = std::move(script_.front());
  script_.erase(script_.begin());
  return a;
}

void Dialogs::script(DialogAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

std::vector<DialogRequest> Dialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

Plugin dialog_plugin() {
  return Plugin{"dialog", [](App& app) -> std::expected<void, Error> {
                  app.manage(std::make_shared<Dialogs>());
                  return {};
                }};
}

std::expected<void, std::string> Notifications::send(Notification notification) {
  std::lock_guard lock(mutex_);
  if (permission_ != NotificationPermission::granted) {
    return std::unexpected(std::string("notifications are not allowed"));
  }
  delivered_.push_back(std::move(notification));
  return {};
}

NotificationPermission Notifications::permission() const {
  std::lock_guard lock(mutex_);
  return permission_;
}

NotificationPermission Notifications::request_permission() {
  std::lock_guard lock(mutex_);
  // Headless: nobody can be asked, so a pending prompt stays pending.
  return permission_;
}

void Notifications::set_permission(NotificationPermission permission) {
  std::lock_guard lock(mutex_);
  permission_ = permission;
}

std::vector<Notification> Notifications::delivered() const {
  std::lock_guard lock(mutex_);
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
