#include "imports/guard/driver/guard_stream_driver.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "digest/digest.hpp"
#include "file_access/private_records.hpp"
#include "guard_stream_wake/guard_stream_wake.hpp"
#include "json/record.hpp"
#include "locking/locking.hpp"
#include "process_table/process_table.hpp"
#include "result/try.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "unix_diag/unix_diag.hpp"

namespace caldermoss::imports::guard_stream_driver {
namespace {

using Kind = SourceFault::Kind;
namespace records = file_access::private_records;
namespace record_ = json::record;

// Not in every libc's headers yet.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

constexpr std::string_view kProofPrefix = "caldermoss-guard-child/";

constexpr record_::Options kClosed{.array_form = false, .located = true};
constexpr auto kApplicationRecord = record_::fields<GuardChild::Application>(
    kClosed,
    record_::required<record_::List<record_::Int<std::int64_t>>>("pids",
                                                                 &GuardChild::Application::pids),
    record_::required<record_::U64>("startTime", &GuardChild::Application::start_time));
constexpr auto kGuardChildRecord = record_::fields<GuardChild>(
    kClosed, record_::required<record_::Int<std::int64_t>>("pid", &GuardChild::pid),
    record_::required<record_::U64>("startTime", &GuardChild::start_time),
    record_::required<record_::Text>("bootId", &GuardChild::boot_id),
    record_::omittable<record_::Bool>("bindingProof", &GuardChild::binding_proof),
    record_::omittable<record_::Object<kApplicationRecord>>("application",
                                                            &GuardChild::application));

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// One line of the child's output, without its line feed; nothing at a clean end. A signalled
// wake-up ends the wait as Cancelled.
std::expected<std::optional<std::string>, SourceFault> next_line(
    int fd, std::string& buffer, const guard_stream_wake::ReadWake& wake) {
  std::array<char, 8192> chunk{};
  for (;;) {
    if (auto at = buffer.find('\n'); at != std::string::npos) {
      if (at > guard_stream_types::kMaxLineBytes)
        return fault(Kind::LimitExceeded);
      std::string line = buffer.substr(0, at);
      buffer.erase(0, at + 1);
      return line;
    }
    if (buffer.size() > guard_stream_types::kMaxLineBytes)
      return fault(Kind::LimitExceeded);
    if (!wake.wait_readable(fd))
      return fault(Kind::Cancelled);
    const auto n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fault(Kind::EvidenceIncomplete);
    if (n == 0) {
      if (buffer.empty())
        return std::nullopt;
      return fault(Kind::EvidenceIncomplete);
    }
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

// Set once the child's first line has been read (or its output ended without one): by then the
// job's ending here goes by what the child told, if it told anything.
struct StreamDriver::FirstLine {
  locking::Mutex mutex;
  std::condition_variable passed_changed;
  bool passed CALDERMOSS_GUARDED_BY(mutex) = false;

  void pass() {
    {
      const locking::Lock lock(mutex);
      passed = true;
    }
    passed_changed.notify_all();
  }
  void wait(std::chrono::milliseconds most) {
    locking::UniqueLock lock(mutex);
    passed_changed.wait_for(lock.native(), most, [&] {
      mutex.assert_held();
      return passed;
    });
  }
};

namespace {

void read_events(unique_fd::UniqueFd out, EventChannel& events, StreamDriver::FirstLine& first,
                 const std::filesystem::path& job, const guard_stream_wake::ReadWake& wake,
                 const std::stop_token& stop) {
  // This thread only waits on the child's output and its wake-up, so its reads may block.
  if (const int flags = ::fcntl(out.get(), F_GETFL); flags >= 0)
    ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string buffer;
  bool at_first = true;
  for (;;) {
    auto line = next_line(out.get(), buffer, wake);
    if (stop.stop_requested())
      break;
    // The child's first line tells how its job's commands are contained, before the first runs.
    if (std::exchange(at_first, false)) {
      if (line && *line) {
        if (auto told = started_groups::Told::read(**line)) {
          started_groups::told(job, std::move(*told));
          first.pass();
          continue;
        }
      }
      first.pass();
    }
    EventItem item = fault(Kind::ShutdownUnconfirmed);
    bool last = true;
    if (!line) {
      item = std::unexpected(line.error());
    } else if (*line) {
      auto event = StreamEvent::read(**line);
      if (event) {
        item = std::move(*event);
        last = false;
      } else {
        item = fault(Kind::EvidenceIncomplete);
      }
    }
    if (!events.send(std::move(item), stop) || last)
      break;
  }
  events.close();
}

// Guard mode ends with 0 or 1 of its own; anything else means it did not reach its end.
bool cut_short(const process::ExitStatus& status) {
  return status.signal.has_value() || (status.code && *status.code != 0 && *status.code != 1);
}

// What is left of `deadline` counted from `start`, and nothing once it has passed.
std::chrono::milliseconds left_of(std::chrono::steady_clock::time_point start,
                                  std::chrono::milliseconds deadline) {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return std::max(deadline - spent, std::chrono::milliseconds(0));
}

// Whether the process behind `pidfd` ends within `wait` (a pidfd reads ready once it has ended).
bool ends_within(const unique_fd::UniqueFd& pidfd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ready{pidfd.get(), POLLIN, 0};
    const int n =
        ::poll(&ready, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000)));
    if (n > 0)
      return true;
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 || left.count() <= 0)
      return process_table::exited(pidfd);
  }
}

// Whether the process `pid` holds a descriptor on the socket `inode`; an error when its
// descriptors cannot be read.
std::expected<bool, std::error_code> holds_socket(pid_t pid, std::uint32_t inode) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(path.c_str()), ::closedir);
  if (!fds)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::array<char, 64> link{};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(fds.get());
    if (entry == nullptr) {
      if (errno != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
      return false;
    }
    if (entry->d_name[0] == '.')
      continue;
    const ssize_t n = ::readlinkat(::dirfd(fds.get()), entry->d_name, link.data(), link.size());
    // A list that may be read whose links may not tells nothing; a descriptor closed since is
    // simply gone.
    if (n < 0 && errno != ENOENT)
      return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n > 0 && std::string_view(link.data(), static_cast<std::size_t>(n)) == wanted)
      return true;
  }
}

