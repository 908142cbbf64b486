#include "maintenance/running/running.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "owned_files/owned_files.hpp"
#include "process_table/process_table.hpp"
#include "unique_fd/unique_fd.hpp"
#include "unix_socket/claim_record.hpp"
#include "unix_socket/instance_claim.hpp"

namespace caldermoss::maintenance::running {
namespace {

constexpr std::string_view kUnreachable =
    "Caldermoss couldn’t tell whether it is open: the data folder {} cannot be reached ({}). "
    "Check the folder’s permissions, then try again.";

// The real user of the process `pid` (a folder of `proc`), from its status: one read, as the
// line comes long before the end of the first block.
std::optional<uid_t> real_user(int proc, const std::string& pid) {
  const unique_fd::UniqueFd status(::openat(proc, (pid + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!status)
    return std::nullopt;
  std::array<char, 1024> buffer{};
  ssize_t n = 0;
  do {
    n = ::read(status.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0)
    return std::nullopt;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
  const auto line = text.find("\nUid:\t");
  if (line == std::string_view::npos)
    return std::nullopt;
  const char* first = text.data() + line + 6;
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), uid);
  if (ec != std::errc() || end == first)
    return std::nullopt;
  return uid;
}

// Whether the process `pid` may be of `user`, from its folder's owner alone, which costs no read:
// its effective user, or root while it keeps itself out of dumps as the helpers do. Another owner
// is another user's process.
bool may_run_as(int proc, const std::string& pid, uid_t user) {
  struct stat st {};
  if (::fstatat(proc, pid.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  return st.st_uid == user || st.st_uid == 0;
}

}  // namespace

std::expected<bool, std::string> copy_runs_on(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto real = std::filesystem::canonical(data_dir, ec);
  // No folder holds no claim; one that cannot be reached could hold one.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    return false;
  if (ec)
    return std::unexpected(fmt::format(kUnreachable, data_dir.string(), ec.message()));
  // A lock of a program that is no copy is said as a start says it, never as a copy to quit.
  auto held = platform::detail::copy_holds_claim(real);
  if (!held)
    return std::unexpected(std::move(held.error().message));
  // A copy no start here can reach is said as a start says it: nothing here can ask it to quit.
  if (*held) {
    const unique_fd::UniqueFd fd(::open((real / platform::detail::kInstanceClaimName).c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd && platform::detail::holder_of(fd.get()).kind == platform::detail::HolderKind::elsewhere)
      return std::unexpected(std::string(platform::detail::kNotAnsweringText));
  }
  return *held;
}

std::optional<bool> claim_open_elsewhere(const std::filesystem::path& data_dir) {
  const auto path = data_dir / platform::detail::kInstanceClaimName;
  const unique_fd::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
  if (!owned_files::leases_are_local(fd.get()))
    return std::nullopt;
  // An open elsewhere while the lease is held signals its holder, SIGIO by default, which would
  // end the process; SIGURG is ignored unless a program asks for it.
  if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0)
    return std::nullopt;
  if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0)
    return errno == EAGAIN ? std::optional<bool>(true) : std::nullopt;
  (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  return false;
}

bool hidden_helper_runs(std::span<const std::string_view> flags) {
  const unique_fd::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto listed = process_table::processes();
  if (!proc || !listed)
    return false;
  const pid_t self = ::getpid();
  const uid_t user = ::getuid();
  for (const pid_t pid : *listed) {
    if (pid == self)
      continue;
    const std::string name = std::to_string(pid);
    if (!may_run_as(proc.get(), name, user))
      continue;
    // The first argument after the program and the status stay readable when the rest is hidden.
    const auto flag = process_table::argument_among(pid, 1, flags);
    if (!flag || !*flag || real_user(proc.get(), name) != user)
      continue;
    const unique_fd::UniqueFd fds(
        ::openat(proc.get(), (name + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds && errno == EACCES)
      return true;
  }
  return false;
}

}  // namespace caldermoss::maintenance::running
