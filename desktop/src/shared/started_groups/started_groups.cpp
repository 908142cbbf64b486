#include "shared/started_groups/started_groups.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "file_access/private_records.hpp"
#include "json/record.hpp"
#include "locking/locking.hpp"
#include "log/log.hpp"
#include "owned_files/owned_files.hpp"
#include "process_table/process_table.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "shared/job_cgroup/scope/scope.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::started_groups {

namespace fs = std::filesystem;
namespace private_records = file_access::private_records;
namespace record_ = json::record;
using Kind = SourceFault::Kind;
using Clock = std::chrono::steady_clock;

namespace {

using job_cgroup::kKillAfterAtMost;
// How long a found process is given to come to a stop before it is signalled all the same.
constexpr auto kStopWithin = std::chrono::milliseconds(100);
constexpr std::size_t kMarkDigits = 32;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

constexpr record_::Options kClosed{.array_form = false, .located = true};
constexpr auto kMark =
    record_::fields<JobMark>(kClosed, record_::required<record_::Text>("mark", &JobMark::mark));
constexpr auto kGroup = record_::fields<StartedGroup>(
    kClosed, record_::required<record_::Int<std::int64_t>>("group", &StartedGroup::group),
    record_::required<record_::U64>("startTime", &StartedGroup::start_time),
    record_::required<record_::Text>("bootId", &StartedGroup::boot_id));

bool well_formed(std::string_view mark) {
  return mark.size() == kMarkDigits &&
         mark.find_first_not_of(random::kLowerHex) == std::string_view::npos;
}

std::string entry_of(const JobMark& mark) {
  return std::string(kMarkVariable) + "=" + mark.mark;
}

// An earlier version's record, with the id it names.
struct Legacy {
  StartedGroup record;
  pid_t group = 0;
};

struct Records {
  std::optional<JobMark> mark;
  std::vector<Legacy> groups;
  std::vector<std::string> names;  // every record file read, to retire them
  bool present = false;            // the directory exists
};

std::expected<Records, SourceFault> recorded(const fs::path& directory) {
  Records records;
  // Listed in the data folder this process holds, wherever it is now.
  const auto folder = data_folder::open_folder(directory);
  if (!folder && folder.error() == ENOENT)
    return records;
  if (!folder)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_CHECK(private_records::private_directory(directory));
  records.present = true;
  for (const auto& name : owned_files::names_in(folder->get())) {
    // A write cut short never published its record, and never started a child either.
    if (name.starts_with("."))
      continue;
    // The cgroup's record is job_cgroup's to read and retire.
    if (name == job_cgroup::kRecordFile)
      continue;
    if (name == kMarkFile) {
      auto mark = private_records::read_record<JobMark>(directory, name);
      if (!mark || !well_formed(mark->mark))
        return fault(Kind::EvidenceIncomplete);
      records.mark = std::move(*mark);
    } else {
      auto group = private_records::read_record<StartedGroup>(directory, name);
      if (!group)
        return fault(Kind::EvidenceIncomplete);
      // An id no process can have is a damaged record, never a number to narrow.
      const auto id = process_table::recorded_id(group->group);
      if (!id)
        return fault(Kind::EvidenceIncomplete);
      records.groups.push_back({std::move(*group), *id});
    }
    records.names.push_back(name);
  }
  return records;
}

std::expected<JobMark, SourceFault> ensure_mark(const fs::path& directory) {
  if (!private_records::private_directory(directory)) {
    CALDERMOSS_CHECK(private_records::create_directory(directory));
    CALDERMOSS_CHECK(private_records::private_directory(directory));
  }
  const auto folder = data_folder::open_folder(directory);
  if (!folder)
    return fault(Kind::EvidenceIncomplete);
  struct stat st {};
  if (::fstatat(folder->get(), kMarkFile.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return fault(Kind::EvidenceIncomplete);
    auto drawn = random::token(kMarkDigits, random::kLowerHex);
    if (!drawn)
      return fault(Kind::PolicyUnavailable);
    const JobMark fresh{std::string(drawn->reveal())};
    // Another holder of the same job may have written it first: then its mark is the job's.
    if (private_records::write_record_new(directory, kMarkFile, fresh))
      return fresh;
  }
  auto mark = private_records::read_record<JobMark>(directory, kMarkFile);
  if (!mark || !well_formed(mark->mark))
    return fault(Kind::EvidenceIncomplete);
  return std::move(*mark);
}

// A process found to be the job's, held by its pidfd.
struct Held {
  pid_t pid = 0;
  unique_fd::UniqueFd pidfd;
  bool ended = false;
  bool denied = false;   // its signals give EPERM: another user's, which cannot be ended from here
  bool stopped = false;  // stopped by an ending, and not let go yet
};

using HeldList = std::vector<std::unique_ptr<Held>>;

// What was proven the job's in this run stays held while its id is its own, even once what tied
// it to the job has ended: ending a marked parent or leader does not make what it started
// anyone else's. One ending of a job at a time.
struct Kept {
  locking::Mutex mutex;
  HeldList held CALDERMOSS_GUARDED_BY(mutex);
};

struct Registry {
  locking::Mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Kept>> jobs CALDERMOSS_GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry kept;
  return kept;
}

std::shared_ptr<Kept> kept_for(const std::string& entry) {
  auto& all = registry();
  const locking::Lock lock(all.mutex);
  auto& kept = all.jobs[entry];
  if (!kept)
    kept = std::make_shared<Kept>();
  return kept;
}

// Once a job is settled its entry goes, unless another ending of it waits for it.
void forget(const std::string& entry, std::shared_ptr<Kept>& kept) {
  auto& all = registry();
  const locking::Lock lock(all.mutex);
  const auto found = all.jobs.find(entry);
  if (found != all.jobs.end() && found->second == kept && kept.use_count() == 2)
    all.jobs.erase(found);
  kept.reset();
}

// The process `pid`, held by a pidfd, when it still carries `entry`: the pidfd's process was not
// reaped after that second look, so the id still named it. Nothing when it does not, or went.
std::expected<std::optional<Held>, SourceFault> hold_marked(pid_t pid, const std::string& entry) {
  auto pidfd = process_table::open_pidfd(pid);
  if (!pidfd) {
    if (pidfd.error() == std::errc::no_such_process)
      return std::nullopt;
    return fault(Kind::ShutdownUnconfirmed);
  }
  if (process_table::environment_holds(pid, entry) != true ||
      !process_table::send_signal(*pidfd, 0))
    return std::nullopt;
  return Held{.pid = pid, .pidfd = std::move(*pidfd)};
}

// The process `pid`, held by a pidfd, when it is still in a group or a session that a held
// process leads, or still the child of one. Its relations are read after the pidfd is opened and
// before it is asked again, so they were the pidfd's process's; the held one had not been reaped
// after that reading, so the id it was related to was still that process's own (an ended process
// keeps its id, and the group and session it leads, until it is reaped).
std::expected<std::optional<Held>, SourceFault> hold_related(
    pid_t pid, const std::unordered_map<pid_t, const Held*>& held) {
  auto pidfd = process_table::open_pidfd(pid);
  if (!pidfd) {
    if (pidfd.error() == std::errc::no_such_process)
      return std::nullopt;
    return fault(Kind::ShutdownUnconfirmed);
  }
  const auto now = process_table::read(pid);
  if (!now || !now->live())
    return std::nullopt;
  // Another user's process that the job started (through sudo, say) is held too: it cannot be
  // ended from here, so the ending stays unconfirmed while it runs.
  if (auto asked = process_table::send_signal(*pidfd, 0);
      !asked && asked.error() != std::errc::operation_not_permitted)
    return std::nullopt;
  for (const pid_t by : {now->group, now->session, now->parent}) {
    const auto found = held.find(by);
    if (found != held.end() && process_table::holds_id(found->second->pidfd))
      return Held{.pid = pid, .pidfd = std::move(*pidfd)};
  }
  return std::nullopt;
}

bool any_live(const HeldList& held) {
  return std::ranges::any_of(held, [](const auto& process) {
    return !process->ended && !process_table::exited(process->pidfd);
  });
}

// What one ending has read of the processes that are not the job's, so that each later look of
// it reads only what is new. A process's environment is the one it was started with, and the
// kernel gives a new process an id it has not given for a long while, so one listed before under
// the same id is the same process, still without the mark. Its relations are kept as they were
// read: one that joins a group of the job after that is not followed (nor was it by a look made
// before it joined).
struct Seen {
  std::unordered_map<pid_t, std::optional<process_table::Stat>> unmarked;
};

// Adds to `kept` every process that is the job's now, each held by a pidfd: those that carry
// `entry`, then, until none is added, every one in a group or a session whose leader (the process
// whose id it bears) is held and not reaped, or whose parent is. An id cannot go to anyone else
// until its process is reaped, so such a group or session is one the job made; sharing one that
// the job did not make proves nothing. A process whose environment cannot be read (another
// user's, a hidden one, or gone) carries no mark that counts. One in the middle of an exec shows
// its environment only once its new program is laid out: the look waits for that, until `until`.
// How many it added.
std::expected<std::size_t, SourceFault> look(const std::string& entry, HeldList& kept, Seen& seen,
                                             Clock::time_point until) {
  // One reaped since holds no id any more, and ties nothing to the job.
  std::erase_if(kept, [](const auto& process) { return !process_table::holds_id(process->pidfd); });
  auto listed = process_table::processes();
  if (!listed)
    return fault(Kind::ShutdownUnconfirmed);
  const pid_t self = ::getpid();
  const std::size_t before = kept.size();
  std::unordered_map<pid_t, const Held*> held;
  for (const auto& process : kept)
    held.emplace(process->pid, process.get());
  std::unordered_map<pid_t, std::optional<process_table::Stat>> unmarked;
  std::vector<pid_t> others;
  // Whether `pid` was read: not while an exec is under way in it.
  const auto classify = [&](pid_t pid) -> std::expected<bool, SourceFault> {
    const auto carries = process_table::environment_carries(pid, entry);
    if (carries == process_table::Carries::empty)
      return false;
    if (carries == process_table::Carries::yes) {
      CALDERMOSS_TRY(marked, hold_marked(pid, entry));
      if (marked) {
        kept.push_back(std::make_unique<Held>(std::move(*marked)));
        held.emplace(pid, kept.back().get());
        return true;
      }
    } else {
      unmarked.emplace(pid, std::nullopt);
    }
    others.push_back(pid);
    return true;
  };
  std::vector<pid_t> in_exec;
  for (const pid_t pid : *listed) {
    if (pid == self || held.contains(pid))
      continue;
    if (auto known = seen.unmarked.find(pid); known != seen.unmarked.end()) {
      unmarked.emplace(pid, known->second);
      others.push_back(pid);
      continue;
    }
    CALDERMOSS_TRY(done, classify(pid));
    if (!done)
      in_exec.push_back(pid);
  }
  // An exec takes a moment, and longer on a busy machine; meanwhile nothing shows whether the
  // process carries the mark, and taking it for one that does not would miss the job's.
  for (auto pause = std::chrono::microseconds(100); !in_exec.empty();
       pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2))) {
    if (Clock::now() + pause >= until)
      return fault(Kind::ShutdownUnconfirmed);
    std::this_thread::sleep_for(pause);
    std::vector<pid_t> still;
    for (const pid_t pid : in_exec) {
      CALDERMOSS_TRY(done, classify(pid));
      if (!done)
        still.push_back(pid);
    }
    in_exec = std::move(still);
  }
  // What is gone from the listing is forgotten: its id may come back as another process.
  seen.unmarked = std::move(unmarked);
  // Relations are read only once something holds the job's ids: a look that finds nothing reads
  // each new process's environment and no more.
  if (kept.empty())
    return 0;
  std::vector<process_table::Stat> related;
  for (const pid_t pid : others) {
    if (held.contains(pid))
      continue;
    std::optional<process_table::Stat> stat;
    const auto known = seen.unmarked.find(pid);
    if (known != seen.unmarked.end() && known->second)
      stat = known->second;
    else if ((stat = process_table::read(pid)) && known != seen.unmarked.end())
      known->second = stat;
    if (stat && stat->live())
      related.push_back(*stat);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& other : related) {
      if (other.pid == 0 || (!held.contains(other.group) && !held.contains(other.session) &&
                             !held.contains(other.parent)))
        continue;
      CALDERMOSS_TRY(tied, hold_related(other.pid, held));
      other.pid = 0;
      if (!tied)
        continue;
      seen.unmarked.erase(tied->pid);
      kept.push_back(std::make_unique<Held>(std::move(*tied)));
      held.emplace(kept.back()->pid, kept.back().get());
      grew = true;
    }
  }
  return kept.size() - before;
}

