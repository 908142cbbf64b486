#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "file_access/private_records.hpp"
#include "json/record.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/detail.hpp"

// A job's cgroup as its folder records it: made and recorded, resolved again from the record,
// and the sweep of the empty ones that runs now gone left.

namespace caldermoss::job_cgroup {

namespace fs = std::filesystem;
namespace private_records = file_access::private_records;
namespace record_ = json::record;
using unique_fd::UniqueFd;
using namespace detail;

namespace {

constexpr std::size_t kTokenDigits = 16;

constexpr record_::Options kClosed{.array_form = false, .located = true};
constexpr auto kRecord = record_::fields<CgroupRecord>(
    kClosed, record_::required<record_::Text>("path", &CgroupRecord::path),
    record_::required<record_::U64>("id", &CgroupRecord::id),
    record_::required<record_::Text>("bootId", &CgroupRecord::boot_id));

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

}  // namespace

std::expected<Resolved, SourceFault> detail::resolve(const CgroupRecord& record,
                                                     const std::string& boot) {
  Resolved out;
  if (record.boot_id != boot) {
    out.found = Resolution::someone_elses;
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
      open_in(out.parent.get(), out.name.c_str(), O_RDONLY | O_DIRECTORY, S_IRWXU, At::outside_job);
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
    out.found = Resolution::someone_elses;
    return out;
  }
  out.found = Resolution::ours;
  return out;
}

// A record's path names a job cgroup: absolute, plain, named as this module names them, and, in
// the boot it was made in, below a cgroup2 mount this process reaches. A record of another boot
// names nothing that runs now, so the mounts of that boot are not asked for.
bool detail::valid(const CgroupRecord& record, const std::string& boot) {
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

std::expected<CgroupRecord, json::ReadError> CgroupRecord::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record_::read(kRecord, value);
}

std::expected<std::string, json::WriteError> CgroupRecord::write() const {
  return json::write(record_::write(kRecord, *this));
}

std::expected<JobCgroup, SourceFault> make(const fs::path& directory, const fs::path& base) {
  auto boot = boot_identity::read();
  if (!boot)
    return fault(Kind::EvidenceIncomplete);
  // A record already there was not made by this process for this job: whoever wrote it (an
  // earlier run that lost the job, or the job itself), it is not taken.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(directory / kRecordFile, ec)) ||
      (ec && ec != std::errc::no_such_file_or_directory))
    return fault(Kind::EvidenceIncomplete);
  auto token = random::token(kTokenDigits, random::kLowerHex);
  if (!token)
    return fault(Kind::PolicyUnavailable);
  JobCgroup job;
  // Unique to this process and this draw, so no two jobs, runs or maintenance runs share one.
  job.name = std::string(kNamePrefix) + std::to_string(own_pid_namespace()) + "-" +
             std::to_string(::getpid()) + "-" + std::string(token->reveal());
  job.parent.reset(::open(base.c_str(), kDirectoryFlags));
  if (!job.parent)
    return fault(Kind::PolicyUnavailable);
  sweep(job.parent.get());
  if (::mkdirat(job.parent.get(), job.name.c_str(), 0755) != 0)
    return fault(Kind::PolicyUnavailable);
  job.directory.reset(::openat(job.parent.get(), job.name.c_str(), kDirectoryFlags));
  struct stat st {};
  if (!job.directory || ::fstat(job.directory.get(), &st) != 0) {
    ::unlinkat(job.parent.get(), job.name.c_str(), AT_REMOVEDIR);
    return fault(Kind::PolicyUnavailable);
  }
  job.record = {(base / job.name).lexically_normal().string(), st.st_ino, *boot};
  if (private_records::write_record_new(directory, kRecordFile, job.record))
    return job;
  // Nothing was started in it: it goes.
  ::unlinkat(job.parent.get(), job.name.c_str(), AT_REMOVEDIR);
  return fault(Kind::EvidenceIncomplete);
}

std::expected<std::optional<JobCgroup>, SourceFault> open_told(const CgroupRecord& told,
                                                               const Containment::Base& base) {
  auto boot = boot_identity::read();
  if (!boot)
    return fault(Kind::EvidenceIncomplete);
  const fs::path path(told.path);
  JobCgroup job;
  job.record = told;
  job.name = path.filename().string();
  // Only a job cgroup of this boot, right below the base this run decided on.
  if (told.boot_id != *boot || base.boot_id != *boot || path.parent_path() != base.path ||
      path.lexically_normal() != path || !job.name.starts_with(kNamePrefix) || told.id == 0)
    return fault(Kind::ShutdownUnconfirmed);
  job.parent.reset(::open(base.path.c_str(), kDirectoryFlags));
  struct stat st {};
  if (!job.parent || ::fstat(job.parent.get(), &st) != 0 || st.st_ino != base.id)
    return fault(Kind::ShutdownUnconfirmed);
  job.directory.reset(::openat(job.parent.get(), job.name.c_str(), kDirectoryFlags));
  // Its name is this run's draw and cannot be given to another: gone, it had emptied.
  if (!job.directory && errno == ENOENT)
    return std::nullopt;
  if (!job.directory || ::fstat(job.directory.get(), &st) != 0 || st.st_ino != told.id ||
      !on_cgroup2(job.directory.get()))
    return fault(Kind::ShutdownUnconfirmed);
  return job;
}

bool JobCgroup::removed() const {
  const UniqueFd events(::openat(directory.get(), "cgroup.events", O_RDONLY | kOpenFlags));
  return !events && (errno == ENOENT || errno == ENODEV);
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

}  // namespace caldermoss::job_cgroup