// What a look at a process tells of it: the guard's own child, not it, or nothing either way.
enum class Proof { ours, not_ours, unknown };

Proof both(Proof a, Proof b) {
  if (a == Proof::not_ours || b == Proof::not_ours)
    return Proof::not_ours;
  return a == Proof::unknown || b == Proof::unknown ? Proof::unknown : Proof::ours;
}

// Whether the live process `pid` runs `program` (any, where none is given). One whose program
// this process may not read is `unreadable`.
Proof runs_program(pid_t pid, const std::filesystem::path& program,
                   Proof unreadable = Proof::ours) {
  if (program.empty())
    return Proof::ours;
  struct stat running {};
  struct stat own {};
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(exe.c_str(), &running) != 0)
    // A process that keeps itself from being traced keeps its program from other users too.
    return errno == EACCES || errno == EPERM ? unreadable : Proof::unknown;
  if (::stat(program.c_str(), &own) != 0)
    return Proof::unknown;
  return running.st_dev == own.st_dev && running.st_ino == own.st_ino ? Proof::ours
                                                                      : Proof::not_ours;
}

// Whether the live process `pid` is the child `guard` recorded: the id, start and boot of its
// record, started with the guard argument, and running `program` where the system lets its
// program be read. The record alone proves nothing (a job's process may rewrite it); beside the
// socket, it tells the guard child from whatever was handed that socket.
Proof recorded_as_child(pid_t pid, const source_guard::GuardDirectory& guard,
                        const std::filesystem::path& program) {
  const auto record = records::read_record<GuardChild>(guard.path(), kGuardChildFile);
  if (!record || record->pid != pid)
    return Proof::not_ours;
  const auto boot = source_guard::current_boot(guard.boot_reader());
  if (!boot)
    return Proof::unknown;
  if (*boot != record->boot_id)
    return Proof::not_ours;
  // The caller holds it alive: one whose /proc cannot be read is hidden (a /proc mounted with
  // hidepid hides a process kept from tracing from its own user), not gone.
  const auto now = process_table::read(pid);
  if (!now)
    return Proof::unknown;
  if (!now->live() || !process_table::same_start(*now, record->start_time))
    return Proof::not_ours;
  const auto started = process_table::argument_is(pid, 1, kGuardChildArgument);
  if (!started)
    return Proof::unknown;
  if (!*started)
    return Proof::not_ours;
  return runs_program(pid, program);
}