// Sends `signal` to each; one whose signals give EPERM is marked as not ours to end.
void signal_all(const std::vector<Held*>& processes, int signal) {
  for (Held* process : processes) {
    // ESRCH: it was reaped since, and its id may be someone else's; the pidfd knows.
    if (process->ended)
      continue;
    const auto sent = process_table::send_signal(process->pidfd, signal);
    if (!sent && sent.error() == std::errc::operation_not_permitted)
      process->denied = true;
  }
}

// Stops every live process held, and waits until each is stopped (or has ended), or until
// `until`: a stopped process starts nothing, so a look made after it misses nothing it started.
// One stopped before is stopped again: the kernel lets a stopped group go with SIGHUP and SIGCONT
// once it is orphaned, which ending one of its members can do, and so may anyone who may signal
// it. One stuck in the kernel may take longer; it is signalled all the same.
void stop_all(HeldList& held, Clock::time_point until) {
  std::vector<Held*> waiting;
  for (auto& process : held) {
    if (process->denied || process->ended || process_table::exited(process->pidfd))
      continue;
    const auto sent = process_table::send_signal(process->pidfd, SIGSTOP);
    if (sent) {
      process->stopped = true;
      waiting.push_back(process.get());
    } else if (sent.error() == std::errc::operation_not_permitted) {
      process->denied = true;
    }
  }
  // A stop has no event to wait on from outside: its threads' states are read again, a little
  // later each time.
  auto pause = std::chrono::microseconds(100);
  while (!waiting.empty()) {
    std::erase_if(waiting, [](Held* process) {
      const auto now = process_table::stopped(process->pid);
      // Read while the pidfd's process still held the id, so the reading was its own.
      return process_table::exited(process->pidfd) ||
             (now == true && process_table::holds_id(process->pidfd));
    });
    if (waiting.empty() || Clock::now() + pause >= until)
      return;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
}

// Ends the held processes in an order that keeps every tie: those on which no other live process
// of the job depends (as its parent, or the leader of its group or session) first, the rest
// stopped meanwhile, so that what a TERM handler starts is still in a group, a session or the
// family of a held process, and the next look finds it. Where every one has a dependant (a
// parent that joined its child's group), all of them.
std::vector<Held*> first_to_end(HeldList& held) {
  std::vector<Held*> live;
  std::vector<process_table::Stat> ties;
  for (auto& process : held) {
    if (process->ended || process->denied || process_table::exited(process->pidfd))
      continue;
    const auto now = process_table::read(process->pid);
    if (!now || !process_table::holds_id(process->pidfd))
      continue;
    live.push_back(process.get());
    ties.push_back(*now);
  }
  std::vector<Held*> first;
  for (std::size_t i = 0; i < live.size(); ++i) {
    const pid_t pid = live[i]->pid;
    const bool depended = std::ranges::any_of(ties, [&](const process_table::Stat& other) {
      return other.pid != pid &&
             (other.parent == pid || other.group == pid || other.session == pid);
    });
    if (!depended)
      first.push_back(live[i]);
  }
  return first.empty() ? live : first;
}

// Waits until every process has ended (a pidfd reads ready once its process has exited), or
// until `until`: whether all did.
bool wait_ended(const std::vector<Held*>& processes, Clock::time_point until) {
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<Held*> of;
    for (Held* process : processes) {
      if (!process->ended) {
        waiting.push_back({process->pidfd.get(), POLLIN, 0});
        of.push_back(process);
      }
    }
    if (waiting.empty())
      return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0)
      return false;
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR)
      return false;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents != 0)
        of[i]->ended = true;
    }
  }
}

