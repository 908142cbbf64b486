#include <sys/stat.h>

#include <cerrno>

#include "file_access/private_records.hpp"
#include "imports/guard/entry/guard_stream_entry.hpp"
#include "json/record.hpp"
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
  struct stat st {};
  const auto file = guard.path() / kProcessViewFile;
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return true;
    return std::unexpected(SourceFault(Kind::AccessDenied));
  }
  CALDERMOSS_TRY(recorded, records::read_record<ProcessView>(guard.path(), kProcessViewFile));
  CALDERMOSS_TRY(own, ProcessView::current());
  return recorded == own;
}

}  // namespace caldermoss::imports::guard_stream_entry
