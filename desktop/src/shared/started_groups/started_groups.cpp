#include "shared/started_groups/started_groups.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "file_access/private_records.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::started_groups {

namespace fs = std::filesystem;
namespace private_records = file_access::private_records;
namespace record_ = json::record;
using Kind = SourceFault::Kind;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kKillAfterAtMost = std::chrono::milliseconds(100);

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

constexpr record_::Options kClosed{.array_form = false, .located = true};
constexpr auto kGroup = record_::fields<StartedGroup>(
    kClosed, record_::required<record_::Int<std::int64_t>>("group", &StartedGroup::group),
    record_::required<record_::U64>("startTime", &StartedGroup::start_time),
    record_::required<record_::Text>("bootId", &StartedGroup::boot_id));

// What /proc/<pid>/stat tells of a process.
struct Seen {
  char state = '?';
  pid_t group = 0;
  std::uint64_t start_time = 0;

  bool live() const { return state != 'Z' && state != 'X'; }
};

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Nothing when there is no such process (or it ended while being read).
std::optional<Seen> seen(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::nullopt;
  std::array<char, 4096> buffer{};
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0)
    return std::nullopt;
  std::string_view text(buffer.data(), static_cast<std::size_t>(n));
  // The name in parentheses may hold anything; the fields after the last ')' do not.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 > text.size())
    return std::nullopt;
  text.remove_prefix(close + 2);
  std::vector<std::string_view> fields;  // from field 3 (state) on
  while (!text.empty() && fields.size() < 20) {
    const auto space = text.find(' ');
    fields.push_back(text.substr(0, space));
    if (space == std::string_view::npos)
      break;
    text.remove_prefix(space + 1);
  }
  if (fields.size() < 20 || fields[0].size() != 1)
    return std::nullopt;
  const auto group = number<pid_t>(fields[2]);
  const auto start = number<std::uint64_t>(fields[19]);
  if (!group || !start)
    return std::nullopt;
  return Seen{fields[0][0], *group, *start};
}

// The live members of a group, with their start times.
std::expected<std::vector<Seen>, SourceFault> members(pid_t group) {
  std::vector<Seen> found;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec)
    return fault(Kind::ShutdownUnconfirmed);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return fault(Kind::ShutdownUnconfirmed);
    const auto pid = number<pid_t>(it->path().filename().native());
    if (!pid)
      continue;
    if (auto process = seen(*pid); process && process->group == group && process->live())
      found.push_back(*process);
  }
  return found;
}

std::expected<std::string, SourceFault> current_boot() {
  auto boot = boot_identity::read();
  if (!boot)
    return fault(Kind::EvidenceIncomplete);
  return std::move(*boot);
}

std::expected<std::vector<StartedGroup>, SourceFault> recorded(const fs::path& directory) {
  std::vector<StartedGroup> groups;
  std::error_code ec;
  const auto status = fs::symlink_status(directory, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fault(Kind::EvidenceIncomplete);
  if (!fs::exists(status))
    return groups;
  CALDERMOSS_CHECK(private_records::private_directory(directory));
  fs::directory_iterator it(directory, ec);
  if (ec)
    return fault(Kind::EvidenceIncomplete);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return fault(Kind::EvidenceIncomplete);
    const std::string name = it->path().filename().string();
    // A write cut short never published its record, and never named a child either.
    if (name.starts_with("."))
      continue;
    CALDERMOSS_TRY(group, private_records::read_record<StartedGroup>(directory, name));
    groups.push_back(std::move(group));
  }
  return groups;
}

bool gone_after_probe(pid_t group) {
  // ESRCH: nothing is left. EPERM: what is left is not ours to end.
  return ::kill(-group, 0) != 0 && (errno == ESRCH || errno == EPERM);
}

std::expected<void, SourceFault> end_group(const StartedGroup& group,
                                           std::chrono::nanoseconds grace) {
  CALDERMOSS_TRY(running, alive(group));
  if (!running)
    return {};
  const auto id = static_cast<pid_t>(group.group);
  const auto start = std::chrono::steady_clock::now();
  ::kill(-id, SIGTERM);
  std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(grace / 2, kKillAfterAtMost));
  ::kill(-id, SIGKILL);
  for (;;) {
    if (gone_after_probe(id))
      return {};
    CALDERMOSS_TRY(left, members(id));
    if (left.empty())
      return {};
    if (std::chrono::steady_clock::now() - start >= grace)
      return fault(Kind::ShutdownUnconfirmed);
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

std::expected<StartedGroup, json::ReadError> StartedGroup::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record_::read(kGroup, value);
}

std::expected<std::string, json::WriteError> StartedGroup::write() const {
  return json::write(record_::write(kGroup, *this));
}

std::expected<StartedGroup, SourceFault> identify(pid_t pid) {
  const auto process = seen(pid);
  if (!process || pid < 2)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(boot, current_boot());
  return StartedGroup{pid, process->start_time, std::move(boot)};
}

std::expected<void, SourceFault> record(const fs::path& directory, const StartedGroup& group) {
  if (!private_records::private_directory(directory)) {
    CALDERMOSS_CHECK(private_records::create_directory(directory));
    CALDERMOSS_CHECK(private_records::private_directory(directory));
  }
  const std::string name =
      std::to_string(group.group) + "-" + std::to_string(group.start_time) + ".json";
  return private_records::write_record_new(directory, name, group);
}

source_git_process::GitProcess::SpawnHook recorder(fs::path directory) {
  return [directory = std::move(directory)](pid_t pid) -> std::expected<void, SourceFault> {
    CALDERMOSS_TRY(group, identify(pid));
    return record(directory, group);
  };
}

std::expected<bool, SourceFault> alive(const StartedGroup& group) {
  if (group.group < 2)
    return fault(Kind::EvidenceIncomplete);
  const auto id = static_cast<pid_t>(group.group);
  CALDERMOSS_TRY(boot, current_boot());
  if (group.boot_id != boot || gone_after_probe(id))
    return false;
  // A leader with another start time means the id was free once: the group we started is over.
  const auto leader = seen(id);
  if (leader && leader->start_time != group.start_time)
    return false;
  CALDERMOSS_TRY(left, members(id));
  for (const auto& member : left) {
    if (member.start_time < group.start_time)
      return false;
  }
  return !left.empty();
}

std::expected<void, SourceFault> end_all(const fs::path& directory,
                                         std::chrono::nanoseconds grace) {
  CALDERMOSS_TRY(groups, recorded(directory));
  for (const auto& group : groups)
    CALDERMOSS_CHECK(end_group(group, grace));
  return {};
}

}  // namespace caldermoss::started_groups
