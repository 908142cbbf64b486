#include "maintenance/running/running.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "process_table/process_table.hpp"
#include "unique_fd/unique_fd.hpp"
#include "unix_socket/instance_claim.hpp"

namespace caldermoss::maintenance::running {
namespace {

// The real user of the process whose folder is `proc`, from its status.
std::optional<uid_t> user_of(const std::string& proc) {
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:"))
      continue;
    std::istringstream in(line.substr(4));
    unsigned long uid = 0;
    if (in >> uid)
      return static_cast<uid_t>(uid);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool copy_runs_on(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto real = std::filesystem::canonical(data_dir, ec);
  if (ec)
    return !(ec == std::errc::no_such_file_or_directory);
  const auto held = platform::detail::instance_claim_held(real);
  return !held || *held;
}

bool hidden_helper_runs(std::span<const std::string_view> flags) {
  const auto listed = process_table::processes();
  if (!listed)
    return false;
  const pid_t self = ::getpid();
  const uid_t user = ::getuid();
  for (const pid_t pid : *listed) {
    if (pid == self)
      continue;
    // The first argument after the program and the status stay readable when the rest is hidden.
    const bool helper = std::ranges::any_of(flags, [pid](std::string_view flag) {
      return process_table::argument_is(pid, 1, flag).value_or(false);
    });
    const std::string dir = "/proc/" + std::to_string(pid);
    if (!helper || user_of(dir) != user)
      continue;
    const unique_fd::UniqueFd fds(
        ::open((dir + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds && errno == EACCES)
      return true;
  }
  return false;
}

}  // namespace caldermoss::maintenance::running
