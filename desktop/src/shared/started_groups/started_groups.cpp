#include "shared/started_groups/started_groups.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "file_access/private_records.hpp"
#include "json/record.hpp"
#include "process_table/process_table.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"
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

// A process found with the mark, held by its pidfd.
struct Marked {
  pid_t pid = 0;
  unique_fd::UniqueFd pidfd;
  bool ended = false;
};

// Every process that carries `entry` now, each held by a pidfd through which the mark was seen
// again: the pidfd's process was not reaped after that second look, so the id still named it.
// A process whose environment cannot be read (another user's, or gone) is not ours to signal.
std::expected<std::vector<Marked>, SourceFault> marked(const std::string& entry) {
  auto listed = process_table::processes();
  if (!listed)
    return fault(Kind::ShutdownUnconfirmed);
  const pid_t self = ::getpid();
  std::vector<Marked> found;
  for (const pid_t pid : *listed) {
    if (pid == self || process_table::environment_holds(pid, entry) != true)
      continue;
    auto pidfd = process_table::open_pidfd(pid);
    if (!pidfd) {
      if (pidfd.error() == std::errc::no_such_process)
        continue;
      return fault(Kind::ShutdownUnconfirmed);
    }
    if (process_table::environment_holds(pid, entry) != true ||
        !process_table::send_signal(*pidfd, 0))
      continue;
    found.push_back({pid, std::move(*pidfd), false});
  }
  return found;
}

void signal_all(std::vector<Marked>& processes, int signal) {
  for (auto& process : processes) {
    // ESRCH: it was reaped since, and its id may be someone else's; the pidfd knows.
    if (!process.ended)
      (void)process_table::send_signal(process.pidfd, signal);
  }
}

// Waits until every process has ended (a pidfd reads ready once its process has exited), or
// until `until`: whether all did.
bool wait_ended(std::vector<Marked>& processes, Clock::time_point until) {
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<Marked*> of;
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
    CALDERMOSS_TRY(found, marked(entry));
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
    // Looked up for every child: a job settled meanwhile has retired its mark.
    CALDERMOSS_TRY(mark, ensure_mark(directory));
    const std::string prefix = std::string(kMarkVariable) + "=";
    std::erase_if(options.environment,
                  [&](const std::string& variable) { return variable.starts_with(prefix); });
    options.environment.push_back(entry_of(mark));
    return {};
  };
  return hooks;
}

std::expected<void, SourceFault> end_all(const fs::path& directory,
                                         std::chrono::nanoseconds grace) {
  CALDERMOSS_TRY(records, recorded(directory));
  if (records.mark)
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