// Whatever an ending stopped and leaves without having ended it is told to end and let go: no
// process of the job is left stopped by it.
void let_go(HeldList& held) {
  std::vector<Held*> stopped;
  for (auto& process : held) {
    if (process->stopped && !process->ended)
      stopped.push_back(process.get());
    process->stopped = false;
  }
  signal_all(stopped, SIGTERM);
  signal_all(stopped, SIGCONT);
}

std::expected<void, SourceFault> end_held(const std::string& entry, HeldList& held,
                                          std::chrono::nanoseconds grace) {
  const auto deadline = Clock::now() + grace;
  // Two empty looks in a row: a process that forks while /proc is read may leave its child
  // behind the listing's cursor, and the second look finds it.
  int empty_looks = 0;
  Seen seen;
  while (empty_looks < 2) {
    CALDERMOSS_TRY(added, look(entry, held, seen, deadline));
    (void)added;
    if (!any_live(held)) {
      ++empty_looks;
      continue;
    }
    empty_looks = 0;
    // Everything found is stopped, then looked for again, until a look adds nothing.
    for (std::size_t more = 1; more > 0;) {
      if (Clock::now() >= deadline)
        return fault(Kind::ShutdownUnconfirmed);
      stop_all(held, std::min<Clock::time_point>(deadline, Clock::now() + kStopWithin));
      CALDERMOSS_TRY(again, look(entry, held, seen, deadline));
      more = again;
    }
    const auto ending = first_to_end(held);
    // Only other users' processes are left: held, and unconfirmed while they run.
    if (ending.empty())
      return fault(Kind::ShutdownUnconfirmed);
    // TERM waits in a stopped process until it is let go.
    signal_all(ending, SIGTERM);
    for (Held* process : ending)
      process->stopped = false;
    signal_all(ending, SIGCONT);
    const auto kill_at = std::min<Clock::time_point>(
        deadline, Clock::now() + std::min<std::chrono::nanoseconds>(grace / 2, kKillAfterAtMost));
    std::vector<Held*> ours;
    std::ranges::copy_if(ending, std::back_inserter(ours),
                         [](const Held* process) { return !process->denied; });
    if (wait_ended(ours, kill_at))
      continue;
    signal_all(ours, SIGKILL);
    if (!wait_ended(ours, deadline))
      return fault(Kind::ShutdownUnconfirmed);
  }
  return {};
}

