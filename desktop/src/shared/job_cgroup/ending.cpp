#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "process_table/process_table.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/detail.hpp"

// The ending of a job's cgroup: TERM to what it lists, then cgroup.kill (or the freezer), and
// confirmed once the kernel reports it empty.

namespace caldermoss::job_cgroup {

using unique_fd::UniqueFd;
using namespace detail;

namespace {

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

// What a walk does on its way back up from each cgroup below its top.
enum class OnLeaving { keep, remove };

// Every cgroup from `top` down, depth first, with no frame and no descriptor per level, however
// deep the job nested its own: `visit` sees each one open (`top` first); with OnLeaving::remove,
// each one below `top` is removed once everything below it is. A job's cgroups can be neither
// renamed nor moved, so ".." leads back the way down. Stops at `until`. Whether all of it was
// reached (and removed).
bool walk(int top, Clock::time_point until, const auto& visit, OnLeaving leaving) {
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
    if (leaving == OnLeaving::remove && ::unlinkat(here(), name.c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT)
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

// Which listings of each cgroup an ending reads.
enum class Listing { processes, processes_and_threads };

// What every cgroup from `directory` down lists in cgroup.procs (and cgroup.threads), wherever it
// can be read.
std::unordered_set<pid_t> listed_below(int directory, Listing listing, Clock::time_point until) {
  std::unordered_set<pid_t> ids;
  (void)walk(
      directory, until,
      [&](int at) {
        listed(at, "cgroup.procs", ids);
        if (listing == Listing::processes_and_threads)
          listed(at, "cgroup.threads", ids);
      },
      OnLeaving::keep);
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
void signal_members(int directory, int signal, Listing listing, Clock::time_point until) {
  std::vector<std::pair<pid_t, UniqueFd>> opened;
  for (const pid_t id : listed_below(directory, listing, until)) {
    if (auto pidfd = open_task(id))
      opened.emplace_back(id, std::move(*pidfd));
  }
  const auto again = listed_below(directory, listing, until);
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
    signal_members(directory, SIGKILL, Listing::processes_and_threads, until);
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

}  // namespace

bool detail::remove_tree(int parent, const std::string& name) {
  const UniqueFd directory(
      open_in(parent, name.c_str(), O_RDONLY | O_DIRECTORY, S_IRWXU, At::outside_job));
  if (!directory)
    return errno == ENOENT;
  if (!walk(
          directory.get(), Clock::time_point::max(), [](int) {}, OnLeaving::remove))
    return false;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool detail::populated_at(int directory, Clock::time_point until) {
  const UniqueFd events(::openat(directory, "cgroup.events", O_RDONLY | kOpenFlags));
  // Removed since it was opened (by the sweep of another run, say): only an empty one can be.
  if (!events)
    return errno != ENOENT && errno != ENODEV;
  const auto gone = wait_events(events.get(), until, empty);
  return !gone || !*gone;
}

std::expected<void, SourceFault> detail::end_at(int parent, int directory, const std::string& name,
                                                std::chrono::nanoseconds grace, Kill how) {
  const auto deadline = Clock::now() + grace;
  const UniqueFd events(open_in(directory, "cgroup.events", O_RDONLY, S_IRUSR));
  // Removed since it was opened: it had emptied, and nothing can join it any more.
  if (!events && (errno == ENOENT || errno == ENODEV))
    return {};
  // What cannot be read is taken as populated: it is ended all the same, and not confirmed.
  const auto full = events ? populated(events.get()) : fault(Kind::ShutdownUnconfirmed);
  if (!full || *full) {
    const auto kill_at = std::min<Clock::time_point>(
        deadline, Clock::now() + std::min<std::chrono::nanoseconds>(grace / 2, kKillAfterAtMost));
    // TERM to what can be listed; whatever the job did to its listings, the KILL still comes.
    signal_members(directory, SIGTERM, Listing::processes, kill_at);
    std::expected<bool, SourceFault> ended = false;
    if (events)
      ended = wait_events(events.get(), kill_at, empty);
    if (!ended || !*ended) {
      // cgroup.kill takes the whole subtree; a kernel without it has the freezer.
      const bool killed = how == Kill::kill_file && write_text(directory, "cgroup.kill", "1");
      if (!events) {
        // Nothing tells when it is frozen: one round, at once.
        if (!killed && write_text(directory, "cgroup.freeze", "1")) {
          signal_members(directory, SIGKILL, Listing::processes_and_threads, deadline);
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
  if (!remove_tree(parent, name))
    return fault(Kind::ShutdownUnconfirmed);
  return {};
}

std::expected<void, SourceFault> end(const JobCgroup& held, std::chrono::nanoseconds grace,
                                     Kill how) {
  // Removed meanwhile (by another process's ending, once it had emptied): nothing is left in it.
  if (held.removed())
    return {};
  return end_at(held.parent.get(), held.directory.get(), held.name, grace, how);
}

}  // namespace caldermoss::job_cgroup