// What this process, the application, knows of itself for the children it starts: its ids from
// the namespace of its /proc down to its own, and its start. Its own id alone where the kernel
// lists no namespaces.
std::expected<GuardChild::Application, SourceFault> own_application() {
  const auto self = process_table::read_self();
  if (!self || !self->live())
    return fault(Kind::EvidenceIncomplete);
  GuardChild::Application out;
  out.start_time = self->start_time;
  if (const auto ids = process_table::own_namespace_ids(); ids && ids->back() == ::getpid())
    out.pids.assign(ids->begin(), ids->end());
  else
    out.pids = {::getpid()};
  return out;
}

// Whether `parent`, a guard child's parent now, is the application `app` that started the child:
// the same start, and the same ids in every namespace that both this process's /proc and the
// application's showed, which takes in its own namespace at least. Its id is only compared, so 1
// (an application that is its namespace's first process) is as good as any. A parent outside
// what this process sees (0) or that cannot be read is unknown; one that ended is not it.
Proof is_application(pid_t parent, const GuardChild::Application& app) {
  if (parent <= 0 || app.pids.empty())
    return Proof::unknown;
  const auto pidfd = process_table::open_pidfd(parent);
  if (!pidfd)
    return pidfd.error() == std::errc::no_such_process ? Proof::not_ours : Proof::unknown;
  const auto now = process_table::read(parent);
  const auto ids = process_table::namespace_ids(parent);
  // Alive after the reads, so what was read at its id was read of it.
  if (process_table::exited(*pidfd) || (now && !now->live()))
    return Proof::not_ours;
  if (!now || !ids)
    return Proof::unknown;
  if (!process_table::same_start(*now, app.start_time))
    return Proof::not_ours;
  const auto shared = static_cast<std::ptrdiff_t>(std::min(ids->size(), app.pids.size()));
  const bool same = std::equal(ids->end() - shared, ids->end(), app.pids.end() - shared,
                               [](pid_t seen, std::int64_t recorded) { return seen == recorded; });
  return same ? Proof::ours : Proof::not_ours;
}

// The same for a child recorded by an older version, which wrote nothing of its application:
// `parent` is it when it is a live process of `child`'s user that started before it, is no guard
// child and runs `program`. Init (1) is not it, as that version had it. A parent outside what this
// process sees (0), or one it cannot read (hidden from it, or keeping its program from this user,
// as the application does and another user's process may) is unknown: it may be the application,
// and a later look that can read it tells.
Proof is_older_application(pid_t parent, const process_table::Stat& child,
                           const std::filesystem::path& program) {
  if (parent == 1)
    return Proof::not_ours;
  if (parent <= 0)
    return Proof::unknown;
  const auto pidfd = process_table::open_pidfd(parent);
  if (!pidfd)
    return pidfd.error() == std::errc::no_such_process ? Proof::not_ours : Proof::unknown;
  const auto now = process_table::read(parent);
  const auto users = process_table::user_ids(parent);
  const auto own_users = process_table::user_ids(child.pid);
  const auto guard_child = process_table::argument_is(parent, 1, kGuardChildArgument);
  Proof runs = Proof::unknown;
  if (now && users && own_users && guard_child && now->live() && *users == *own_users &&
      !*guard_child && now->start_time <= child.start_time)
    runs = runs_program(parent, program, /*unreadable=*/Proof::unknown);
  // Alive after the reads, so what was read at its id was read of it.
  if (process_table::exited(*pidfd) || (now && !now->live()))
    return Proof::not_ours;
  if (!now || !users || !own_users || !guard_child)
    return Proof::unknown;
  // The application never changes its user, and its children run as it does.
  if (*users != *own_users || *guard_child || now->start_time > child.start_time)
    return Proof::not_ours;
  return runs;
}

// This program, which a guard child runs too; empty when it cannot be read.
std::filesystem::path own_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

// How long the kernel's list of listening sockets is read for: a look ends, however many there
// are, and a list that takes longer than this is past anything a machine holds.
constexpr std::chrono::seconds kListenerLookWait(5);

// Where a guard child listens: an abstract name, which no file operation of a job's process
// moves, replaces or links elsewhere. It is made from the guard's binding (the folder's name and
// its grant's nonce, checked on load), so that a copy of the folder looks where the original's
// child listens, and finds it alive; a child recorded before that listens on a name made from its
// guard's path (canonical, checked on load).
struct ProofAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  std::string name;  // without the leading NUL
};

