/*
 * Records a restart request in a shared flag and, when asked later, arranges the installed
 * program's start with this process's arguments.
 */
#include "shell/app/restart/app_restart.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "updater/updater.hpp"

namespace caldermoss::app_restart {

std::shared_ptr<updates::update_install::AppRestart> RestartRequest::hook() const {
  auto restart = std::make_shared<updates::update_install::AppRestart>();
  restart->restart = [requested = requested_](const platform::App& app) {
    // The flag is set before the exit is requested, so whoever acts on that exit can already see
    // it.
    requested->store(true, std::memory_order_release);
    app.exit(0);
  };
  return restart;
}

void RestartRequest::replace_process() const {
  // Our own arguments, as the kernel keeps them.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Each argument ends in a NUL: "app\0-x\0" gives "app" and "-x", and an empty argument between
  // two NULs is kept.
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  if (args.empty())
    args.emplace_back("app");
  const auto program = platform::updater::installation_root() / "bin" / "app";
  if (!platform::updater::start_after_exit(program, args))
    log::always("Caldermoss could not start again after the update.");
}

}  // namespace caldermoss::app_restart
