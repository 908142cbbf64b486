#include "maintenance/qualification/app/app.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "framework/app.hpp"
#include "framework/context.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/pending.hpp"
#include "result/try.hpp"

namespace caldermoss::maintenance::qualification {
bool read_quit_command(int fd) {
  std::array<char, kQuitCommand.size()> command{};
  std::size_t got = 0;
  while (got < command.size()) {
    const ssize_t n = ::read(fd, command.data() + got, command.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(command.data(), command.size()) == kQuitCommand;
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
  // A plain thread blocked on the input for as long as nobody writes: it holds the application
  // only weakly, so it never keeps it alive.
  std::thread([weak = platform::WeakApp(app), fd] {
    if (!read_quit_command(fd))
      return;
    auto running = weak.lock();
    if (!running)
      return;
    auto pending = running->state<Pending>();
    if (!pending)
      return;
    if ((*pending)->store(Completion{Completion::Kind::qualification_ack}))
      running->request_exit(0);
  }).detach();
}

std::expected<void, std::string> acknowledge(platform::App& app, bool completed) {
  std::optional<std::filesystem::path> data_dir;
  if (auto resolved = app.path().app_data_dir())
    data_dir = std::move(*resolved);
  return acknowledge_in(data_dir, completed);
}

}  // namespace caldermoss::maintenance::qualification
