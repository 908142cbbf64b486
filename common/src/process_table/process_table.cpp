#include "process_table/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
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

// How long one of the clock ticks /proc counts starts in lasts.
std::chrono::nanoseconds clock_tick() {
  static const std::chrono::nanoseconds tick = [] {
    const long per_second = ::sysconf(_SC_CLK_TCK);
    return std::chrono::nanoseconds(per_second > 0 ? 1'000'000'000 / per_second : 10'000'000);
  }();
  return tick;
}

ClockOffsets read_own_clock_offsets() {
  // The offsets file shows the namespace the process's children are made in; that is its own
  // unless it made another one and stayed outside.
  struct stat own {};
  struct stat children {};
  if (::stat("/proc/self/ns/time", &own) != 0 ||
      ::stat("/proc/self/ns/time_for_children", &children) != 0 || own.st_ino != children.st_ino ||
      own.st_dev != children.st_dev)
    return {};
  const unique_fd::UniqueFd fd(::open("/proc/self/timens_offsets", O_RDONLY | O_CLOEXEC));
  if (!fd)
    return {};
  std::array<char, 512> buffer{};
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    filled += static_cast<std::size_t>(n);
    if (filled == buffer.size())
      return {};
  }
  return parse_clock_offsets(std::string_view(buffer.data(), filled)).value_or(ClockOffsets{});
}

}  // namespace

std::optional<ClockOffsets> parse_clock_offsets(std::string_view text) {
  ClockOffsets out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::array<std::string_view, 3> words;
    for (auto& word : words) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos)
        return std::nullopt;
      line.remove_prefix(start);
      word = line.substr(0, line.find(' '));
      line.remove_prefix(word.size());
    }
    if (line.find_first_not_of(' ') != std::string_view::npos)
      return std::nullopt;
    const auto seconds = number<std::int64_t>(words[1]);
    const auto nanoseconds = number<std::int64_t>(words[2]);
    if (!seconds || !nanoseconds || *nanoseconds < 0 || *nanoseconds >= 1'000'000'000 ||
        *seconds > std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1 ||
        *seconds < std::numeric_limits<std::int64_t>::min() / 1'000'000'000 + 1)
      return std::nullopt;
    const std::chrono::nanoseconds offset =
        std::chrono::seconds(*seconds) + std::chrono::nanoseconds(*nanoseconds);
    // A clock this code does not know of moves no start.
    if (words[0] == "monotonic")
      out.monotonic = offset;
    else if (words[0] == "boottime")
      out.boottime = offset;
  }
  return out;
}

namespace {

// Read once per process: a process changes its own time namespace only when it enters one alone
// (setns refuses one with threads), and a forked child may be in another, so it reads again.
struct OffsetsKnown {
  std::atomic<bool> known{false};
  std::atomic<std::int64_t> monotonic{0};
  std::atomic<std::int64_t> boottime{0};
};

OffsetsKnown& offsets_known() {
  static OffsetsKnown cache;
  static const int forgotten_in_children =
      ::pthread_atfork(nullptr, nullptr, [] { offsets_known().known = false; });
  (void)forgotten_in_children;
  return cache;
}

}  // namespace

ClockOffsets own_clock_offsets() {
  auto& cache = offsets_known();
  if (!cache.known.load(std::memory_order_acquire)) {
    // Two threads that read it at once read the same.
    const ClockOffsets read = read_own_clock_offsets();
    cache.monotonic.store(read.monotonic.count(), std::memory_order_relaxed);
    cache.boottime.store(read.boottime.count(), std::memory_order_relaxed);
    cache.known.store(true, std::memory_order_release);
  }
  return ClockOffsets{std::chrono::nanoseconds(cache.monotonic.load(std::memory_order_relaxed)),
                      std::chrono::nanoseconds(cache.boottime.load(std::memory_order_relaxed))};
}

std::uint64_t machine_ticks(std::uint64_t seen, std::chrono::nanoseconds offset,
                            std::chrono::nanoseconds tick) {
  if (offset.count() == 0 || tick.count() <= 0)
    return seen;
  const auto length = static_cast<std::uint64_t>(tick.count());
  // The kernel adds the offset to the start in 64 bits, where a start before a negative offset's
  // zero wraps round, and rounds the sum down to its tick: taken back in the same 64 bits, any
  // true start is below 2^63, and what is past it was just short of 0.
  const std::uint64_t at = seen * length - static_cast<std::uint64_t>(offset.count());
  if (at >= std::uint64_t{1} << 63)
    return 0;
  return (at + length / 2) / length;
}

std::uint64_t namespace_ticks(std::uint64_t ticks, std::chrono::nanoseconds offset,
                              std::chrono::nanoseconds tick) {
  if (offset.count() == 0 || tick.count() <= 0)
    return ticks;
  const auto length = static_cast<std::uint64_t>(tick.count());
  // As the kernel counts it.
  return (ticks * length + static_cast<std::uint64_t>(offset.count())) / length;
}

bool same_start(const Stat& now, std::uint64_t recorded) {
  if (recorded == now.start_time)
    return true;
  const auto offset = own_clock_offsets().boottime;
  return offset.count() != 0 && recorded == namespace_ticks(now.start_time, offset, clock_tick());
}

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
  return Stat{*pid,
              fields[0][0],
              *parent,
              *group,
              machine_ticks(*start, own_clock_offsets().boottime, clock_tick()),
              *session};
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

// The numbers of the line `key` ("NSpid:", "Uid:") of the status file at `path`.
std::expected<std::vector<std::uint64_t>, std::error_code> status_numbers(const std::string& path,
                                                                          std::string_view key) {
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
  const std::string line = "\n" + std::string(key);
  std::string_view rest(buffer.data(), filled);
  const auto at = rest.find(line);
  if (at == std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  rest.remove_prefix(at + line.size());
  rest = rest.substr(0, rest.find('\n'));
  std::vector<std::uint64_t> found;
  for (;;) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    const auto word = rest.substr(0, rest.find_first_of(" \t"));
    const auto value = number<std::uint64_t>(word);
    if (!value)
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    found.push_back(*value);
    rest.remove_prefix(word.size());
  }
  if (found.empty())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return found;
}

// The NSpid line of the status file at `path`.
std::expected<std::vector<pid_t>, std::error_code> namespace_ids_at(const std::string& path) {
  CALDERMOSS_TRY(numbers, status_numbers(path, "NSpid:"));
  std::vector<pid_t> ids;
  for (const auto value : numbers) {
    if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    ids.push_back(static_cast<pid_t>(value));
  }
  return ids;
}

}  // namespace

std::expected<std::vector<pid_t>, std::error_code> namespace_ids(pid_t pid) {
  return namespace_ids_at("/proc/" + std::to_string(pid) + "/status");
}

std::expected<std::vector<pid_t>, std::error_code> own_namespace_ids() {
  return namespace_ids_at("/proc/self/status");
}

std::expected<UserIds, std::error_code> user_ids(pid_t pid) {
  CALDERMOSS_TRY(numbers, status_numbers("/proc/" + std::to_string(pid) + "/status", "Uid:"));
  if (numbers.size() != 4 ||
      std::ranges::any_of(numbers, [](std::uint64_t id) { return id > 0xFFFFFFFFU; }))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return UserIds{static_cast<uid_t>(numbers[0]), static_cast<uid_t>(numbers[1]),
                 static_cast<uid_t>(numbers[2]), static_cast<uid_t>(numbers[3])};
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