std::expected<void, SourceFault> end_marked(const JobMark& mark, std::chrono::nanoseconds grace) {
  const std::string entry = entry_of(mark);
  auto kept = kept_for(entry);
  std::expected<void, SourceFault> ended;
  {
    const locking::Lock lock(kept->mutex);
    ended = end_held(entry, kept->held, grace);
    let_go(kept->held);
    // Settled: what is left has ended, and ties nothing a later look needs.
    if (ended)
      kept->held.clear();
  }
  if (ended)
    forget(entry, kept);
  return ended;
}

// Whether the group an earlier version recorded may still run. Its id's history cannot show that
// a process now in it is ours, so this only tells when it is over for certain: another boot, an
// id that a later process leads (the id was free once, so the group had ended), or no live
// member at all.
std::expected<bool, SourceFault> may_run(const Legacy& legacy, const std::string& boot) {
  if (legacy.record.boot_id != boot)
    return false;
  const auto leader = process_table::read(legacy.group);
  if (leader && !process_table::same_start(*leader, legacy.record.start_time))
    return false;
  auto members = process_table::live_members(legacy.group);
  if (!members)
    return fault(Kind::ShutdownUnconfirmed);
  return !members->empty();
}

// Removed in the data folder this process holds: a folder put at its path since is not this job's.
std::expected<void, SourceFault> retire(const fs::path& directory, const Records& records) {
  auto entry = data_folder::open_entry(directory);
  if (!entry)
    return entry.error() == ENOENT ? std::expected<void, SourceFault>{} : fault(Kind::AccessDenied);
  const unique_fd::UniqueFd folder(::openat(entry->folder.get(), entry->name.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder)
    return errno == ENOENT ? std::expected<void, SourceFault>{} : fault(Kind::AccessDenied);
  for (const auto& name : records.names) {
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return fault(Kind::AccessDenied);
  }
  // Left in place when something else was put there meanwhile.
  if (::unlinkat(entry->folder.get(), entry->name.c_str(), AT_REMOVEDIR) != 0 &&
      errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
    return fault(Kind::AccessDenied);
  return {};
}

}  // namespace

std::expected<JobMark, json::ReadError> JobMark::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record_::read(kMark, value);
}

