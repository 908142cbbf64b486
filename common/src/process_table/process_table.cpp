#include "process_table/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>

#include "result/try.hpp"

namespace caldermoss::process_table {
namespace {

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<Stat> parse(std::string_view line) {
  // "pid (comm) state ppid pgrp ...": comm may hold anything, ")" and spaces included, so the
  // fields are counted from its last ')'.
  const auto open = line.find(" (");
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  const auto pid = number<pid_t>(line.substr(0, open));
  std::string_view rest = line.substr(close + 1);
  // From field 3 (state) to field 22 (start time).
  constexpr std::size_t kFields = 20;
  std::array<std::string_view, kFields> fields;
  for (auto& field : fields) {
    if (!rest.starts_with(' '))
      return std::nullopt;
    rest.remove_prefix(1);
    const auto space = rest.find_first_of(" \n");
    field = rest.substr(0, space);
    rest.remove_prefix(field.size());
  }
  if (fields[0].size() != 1)
    return std::nullopt;
  const auto parent = number<pid_t>(fields[1]);
  const auto group = number<pid_t>(fields[2]);
  const auto session = number<pid_t>(fields[3]);
  const auto start = number<std::uint64_t>(fields[19]);
  if (!pid || !parent || !group || !session || !start)
    return std::nullopt;
  return Stat{*pid, fields[0][0], *parent, *group, *start, *session};
}

namespace {

std::optional<Stat> read_at(const std::string& path) {
  const unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::nullopt;
  // The kernel gives the whole line in one read; it is far shorter than this.
  std::array<char, 4096> buffer{};
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0)
    return std::nullopt;
  return parse(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<Stat> read(pid_t pid) {
  return read_at("/proc/" + std::to_string(pid) + "/stat");
}

std::optional<Stat> read_self() {
  return read_at("/proc/self/stat");
}

std::expected<std::vector<Stat>, std::error_code> live_members(pid_t group) {
  auto listed = processes();
  if (!listed)
    return std::unexpected(listed.error());
  std::vector<Stat> found;
  for (const pid_t pid : *listed) {
    // One that went since the listing is not a member any more.
    if (auto process = read(pid); process && process->group == group && process->live())
      found.push_back(*process);
  }
  return found;
}

std::expected<std::vector<pid_t>, std::error_code> processes() {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc)
    return std::unexpected(last_error());
  std::vector<pid_t> found;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) {
      if (errno != 0)
        return std::unexpected(last_error());
      return found;
    }
    if (const auto pid = number<pid_t>(entry->d_name); pid && *pid > 0)
      found.push_back(*pid);
  }
}

std::expected<std::int64_t, std::error_code> pid_max() {
  const unique_fd::UniqueFd fd(::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(last_error());
  std::array<char, 32> buffer{};
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return std::unexpected(last_error());
  std::string_view text(buffer.data(), static_cast<std::size_t>(n));
  if (text.ends_with('\n'))
    text.remove_suffix(1);
  const auto value = number<std::int64_t>(text);
  if (!value || *value < 2)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return *value;
}

std::optional<pid_t> recorded_id(std::int64_t value) {
  const auto limit = pid_max();
  if (!limit || value < 2 || value >= *limit)
    return std::nullopt;
  return static_cast<pid_t>(value);
}

std::expected<bool, std::error_code> environment_holds(pid_t pid, std::string_view entry) {
  const auto carries = environment_carries(pid, entry);
  if (!carries)
    return std::unexpected(carries.error());
  return *carries == Carries::yes;
}

namespace {

// A buffer another program's bytes pass through: they may hold its secrets, so it is wiped
// before it is given back.
template <std::size_t N>
struct WipedBuffer {
  std::array<char, N> bytes{};
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

// /proc/<pid>/<name>, open for reading.
std::expected<unique_fd::UniqueFd, std::error_code> open_of(pid_t pid, std::string_view name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(last_error());
  return fd;
}

// One read into `into`, again when interrupted: 0 at the end.
std::expected<std::size_t, std::error_code> read_into(int fd, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return std::unexpected(last_error());
  }
}

// The NSpid line of the status file at `path`.
std::expected<std::vector<pid_t>, std::error_code> namespace_ids_at(const std::string& path) {
  const unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(last_error());
  // A status file is a couple of kilobytes: more than this is not one.
  std::array<char, 16384> buffer{};
  std::size_t filled = 0;
  for (;;) {
    CALDERMOSS_TRY(n, read_into(fd.get(), std::span(buffer).subspan(filled)));
    if (n == 0)
      break;
    filled += n;
    if (filled == buffer.size())
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  constexpr std::string_view kLine = "\nNSpid:";
  std::string_view rest(buffer.data(), filled);
  const auto at = rest.find(kLine);
  if (at == std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  rest.remove_prefix(at + kLine.size());
  rest = rest.substr(0, rest.find('\n'));
  std::vector<pid_t> ids;
  for (;;) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    const auto word = rest.substr(0, rest.find_first_of(" \t"));
    const auto id = number<pid_t>(word);
    if (!id || *id <= 0)
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    ids.push_back(*id);
    rest.remove_prefix(word.size());
  }
  if (ids.empty())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return ids;
}

}  // namespace

std::expected<std::vector<pid_t>, std::error_code> namespace_ids(pid_t pid) {
  return namespace_ids_at("/proc/" + std::to_string(pid) + "/status");
}

std::expected<std::vector<pid_t>, std::error_code> own_namespace_ids() {
  return namespace_ids_at("/proc/self/status");
}

std::expected<bool, std::error_code> argument_is(pid_t pid, std::size_t index,
                                                 std::string_view text) {
  CALDERMOSS_TRY(found, argument_among(pid, index, std::span<const std::string_view>(&text, 1)));
  return found.has_value();
}

std::expected<std::optional<std::size_t>, std::error_code> argument_among(
    pid_t pid, std::size_t index, std::span<const std::string_view> texts) {
  CALDERMOSS_TRY(fd, open_of(pid, "cmdline"));
  // Only the first part is read: an argument past it matches nothing.
  WipedBuffer<8192> buffer;
  std::size_t filled = 0;
  while (filled < buffer.bytes.size()) {
    CALDERMOSS_TRY(n, read_into(fd.get(), std::span(buffer.bytes).subspan(filled)));
    if (n == 0)
      break;
    filled += n;
  }
  std::string_view rest(buffer.bytes.data(), filled);
  for (std::size_t at = 0;; ++at) {
    const auto end = rest.find('\0');
    if (end == std::string_view::npos)
      return std::nullopt;
    if (at == index) {
      const auto found = std::ranges::find(texts, rest.substr(0, end));
      if (found == texts.end())
        return std::nullopt;
      return static_cast<std::size_t>(found - texts.begin());
    }
    rest.remove_prefix(end + 1);
  }
}

namespace {

// Whether the process is in the middle of an exec: its new memory is in place (it has a size) but
// its program is not laid out in it yet (no code start until then). A kernel thread or an ended
// process has no memory; the code start of a process this one may not trace reads as 1.
bool exec_under_way(pid_t pid) {
  const unique_fd::UniqueFd fd(
      ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return false;
  std::array<char, 4096> buffer{};
  const auto n = read_into(fd.get(), buffer);
  if (!n)
    return false;
  std::string_view line(buffer.data(), *n);
  // Counted from the last ')', as comm may hold anything: field 23 is the size, 26 the code start.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos)
    return false;
  std::string_view rest = line.substr(close + 1);
  std::optional<std::uint64_t> size, code;
  for (int field = 3; field <= 26; ++field) {
    if (!rest.starts_with(' '))
      return false;
    rest.remove_prefix(1);
    const auto value = rest.substr(0, rest.find_first_of(" \n"));
    rest.remove_prefix(value.size());
    if (field == 23)
      size = number<std::uint64_t>(value);
    else if (field == 26)
      code = number<std::uint64_t>(value);
  }
  return size && code && *size != 0 && *code == 0;
}

std::expected<Carries, std::error_code> read_carries(pid_t pid, std::string_view entry) {
  CALDERMOSS_TRY(fd, open_of(pid, "environ"));
  // Another program's environment is matched as it streams past, never kept.
  WipedBuffer<16384> buffer;
  // The variables, each ended by a NUL; the kernel caps the whole at a few MiB.
  constexpr std::size_t kCap = std::size_t{16} << 20;
  std::size_t total = 0;
  // How much of `entry` the variable read so far matches; npos once it cannot be `entry`.
  std::size_t matched = 0;
  for (;;) {
    CALDERMOSS_TRY(n, read_into(fd.get(), buffer.bytes));
    if (n == 0)
      break;
    total += n;
    if (total > kCap)
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    for (const char c : std::span(buffer.bytes.data(), n)) {
      if (c == '\0') {
        if (matched == entry.size())
          return Carries::yes;
        matched = 0;
      } else if (matched != std::string_view::npos && matched < entry.size() &&
                 entry[matched] == c) {
        ++matched;
      } else {
        matched = std::string_view::npos;
      }
    }
  }
  if (total == 0)
    return Carries::empty;
  return matched == entry.size() ? Carries::yes : Carries::no;
}

}  // namespace

std::expected<Carries, std::error_code> environment_carries(pid_t pid, std::string_view entry) {
  CALDERMOSS_TRY(first, read_carries(pid, entry));
  if (first != Carries::empty)
    return first;
  // Asked after the read: an exec that ended in between is over by now, and its environment is
  // read again.
  if (exec_under_way(pid))
    return Carries::empty;
  CALDERMOSS_TRY(again, read_carries(pid, entry));
  return again == Carries::empty ? Carries::no : again;
}

std::expected<unique_fd::UniqueFd, std::error_code> open_pidfd(pid_t pid) {
  if (pid < 1)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0)
    return std::unexpected(last_error());
  return unique_fd::UniqueFd(static_cast<int>(fd));  // close-on-exec from the start
}

std::expected<void, std::error_code> send_signal(const unique_fd::UniqueFd& pidfd, int signal) {
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) != 0)
    return std::unexpected(last_error());
  return {};
}

bool exited(const unique_fd::UniqueFd& pidfd) {
  // A pidfd reads ready once its process has exited; one that cannot be asked is taken as ended,
  // which proves nothing about its id.
  pollfd wait{pidfd.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&wait, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

bool holds_id(const unique_fd::UniqueFd& pidfd) {
  // Signal 0 finds the process until it is reaped, and asks nothing of it.
  const auto asked = send_signal(pidfd, 0);
  return asked || asked.error() == std::errc::operation_not_permitted;
}

std::optional<bool> stopped(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task";
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(path.c_str()), ::closedir);
  if (!tasks)
    return std::nullopt;
  bool any = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(tasks.get());
    if (entry == nullptr)
      break;
    const auto task = number<pid_t>(entry->d_name);
    if (!task)
      continue;
    // A thread's stat has the process's form; one that went meanwhile has ended.
    const auto now = read_at(path + "/" + entry->d_name + "/stat");
    if (!now)
      continue;
    any = true;
    if (now->state != 'T' && now->state != 't' && now->live())
      return false;
  }
  if (errno != 0 || !any)
    return std::nullopt;
  return true;
}

std::vector<pid_t> file_locks(dev_t dev, ino_t ino) {
  std::vector<pid_t> pids;
  std::ifstream listed("/proc/locks");
  std::string line;
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's line has "->" after the number.
  for (int lines = 0; lines < 1'000'000 && std::getline(listed, line); ++lines) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind;
    if (kind == "->")
      continue;
    fields >> mode >> access >> pid >> file;
    const auto first = file.find(':');
    const auto second = file.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos)
      continue;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    std::uint64_t inode = 0;
    const char* text = file.data();
    if (std::from_chars(text, text + first, major_number, 16).ec != std::errc() ||
        std::from_chars(text + first + 1, text + second, minor_number, 16).ec != std::errc() ||
        std::from_chars(text + second + 1, text + file.size(), inode).ec != std::errc())
      continue;
    if (major_number != major(dev) || minor_number != minor(dev) ||
        inode != static_cast<std::uint64_t>(ino))
      continue;
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), id);
    pids.push_back(
        ec == std::errc() && end == pid.data() + pid.size() && id > 0 ? static_cast<pid_t>(id) : 0);
  }
  return pids;
}

}  // namespace caldermoss::process_table
