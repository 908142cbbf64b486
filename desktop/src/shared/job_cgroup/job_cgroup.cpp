#include "shared/job_cgroup/job_cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file_access/private_records.hpp"
#include "json/record.hpp"
#include "log/log.hpp"
#include "process_table/process_table.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"

namespace caldermoss::job_cgroup {

namespace fs = std::filesystem;
namespace private_records = file_access::private_records;
namespace record_ = json::record;
using Kind = SourceFault::Kind;
using Clock = std::chrono::steady_clock;
using unique_fd::UniqueFd;

namespace {

constexpr auto kKillAfterAtMost = std::chrono::milliseconds(100);
constexpr std::size_t kTokenDigits = 16;
// Far more than any of the files read here holds, and a bound on a hostile one.
constexpr std::size_t kMaxText = 1 << 22;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

constexpr record_::Options kClosed{.array_form = false, .located = true};
constexpr auto kRecord = record_::fields<CgroupRecord>(
    kClosed, record_::required<record_::Text>("path", &CgroupRecord::path),
    record_::required<record_::U64>("id", &CgroupRecord::id),
    record_::required<record_::Text>("bootId", &CgroupRecord::boot_id));

// The whole of a small file under `at` (or an absolute path, with AT_FDCWD).
std::optional<std::string> read_text(int at, const char* name) {
  const UniqueFd fd(::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd)
    return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxText)
      return std::nullopt;
    if (n == 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool write_text(int at, const char* name, std::string_view text) {
  const UniqueFd fd(::openat(at, name, O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// mountinfo escapes blanks and backslashes in paths as three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      const auto [end, ec] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      if (ec == std::errc() && end == field.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string_view> split(std::string_view line, char by) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= line.size();) {
    const auto next = std::min(line.find(by, at), line.size());
    parts.push_back(line.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

bool on_cgroup2(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

// This process may make a cgroup in `base` and move its children from its own cgroup into it.
bool writable(const fs::path& base) {
  const UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && on_cgroup2(fd.get()) && ::faccessat(fd.get(), ".", W_OK, AT_EACCESS) == 0 &&
         ::faccessat(fd.get(), "cgroup.procs", W_OK, AT_EACCESS) == 0;
}

// What the cgroup is now, checked against its record.
enum class Found { ours, gone, not_ours };

std::expected<Found, SourceFault> open_recorded(const CgroupRecord& record, const std::string& boot,
                                                UniqueFd& directory) {
  if (record.boot_id != boot)
    return Found::not_ours;
  directory.reset(::open(record.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!directory) {
    if (errno == ENOENT)
      return Found::gone;
    return fault(Kind::ShutdownUnconfirmed);
  }
  struct stat st {};
  if (::fstat(directory.get(), &st) != 0)
    return fault(Kind::ShutdownUnconfirmed);
  if (!on_cgroup2(directory.get()) || st.st_ino != record.id) {
    directory.reset();
    return Found::not_ours;
  }
  return Found::ours;
}

// A record's path names a job cgroup: absolute, plain, and named as this module names them.
bool valid(const CgroupRecord& record) {
  const fs::path path(record.path);
  if (!path.is_absolute() || path.lexically_normal() != path || record.id == 0 ||
      !path.filename().string().starts_with(kNamePrefix))
    return false;
  return std::ranges::none_of(path, [](const fs::path& part) { return part == ".."; });
}

// "populated 1" in cgroup.events, read again from the start. A cgroup removed meanwhile (by the
// sweep of another run, once it had emptied) reads as ENODEV: only an empty one can be removed.
std::expected<bool, SourceFault> populated(int events) {
  char buffer[512];
  const ssize_t n = ::pread(events, buffer, sizeof buffer - 1, 0);
  if (n < 0 && errno == ENODEV)
    return false;
  if (n <= 0)
    return fault(Kind::ShutdownUnconfirmed);
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  for (const auto line : split(text, '\n')) {
    if (line == "populated 0")
      return false;
    if (line == "populated 1")
      return true;
  }
  return fault(Kind::ShutdownUnconfirmed);
}

bool frozen(int events) {
  char buffer[512];
  const ssize_t n = ::pread(events, buffer, sizeof buffer - 1, 0);
  if (n <= 0)
    return false;
  for (const auto line : split(std::string_view(buffer, static_cast<std::size_t>(n)), '\n')) {
    if (line == "frozen 1")
      return true;
  }
  return false;
}

// Sleeps until cgroup.events says `done`, or `until`: whether it did. The kernel wakes a poll
// on the file whenever its state changes.
std::expected<bool, SourceFault> wait_events(int events, Clock::time_point until,
                                             const auto& done) {
  for (;;) {
    CALDERMOSS_TRY(now, done(events));
    if (now)
      return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd wait{events, POLLPRI, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return fault(Kind::ShutdownUnconfirmed);
  }
}

std::expected<bool, SourceFault> empty(int events) {
  CALDERMOSS_TRY(now, populated(events));
  return !now;
}

// The names of the cgroups right below the one open at `directory`.
std::optional<std::vector<std::string>> below(int directory) {
  const int copy = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = copy < 0 ? nullptr : ::fdopendir(copy);
  if (entries == nullptr) {
    if (copy >= 0)
      ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name(entry->d_name);
    if (entry->d_type == DT_DIR && name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(entries);
  return names;
}

// The processes listed in the cgroup and every cgroup below it (a job may make its own).
std::expected<void, SourceFault> listed(int directory, std::unordered_set<pid_t>& into) {
  auto procs = read_text(directory, "cgroup.procs");
  if (!procs)
    return fault(Kind::ShutdownUnconfirmed);
  for (const auto line : split(*procs, '\n')) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // 0: a process this pid namespace cannot see.
    if (ec == std::errc() && end == line.data() + line.size() && pid > 0)
      into.insert(pid);
  }
  const auto names = below(directory);
  if (!names)
    return fault(Kind::ShutdownUnconfirmed);
  for (const auto& name : *names) {
    const UniqueFd child(
        ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!child) {
      if (errno == ENOENT)
        continue;
      return fault(Kind::ShutdownUnconfirmed);
    }
    CALDERMOSS_CHECK(listed(child.get(), into));
  }
  return {};
}

// Every process in the cgroup now, each held by a pidfd opened after one listing and found in
// the next: the pidfd's process was in the cgroup then, unless it had been reaped, and a reaped
// process's pidfd signals nothing.
std::expected<std::vector<UniqueFd>, SourceFault> members(int directory) {
  std::unordered_set<pid_t> first;
  CALDERMOSS_CHECK(listed(directory, first));
  std::vector<std::pair<pid_t, UniqueFd>> opened;
  for (const pid_t pid : first) {
    if (auto pidfd = process_table::open_pidfd(pid))
      opened.emplace_back(pid, std::move(*pidfd));
  }
  std::unordered_set<pid_t> again;
  CALDERMOSS_CHECK(listed(directory, again));
  std::vector<UniqueFd> held;
  for (auto& [pid, pidfd] : opened) {
    if (again.contains(pid))
      held.push_back(std::move(pidfd));
  }
  return held;
}

std::expected<void, SourceFault> signal_members(int directory, int signal) {
  CALDERMOSS_TRY(held, members(directory));
  // Another user's process gives EPERM; cgroup.kill still ends it.
  for (const auto& pidfd : held)
    (void)process_table::send_signal(pidfd, signal);
  return {};
}

// KILL through the freezer: nothing in the cgroup can start anything while it is frozen, so
// the members found are all there are; thawed, the killed ones go.
std::expected<bool, SourceFault> kill_frozen(int directory, int events, Clock::time_point until) {
  for (;;) {
    if (!write_text(directory, "cgroup.freeze", "1"))
      return fault(Kind::ShutdownUnconfirmed);
    CALDERMOSS_TRY(still,
                   wait_events(events, until, [](int fd) -> std::expected<bool, SourceFault> {
                     CALDERMOSS_TRY(full, populated(fd));
                     return !full || frozen(fd);
                   }));
    const auto signalled = signal_members(directory, SIGKILL);
    const bool thawed = write_text(directory, "cgroup.freeze", "0");
    if (!signalled)
      return std::unexpected(signalled.error());
    if (!thawed)
      return fault(Kind::ShutdownUnconfirmed);
    const auto round = std::min(until, Clock::now() + kKillAfterAtMost);
    CALDERMOSS_TRY(gone, wait_events(events, round, empty));
    if (gone)
      return true;
    if (!still || Clock::now() >= until)
      return false;
  }
}

// Removes the empty cgroup below `parent` and every cgroup the job made below it.
bool remove_tree(int parent, const std::string& name) {
  const UniqueFd directory(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!directory)
    return errno == ENOENT;
  const auto names = below(directory.get());
  if (!names)
    return false;
  for (const auto& child : *names) {
    if (!remove_tree(directory.get(), child))
      return false;
  }
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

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

std::atomic<bool> g_mode_logged{false};

}  // namespace

std::expected<CgroupRecord, json::ReadError> CgroupRecord::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record_::read(kRecord, value);
}

std::expected<std::string, json::WriteError> CgroupRecord::write() const {
  return json::write(record_::write(kRecord, *this));
}

std::optional<fs::path> base_from(std::string_view mountinfo, std::string_view self_cgroup) {
  std::optional<std::string> own;
  for (const auto line : split(self_cgroup, '\n')) {
    if (line.starts_with("0::/"))
      own = std::string(line.substr(3));
  }
  if (!own)
    return std::nullopt;
  for (const auto line : split(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto fields = split(line, ' ');
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end() ||
        *(dash + 1) != "cgroup2")
      continue;
    const std::string root = unescape(fields[3]);
    const fs::path mount_point(unescape(fields[4]));
    // The mount shows the hierarchy from `root` down: our cgroup must lie below it.
    const fs::path relative = fs::path(*own).lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..")
      continue;
    return relative == "." ? mount_point.lexically_normal()
                           : (mount_point / relative).lexically_normal();
  }
  return std::nullopt;
}

std::optional<fs::path> find_base() {
#ifdef CALDERMOSS_JOB_CGROUP_TEST_OVERRIDE
  if (const char* forced = std::getenv(std::string(kBaseVariable).c_str())) {
    if (std::string_view(forced) == "none" || std::string_view(forced) == kAskForScope)
      return std::nullopt;
    const fs::path base(forced);
    if (base.is_absolute() && writable(base))
      return base;
    return std::nullopt;
  }
#endif
  return own_base();
}

std::optional<fs::path> own_base() {
  const auto mountinfo = read_text(AT_FDCWD, "/proc/self/mountinfo");
  const auto self = read_text(AT_FDCWD, "/proc/self/cgroup");
  if (!mountinfo || !self)
    return std::nullopt;
  auto base = base_from(*mountinfo, *self);
  if (!base || !writable(*base))
    return std::nullopt;
  return base;
}

void log_mode_once(const std::optional<fs::path>& base) {
  if (g_mode_logged.exchange(true))
    return;
  if (base)
    log::info("each job's processes run in a cgroup of the job's own below {}", base->string());
  else
    log::info(
        "no cgroup v2 this process may write: a job's processes are followed by the mark in "
        "their environment");
}

std::expected<JobCgroup, SourceFault> ensure(const fs::path& directory, const fs::path& base) {
  auto boot = boot_identity::read();
  if (!boot)
    return fault(Kind::EvidenceIncomplete);
  // Twice at most: another holder of the same job may record its cgroup first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(directory / kRecordFile, ec))) {
      auto record = private_records::read_record<CgroupRecord>(directory, kRecordFile);
      if (!record || !valid(*record))
        return fault(Kind::EvidenceIncomplete);
      JobCgroup job{std::move(*record), {}};
      CALDERMOSS_TRY(found, open_recorded(job.record, *boot, job.directory));
      if (found != Found::ours)
        return fault(Kind::EvidenceIncomplete);
      return job;
    }
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fault(Kind::EvidenceIncomplete);
    auto token = random::token(kTokenDigits, random::kLowerHex);
    if (!token)
      return fault(Kind::PolicyUnavailable);
    // Unique to this process and this draw, so no two jobs, runs or maintenance runs share one.
    const std::string name = std::string(kNamePrefix) + std::to_string(own_pid_namespace()) + "-" +
                             std::to_string(::getpid()) + "-" + std::string(token->reveal());
    const UniqueFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
      return fault(Kind::PolicyUnavailable);
    sweep(parent.get());
    if (::mkdirat(parent.get(), name.c_str(), 0755) != 0)
      return fault(Kind::PolicyUnavailable);
    JobCgroup job;
    job.directory.reset(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!job.directory || ::fstat(job.directory.get(), &st) != 0) {
      ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
      return fault(Kind::PolicyUnavailable);
    }
    job.record = {(base / name).lexically_normal().string(), st.st_ino, *boot};
    if (private_records::write_record_new(directory, kRecordFile, job.record))
      return job;
    // Nothing was started in it: it goes, and the record that is there is read.
    job.directory.reset();
    ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
  }
  return fault(Kind::EvidenceIncomplete);
}

std::expected<void, SourceFault> end(const CgroupRecord& record, std::chrono::nanoseconds grace,
                                     Kill how) {
  const auto deadline = Clock::now() + grace;
  auto boot = boot_identity::read();
  if (!boot)
    return fault(Kind::EvidenceIncomplete);
  if (!valid(record))
    return fault(Kind::EvidenceIncomplete);
  UniqueFd directory;
  CALDERMOSS_TRY(found, open_recorded(record, *boot, directory));
  // Gone, or replaced by another: ours had emptied, as a populated cgroup cannot be removed.
  if (found != Found::ours)
    return {};
  const UniqueFd events(::openat(directory.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!events)
    return fault(Kind::ShutdownUnconfirmed);
  CALDERMOSS_TRY(full, populated(events.get()));
  if (full) {
    CALDERMOSS_CHECK(signal_members(directory.get(), SIGTERM));
    const auto kill_at = std::min<Clock::time_point>(
        deadline, Clock::now() + std::min<std::chrono::nanoseconds>(grace / 2, kKillAfterAtMost));
    CALDERMOSS_TRY(ended, wait_events(events.get(), kill_at, empty));
    if (!ended) {
      const bool killed = how == Kill::kill_file && write_text(directory.get(), "cgroup.kill", "1");
      if (killed) {
        CALDERMOSS_TRY_ASSIGN(ended, wait_events(events.get(), deadline, empty));
      } else {
        CALDERMOSS_TRY_ASSIGN(ended, kill_frozen(directory.get(), events.get(), deadline));
      }
    }
    if (!ended)
      return fault(Kind::ShutdownUnconfirmed);
  }
  const fs::path path(record.path);
  const UniqueFd parent(
      ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  // Emptied but left in place: the next ending finds it empty and removes it.
  if (!parent || !remove_tree(parent.get(), path.filename().string()))
    return fault(Kind::ShutdownUnconfirmed);
  return {};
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
  if (!record || !valid(*record))
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_CHECK(end(*record, grace, how));
  if (!fs::remove(directory / kRecordFile, ec) && ec)
    return fault(Kind::AccessDenied);
  return true;
}

std::optional<Containment> Containment::of(const std::optional<fs::path>& base) {
  if (!base)
    return Containment{};
  auto boot = boot_identity::read();
  struct stat st {};
  if (!boot || ::stat(base->c_str(), &st) != 0)
    return std::nullopt;
  return Containment{Base{*base, static_cast<std::uint64_t>(st.st_ino), std::move(*boot)}};
}

std::string Containment::entry() const {
  std::string value = std::string(kHandedVariable) + "=";
  if (!base)
    return value + "mark";
  return value + "cgroup " + std::to_string(base->id) + " " + base->boot_id + " " +
         base->path.string();
}

std::expected<Containment, SourceFault> handed(std::string_view value) {
  if (value == "mark")
    return Containment{};
  // "cgroup <id> <boot> <path>": the path last, as it may hold blanks.
  const auto parts = split(value, ' ');
  if (parts.size() < 4 || parts[0] != "cgroup")
    return fault(Kind::EvidenceIncomplete);
  Containment::Base base;
  const auto [end, ec] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), base.id);
  const std::size_t path_at = parts[0].size() + parts[1].size() + parts[2].size() + 3;
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || parts[2].empty() ||
      path_at >= value.size())
    return fault(Kind::EvidenceIncomplete);
  base.boot_id = std::string(parts[2]);
  base.path = std::string(value.substr(path_at));
  if (!base.path.is_absolute() || base.path.lexically_normal() != base.path)
    return fault(Kind::EvidenceIncomplete);
  // The very directory the application chose, in this boot, and still one to make cgroups in.
  auto boot = boot_identity::read();
  const UniqueFd directory(::open(base.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!boot || *boot != base.boot_id || !directory || ::fstat(directory.get(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_ino) != base.id || !writable(base.path))
    return fault(Kind::PolicyUnavailable);
  return Containment{std::move(base)};
}

}  // namespace caldermoss::job_cgroup