std::expected<std::string, json::WriteError> JobMark::write() const {
  return json::write(record_::write(kMark, *this));
}

std::expected<StartedGroup, json::ReadError> StartedGroup::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record_::read(kGroup, value);
}

std::expected<std::string, json::WriteError> StartedGroup::write() const {
  return json::write(record_::write(kGroup, *this));
}

namespace {

// How the commands this process started for a job are contained, kept for the job's life: the
// cgroup it made for them, or the mark alone where the run decided so. The ending of the job in
// this process goes by this, whatever the job's folder says by then.
struct Holding {
  locking::Mutex mutex;
  std::optional<job_cgroup::JobCgroup> cgroup CALDERMOSS_GUARDED_BY(mutex);
  // Every mark its children were given (a job's process may rewrite the folder's).
  std::vector<JobMark> marks CALDERMOSS_GUARDED_BY(mutex);
  bool started CALDERMOSS_GUARDED_BY(mutex) = false;
  // The cgroup a helper that started the job's commands told of.
  std::optional<job_cgroup::CgroupRecord> told_cgroup CALDERMOSS_GUARDED_BY(mutex);
};

struct Holdings {
  locking::Mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Holding>> jobs CALDERMOSS_GUARDED_BY(mutex);
};

Holdings& holdings() {
  static Holdings all;
  return all;
}

std::string key_of(const fs::path& directory) {
  return directory.lexically_normal().string();
}

std::shared_ptr<Holding> holding_for(const fs::path& directory) {
  auto& all = holdings();
  const locking::Lock lock(all.mutex);
  auto& held = all.jobs[key_of(directory)];
  if (!held)
    held = std::make_shared<Holding>();
  return held;
}

// What this process holds of the job, when it started any of its commands.
std::shared_ptr<Holding> held_for(const fs::path& directory) {
  auto& all = holdings();
  const locking::Lock lock(all.mutex);
  const auto found = all.jobs.find(key_of(directory));
  return found == all.jobs.end() ? nullptr : found->second;
}

// Once the job is settled, its next command starts afresh.
void release(const fs::path& directory, const std::shared_ptr<Holding>& held) {
  auto& all = holdings();
  const locking::Lock lock(all.mutex);
  const auto found = all.jobs.find(key_of(directory));
  if (found != all.jobs.end() && found->second == held)
    all.jobs.erase(found);
}

}  // namespace

