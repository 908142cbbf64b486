#include "maintenance/running/running.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::maintenance::running {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// One held flock of /proc/locks: "1: FLOCK  ADVISORY  READ  1234 08:02:131073 0 EOF". A waiter
// ("1: -> FLOCK ...") holds nothing.
struct Held {
  pid_t pid = 0;
  std::string file;  // major:minor:inode, as the kernel names the locked file
  std::string inode;
};

std::optional<Held> parse_flock(const std::string& line) {
  std::istringstream in(line);
  std::string number, type, mode, access, pid, file;
  if (!(in >> number >> type) || type != "FLOCK" || !(in >> mode >> access >> pid >> file))
    return std::nullopt;
  Held held;
  const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), held.pid);
  const auto colon = file.rfind(':');
  if (ec != std::errc() || end != pid.data() + pid.size() || colon == std::string::npos)
    return std::nullopt;
  held.inode = file.substr(colon + 1);
  held.file = std::move(file);
  return held;
}

// The real user of process `pid`, from its status, which stays readable when the rest is hidden.
std::optional<uid_t> user_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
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

void hold_while_running() noexcept {
  std::array<char, 4096> target{};
  const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size() - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size() - 1)
    return;
  const std::string_view path(target.data(), static_cast<std::size_t>(n));
  // A program run from a memory file has no folder of its own.
  const auto slash = path.rfind('/');
  if (path.starts_with("/memfd:") || slash == std::string_view::npos)
    return;
  target[slash == 0 ? 1 : slash] = '\0';
  int fd = ::open(target.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  // Never one of 0-2, which a start with them closed opens on /dev/null.
  if (fd <= STDERR_FILENO) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    if (moved < 0)
      return;
    fd = moved;
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    ::close(fd);
  // Otherwise left open: the kernel lets go of the lock when the process ends.
}

std::expected<std::vector<pid_t>, std::error_code> holders_of_this_user(
    const std::filesystem::path& folder) {
  const unique_fd::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0)
    return std::unexpected(last_error());
  // A lock of our own on the folder shows how the kernel names it: the device it prints is the
  // file system's, which stat does not always give (a btrfs subvolume has one of its own).
  int rc = 0;
  do {
    rc = ::flock(fd.get(), LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return std::unexpected(last_error());
  std::ifstream locks("/proc/locks");
  if (!locks)
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  const pid_t self = ::getpid();
  const std::string inode = std::to_string(st.st_ino);
  std::set<std::string> ours;
  std::vector<Held> others;
  for (std::string line; std::getline(locks, line);) {
    auto held = parse_flock(line);
    if (!held || held->inode != inode)
      continue;
    if (held->pid == self)
      ours.insert(held->file);
    else if (held->pid > 0)  // 0: a process this /proc does not show
      others.push_back(std::move(*held));
  }
  if (locks.bad())
    return std::unexpected(std::make_error_code(std::errc::io_error));
  const uid_t user = ::getuid();
  std::vector<pid_t> holders;
  for (const Held& held : others) {
    if (ours.contains(held.file) && user_of(held.pid) == user)
      holders.push_back(held.pid);
  }
  return holders;
}

bool hidden_copy_runs() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty())
    return false;
  const auto holders = holders_of_this_user(self.parent_path());
  if (!holders)
    return false;
  for (const pid_t pid : *holders) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const unique_fd::UniqueFd listed(::open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed && errno == EACCES)
      return true;
  }
  return false;
}

}  // namespace caldermoss::maintenance::running
