#include "shared/started_groups/started_groups.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "file_access/private_records.hpp"
#include "json/record.hpp"
#include "process_table/process_table.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"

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

// The live members of a group, with their start times.
std::expected<std::vector<process_table::Stat>, SourceFault> members(pid_t group) {
  auto found = process_table::live_members(group);
  if (!found)
    return fault(Kind::ShutdownUnconfirmed);
  return std::move(*found);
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
  const auto process = process_table::read(pid);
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
  const auto leader = process_table::read(id);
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