namespace {

// What the application handed this helper when it started it, taken once by its helper mode.
locking::Mutex g_handed_mutex;
std::optional<std::string> g_handed CALDERMOSS_GUARDED_BY(g_handed_mutex);

std::optional<std::string> handed_value() {
  const locking::Lock lock(g_handed_mutex);
  return g_handed;
}

// Out of this process's environment, so that nothing it starts inherits it.
std::optional<std::string> remove_handed() {
  const std::string name(job_cgroup::kHandedVariable);
  const char* value = std::getenv(name.c_str());
  std::optional<std::string> taken;
  if (value != nullptr)
    taken.emplace(value);
  ::unsetenv(name.c_str());
  return taken;
}

}  // namespace

void take_handed() {
  auto value = remove_handed();
  const locking::Lock lock(g_handed_mutex);
  g_handed = std::move(value);
}

void drop_handed() {
  if (remove_handed())
    log::warn(
        "a place for jobs in this process's own environment is ignored: it is the run's to "
        "decide");
}

namespace {

// Where this run records its base and finds those of the runs before it.
locking::Mutex g_bases_mutex;
std::optional<fs::path> g_bases_folder CALDERMOSS_GUARDED_BY(g_bases_mutex);
// This run's own base, once decided.
std::optional<job_cgroup::Containment::Base> g_own_base CALDERMOSS_GUARDED_BY(g_bases_mutex);

std::optional<fs::path> bases_folder() {
  const locking::Lock lock(g_bases_mutex);
  return g_bases_folder;
}

// Kept for a later run that loses one of this run's jobs: it acts on a job's record only below
// a base a run recorded.
void keep_own(const job_cgroup::Containment& decided) {
  if (!decided.base)
    return;
  {
    const locking::Lock lock(g_bases_mutex);
    g_own_base = decided.base;
  }
  if (const auto folder = bases_folder();
      folder && !job_cgroup::record_base(*folder, *decided.base))
    log::warn(
        "this run's place for jobs could not be recorded: a later run will not act on its jobs' "
        "cgroup records");
}

// The bases a job this process did not start may have its cgroup below: those recorded by the
// runs of this boot, and this run's own.
std::vector<job_cgroup::Containment::Base> known_bases() {
  std::vector<job_cgroup::Containment::Base> bases;
  if (const auto folder = bases_folder())
    bases = job_cgroup::recorded_bases(*folder);
  const locking::Lock lock(g_bases_mutex);
  if (g_own_base && std::ranges::find(bases, *g_own_base) == bases.end())
    bases.push_back(*g_own_base);
  return bases;
}

}  // namespace

void keep_bases_in(fs::path folder) {
  const locking::Lock lock(g_bases_mutex);
  g_bases_folder = std::move(folder);
}

const std::expected<job_cgroup::Containment, SourceFault>& containment() {
  // Decided by the first caller; any other waits for its answer.
  static const auto decided = []() -> std::expected<job_cgroup::Containment, SourceFault> {
    if (const auto value = handed_value()) {
      auto given = job_cgroup::handed(*value);
      if (!given) {
        log::warn("the place this process was handed for its jobs does not hold: no job starts");
      } else {
        job_cgroup::log_mode_once(given->base ? std::optional(given->base->path) : std::nullopt);
        keep_own(*given);
      }
      return given;
    }
    auto base = job_cgroup::find_base();
    if (!base)
      base = job_cgroup::scope::base();
    auto decision = job_cgroup::Containment::of(base);
    if (!decision)
      decision = job_cgroup::Containment{};
    job_cgroup::log_mode_once(decision->base ? std::optional(decision->base->path) : std::nullopt);
    keep_own(*decision);
    return *decision;
  }();
  return decided;
}

std::expected<void, SourceFault> hand_to(process::LaunchOptions& helper) {
  const auto& decided = containment();
  if (!decided)
    return fault(Kind::PolicyUnavailable);
  const std::string prefix = std::string(job_cgroup::kHandedVariable) + "=";
  std::erase_if(helper.environment,
                [&](const std::string& variable) { return variable.starts_with(prefix); });
  helper.environment.push_back(decided->entry());
  return {};
}

