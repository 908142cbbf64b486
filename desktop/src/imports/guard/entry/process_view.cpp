#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_access/private_records.hpp"
#include "imports/guard/driver/guard_stream_driver.hpp"
#include "imports/guard/entry/guard_stream_entry.hpp"
#include "json/record.hpp"
#include "process_table/process_table.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"

namespace caldermoss::imports::guard_stream_entry {
namespace {

namespace record = json::record;
using Kind = SourceFault::Kind;

constexpr auto kProcessView = record::fields<ProcessView>(
    record::Options{.array_form = false, .located = true},
    record::required<record::U64>("pidNamespace", &ProcessView::pid_namespace),
    record::required<record::U64>("namespaceDevice", &ProcessView::namespace_device),
    record::required<record::U64>("procDevice", &ProcessView::proc_device),
    record::omittable<record::U64>("firstStart", &ProcessView::first_start),
    record::omittable<record::Text>("bootId", &ProcessView::boot_id));

// The kernel's fixed inode of the machine's first pid namespace, an ancestor of every other:
// namespaces made later are numbered from 0xF0000000 on.
constexpr std::uint64_t kInitialPidNamespace = 0xEFFFFFFCU;

// The ids `pid` has in each pid namespace it is in, from the one of the /proc it is read through
// down to its own, from its status, which every user may read; nothing when it cannot be read.
std::vector<std::uint64_t> namespace_ids(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:"))
      continue;
    std::vector<std::uint64_t> ids;
    std::istringstream numbers(line.substr(6));
    for (std::uint64_t id = 0; numbers >> id;)
      ids.push_back(id);
    return ids;
  }
  return {};
}

// How many pid namespaces `pid` has an id in; 0 when it cannot be read.
std::size_t namespace_depth(pid_t pid) {
  return namespace_ids(std::to_string(pid)).size();
}

// The start of this process's pid namespace's first process, in clock ticks since the machine's
// boot, whatever time namespace this process is in: that process is pid 1 here, and /proc may be
// another namespace's, which names it by another id (the pidfd's own record gives it).
std::optional<std::uint64_t> own_first_start() {
  auto first = process_table::open_pidfd(1);
  if (!first)
    return std::nullopt;
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(first->get()));
  pid_t seen = 0;
  for (std::string line; std::getline(info, line);) {
    if (!line.starts_with("Pid:"))
      continue;
    std::string_view number(line);
    number.remove_prefix(4);
    while (!number.empty() && (number.front() == '\t' || number.front() == ' '))
      number.remove_prefix(1);
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seen);
    if (ec != std::errc() || end != number.data() + number.size())
      seen = 0;
    break;
  }
  // 0 or -1: a /proc of a namespace that does not hold it.
  if (seen < 1)
    return std::nullopt;
  const auto stat = process_table::read(seen);
  if (!stat || !stat->live())
    return std::nullopt;
  return stat->start_time;
}

// Whether `pid` is in the pid namespace `view` names: no also when it is gone; unreadable for
// another user's, or one kept from tracing.
enum class In { yes, no, unreadable };
In in_namespace(pid_t pid, const ProcessView& view) {
  struct stat space {};
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/pid";
  if (::stat(link.c_str(), &space) == 0)
    return static_cast<std::uint64_t>(space.st_ino) == view.pid_namespace &&
                   static_cast<std::uint64_t>(space.st_dev) == view.namespace_device
               ? In::yes
               : In::no;
  return errno == ENOENT || errno == ESRCH ? In::no : In::unreadable;
}

// Whether some process of the machine may still be in the pid namespace `view` names. From the
// machine's first namespace every process is listed; one whose namespace may not be read (another
// user's, or one kept from tracing) is in it only when its status shows it nested at all.
std::expected<bool, SourceFault> anyone_in(const ProcessView& view) {
  auto pids = process_table::processes();
  if (!pids)
    return std::unexpected(SourceFault(Kind::ShutdownUnconfirmed));
  for (const pid_t pid : *pids) {
    const In in = in_namespace(pid, view);
    if (in == In::yes)
      return true;
    if (in == In::no)
      continue;
    const std::size_t depth = namespace_depth(pid);
    if (depth == 1)
      continue;
    // Gone since it was listed, or nested where this run cannot tell in which namespace.
    if (depth == 0 && !process_table::read(pid))
      continue;
    return true;
  }
  return false;
}

}  // namespace

