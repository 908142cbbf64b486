#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "file_access/private_records.hpp"
#include "json/record.hpp"
#include "log/log.hpp"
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

// Whether `path` names an entry (a link as the link), looked at in the data folder this process
// holds where the path lies in it, so that a folder put at its path since is not the job's: the
// errno of a look that failed otherwise.
std::expected<bool, int> entry_at(const fs::path& path) {
  const auto entry = data_folder::open_entry(path);
  if (!entry)
    return entry.error() == ENOENT ? std::expected<bool, int>(false)
                                   : std::unexpected(entry.error());
  struct stat st {};
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return true;
  if (errno == ENOENT)
    return false;
  return std::unexpected(errno);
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
    const auto parts = parts_of(name);
    if (!parts || space == 0 || parts->pid_namespace != space || parts->maker == ::getpid() ||
        ::kill(parts->maker, 0) == 0 || errno != ESRCH)
      continue;
    (void)remove_tree(base, name);
  }
}

}  // namespace

std::optional<NameParts> detail::parts_of(std::string_view name) {
  if (!name.starts_with(kNamePrefix))
    return std::nullopt;
  std::string_view rest = name.substr(kNamePrefix.size());
  const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
      return std::nullopt;
    return value;
  };
  // The fields before the token, each ended by '-': two numbers, then the folder, whose device
  // names of earlier versions leave out, or no folder at all.
  std::vector<std::uint64_t> numbers;
  std::optional<std::uint64_t> device;
  for (auto dash = rest.find('-'); dash != std::string_view::npos; dash = rest.find('-')) {
    std::string_view field = rest.substr(0, dash);
    std::optional<std::uint64_t> on;
    if (const auto dot = field.find('.'); dot != std::string_view::npos) {
      on = numbers.size() == 2 ? number(field.substr(0, dot)) : std::nullopt;
      if (!on)
        break;
      field.remove_prefix(dot + 1);
    }
    const auto value = number(field);
    if (!value)
      break;
    numbers.push_back(*value);
    if (on)
      device = on;
    rest.remove_prefix(dash + 1);
  }
  if (numbers.size() < 2 || numbers.size() > 3 || rest.empty() || numbers[1] == 0 ||
      numbers[1] > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  NameParts parts{numbers[0], static_cast<pid_t>(numbers[1]), std::nullopt, std::nullopt};
  if (numbers.size() == 3) {
    parts.folder_device = device;
    parts.folder_inode = numbers[2];
  }
  return parts;
}

// A record of another boot names nothing that runs now, so the mounts of that boot are not asked
// for.
bool detail::valid(const CgroupRecord& record, const std::string& boot) {
  const fs::path path(record.path);
  if (!path.is_absolute() || path.lexically_normal() != path || record.id == 0 ||
      !path.filename().string().starts_with(kNamePrefix) ||
      std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; }))
    return false;
  if (record.boot_id != boot)
    return true;
  return std::ranges::any_of(mount_points(), [&](const fs::path& point) {
    return path != point && within(path.native(), point.native());
  });
}

std::expected<CgroupRecord, json::ReadError> CgroupRecord::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record_::read(kRecord, value);
}

std::expected<std::string, json::WriteError> CgroupRecord::write() const {
  return json::write(record_::write(kRecord, *this));
}