std::expected<ProofAddress, SourceFault> proof_address(const source_guard::GuardDirectory& guard) {
  const auto record = records::read_record<GuardChild>(guard.path(), kGuardChildFile);
  std::string source;
  if (record && record->binding_proof.value_or(false)) {
    const auto& grant = guard.binding().processGrant;
    // The folder's own name too: every guard of one grant has a child of its own.
    source =
        "binding:" + grant.markerRef + "/" + grant.nonce + "/" + guard.path().filename().string();
  } else {
    // Written as the folder's check reads it, separators and "." aside.
    std::filesystem::path normal;
    for (const auto& part : guard.path().lexically_normal()) {
      if (!part.empty())
        normal /= part;
    }
    source = normal.native();
  }
  auto digest = digest::sha256_hex(source);
  ::explicit_bzero(source.data(), source.size());
  if (!digest)
    return fault(Kind::DependencyUnavailable);
  const std::string name = std::string(kProofPrefix) + *digest;
  ProofAddress out;
  out.address.sun_family = AF_UNIX;
  // The leading NUL makes the name abstract.
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  out.name = name;
  return out;
}

// How often a listener that answered a connect but was missing from the kernel's listing is
// asked for again before the look gives up as unconfirmed.
constexpr int kListingRetries = 4;

// The socket listening on `address` as the kernel lists it, asked once: one found is there, but
// the listing may pass over one that is, so none found proves nothing alone.
std::expected<std::optional<unix_diag::Listener>, SourceFault> listed_listener(
    const ProofAddress& address) {
  auto listener = unix_diag::abstract_listener(
      address.name, std::chrono::steady_clock::now() + kListenerLookWait);
  if (!listener)
    return fault(Kind::ShutdownUnconfirmed);
  return *listener;
}

// The listener on `address` once something answered there that the first listing missed: asked
// again until a listing shows it; unconfirmed when none does.
std::expected<unix_diag::Listener, SourceFault> listed_again(const ProofAddress& address) {
  for (int i = 0; i < kListingRetries; ++i) {
    CALDERMOSS_TRY(listener, listed_listener(address));
    if (listener)
      return *listener;
  }
  return fault(Kind::ShutdownUnconfirmed);
}

}  // namespace

namespace detail {

// The guard child listening on `guard`'s name, held by a pidfd; nothing when nothing listens there,
// the listener is another user's or it is not the guard's own child. The owner is learnt before
// the queue is touched: another user's socket, full or not, neither proves nor holds anything.
// Nothing listens only when a connect finds no one too; the kernel is listed once unless the
// connect met a listener the listing missed.
std::expected<std::optional<unique_fd::UniqueFd>, SourceFault> proven_child(
    const source_guard::GuardDirectory& guard, const std::filesystem::path& program) {
  CALDERMOSS_TRY(address, proof_address(guard));
  CALDERMOSS_TRY(listed, listed_listener(address));
  if (listed && listed->owner != ::geteuid())
    return std::nullopt;
  unique_fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd)
    return fault(Kind::ShutdownUnconfirmed);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
      0) {
    if (errno == ECONNREFUSED || errno == ENOENT)
      return std::nullopt;
    if (errno != EAGAIN)
      return fault(Kind::ShutdownUnconfirmed);
    // A full queue: whose it is decides, learnt from a listing that shows it.
    if (!listed) {
      CALDERMOSS_TRY(again, listed_again(address));
      if (again.owner != ::geteuid())
        return std::nullopt;
    }
    // A process of this user holds the name (its queue full) and cannot be told.
    return fault(Kind::ShutdownUnconfirmed);
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return fault(Kind::ShutdownUnconfirmed);
  if (peer.uid != ::geteuid())
    return std::nullopt;
  int pidfd = -1;
  size = sizeof pidfd;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) {
    // A kernel before 6.5 knows no such option.
    if (errno == ENOPROTOOPT) {
      if (!listed) {
        CALDERMOSS_TRY(again, listed_again(address));
        listed = again;
      }
      return listener_by_pid(peer.pid, guard, program, listed->inode);
    }
    // The process that listened is gone, whoever holds the socket now.
    if (errno == ESRCH || errno == EINVAL)
      return std::nullopt;
    return fault(Kind::ShutdownUnconfirmed);
  }
  unique_fd::UniqueFd held(pidfd);
  // The pidfd is the very process that listened, alive now: while it lives, the id the kernel
  // reported is its own, so what is read at that id is read of it.
  const auto proof = recorded_as_child(peer.pid, guard, program);
  if (process_table::exited(held) || proof == Proof::not_ours)
    return std::nullopt;
  if (proof == Proof::unknown)
    return fault(Kind::ShutdownUnconfirmed);
  return std::optional<unique_fd::UniqueFd>(std::move(held));
}

}  // namespace detail

