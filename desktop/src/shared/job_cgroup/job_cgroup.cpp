#include "shared/job_cgroup/job_cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file_access/private_records.hpp"
#include "json/record.hpp"
#include "locking/locking.hpp"
#include "log/log.hpp"
#include "process_table/process_table.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"

namespace caldermoss::job_cgroup {

namespace fs = std::filesystem;
namespace private_records = file_access::private_records;
namespace record_ = json::record;
using Kind = SourceFault::Kind;
using Clock = std::chrono::steady_clock;
using unique_fd::UniqueFd;

namespace {

constexpr std::size_t kTokenDigits = 16;
// Far more than any of the files read here holds, and a bound on a hostile one.
constexpr std::size_t kMaxText = 1 << 22;
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | kOpenFlags;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

constexpr record_::Options kClosed{.array_form = false, .located = true};
constexpr auto kRecord = record_::fields<CgroupRecord>(
    kClosed, record_::required<record_::Text>("path", &CgroupRecord::path),
    record_::required<record_::U64>("id", &CgroupRecord::id),
    record_::required<record_::Text>("bootId", &CgroupRecord::boot_id));

// A job's process may write in its own cgroup, and so take its owner's modes away from what it
// made there. The owner (or root) gives them back: `needed` on `name` below `at`, and search on
// `at` itself when it is the job's too. Whether anything changed.
bool give_back(int at, const char* name, mode_t needed, bool at_too) {
  const uid_t me = ::geteuid();
  bool changed = false;
  struct stat st {};
  if (at_too && ::fstat(at, &st) == 0 && (me == 0 || st.st_uid == me) &&
      (st.st_mode & S_IRWXU) != S_IRWXU)
    changed = ::fchmod(at, (st.st_mode | S_IRWXU) & 07777) == 0;
  // Nothing in a cgroup hierarchy is a link, so the name is the file fstatat saw.
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (me == 0 || st.st_uid == me) &&
      (st.st_mode & needed) != needed)
    changed = ::fchmodat(at, name, (st.st_mode | needed) & 07777, 0) == 0 || changed;
  return changed;
}

// `name` below the job's cgroup open at `at` (or below the cgroup it is in, when not `at_job`),
// with its modes given back where they were taken.
UniqueFd open_in(int at, const char* name, int flags, mode_t needed, bool at_job = true) {
  UniqueFd fd(::openat(at, name, flags | kOpenFlags));
  if (!fd && errno == EACCES && at != AT_FDCWD && give_back(at, name, needed, at_job))
    fd.reset(::openat(at, name, flags | kOpenFlags));
  return fd;
}

// The whole of a small file under `at` (or an absolute path, with AT_FDCWD).
std::optional<std::string> read_text(int at, const char* name) {
  const UniqueFd fd(open_in(at, name, O_RDONLY, S_IRUSR));
  if (!fd)
    return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxText)
      return std::nullopt;
    if (n == 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool write_text(int at, const char* name, std::string_view text) {
  const UniqueFd fd(open_in(at, name, O_WRONLY, S_IWUSR));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// mountinfo escapes blanks and backslashes in paths as three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      const auto [end, ec] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      if (ec == std::errc() && end == field.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string_view> split(std::string_view line, char by) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= line.size();) {
    const auto next = std::min(line.find(by, at), line.size());
    parts.push_back(line.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

// Whether `path` is `over` or lies below it.
bool within(const fs::path& path, const fs::path& over) {
  const fs::path relative = path.lexically_relative(over);
  return !relative.empty() && *relative.begin() != "..";
}

struct Cgroup2Mount {
  std::string root;  // the part of the hierarchy the mount shows
  fs::path point;
};

// The cgroup2 mounts a path can reach, in the order listed. mountinfo lists mounts in the order
// they were made, so one is covered when a later mount sits on its mount point or above it (a
// container's tmpfs over /sys/fs/cgroup hides the host's hybrid /sys/fs/cgroup/unified).
std::vector<Cgroup2Mount> reachable_cgroup2(std::string_view mountinfo) {
  struct Seen {
    std::string root;
    std::string point;  // as the kernel prints it: absolute and plain
    bool covered = false;
  };
  std::vector<Seen> seen;
  std::string unescaped;
  // Every line is looked at (a system may have thousands), so none is split up or copied whole.
  for (std::size_t at = 0; at < mountinfo.size();) {
    const auto end = std::min(mountinfo.find('\n', at), mountinfo.size());
    const std::string_view line = mountinfo.substr(at, end - at);
    at = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::string_view fields[5];
    std::size_t from = 0;
    std::size_t n = 0;
    for (; n < 5 && from < line.size(); ++n) {
      const auto space = std::min(line.find(' ', from), line.size());
      fields[n] = line.substr(from, space - from);
      from = space + 1;
    }
    const auto dash = n == 5 ? line.find(" - ", from - 1) : std::string_view::npos;
    if (dash == std::string_view::npos)
      continue;
    const auto type = line.substr(dash + 3, line.find(' ', dash + 3) - (dash + 3));
    std::string_view point = fields[4];
    if (point.find('\\') != std::string_view::npos) {
      unescaped = unescape(point);
      point = unescaped;
    }
    for (auto& earlier : seen) {
      if (point == "/" || earlier.point == point ||
          (earlier.point.starts_with(point) && earlier.point[point.size()] == '/'))
        earlier.covered = true;
    }
    if (type == "cgroup2")
      seen.push_back({unescape(fields[3]), std::string(point), false});
  }
  std::vector<Cgroup2Mount> out;
  for (auto& mount : seen) {
    if (!mount.covered)
      out.push_back({std::move(mount.root), fs::path(mount.point).lexically_normal()});
  }
  return out;
}

// The mount points of the reachable cgroup2 mounts, as the last decision (or the first record
// checked) found them: read once, not for every command.
locking::Mutex g_mounts_mutex;
std::optional<std::vector<fs::path>> g_mounts CALDERMOSS_GUARDED_BY(g_mounts_mutex);

void keep_mounts(const std::vector<Cgroup2Mount>& mounts) {
  std::vector<fs::path> points;
  for (const auto& mount : mounts)
    points.push_back(mount.point);
  const locking::Lock lock(g_mounts_mutex);
  g_mounts = std::move(points);
}

std::vector<fs::path> mount_points() {
  {
    const locking::Lock lock(g_mounts_mutex);
    if (g_mounts)
      return *g_mounts;
  }
  const auto mountinfo = read_text(AT_FDCWD, "/proc/self/mountinfo");
  if (!mountinfo)
    return {};
  const auto mounts = reachable_cgroup2(*mountinfo);
  keep_mounts(mounts);
  std::vector<fs::path> points;
  for (const auto& mount : mounts)
    points.push_back(mount.point);
  return points;
}

std::optional<std::string> unified_line(std::string_view self_cgroup) {
  std::optional<std::string> own;
  for (const auto line : split(self_cgroup, '\n')) {
    if (line.starts_with("0::/"))
      own = std::string(line.substr(3));
  }
  return own;
}

bool on_cgroup2(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

// This process may make a cgroup in `base` and move its children from its own cgroup into it.
bool writable(const fs::path& base) {
  const UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && on_cgroup2(fd.get()) && ::faccessat(fd.get(), ".", W_OK, AT_EACCESS) == 0 &&
         ::faccessat(fd.get(), "cgroup.procs", W_OK, AT_EACCESS) == 0;
}

// The recorded cgroup, resolved once: its parent and itself, opened without following a link at
// the last step, and checked against the record. Everything after acts through these.
enum class Found { ours, gone, not_ours };

struct Resolved {
  Found found = Found::gone;
  UniqueFd parent;
  UniqueFd directory;
  std::string name;
};

std::expected<Resolved, SourceFault> resolve(const CgroupRecord& record, const std::string& boot) {
  Resolved out;
  if (record.boot_id != boot) {
    out.found = Found::not_ours;
    return out;
  }
  const fs::path path(record.path);
  out.name = path.filename().string();
  out.parent.reset(::open(path.parent_path().c_str(), kDirectoryFlags));
  if (!out.parent) {
    if (errno == ENOENT)
      return out;
    return fault(Kind::ShutdownUnconfirmed);
  }
  out.directory =
      open_in(out.parent.get(), out.name.c_str(), O_RDONLY | O_DIRECTORY, S_IRWXU, false);
  if (!out.directory) {
    if (errno == ENOENT)
      return out;
    return fault(Kind::ShutdownUnconfirmed);
  }
  struct stat st {};
  if (::fstat(out.directory.get(), &st) != 0)
    return fault(Kind::ShutdownUnconfirmed);
  if (!on_cgroup2(out.directory.get()) || st.st_ino != record.id) {
    out.directory.reset();
    out.found = Found::not_ours;
    return out;
  }
  out.found = Found::ours;
  return out;
}

// A record's path names a job cgroup: absolute, plain, named as this module names them, and, in
// the boot it was made in, below a cgroup2 mount this process reaches. A record of another boot
// names nothing that runs now, so the mounts of that boot are not asked for.
bool valid(const CgroupRecord& record, const std::string& boot) {
  const fs::path path(record.path);
  if (!path.is_absolute() || path.lexically_normal() != path || record.id == 0 ||
      !path.filename().string().starts_with(kNamePrefix) ||
      std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; }))
    return false;
  if (record.boot_id != boot)
    return true;
  return std::ranges::any_of(
      mount_points(), [&](const fs::path& point) { return path != point && within(path, point); });
}

// "populated 1" in cgroup.events, read again from the start. A cgroup removed meanwhile (by the
// sweep of another run, once it had emptied) reads as ENODEV: only an empty one can be removed.
std::expected<bool, SourceFault> populated(int events) {
  char buffer[512];
  const ssize_t n = ::pread(events, buffer, sizeof buffer - 1, 0);
  if (n < 0 && errno == ENODEV)
    return false;
  if (n <= 0)
    return fault(Kind::ShutdownUnconfirmed);
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  for (const auto line : split(text, '\n')) {
    if (line == "populated 0")
      return false;
    if (line == "populated 1")
      return true;
  }
  return fault(Kind::ShutdownUnconfirmed);
}

bool frozen(int events) {
  char buffer[512];
  const ssize_t n = ::pread(events, buffer, sizeof buffer - 1, 0);
  if (n <= 0)
    return false;
  for (const auto line : split(std::string_view(buffer, static_cast<std::size_t>(n)), '\n')) {
    if (line == "frozen 1")
      return true;
  }
  return false;
}

// Sleeps until cgroup.events says `done`, or `until`: whether it did. The kernel wakes a poll
// on the file whenever its state changes.
std::expected<bool, SourceFault> wait_events(int events, Clock::time_point until,
                                             const auto& done) {
  for (;;) {
    CALDERMOSS_TRY(now, done(events));
    if (now)
      return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd wait{events, POLLPRI, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return fault(Kind::ShutdownUnconfirmed);
  }
}

std::expected<bool, SourceFault> empty(int events) {
  CALDERMOSS_TRY(now, populated(events));
  return !now;
}

// The names of the cgroups right below the one open at `directory`.
std::optional<std::vector<std::string>> below(int directory) {
  const int copy = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = copy < 0 ? nullptr : ::fdopendir(copy);
  if (entries == nullptr) {
    if (copy >= 0)
      ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name(entry->d_name);
    if (entry->d_type == DT_DIR && name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(entries);
  return names;
}

// Every cgroup from `top` down, depth first, with no frame and no descriptor per level, however
// deep the job nested its own: `visit` sees each one open (`top` first); with `remove`, each one
// below `top` is removed once everything below it is. A job's cgroups can be neither renamed nor
// moved, so ".." leads back the way down. Stops at `until`. Whether all of it was reached (and
// removed).
bool walk(int top, Clock::time_point until, const auto& visit, bool remove) {
  struct Level {
    std::string name;  // in the level above
    ino_t id = 0;
    std::vector<std::string> below;
    std::size_t next = 0;
  };
  struct stat st {};
  if (::fstat(top, &st) != 0)
    return false;
  visit(top);
  auto names = below(top);
  bool whole = names.has_value();
  std::vector<Level> levels;
  levels.push_back({"", st.st_ino, std::move(names).value_or(std::vector<std::string>{}), 0});
  UniqueFd held;  // the cgroup levels.back() is, once below `top`
  const auto here = [&] { return held ? held.get() : top; };
  while (!levels.empty()) {
    if (Clock::now() >= until)
      return false;
    Level& level = levels.back();
    if (level.next < level.below.size()) {
      const std::string& name = level.below[level.next++];
      UniqueFd child = open_in(here(), name.c_str(), O_RDONLY | O_DIRECTORY, S_IRWXU);
      if (!child || ::fstat(child.get(), &st) != 0) {
        whole = whole && errno == ENOENT;
        continue;
      }
      visit(child.get());
      names = below(child.get());
      whole = whole && names.has_value();
      levels.push_back({name, st.st_ino, std::move(names).value_or(std::vector<std::string>{}), 0});
      held = std::move(child);
      continue;
    }
    const std::string name = std::move(level.name);
    levels.pop_back();
    if (levels.empty())
      break;
    UniqueFd up;
    if (levels.size() > 1) {
      up.reset(::openat(held.get(), "..", kDirectoryFlags));
      if (!up || ::fstat(up.get(), &st) != 0 || st.st_ino != levels.back().id)
        return false;
    }
    held = std::move(up);
    if (remove && ::unlinkat(here(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      whole = false;
  }
  return whole;
}

// The ids a cgroup's `file` lists; nothing when it cannot be read (a threaded cgroup's
// cgroup.procs, say).
void listed(int directory, const char* file, std::unordered_set<pid_t>& into) {
  const auto text = read_text(directory, file);
  if (!text)
    return;
  for (const auto line : split(*text, '\n')) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // 0: a process this pid namespace cannot see.
    if (ec == std::errc() && end == line.data() + line.size() && pid > 0)
      into.insert(pid);
  }
}

// What every cgroup from `directory` down lists in cgroup.procs (and cgroup.threads), wherever it
// can be read.
std::unordered_set<pid_t> listed_below(int directory, bool threads, Clock::time_point until) {
  std::unordered_set<pid_t> ids;
  (void)walk(
      directory, until,
      [&](int at) {
        listed(at, "cgroup.procs", ids);
        if (threads)
          listed(at, "cgroup.threads", ids);
      },
      false);
  return ids;
}

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

// A pidfd for a process, or for a thread that leads none (the kernel signals its whole process
// with KILL).
std::optional<UniqueFd> open_task(pid_t id) {
  if (auto pidfd = process_table::open_pidfd(id))
    return std::move(*pidfd);
  const long fd = ::syscall(SYS_pidfd_open, id, PIDFD_THREAD);
  if (fd < 0)
    return std::nullopt;
  return UniqueFd(static_cast<int>(fd));
}

// `signal` to what the cgroup and those below it hold now, wherever they can be read, each
// through a pidfd opened after one listing and found in the next: the pidfd's task was in the
// cgroup then, unless it had been reaped, and a reaped task's pidfd signals nothing. Another
// user's process gives EPERM; cgroup.kill still ends it.
void signal_members(int directory, int signal, bool threads, Clock::time_point until) {
  std::vector<std::pair<pid_t, UniqueFd>> opened;
  for (const pid_t id : listed_below(directory, threads, until)) {
    if (auto pidfd = open_task(id))
      opened.emplace_back(id, std::move(*pidfd));
  }
  const auto again = listed_below(directory, threads, until);
  for (const auto& [id, pidfd] : opened) {
    if (again.contains(id))
      (void)process_table::send_signal(pidfd, signal);
  }
}

// KILL through the freezer, for kernels without cgroup.kill: frozen, the job's cgroup and all
// below it can start nothing, so what is listed is all there is; thawed, the killed ones go.
std::expected<bool, SourceFault> kill_frozen(int directory, int events, Clock::time_point until) {
  for (;;) {
    if (!write_text(directory, "cgroup.freeze", "1"))
      return fault(Kind::ShutdownUnconfirmed);
    CALDERMOSS_TRY(still,
                   wait_events(events, until, [](int fd) -> std::expected<bool, SourceFault> {
                     CALDERMOSS_TRY(full, populated(fd));
                     return !full || frozen(fd);
                   }));
    signal_members(directory, SIGKILL, true, until);
    if (!write_text(directory, "cgroup.freeze", "0"))
      return fault(Kind::ShutdownUnconfirmed);
    const auto round = std::min(until, Clock::now() + kKillAfterAtMost);
    CALDERMOSS_TRY(gone, wait_events(events, round, empty));
    if (gone)
      return true;
    if (!still || Clock::now() >= until)
      return false;
  }
}

// Removes the empty cgroup `name` below `parent` and every cgroup the job made below it, the
// deepest first.
bool remove_tree(int parent, const std::string& name) {
  const UniqueFd directory(open_in(parent, name.c_str(), O_RDONLY | O_DIRECTORY, S_IRWXU, false));
  if (!directory)
    return errno == ENOENT;
  if (!walk(
          directory.get(), Clock::time_point::max(), [](int) {}, true))
    return false;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// The pid namespace this process's ids belong to: two runs in different namespaces may have the
// same id, so a name tells its maker only together with its namespace.
std::uint64_t own_pid_namespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// "<namespace>-<pid>-<token>" after the prefix: the maker, when the name has that form.
std::optional<std::pair<std::uint64_t, pid_t>> maker_of(std::string_view name) {
  if (!name.starts_with(kNamePrefix))
    return std::nullopt;
  const std::string_view rest = name.substr(kNamePrefix.size());
  std::uint64_t space = 0;
  const auto [mid, ec1] = std::from_chars(rest.data(), rest.data() + rest.size(), space);
  if (ec1 != std::errc() || mid == rest.data() + rest.size() || *mid != '-')
    return std::nullopt;
  pid_t maker = 0;
  const auto [end, ec2] = std::from_chars(mid + 1, rest.data() + rest.size(), maker);
  if (ec2 != std::errc() || end == rest.data() + rest.size() || *end != '-' || maker <= 0)
    return std::nullopt;
  return std::pair{space, maker};
}

// Removes the job cgroups below `base` that runs now gone left empty (a job retired with its
// folder, or settled some other way than through its ending). Only an empty cgroup can be
// removed, and a record of one that is gone reads as ended, which it was; those of a live
// process are left, as it may be about to start something in one, and so are those made in
// another pid namespace, whose ids say nothing here.
void sweep(int base) {
  const auto names = below(base);
  const std::uint64_t space = own_pid_namespace();
  for (const auto& name : names.value_or(std::vector<std::string>{})) {
    const auto maker = maker_of(name);
    if (!maker || space == 0 || maker->first != space || maker->second == ::getpid() ||
        ::kill(maker->second, 0) == 0 || errno != ESRCH)
      continue;
    (void)remove_tree(base, name);
  }
}

// The first reachable cgroup2 mount that shows this process's own cgroup, and that cgroup there.
std::optional<fs::path> base_from(const std::vector<Cgroup2Mount>& mounts,
                                  std::string_view self_cgroup) {
  const auto own = unified_line(self_cgroup);
  if (!own)
    return std::nullopt;
  for (const auto& mount : mounts) {
    // The mount shows the hierarchy from `root` down: our cgroup must lie below it.
    const fs::path relative = fs::path(*own).lexically_relative(mount.root);
    if (relative.empty() || *relative.begin() == "..")
      continue;
    return relative == "." ? mount.point : (mount.point / relative).lexically_normal();
  }
  return std::nullopt;
}

std::atomic<bool> g_mode_logged{false};

}  // namespace

std::expected<CgroupRecord, json::ReadError> CgroupRecord::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record_::read(kRecord, value);
}

std::expected<std::string, json::WriteError> CgroupRecord::write() const {
  return json::write(record_::write(kRecord, *this));
}

std::optional<fs::path> base_from(std::string_view mountinfo, std::string_view self_cgroup) {
  return base_from(reachable_cgroup2(mountinfo), self_cgroup);
}

std::optional<std::string> own_cgroup() {
  const auto self = read_text(AT_FDCWD, "/proc/self/cgroup");
  return self ? unified_line(*self) : std::nullopt;
}

std::optional<fs::path> find_base() {
#ifdef CALDERMOSS_JOB_CGROUP_TEST_OVERRIDE
  if (const char* forced = std::getenv(std::string(kBaseVariable).c_str())) {
    if (std::string_view(forced) == "none" || std::string_view(forced) == kAskForScope)
      return std::nullopt;
    const fs::path base(forced);
    if (base.is_absolute() && writable(base))
      return base;
    return std::nullopt;
  }
#endif
  return own_base();
}

std::optional<fs::path> own_base() {
  const auto mountinfo = read_text(AT_FDCWD, "/proc/self/mountinfo");
  const auto self = read_text(AT_FDCWD, "/proc/self/cgroup");
  if (!mountinfo || !self)
    return std::nullopt;
  const auto mounts = reachable_cgroup2(*mountinfo);
  keep_mounts(mounts);
  auto base = base_from(mounts, *self);
  if (!base || !writable(*base))
    return std::nullopt;
  return base;
}

void log_mode_once(const std::optional<fs::path>& base) {
  if (g_mode_logged.exchange(true))
    return;
  if (base)
    log::info("each job's processes run in a cgroup of the job's own below {}", base->string());
  else
    log::info(
        "no cgroup v2 this process may write: a job's processes are followed by the mark in "
        "their environment");
}

std::expected<JobCgroup, SourceFault> ensure(const fs::path& directory, const fs::path& base) {
  auto boot = boot_identity::read();
  if (!boot)
    return fault(Kind::EvidenceIncomplete);
  // Twice at most: another holder of the same job may record its cgroup first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(directory / kRecordFile, ec))) {
      auto record = private_records::read_record<CgroupRecord>(directory, kRecordFile);
      if (!record || !valid(*record, *boot))
        return fault(Kind::EvidenceIncomplete);
      CALDERMOSS_TRY(resolved, resolve(*record, *boot));
      if (resolved.found != Found::ours)
        return fault(Kind::EvidenceIncomplete);
      return JobCgroup{std::move(*record), std::move(resolved.directory)};
    }
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fault(Kind::EvidenceIncomplete);
    auto token = random::token(kTokenDigits, random::kLowerHex);
    if (!token)
      return fault(Kind::PolicyUnavailable);
    // Unique to this process and this draw, so no two jobs, runs or maintenance runs share one.
    const std::string name = std::string(kNamePrefix) + std::to_string(own_pid_namespace()) + "-" +
                             std::to_string(::getpid()) + "-" + std::string(token->reveal());
    const UniqueFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
      return fault(Kind::PolicyUnavailable);
    sweep(parent.get());
    if (::mkdirat(parent.get(), name.c_str(), 0755) != 0)
      return fault(Kind::PolicyUnavailable);
    JobCgroup job;
    job.directory.reset(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!job.directory || ::fstat(job.directory.get(), &st) != 0) {
      ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
      return fault(Kind::PolicyUnavailable);
    }
    job.record = {(base / name).lexically_normal().string(), st.st_ino, *boot};
    if (private_records::write_record_new(directory, kRecordFile, job.record))
      return job;
    // Nothing was started in it: it goes, and the record that is there is read.
    job.directory.reset();
    ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
  }
  return fault(Kind::EvidenceIncomplete);
}

std::expected<void, SourceFault> end(const CgroupRecord& record, std::chrono::nanoseconds grace,
                                     Kill how) {
  const auto deadline = Clock::now() + grace;
  auto boot = boot_identity::read();
  if (!boot)
    return fault(Kind::EvidenceIncomplete);
  if (!valid(record, *boot))
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(resolved, resolve(record, *boot));
  // Gone, or replaced by another: ours had emptied, as a populated cgroup cannot be removed.
  if (resolved.found != Found::ours)
    return {};
  const int directory = resolved.directory.get();
  const UniqueFd events(open_in(directory, "cgroup.events", O_RDONLY, S_IRUSR));
  // What cannot be read is taken as populated: it is ended all the same, and not confirmed.
  const auto full = events ? populated(events.get()) : fault(Kind::ShutdownUnconfirmed);
  if (!full || *full) {
    const auto kill_at = std::min<Clock::time_point>(
        deadline, Clock::now() + std::min<std::chrono::nanoseconds>(grace / 2, kKillAfterAtMost));
    // TERM to what can be listed; whatever the job did to its listings, the KILL still comes.
    signal_members(directory, SIGTERM, false, kill_at);
    std::expected<bool, SourceFault> ended = false;
    if (events)
      ended = wait_events(events.get(), kill_at, empty);
    if (!ended || !*ended) {
      // cgroup.kill takes the whole subtree; a kernel without it has the freezer.
      const bool killed = how == Kill::kill_file && write_text(directory, "cgroup.kill", "1");
      if (!events) {
        // Nothing tells when it is frozen: one round, at once.
        if (!killed && write_text(directory, "cgroup.freeze", "1")) {
          signal_members(directory, SIGKILL, true, deadline);
          (void)write_text(directory, "cgroup.freeze", "0");
        }
        return fault(Kind::ShutdownUnconfirmed);
      }
      ended = killed ? wait_events(events.get(), deadline, empty)
                     : kill_frozen(directory, events.get(), deadline);
    }
    if (!ended || !*ended)
      return fault(Kind::ShutdownUnconfirmed);
  }
  // Emptied but left in place: the next ending finds it empty and removes it.
  if (!remove_tree(resolved.parent.get(), resolved.name))
    return fault(Kind::ShutdownUnconfirmed);
  return {};
}

std::expected<bool, SourceFault> end_recorded(const fs::path& directory,
                                              std::chrono::nanoseconds grace, Kill how) {
  std::error_code ec;
  const auto status = fs::symlink_status(directory / kRecordFile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return fault(Kind::EvidenceIncomplete);
  if (!fs::exists(status))
    return false;
  CALDERMOSS_CHECK(private_records::private_directory(directory));
  auto record = private_records::read_record<CgroupRecord>(directory, kRecordFile);
  if (!record)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_CHECK(end(*record, grace, how));
  if (!fs::remove(directory / kRecordFile, ec) && ec)
    return fault(Kind::AccessDenied);
  return true;
}

std::optional<Containment> Containment::of(const std::optional<fs::path>& base) {
  if (!base)
    return Containment{};
  auto boot = boot_identity::read();
  struct stat st {};
  if (!boot || ::stat(base->c_str(), &st) != 0)
    return std::nullopt;
  return Containment{Base{*base, static_cast<std::uint64_t>(st.st_ino), std::move(*boot)}};
}

std::string Containment::entry() const {
  std::string value = std::string(kHandedVariable) + "=";
  if (!base)
    return value + "mark";
  return value + "cgroup " + std::to_string(base->id) + " " + base->boot_id + " " +
         base->path.string();
}

std::expected<Containment, SourceFault> handed(std::string_view value) {
  if (value == "mark")
    return Containment{};
  // "cgroup <id> <boot> <path>": the path last, as it may hold blanks.
  const auto parts = split(value, ' ');
  if (parts.size() < 4 || parts[0] != "cgroup")
    return fault(Kind::EvidenceIncomplete);
  Containment::Base base;
  const auto [end, ec] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), base.id);
  const std::size_t path_at = parts[0].size() + parts[1].size() + parts[2].size() + 3;
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || parts[2].empty() ||
      path_at >= value.size())
    return fault(Kind::EvidenceIncomplete);
  base.boot_id = std::string(parts[2]);
  base.path = std::string(value.substr(path_at));
  if (!base.path.is_absolute() || base.path.lexically_normal() != base.path)
    return fault(Kind::EvidenceIncomplete);
  // The very directory the application chose, in this boot, and still one to make cgroups in.
  auto boot = boot_identity::read();
  const UniqueFd directory(::open(base.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!boot || *boot != base.boot_id || !directory || ::fstat(directory.get(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_ino) != base.id || !writable(base.path))
    return fault(Kind::PolicyUnavailable);
  return Containment{std::move(base)};
}

}  // namespace caldermoss::job_cgroup