std::expected<ProcessView, SourceFault> ProcessView::current() {
  struct stat space {};
  struct stat proc {};
  if (::stat("/proc/self/ns/pid", &space) != 0 || ::stat("/proc", &proc) != 0)
    return std::unexpected(SourceFault(Kind::DependencyUnavailable));
  ProcessView view{static_cast<std::uint64_t>(space.st_ino),
                   static_cast<std::uint64_t>(space.st_dev),
                   static_cast<std::uint64_t>(proc.st_dev), std::nullopt, std::nullopt};
  if (auto boot = boot_identity::current()) {
    view.first_start = own_first_start();
    if (view.first_start)
      view.boot_id = std::move(*boot);
  }
  return view;
}

std::expected<ProcessView, json::ReadError> ProcessView::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record::read(kProcessView, value);
}

std::expected<std::string, json::WriteError> ProcessView::write() const {
  return json::write(record::write(kProcessView, *this));
}

std::expected<bool, SourceFault> first_process_lives(const ProcessView& view) {
  if (!view.first_start || !view.boot_id)
    return false;
  const auto boot = boot_identity::current();
  if (!boot)
    return std::unexpected(SourceFault(Kind::ShutdownUnconfirmed));
  // No process outlives its boot.
  if (*view.boot_id != *boot)
    return false;
  auto pids = process_table::processes();
  if (!pids)
    return std::unexpected(SourceFault(Kind::ShutdownUnconfirmed));
  for (const pid_t pid : *pids) {
    // Its start is in its stat, which every user may read; the rest is asked of few processes.
    const auto stat = process_table::read(pid);
    if (!stat || !stat->live() || !process_table::same_start(*stat, *view.first_start))
      continue;
    const auto ids = namespace_ids(std::to_string(pid));
    if (ids.size() < 2 || ids.back() != 1)
      continue;
    // One whose namespace is another user's, or kept from tracing, may be the one.
    if (in_namespace(pid, view) != In::no)
      return true;
  }
  return false;
}

std::expected<bool, SourceFault> sees_job_of(const source_guard::GuardDirectory& guard) {
  namespace records = file_access::private_records;
  CALDERMOSS_TRY(own, ProcessView::current());
  // The machine's first pid namespace holds every process, whatever /proc it is read through.
  const bool whole_machine = own.pid_namespace == kInitialPidNamespace;
  struct stat st {};
  const auto file = guard.path() / kProcessViewFile;
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return std::unexpected(SourceFault(Kind::AccessDenied));
    // A child that listens on its binding's name wrote its view before anything of its job
    // started: its guard without one says nothing of where the job runs.
    const auto child = records::read_record<guard_stream_driver::GuardChild>(
        guard.path(), guard_stream_driver::kGuardChildFile);
    if (child && child->binding_proof.value_or(false))
      return whole_machine;
    return true;
  }
  // Cut short, or not a file of its own: it names no view this process could match.
  const auto recorded = records::read_record<ProcessView>(guard.path(), kProcessViewFile);
  if (!recorded)
    return whole_machine;
  if (recorded->pid_namespace == own.pid_namespace &&
      recorded->namespace_device == own.namespace_device) {
    // The machine's first namespace is numbered once for good; another is this one only while
    // its first process is the one recorded.
    if (whole_machine)
      return true;
    const bool same_first = !recorded->first_start || (recorded->first_start == own.first_start &&
                                                       recorded->boot_id == own.boot_id);
    return same_first && recorded->proc_device == own.proc_device;
  }
  if (!whole_machine)
    return false;
  // A namespace ends with its first process, and none can enter it again.
  if (recorded->first_start) {
    CALDERMOSS_TRY(lives, first_process_lives(*recorded));
    return !lives;
  }
  CALDERMOSS_TRY(someone, anyone_in(*recorded));
  return !someone;
}

}  // namespace caldermoss::imports::guard_stream_entry
