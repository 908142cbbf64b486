#include "maintenance/qualification/app/app.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>

#include "async_runtime/readable.hpp"
#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/pending.hpp"
#include "result/try.hpp"

namespace caldermoss::maintenance::qualification {
namespace {

// The listeners outlive the application on purpose: nothing may wait for a harness that never
// writes. Their pool lives as long as the process, whose end stops and joins them.
async_runtime::Runtime& listeners() {
  static async_runtime::Runtime pool;
  return pool;
}

bool read_quit_command(int fd, const std::stop_token& stop) {
  std::array<char, kQuitCommand.size()> command{};
  std::size_t got = 0;
  while (got < command.size()) {
    if (!async_runtime::wait_readable(fd, stop))
      return false;
    const ssize_t n = ::read(fd, command.data() + got, command.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(command.data(), command.size()) == kQuitCommand;
}

}  // namespace

bool read_quit_command(int fd) {
  return read_quit_command(fd, {});
}

std::expected<plan::Profile, std::string> profile(platform::Context& context) {
  const std::string& id = context.config.identifier;
  CALDERMOSS_TRY(found, plan::Profile::current(id));
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(std::string(texts::kUnexpectedEntry));
  CALDERMOSS_CHECK(checked_mac_installation(executable, id, found.data));
  // The framework finds both directories as <data home>/<identifier>: pointing the data home at
  // the profile's parent makes every later lookup, in this process and its children, agree.
  if (::setenv("XDG_DATA_HOME", found.data.parent_path().c_str(), 1) != 0)
    return std::unexpected(std::string(texts::kCleanup));
  found.local_data = found.data;
  return found;
}

void listen(platform::App& app) {
  listen(app, STDIN_FILENO);
}

void listen(platform::App& app, int fd) {
  // Blocked on the input for as long as nobody writes: it holds the application only weakly, so
  // it never keeps it alive.
  (void)listeners().spawn([weak = platform::WeakApp(app), fd](std::stop_token stop) {
    if (!read_quit_command(fd, stop))
      return;
    auto running = weak.lock();
    if (!running)
      return;
    auto pending = running->state<Pending>();
    if (!pending)
      return;
    if ((*pending)->store(Completion{Completion::Kind::qualification_ack}))
      running->request_exit(0);
  });
}

std::expected<void, std::string> acknowledge(platform::App& app, bool completed) {
  std::optional<std::filesystem::path> data_dir;
  if (auto resolved = app.path().app_data_dir())
    data_dir = std::move(*resolved);
  return acknowledge_in(data_dir, completed);
}

}  // namespace caldermoss::maintenance::qualification