namespace {

// {"jobMark","cgroupPath","cgroupId","cgroupBootId"}, as one line.
struct ToldLine {
  std::string mark;
  std::optional<std::string> path;
  std::optional<std::uint64_t> id;
  std::optional<std::string> boot_id;
};
constexpr auto kToldLine =
    record_::fields<ToldLine>(kClosed, record_::required<record_::Text>("jobMark", &ToldLine::mark),
                              record_::nullable<record_::Text>("cgroupPath", &ToldLine::path),
                              record_::nullable<record_::U64>("cgroupId", &ToldLine::id),
                              record_::nullable<record_::Text>("cgroupBootId", &ToldLine::boot_id));

// A mark a child of the job was given (or a helper told of): the job is started from here on.
void remember(Holding& held, JobMark mark) CALDERMOSS_REQUIRES(held.mutex) {
  held.started = true;
  if (std::ranges::none_of(held.marks,
                           [&](const JobMark& given) { return given.mark == mark.mark; }))
    held.marks.push_back(std::move(mark));
}

// The mark and the cgroup of the job of `directory`, held for its next child: made for its first,
// and the same for every later one, whatever the folder holds by then.
std::expected<std::pair<JobMark, const job_cgroup::JobCgroup*>, SourceFault> hold(
    const fs::path& directory, const std::shared_ptr<Holding>& held)
    CALDERMOSS_REQUIRES(held->mutex) {
  const auto& decided = containment();
  if (!decided)
    return std::unexpected(decided.error());
  // Read for every child (a small file, next to a spawn): a job settled meanwhile has retired
  // its mark, and the next child draws a new one.
  CALDERMOSS_TRY(mark, ensure_mark(directory));
  remember(*held, mark);
  // Where the run decided on the mark alone, so it stays, whatever the folder holds.
  if (!decided->base)
    return std::pair{std::move(mark), nullptr};
  // Only once the cgroup is gone (ended elsewhere, once empty) is another one made.
  if (!held->cgroup || held->cgroup->removed()) {
    held->cgroup.reset();
    CALDERMOSS_TRY(made, job_cgroup::make(directory, *decided->base));
    held->cgroup = std::move(made);
  }
  return std::pair{std::move(mark), &*held->cgroup};
}

}  // namespace

std::expected<Told, json::ReadError> Told::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  CALDERMOSS_TRY(line, record_::read(kToldLine, value));
  if (!well_formed(line.mark))
    return std::unexpected(json::ReadError::invalid("jobMark", "not a job mark"));
  Told out{JobMark{std::move(line.mark)}, std::nullopt};
  const int given =
      int(line.path.has_value()) + int(line.id.has_value()) + int(line.boot_id.has_value());
  if (given == 3)
    out.cgroup = job_cgroup::CgroupRecord{*line.path, *line.id, *line.boot_id};
  else if (given != 0)
    return std::unexpected(
        json::ReadError::invalid("cgroupPath", "a told cgroup has a path, an id and a boot"));
  return out;
}

std::expected<std::string, json::WriteError> Told::write() const {
  ToldLine line{mark.mark, std::nullopt, std::nullopt, std::nullopt};
  if (cgroup) {
    line.path = cgroup->path;
    line.id = cgroup->id;
    line.boot_id = cgroup->boot_id;
  }
  return json::write(record_::write(kToldLine, line));
}

std::expected<Told, SourceFault> hold_for_telling(const fs::path& directory) {
  const auto held = holding_for(directory);
  const locking::Lock lock(held->mutex);
  CALDERMOSS_TRY(now, hold(directory, held));
  Told out{std::move(now.first), std::nullopt};
  if (now.second)
    out.cgroup = now.second->record;
  return out;
}

std::expected<void, SourceFault> tell(int output, const fs::path& directory) {
  auto told = hold_for_telling(directory);
  if (!told)
    return {};
  auto text = told->write();
  if (!text)
    return fault(Kind::EvidenceIncomplete);
  std::string_view rest = *text += '\n';
  while (!rest.empty()) {
    auto n = process::write_without_sigpipe(output, rest);
    if (!n && n.error() == std::errc::interrupted)
      continue;
    // The channel is new and empty: a short wait, then another try.
    if (!n && n.error() == std::errc::resource_unavailable_try_again) {
      pollfd ready{output, POLLOUT, 0};
      (void)::poll(&ready, 1, 1000);
      continue;
    }
    if (!n || *n == 0)
      return fault(Kind::EvidenceIncomplete);
    rest.remove_prefix(*n);
  }
  return {};
}

void told(const fs::path& directory, Told what) {
  const auto held = holding_for(directory);
  const locking::Lock lock(held->mutex);
  remember(*held, std::move(what.mark));
  // Kept as told, opened only to end it: this process holds nothing open for a job whose helper
  // ends it by itself.
  if (what.cgroup)
    held->told_cgroup = std::move(what.cgroup);
}

void forget(const fs::path& directory) {
  if (const auto held = held_for(directory))
    release(directory, held);
}