namespace {

std::expected<void, SourceFault> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = process::write_without_sigpipe(fd, bytes);
    if (!n || *n == 0)
      return fault(Kind::EvidenceIncomplete);
    bytes.remove_prefix(*n);
  }
  return {};
}

}  // namespace

namespace detail {

// Without SO_PEERPIDFD the listener is known by its id only, and that id may have been taken
// again since it listened, by a process that may even have been handed the socket. The process now
// at that id proves itself by being what the guard recorded of its child, checked on the live
// process, and by holding the very socket that listens on the name (`inode`, from the kernel's
// socket diagnostics: an open socket listens on its name until it is closed). The pidfd is opened
// before anything is read and found live after, so all of it was its process's.
std::expected<std::optional<unique_fd::UniqueFd>, SourceFault> listener_by_pid(
    std::int64_t pid, const source_guard::GuardDirectory& guard,
    const std::filesystem::path& program, std::uint32_t inode) {
  // 0 when the listener is outside this run's process namespace: there, but not to be read.
  const auto id = process_table::recorded_id(pid);
  if (!id)
    return fault(Kind::ShutdownUnconfirmed);
  auto pidfd = process_table::open_pidfd(*id);
  if (!pidfd) {
    if (pidfd.error() == std::errc::no_such_process)
      return std::nullopt;
    return fault(Kind::ShutdownUnconfirmed);
  }
  auto proof = recorded_as_child(*id, guard, program);
  if (proof != Proof::not_ours) {
    const auto holds = holds_socket(*id, inode);
    proof = both(proof, !holds ? Proof::unknown : *holds ? Proof::ours : Proof::not_ours);
  }
  if (process_table::exited(*pidfd) || proof == Proof::not_ours)
    return std::nullopt;
  // Its descriptors hidden (a process kept from tracing, seen by an ordinary user): it may be the
  // guard's child, and is left alone.
  if (proof == Proof::unknown)
    return fault(Kind::ShutdownUnconfirmed);
  return std::optional<unique_fd::UniqueFd>(std::move(*pidfd));
}

std::expected<std::optional<unique_fd::UniqueFd>, SourceFault> listener_by_pid(
    std::int64_t pid, const source_guard::GuardDirectory& guard,
    const std::filesystem::path& program) {
  CALDERMOSS_TRY(address, proof_address(guard));
  CALDERMOSS_TRY(listed, listed_listener(address));
  if (!listed || listed->owner != ::geteuid())
    return std::nullopt;
  return listener_by_pid(pid, guard, program, listed->inode);
}

}  // namespace detail

std::expected<GuardChild, json::ReadError> GuardChild::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record_::read(kGuardChildRecord, value);
}

std::expected<std::string, json::WriteError> GuardChild::write() const {
  return json::write(record_::write(kGuardChildRecord, *this));
}

std::expected<void, SourceFault> end_job(const source_guard::GuardDirectory& guard,
                                         std::chrono::nanoseconds grace) {
  return started_groups::end_all(guard.path() / started_groups::kDirectory, grace);
}

std::expected<unique_fd::UniqueFd, SourceFault> hold_proof(
    const source_guard::GuardDirectory& guard) {
  CALDERMOSS_TRY(address, proof_address(guard));
  unique_fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return fault(Kind::DependencyUnavailable);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return fault(Kind::EvidenceIncomplete);
  return fd;
}

std::expected<bool, SourceFault> recorded_child_remains(const source_guard::GuardDirectory& guard,
                                                        std::chrono::milliseconds wait) {
  return recorded_child_remains(guard, wait, own_program());
}

