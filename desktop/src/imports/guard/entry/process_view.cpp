#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "file_access/private_records.hpp"
#include "imports/guard/driver/guard_stream_driver.hpp"
#include "imports/guard/entry/guard_stream_entry.hpp"
#include "json/record.hpp"
#include "process_table/process_table.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::guard_stream_entry {
namespace {

namespace record = json::record;
using Kind = SourceFault::Kind;

constexpr auto kProcessView = record::fields<ProcessView>(
    record::Options{.array_form = false, .located = true},
    record::required<record::U64>("pidNamespace", &ProcessView::pid_namespace),
    record::required<record::U64>("namespaceDevice", &ProcessView::namespace_device),
    record::required<record::U64>("procDevice", &ProcessView::proc_device));

// The kernel's fixed inode of the machine's first pid namespace, an ancestor of every other:
// namespaces made later are numbered from 0xF0000000 on.
constexpr std::uint64_t kInitialPidNamespace = 0xEFFFFFFCU;

// How many pid namespaces `pid` has an id in, from its status, which every user may read; 0 when
// it cannot be read.
std::size_t namespace_depth(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:"))
      continue;
    std::size_t depth = 0;
    bool in_number = false;
    for (const char c : line.substr(6)) {
      const bool digit = c >= '0' && c <= '9';
      if (digit && !in_number)
        ++depth;
      in_number = digit;
    }
    return depth;
  }
  return 0;
}

// Whether some process of the machine may still be in the pid namespace `view` names. From the
// machine's first namespace every process is listed; one whose namespace may not be read (another
// user's, or one kept from tracing) is in it only when its status shows it nested at all.
std::expected<bool, SourceFault> anyone_in(const ProcessView& view) {
  auto pids = process_table::processes();
  if (!pids)
    return std::unexpected(SourceFault(Kind::ShutdownUnconfirmed));
  for (const pid_t pid : *pids) {
    struct stat space {};
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/pid";
    if (::stat(link.c_str(), &space) == 0) {
      if (static_cast<std::uint64_t>(space.st_ino) == view.pid_namespace &&
          static_cast<std::uint64_t>(space.st_dev) == view.namespace_device)
        return true;
      continue;
    }
    if (errno == ENOENT || errno == ESRCH)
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
  return ProcessView{static_cast<std::uint64_t>(space.st_ino),
                     static_cast<std::uint64_t>(space.st_dev),
                     static_cast<std::uint64_t>(proc.st_dev)};
}

std::expected<ProcessView, json::ReadError> ProcessView::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record::read(kProcessView, value);
}

std::expected<std::string, json::WriteError> ProcessView::write() const {
  return json::write(record::write(kProcessView, *this));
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
  CALDERMOSS_TRY(recorded, records::read_record<ProcessView>(guard.path(), kProcessViewFile));
  if (recorded == own)
    return true;
  if (!whole_machine)
    return false;
  if (recorded.pid_namespace == own.pid_namespace &&
      recorded.namespace_device == own.namespace_device)
    return true;
  // A namespace no process is in any more has nothing running, and none can enter it again.
  CALDERMOSS_TRY(someone, anyone_in(recorded));
  return !someone;
}

}  // namespace caldermoss::imports::guard_stream_entry