source_git_process::GitProcess::Hooks recorder(fs::path directory) {
  source_git_process::GitProcess::Hooks hooks;
  hooks.before_spawn = [directory = std::move(directory)](
                           process::LaunchOptions& options) -> std::expected<void, SourceFault> {
    const auto held = holding_for(directory);
    const locking::Lock lock(held->mutex);
    CALDERMOSS_TRY(now, hold(directory, held));
    const std::string prefix = std::string(kMarkVariable) + "=";
    std::erase_if(options.environment,
                  [&](const std::string& variable) { return variable.starts_with(prefix); });
    options.environment.push_back(entry_of(now.first));
    if (!now.second)
      return {};
    options.cgroup.reset(::fcntl(now.second->directory.get(), F_DUPFD_CLOEXEC, 0));
    if (!options.cgroup)
      return fault(Kind::PolicyUnavailable);
    return {};
  };
  return hooks;
}

namespace {

// What an earlier version recorded keeps the job unsettled while its group may run; then every
// record goes.
std::expected<void, SourceFault> settle_records(const fs::path& directory, const Records& records) {
  if (!records.groups.empty()) {
    auto boot = boot_identity::read();
    if (!boot)
      return fault(Kind::EvidenceIncomplete);
    for (const auto& legacy : records.groups) {
      CALDERMOSS_TRY(running, may_run(legacy, *boot));
      if (running)
        return fault(Kind::ShutdownUnconfirmed);
    }
  }
  if (!records.present)
    return {};
  return retire(directory, records);
}

}  // namespace

std::expected<void, SourceFault> end_all(const fs::path& directory,
                                         std::chrono::nanoseconds grace) {
  // The job's commands were started here: ended through what was made for them, the folder's
  // records retired unread (a job's process may have rewritten them).
  if (const auto held = held_for(directory)) {
    const locking::Lock lock(held->mutex);
    if (held->started) {
      // A told cgroup that does not hold says nothing of where the job is: the marks are
      // followed, and the ending stays unconfirmed.
      bool unconfirmed = false;
      if (held->told_cgroup && !held->cgroup) {
        const auto& decided = containment();
        std::expected<std::optional<job_cgroup::JobCgroup>, SourceFault> opened =
            fault(Kind::ShutdownUnconfirmed);
        if (decided && decided->base)
          opened = job_cgroup::open_told(*held->told_cgroup, *decided->base);
        if (opened && *opened)
          held->cgroup = std::move(**opened);
        else if (opened)
          held->told_cgroup.reset();  // gone: it had emptied
        else
          unconfirmed = true;
      }
      if (held->cgroup) {
        // Whatever a job started in its cgroup is still in it: the mark has nothing to add.
        CALDERMOSS_CHECK(job_cgroup::end(*held->cgroup, grace));
      }
      CALDERMOSS_CHECK(job_cgroup::retire_record(directory));
      CALDERMOSS_TRY(records, recorded(directory));
      if (!held->cgroup) {
        for (const auto& mark : held->marks)
          CALDERMOSS_CHECK(end_marked(mark, grace));
      }
      if (unconfirmed) {
        log::warn(
            "the cgroup a helper told of for a job is not this run's: its ending stays "
            "unconfirmed");
        return fault(Kind::ShutdownUnconfirmed);
      }
      CALDERMOSS_CHECK(settle_records(directory, records));
      held->cgroup.reset();
      held->told_cgroup.reset();
      held->marks.clear();
      held->started = false;
      release(directory, held);
      return {};
    }
  }
  // A job this process did not start (a run that lost it): from its records, which its processes
  // can rewrite. Every cgroup named for the job below a base a run recorded is ended whatever the
  // cgroup record says, and the mark is followed for what left them, also when that record cannot
  // be read. Confirmed only once the job's cgroups are found empty after the mark was followed.
  // One of them that does not empty within its grace leaves the ending unconfirmed.
  const auto deadline = Clock::now() + grace;
  const auto bases = known_bases();
  const auto contained = job_cgroup::end_recorded(directory, bases, grace);
  if (!contained && contained.error().kind() != Kind::EvidenceIncomplete)
    return std::unexpected(contained.error());
  CALDERMOSS_TRY(records, recorded(directory));
  const auto marked =
      records.mark ? end_marked(*records.mark, grace) : std::expected<void, SourceFault>{};
  CALDERMOSS_CHECK(contained);
  CALDERMOSS_CHECK(marked);
  // What the mark ended has exited, but may be counted in its cgroup a moment longer.
  CALDERMOSS_TRY(emptied,
                 job_cgroup::retire_if_emptied(
                     directory, bases, std::max<Clock::duration>(deadline - Clock::now(), {})));
  if (!emptied)
    return fault(Kind::ShutdownUnconfirmed);
  return settle_records(directory, records);
}

}  // namespace caldermoss::started_groups