std::expected<bool, SourceFault> recorded_child_remains(const source_guard::GuardDirectory& guard,
                                                        std::chrono::milliseconds wait,
                                                        const std::filesystem::path& program) {
  CALDERMOSS_CHECK(guard.revalidate());
  CALDERMOSS_TRY(proven, detail::proven_child(guard, program));
  if (!proven)
    return false;
  if (auto killed = process_table::send_signal(*proven, SIGKILL);
      !killed && killed.error() == std::errc::no_such_process)
    return false;
  return !ends_within(*proven, wait);
}

std::expected<bool, SourceFault> run_lives(const source_guard::GuardDirectory& guard) {
  return run_lives(guard, own_program());
}

std::expected<bool, SourceFault> run_lives(const source_guard::GuardDirectory& guard,
                                           const std::filesystem::path& program) {
  CALDERMOSS_CHECK(guard.revalidate());
  CALDERMOSS_TRY(proven, detail::proven_child(guard, program));
  if (!proven)
    return false;
  // Proven, so the record names the live child, whose id is its own while the pidfd shows it alive.
  const auto record = records::read_record<GuardChild>(guard.path(), kGuardChildFile);
  if (!record)
    return fault(Kind::ShutdownUnconfirmed);
  const auto child = process_table::read(static_cast<pid_t>(record->pid));
  if (!child) {
    // Alive by its pidfd and hidden from this process: who its parent is cannot be told.
    if (process_table::exited(*proven))
      return false;
    return fault(Kind::ShutdownUnconfirmed);
  }
  if (!child->live())
    return false;
  // A child whose application ended has another parent: the nearest subreaper, or init, which
  // may run this program too, or be one this user may not look into.
  if (record->application) {
    const Proof made = is_application(child->parent, *record->application);
    if (made == Proof::unknown)
      return fault(Kind::ShutdownUnconfirmed);
    return made == Proof::ours && !process_table::exited(*proven);
  }
  const Proof made = is_older_application(child->parent, *child, program);
  if (process_table::exited(*proven))
    return false;
  if (made == Proof::unknown)
    return fault(Kind::ShutdownUnconfirmed);
  return made == Proof::ours;
}

StreamDriver::StreamDriver(source_guard::GuardDirectory guard)
    : events_(std::make_shared<EventChannel>(16)),
      first_line_(std::make_shared<FirstLine>()),
      guard_(std::move(guard)) {}

StreamDriver StreamDriver::spawn(process::Child child, source_guard::GuardDirectory guard) {
  auto out = child.take_stdout();
  if (out) {
    auto driver = start_reader(guard, std::move(out));
    if (driver) {
      driver->attach(std::move(child));
      return std::move(*driver);
    }
  }
  StreamDriver driver(std::move(guard));
  driver.attach(std::move(child));
  driver.events_->close();
  driver.start_fault_ = SourceFault(Kind::EvidenceIncomplete);
  return driver;
}

std::expected<StreamDriver, std::error_code> StreamDriver::reading(
    source_guard::GuardDirectory& guard, unique_fd::UniqueFd& child_output) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  unique_fd::UniqueFd out(ends[0]);
  unique_fd::UniqueFd in(ends[1]);
  auto driver = start_reader(guard, std::move(out));
  if (driver)
    child_output = std::move(in);
  return driver;
}

std::expected<StreamDriver, std::error_code> StreamDriver::start_reader(
    source_guard::GuardDirectory& guard, unique_fd::UniqueFd out) {
  auto events = std::make_shared<EventChannel>(16);
  auto first = std::make_shared<FirstLine>();
  // The child may outlive its driver: the reader ends with the driver.
  auto reader = guard_stream_wake::WakeableReader::start(
      [out = std::make_shared<unique_fd::UniqueFd>(std::move(out)), events, first,
       job = guard.path() / started_groups::kDirectory](const guard_stream_wake::ReadWake& wake,
                                                        std::stop_token stop) {
        read_events(std::move(*out), *events, *first, job, wake, stop);
      });
  if (!reader)
    return std::unexpected(reader.error());
  StreamDriver driver(std::move(guard));
  driver.events_ = std::move(events);
  driver.first_line_ = std::move(first);
  driver.reader_ = std::move(*reader);
  return driver;
}

