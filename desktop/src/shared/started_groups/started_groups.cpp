#include "shared/started_groups/started_groups.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_access/private_records.hpp"
#include "json/record.hpp"
#include "process_table/process_table.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::started_groups {

namespace fs = std::filesystem;
namespace private_records = file_access::private_records;
namespace record_ = json::record;
using Kind = SourceFault::Kind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kKillAfterAtMost = std::chrono::milliseconds(100);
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
  std::error_code ec;
  const auto status = fs::symlink_status(directory, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fault(Kind::EvidenceIncomplete);
  if (!fs::exists(status))
    return records;
  CALDERMOSS_CHECK(private_records::private_directory(directory));
  records.present = true;
  fs::directory_iterator it(directory, ec);
  if (ec)
    return fault(Kind::EvidenceIncomplete);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return fault(Kind::EvidenceIncomplete);
    const std::string name = it->path().filename().string();
    // A write cut short never published its record, and never started a child either.
    if (name.starts_with("."))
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
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(directory / kMarkFile, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory)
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
};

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
  return Held{pid, std::move(*pidfd), false};
}

// The process `pid`, held by a pidfd, when it is still in a group or a session that a held
// process leads, or still the child of one. Its relations are read after the pidfd is opened and
// before it is asked again, so they were the pidfd's process's; the held one had not ended after
// that reading, so the id it was related to was still that process's own.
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
    if (found != held.end() && !process_table::exited(found->second->pidfd))
      return Held{pid, std::move(*pidfd), false};
  }
  return std::nullopt;
}

// Every process that is the job's now, each held by a pidfd: those that carry `entry`, then,
// until none is added, every one in a group or a session whose leader (the process whose id it
// bears) is held and live, or whose parent is. An id cannot go to anyone else while its process
// lives, so such a group or session is one the job made; sharing one that the job did not make
// proves nothing. A process whose environment cannot be read (another user's, or gone) carries
// no mark that counts. All is collected before anything is signalled: a leader ended first would
// hide its group.
std::expected<std::vector<Held>, SourceFault> look(const std::string& entry) {
  auto listed = process_table::processes();
  if (!listed)
    return fault(Kind::ShutdownUnconfirmed);
  const pid_t self = ::getpid();
  std::vector<Held> found;
  std::vector<process_table::Stat> others;
  for (const pid_t pid : *listed) {
    if (pid == self)
      continue;
    if (process_table::environment_holds(pid, entry) == true) {
      CALDERMOSS_TRY(marked, hold_marked(pid, entry));
      if (marked)
        found.push_back(std::move(*marked));
    } else if (auto stat = process_table::read(pid); stat && stat->live()) {
      others.push_back(*stat);
    }
  }
  // Pointers into `found` stay valid while it grows: room for every process is made first.
  found.reserve(found.size() + others.size());
  std::unordered_map<pid_t, const Held*> held;
  for (const auto& process : found)
    held.emplace(process.pid, &process);
  for (bool grew = !found.empty(); grew;) {
    grew = false;
    for (auto& other : others) {
      if (other.pid == 0 || (!held.contains(other.group) && !held.contains(other.session) &&
                             !held.contains(other.parent)))
        continue;
      CALDERMOSS_TRY(related, hold_related(other.pid, held));
      other.pid = 0;
      if (!related)
        continue;
      found.push_back(std::move(*related));
      held.emplace(found.back().pid, &found.back());
      grew = true;
    }
  }
  return found;
}

void signal_all(std::vector<Held>& processes, int signal) {
  for (auto& process : processes) {
    // ESRCH: it was reaped since, and its id may be someone else's; the pidfd knows.
    if (!process.ended)
      (void)process_table::send_signal(process.pidfd, signal);
  }
}