std::expected<JobCgroup, SourceFault> make(const fs::path& directory,
                                           const Containment::Base& base) {
  auto boot = boot_identity::read();
  if (!boot)
    return fault(Kind::EvidenceIncomplete);
  // A record already there was not made by this process for this job: whoever wrote it (an
  // earlier run that lost the job, or the job itself), it is not taken.
  if (const auto there = entry_at(directory / kRecordFile); !there || *there)
    return fault(Kind::EvidenceIncomplete);
  const auto folder = private_records::private_directory(directory);
  if (!folder)
    return fault(Kind::EvidenceIncomplete);
  auto token = random::token(kTokenDigits, random::kLowerHex);
  if (!token)
    return fault(Kind::PolicyUnavailable);
  JobCgroup job;
  // Unique to this process and this draw, so no two jobs, runs or maintenance runs share one;
  // the job's folder in it, so that a later run can tell the job's own cgroup from another's:
  // by device and inode, as a folder on another file system may have the same inode.
  job.name = std::string(kNamePrefix) + std::to_string(own_pid_namespace()) + "-" +
             std::to_string(::getpid()) + "-" + std::to_string(folder->device) + "." +
             std::to_string(folder->inode) + "-" + std::string(token->reveal());
  job.parent.reset(::open(base.path.c_str(), kDirectoryFlags));
  struct stat opened {};
  // Only the very directory the run decided on, in this boot: one made again under its path is
  // not.
  if (!job.parent || ::fstat(job.parent.get(), &opened) != 0 || opened.st_ino != base.id ||
      base.boot_id != *boot || !on_cgroup2(job.parent.get()))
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
  job.record = {(base.path / job.name).lexically_normal().string(), st.st_ino, *boot};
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

namespace {

// A base a run recorded, opened: nothing when it is gone (then nothing is below it, as a cgroup
// with cgroups below it cannot be removed), ShutdownUnconfirmed when its path is another
// directory now, or cannot be read.
std::expected<std::optional<UniqueFd>, SourceFault> open_base(const Containment::Base& base) {
  UniqueFd opened(::open(base.path.c_str(), kDirectoryFlags));
  if (!opened && errno == ENOENT)
    return std::nullopt;
  struct stat st {};
  if (!opened || ::fstat(opened.get(), &st) != 0 || st.st_ino != base.id ||
      !on_cgroup2(opened.get()))
    return fault(Kind::ShutdownUnconfirmed);
  return std::optional<UniqueFd>(std::move(opened));
}

// Whether a cgroup's name is of the job of `folder`. By device and inode only: the inode alone,
// all that the names of earlier versions carry, may be a folder's on another file system.
bool named_for_folder(std::string_view name, const private_records::DirectoryIdentity& folder) {
  const auto parts = parts_of(name);
  return parts && folder.inode != 0 && parts->folder_device == folder.device &&
         parts->folder_inode == folder.inode;
}

// The recorded cgroup as a later run takes it: only right below a base a run of this boot
// recorded, named for the job of `folder`, and the directory of the recorded id.
std::expected<Resolved, SourceFault> resolve(const CgroupRecord& record,
                                             const private_records::DirectoryIdentity& folder,
                                             std::span<const Containment::Base> bases,
                                             const std::string& boot) {
  Resolved out;
  const fs::path path(record.path);
  out.name = path.filename().string();
  const auto base = std::ranges::find_if(bases, [&](const Containment::Base& recorded) {
    return recorded.boot_id == boot && recorded.path == path.parent_path();
  });
  if (!named_for_folder(out.name, folder) || base == bases.end()) {
    out.found = Resolution::someone_elses;
    return out;
  }
  CALDERMOSS_TRY(opened, open_base(*base));
  if (!opened)
    return out;  // gone, and with it all that was below it
  out.parent = std::move(*opened);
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

// Whether anything is in the cgroup a record names, until `until`: only read, never changed, as
// it may be anyone's. Gone (or of no cgroup2) holds nothing of the job.
bool named_populated(const CgroupRecord& record, Clock::time_point until) {
  const UniqueFd named(::open(record.path.c_str(), kDirectoryFlags));
  if (!named)
    return errno != ENOENT;
  return on_cgroup2(named.get()) && populated_at(named.get(), until);
}

// The cgroups named for the job of `folder` right below the recorded bases, each with the base
// it lies in, open.
struct Named {
  std::shared_ptr<UniqueFd> base;
  std::string name;
  UniqueFd directory;
};
std::expected<std::vector<Named>, SourceFault> named_for(
    const private_records::DirectoryIdentity& folder, std::span<const Containment::Base> bases,
    const std::string& boot) {
  std::vector<Named> found;
  for (const auto& base : bases) {
    if (base.boot_id != boot)
      continue;
    CALDERMOSS_TRY(opened, open_base(base));
    if (!opened)
      continue;
    auto held = std::make_shared<UniqueFd>(std::move(*opened));
    const auto names = below(held->get());
    if (!names)
      return fault(Kind::ShutdownUnconfirmed);
    for (const auto& name : *names) {
      if (!named_for_folder(name, folder))
        continue;
      UniqueFd own(::openat(held->get(), name.c_str(), kDirectoryFlags));
      if (!own && errno != ENOENT)
        return fault(Kind::ShutdownUnconfirmed);
      if (own)
        found.push_back({held, name, std::move(own)});
    }
  }
  return found;
}

// Ends every cgroup named for the job of `folder` right below the recorded bases, whatever the
// record says: what the job's process can write only says where to look first. Each is checked
// empty and removed, or the ending stays unconfirmed. `done`, ended already, is not again.
std::expected<void, SourceFault> end_named(const private_records::DirectoryIdentity& folder,
                                           std::span<const Containment::Base> bases,
                                           const std::string& boot, std::chrono::nanoseconds grace,
                                           Kill how, const std::string& done) {
  CALDERMOSS_TRY(own, named_for(folder, bases, boot));
  std::expected<void, SourceFault> outcome;
  for (const auto& named : own) {
    if (named.name == done)
      continue;
    auto ended = end_at(named.base->get(), named.directory.get(), named.name, grace, how);
    if (!ended && outcome)
      outcome = std::move(ended);
  }
  return outcome;
}

// A job's folder as a later run finds it: its device and inode, which name the job's own cgroups,
// and the record of its cgroup, where one is there and can be read.
struct Found {
  private_records::DirectoryIdentity folder;
  std::optional<CgroupRecord> record;
  bool unreadable =
      false;  // a record is there (or may be) that cannot be read, or names no job cgroup
};

// Nothing when the job's folder is not there.
std::expected<std::optional<Found>, SourceFault> read_recorded(const fs::path& directory,
                                                               const std::string& boot) {
  const auto there = entry_at(directory);
  if (!there && there.error() != ENOTDIR)
    return fault(Kind::EvidenceIncomplete);
  if (!there || !*there)
    return std::nullopt;
  CALDERMOSS_TRY(folder, private_records::private_directory(directory));
  Found found;
  found.folder = folder;
  const auto status = entry_at(directory / kRecordFile);
  if (!status) {
    found.unreadable = true;
  } else if (*status) {
    auto record = private_records::read_record<CgroupRecord>(directory, kRecordFile);
    if (record && valid(*record, boot))
      found.record = std::move(*record);
    else
      found.unreadable = true;
  }
  return std::optional<Found>(std::move(found));
}

}  // namespace

std::expected<void, SourceFault> retire_record(const fs::path& directory) {
  const auto entry = data_folder::open_entry(directory / kRecordFile);
  if (!entry)
    return entry.error() == ENOENT || entry.error() == ENOTDIR ? std::expected<void, SourceFault>{}
                                                               : fault(Kind::AccessDenied);
  if (::unlinkat(entry->folder.get(), entry->name.c_str(), 0) != 0 && errno != ENOENT &&
      errno != ENOTDIR)
    return fault(Kind::AccessDenied);
  return {};
}

std::expected<Recorded, SourceFault> end_recorded(const fs::path& directory,
                                                  std::span<const Containment::Base> bases,
                                                  std::chrono::nanoseconds grace, Kill how) {
  auto boot = boot_identity::read();
  if (!boot)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(found, read_recorded(directory, *boot));
  if (!found)
    return Recorded::none;
  std::expected<void, SourceFault> outcome;
  bool held = true;
  std::string done;
  // The record of this boot says where to look first. Another boot's names nothing that runs
  // now; what it names in this one decides nothing either way.
  if (found->record && found->record->boot_id == *boot) {
    auto resolved = resolve(*found->record, found->folder, bases, *boot);
    if (!resolved) {
      outcome = std::unexpected(resolved.error());
    } else if (resolved->found == Resolution::someone_elses) {
      log::warn(
          "a job's cgroup record names no cgroup of that job where its run made them: it is not "
          "acted on");
      held = false;
    } else if (resolved->found == Resolution::ours) {
      outcome =
          end_at(resolved->parent.get(), resolved->directory.get(), resolved->name, grace, how);
      done = resolved->name;
    }
  }
  // Whatever it says, and also when it cannot be read: the job's own cgroups, looked at.
  auto named = end_named(found->folder, bases, *boot, grace, how, done);
  if (found->unreadable)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_CHECK(outcome);
  CALDERMOSS_CHECK(named);
  if (!found->record)
    return Recorded::none;
  if (!held)
    return Recorded::not_held;
  CALDERMOSS_CHECK(retire_record(directory));
  return Recorded::ended;
}

std::expected<bool, SourceFault> retire_if_emptied(const fs::path& directory,
                                                   std::span<const Containment::Base> bases,
                                                   std::chrono::nanoseconds wait) {
  const auto until = Clock::now() + wait;
  auto boot = boot_identity::read();
  if (!boot)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(found, read_recorded(directory, *boot));
  if (!found)
    return true;
  if (found->unreadable)
    return fault(Kind::EvidenceIncomplete);
  // What a record of this boot names is only read: it may be anyone's.
  if (found->record && found->record->boot_id == *boot && named_populated(*found->record, until))
    return false;
  CALDERMOSS_TRY(own, named_for(found->folder, bases, *boot));
  if (std::ranges::any_of(
          own, [&](const Named& named) { return populated_at(named.directory.get(), until); }))
    return false;
  // Empty, they go with the record, as an ending removes what it emptied.
  for (const auto& named : own)
    (void)remove_tree(named.base->get(), named.name);
  CALDERMOSS_CHECK(retire_record(directory));
  return true;
}

}  // namespace caldermoss::job_cgroup