void StreamDriver::attach(process::Child child) {
  stdin_ = child.take_stdin();
  // Input lines are written whole, waiting while the child is busy.
  if (const int flags = stdin_ ? ::fcntl(stdin_.get(), F_GETFL) : -1; flags >= 0)
    ::fcntl(stdin_.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Not reaped yet, so the id is surely the child's.
  if (auto pidfd = process_table::open_pidfd(child.pid()))
    pidfd_ = std::move(*pidfd);
  child_.emplace(std::move(child));
}

StreamDriver StreamDriver::unstarted(source_guard::GuardDirectory guard, SourceFault reason) {
  StreamDriver driver(std::move(guard));
  driver.events_ = std::make_shared<EventChannel>(1);
  driver.events_->close();
  driver.start_fault_ = std::move(reason);
  return driver;
}

StreamDriver::~StreamDriver() {
  // The reader goes first: it may be waiting on the channel or on the child's output.
  reader_.reset();
  // A child still running goes with its driver (process::Child kills it), as at the
  // application's exit: it can settle nothing now, so its stop is recorded for whoever settles
  // the guard later. A driver moved from has no channel.
  if (!events_ || !launched_ || !child_)
    return;
  // One held in the kernel would hold this thread with it: it is let go once killed.
  kill_child();
  if (!reap_within(kKilledChildWait))
    (void)child_->release();
  child_.reset();
  if (auto settled = guard_.read_settlement(false); settled && !*settled)
    (void)guard_.record_stopped_child();
}

std::expected<void, SourceFault> StreamDriver::launch(std::string_view first_line) {
  launched_ = true;
  if (start_fault_)
    return std::unexpected(*start_fault_);
  // From its first line on, the child may start the job's commands.
  if (!stdin_ || !record_child() || !write_all(stdin_.get(), first_line)) {
    start_fault_ = SourceFault(Kind::EvidenceIncomplete);
    return std::unexpected(*start_fault_);
  }
  return {};
}

std::expected<void, SourceFault> StreamDriver::send(const StreamInput& record) {
  if (start_fault_)
    return std::unexpected(*start_fault_);
  auto text = record.write();
  if (!text)
    return fault(Kind::EvidenceIncomplete);
  if (text->size() > guard_stream_types::kMaxLineBytes)
    return fault(Kind::LimitExceeded);
  secret::SecretBuffer line = secret::SecretBuffer::copy_of(text->reveal());
  line.append("\n");
  if (!stdin_)
    return fault(Kind::ShutdownUnconfirmed);
  return write_all(stdin_.get(), line.reveal());
}

std::expected<void, SourceFault> StreamDriver::input(std::string data) {
  if (data.size() > kMaxInputData || last_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    ::explicit_bzero(data.data(), data.size());
    return fault(Kind::LimitExceeded);
  }
  StreamInput record;
  record.kind = StreamInput::Kind::input;
  record.sequence = last_sequence_ + 1;
  record.data = secret::SecretString::take(data);
  auto sent = send(record);
  // A line refused for its size never reached the child, so its number stays free.
  if (sent || sent.error().kind() != Kind::LimitExceeded)
    last_sequence_ = record.sequence;
  return sent;
}

void StreamDriver::cancel() {
  // One is enough, and a child that reads nothing (stopped, frozen) would have the lines fill
  // its input until a write holds the caller for good.
  if (cancel_sent_ || last_sequence_ == std::numeric_limits<std::uint64_t>::max())
    return;
  cancel_sent_ = true;
  StreamInput record;
  record.kind = StreamInput::Kind::cancel;
  record.sequence = ++last_sequence_;
  (void)send(record);
}

std::expected<void, SourceFault> StreamDriver::end(bool provider_shutdown) {
  if (last_sequence_ == std::numeric_limits<std::uint64_t>::max())
    return fault(Kind::ShutdownUnconfirmed);
  StreamInput record;
  record.kind = StreamInput::Kind::end;
  record.sequence = ++last_sequence_;
  record.providerShutdown = provider_shutdown;
  return send(record);
}

std::expected<void, SourceFault> StreamDriver::record_child() const {
  if (!child_ || !pidfd_)
    return fault(Kind::EvidenceIncomplete);
  const auto stat = process_table::read(child_->pid());
  if (!stat || !stat->live())
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(boot, source_guard::current_boot(guard_.boot_reader()));
  CALDERMOSS_CHECK(guard_.revalidate());
  CALDERMOSS_TRY(application, own_application());
  return records::write_record_new(
      guard_.path(), kGuardChildFile,
      GuardChild{child_->pid(), stat->start_time, std::move(boot), true, std::move(application)});
}

void StreamDriver::wait_told(std::chrono::milliseconds most) {
  // A child that ended has closed its output, so its first line, told or not, is read at once.
  if (first_line_ && launched_)
    first_line_->wait(std::min(most, kKilledChildWait));
}

void StreamDriver::kill_child() {
  killed_ = true;
  if (pidfd_)
    (void)process_table::send_signal(pidfd_, SIGKILL);
  // Its group too, as long as the unreaped leader keeps the group's id its own.
  if (child_)
    child_->signal_group(SIGKILL);
}

bool StreamDriver::reap_within(std::chrono::milliseconds wait) {
  const auto start = std::chrono::steady_clock::now();
  while (child_) {
    auto reaped = child_->try_reap();
    if (!reaped)
      return false;
    if (*reaped) {
      stopped_ = cut_short(**reaped);
      // A stop the child recorded itself is one it reached after ending what it could: what it
      // could not end, it may have seen where no later look will. One this driver killed
      // recorded nothing past its kill.
      gave_up_ = !killed_ && guard_.stopped_child_recorded().value_or(true);
      child_.reset();
      break;
    }
    const auto left = left_of(start, wait);
    if (left.count() <= 0)
      return false;
    // Woken by its end, where its pidfd is held.
    if (pidfd_)
      (void)ends_within(pidfd_, left);
    else
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
  }
  return true;
}

std::expected<source_guard::GuardSettlement, SourceFault> StreamDriver::finish(
    std::chrono::milliseconds deadline) {
  const auto start = std::chrono::steady_clock::now();
  if (!reap_within(deadline))
    return fault(Kind::ShutdownUnconfirmed);
  stdin_.reset();
  CALDERMOSS_TRY(settlement, guard_.read_settlement(false));
  if (!settlement) {
    // Whatever the way it ended, no guard child is left to settle this guard: the record lets a
    // later run of the application in this boot find it, and settle it once nothing of it runs.
    // Written first, so that it stands however what follows goes.
    if (launched_)
      CALDERMOSS_CHECK(guard_.record_stopped_child());
    // A child that ended by itself without settling did so because it could not vouch for its
    // program's end; one that was killed, or crashed, left that to whoever settles its guard.
    if (launched_ && !stopped_)
      return fault(Kind::ShutdownUnconfirmed);
    wait_told(left_of(start, deadline));
    return guard_.finish_stopped(left_of(start, deadline));
  }
  if (settlement->scope == source_guard::GuardSettlementScope::owned_process_group_v1 &&
      settlement->shutdownConfirmed && settlement->cleanupConfirmed) {
    // The child ended its job itself: what it told is not needed any more.
    wait_told(kKilledChildWait);
    started_groups::forget(guard_.path() / started_groups::kDirectory);
    return std::move(*settlement);
  }
  return guard_.retry_cleanup();
}

std::expected<source_guard::GuardSettlement, SourceFault> StreamDriver::settle_stopped(
    std::chrono::milliseconds grace) {
  if (child_ || !launched_ || gave_up_)
    return fault(Kind::ShutdownUnconfirmed);
  CALDERMOSS_TRY(settlement, guard_.read_settlement(false));
  if (!settlement) {
    CALDERMOSS_CHECK(guard_.record_stopped_child());
    wait_told(grace);
    return guard_.finish_stopped(grace);
  }
  return guard_.retry_cleanup();
}

std::expected<source_guard::GuardSettlement, SourceFault> StreamDriver::end_stuck(
    std::chrono::milliseconds grace) {
  const auto start = std::chrono::steady_clock::now();
  if (!child_)
    return finish(grace);
  kill_child();
  // What it started goes too: it can no longer end that, nor say that it has.
  wait_told(std::min(grace, kKilledChildWait));
  (void)end_job(guard_, left_of(start, grace));
  auto settled = finish(std::min(left_of(start, grace), kKilledChildWait));
  // Still there: whoever settles the guard later must know that no guard child will.
  if (child_ && launched_)
    (void)guard_.record_stopped_child();
  return settled;
}

}  // namespace caldermoss::imports::guard_stream_driver
