#include "maintenance/running/running.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "unique_fd/unique_fd.hpp"
#include "unix_socket/instance_claim.hpp"

namespace caldermoss::maintenance::running {
namespace {

// The real user of process `pid`, from its status, which stays readable when the rest is hidden.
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

// Its first argument after the program, which stays readable when the rest is hidden.
std::optional<std::string> first_argument(const std::string& proc) {
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  std::string program, first;
  if (!std::getline(in, program, '\0') || !std::getline(in, first, '\0'))
    return std::nullopt;
  return first;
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
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc)
    return false;
  const std::string self = std::to_string(::getpid());
  const uid_t user = ::getuid();
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos ||
        name == self)
      continue;
    const std::string dir = "/proc/" + std::string(name);
    const auto first = first_argument(dir);
    if (!first || std::ranges::find(flags, *first) == flags.end() || user_of(dir) != user)
      continue;
    const unique_fd::UniqueFd fds(
        ::open((dir + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds && errno == EACCES)
      return true;
  }
  return false;
}

}  // namespace caldermoss::maintenance::running