// Waits until every process has ended (a pidfd reads ready once its process has exited), or
// until `until`: whether all did.
bool wait_ended(std::vector<Held>& processes, Clock::time_point until) {
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<Held*> of;
    for (auto& process : processes) {
      if (!process.ended) {
        waiting.push_back({process.pidfd.get(), POLLIN, 0});
        of.push_back(&process);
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

std::expected<void, SourceFault> end_marked(const JobMark& mark, std::chrono::nanoseconds grace) {
  const std::string entry = entry_of(mark);
  const auto deadline = Clock::now() + grace;
  // Two empty looks in a row: a process that forks while /proc is read may leave its child
  // behind the listing's cursor, and the second look finds it.
  int empty_looks = 0;
  while (empty_looks < 2) {
    CALDERMOSS_TRY(found, look(entry));
    if (found.empty()) {
      ++empty_looks;
      continue;
    }
    empty_looks = 0;
    if (Clock::now() >= deadline)
      return fault(Kind::ShutdownUnconfirmed);
    signal_all(found, SIGTERM);
    const auto kill_at = std::min<Clock::time_point>(
        deadline, Clock::now() + std::min<std::chrono::nanoseconds>(grace / 2, kKillAfterAtMost));
    if (wait_ended(found, kill_at))
      continue;
    signal_all(found, SIGKILL);
    if (!wait_ended(found, deadline))
      return fault(Kind::ShutdownUnconfirmed);
  }
  return {};
}

// Whether the group an earlier version recorded may still run. Its id's history cannot show that
// a process now in it is ours, so this only tells when it is over for certain: another boot, an
// id that a later process leads (the id was free once, so the group had ended), or no live
// member at all.
std::expected<bool, SourceFault> may_run(const Legacy& legacy, const std::string& boot) {
  if (legacy.record.boot_id != boot)
    return false;
  const auto leader = process_table::read(legacy.group);
  if (leader && leader->start_time != legacy.record.start_time)
    return false;
  auto members = process_table::live_members(legacy.group);
  if (!members)
    return fault(Kind::ShutdownUnconfirmed);
  return !members->empty();
}

std::expected<void, SourceFault> retire(const fs::path& directory, const Records& records) {
  std::error_code ec;
  for (const auto& name : records.names) {
    if (!fs::remove(directory / name, ec) && ec)
      return fault(Kind::AccessDenied);
  }
  // Left in place when something else was put there meanwhile.
  if (!fs::remove(directory, ec) && ec && ec != std::errc::directory_not_empty &&
      ec != std::errc::no_such_file_or_directory)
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

source_git_process::GitProcess::Hooks recorder(fs::path directory) {
  source_git_process::GitProcess::Hooks hooks;
  hooks.before_spawn = [directory = std::move(directory)](
                           process::LaunchOptions& options) -> std::expected<void, SourceFault> {
    // Looked up for every child: a job settled meanwhile has retired its mark and its cgroup.
    CALDERMOSS_TRY(mark, ensure_mark(directory));
    const std::string prefix = std::string(kMarkVariable) + "=";
    std::erase_if(options.environment,
                  [&](const std::string& variable) { return variable.starts_with(prefix); });
    options.environment.push_back(entry_of(mark));
    // A job that has a cgroup keeps it; one made where none is offered keeps only the mark.
    const auto base = job_cgroup::find_base();
    job_cgroup::log_mode_once(base);
    std::error_code ec;
    const bool recorded = fs::exists(fs::symlink_status(directory / job_cgroup::kRecordFile, ec));
    if (recorded || base) {
      CALDERMOSS_TRY(cgroup, job_cgroup::ensure(directory, base.value_or(fs::path())));
      options.cgroup = std::move(cgroup.directory);
    }
    return {};
  };
  return hooks;
}

std::expected<void, SourceFault> end_all(const fs::path& directory,
                                         std::chrono::nanoseconds grace) {
  // Whatever a job started in its cgroup is still in it: the mark has nothing to add.
  CALDERMOSS_TRY(contained, job_cgroup::end_recorded(directory, grace));
  CALDERMOSS_TRY(records, recorded(directory));
  if (records.mark && !contained)
    CALDERMOSS_CHECK(end_marked(*records.mark, grace));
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

}  // namespace caldermoss::started_groups
