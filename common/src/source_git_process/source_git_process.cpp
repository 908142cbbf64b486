#include "source_git_process/source_git_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "process_table/process_table.hpp"

namespace caldermoss::source_git_process {
namespace {

using Kind = SourceFault::Kind;
using std::chrono::nanoseconds;

constexpr auto kStopPoll = std::chrono::milliseconds(10);
constexpr auto kKillAfterAtMost = std::chrono::milliseconds(100);

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

constexpr std::string_view kScript =
    "( trap '' TERM; IFS= read -r _ <&4; kill -TERM 0; /bin/sleep 2; kill -KILL 0 ) &\n"
    "watch=$!\n"
    "\"$@\" 4<&-\n"
    "code=$?\n"
    "kill -KILL \"$watch\" 2>/dev/null\n"
    "wait \"$watch\" 2>/dev/null\n"
    "exit \"$code\"";

// Whether a member of `group` has not ended. A member that ended but was not reaped yet holds
// nothing any more (Git leaves the helper of a failed listing to init that way, and init reaps
// when it gets round to it), so it does not count; nor does the kept leader itself.
std::expected<bool, SourceFault> member_running(pid_t group) {
  auto members = process_table::live_members(group);
  if (!members)
    return fault(Kind::ShutdownUnconfirmed);
  return !members->empty();
}

}  // namespace

std::string_view watchdog_script() {
  return kScript;
}

std::expected<bool, SourceFault> GitProcess::observe_stop() {
  if (!child_)
    return true;
  waited_ = true;
  auto exited = child_->leader_exited();
  if (!exited)
    return fault(Kind::ShutdownUnconfirmed);
  if (!*exited)
    return false;
  if (child_->pid() < 2)
    return fault(Kind::ShutdownUnconfirmed);
  // The ended leader is kept unreaped until here, so the group's id is still this child's and
  // every member found under it is one of ours, however long they run on. Reaped first, its id
  // could pass to a stranger's group, which would then be waited for, or signalled, as ours.
  // A second look finds what a member forked while the first one read, had it ended since.
  for (int look = 0; look < 2; ++look) {
    auto running = member_running(child_->pid());
    if (!running)
      return std::unexpected(running.error());
    if (*running)
      return false;
  }
  auto reaped = child_->try_reap();
  if (!reaped || !*reaped)
    return fault(Kind::ShutdownUnconfirmed);
  exit_status_ = (*reaped)->raw();
  child_.reset();
  return true;
}

void GitProcess::abandon() {
  if (child_)
    (void)child_->release();
  child_.reset();
}

std::expected<void, SourceFault> GitProcess::stop(nanoseconds grace) {
  if (!child_)
    return {};
  const auto start = std::chrono::steady_clock::now();
  if (!waited_) {
    if (!child_->leader_exited()) {
      waited_ = true;
      return fault(Kind::ShutdownUnconfirmed);
    }
    // The leader is reaped only once its group is empty, so its id still names this group.
    child_->signal_group(SIGTERM);
    std::this_thread::sleep_for(std::min<nanoseconds>(grace / 2, kKillAfterAtMost));
    child_->signal_group(SIGKILL);
    waited_ = true;
  }
  for (;;) {
    auto gone = observe_stop();
    if (!gone)
      return std::unexpected(gone.error());
    if (*gone)
      return {};
    if (std::chrono::steady_clock::now() - start >= grace)
      return fault(Kind::ShutdownUnconfirmed);
    std::this_thread::sleep_for(kStopPoll);
  }
}

std::expected<void, SourceFault> GitProcess::spawn(process::LaunchOptions options) {
  if (child_)
    return fault(Kind::ShutdownUnconfirmed);
  exit_status_.reset();
  waited_ = false;
  at_process_limit_ = false;
  options.keep_leader_unreaped = true;
  if (before_spawn_) {
    if (auto ready = before_spawn_(options); !ready)
      return std::unexpected(ready.error());
  }
  auto child = process::Child::spawn(std::move(options));
  if (!child) {
    at_process_limit_ = child.error().process_limit();
    return fault(Kind::DependencyUnavailable);
  }
  if (on_spawn_) {
    // A child that cannot be remembered is ended here, with its group, as it goes out of scope.
    if (auto noted = on_spawn_(child->pid()); !noted)
      return std::unexpected(noted.error());
  }
  child_.emplace(std::move(*child));
  return {};
}

std::expected<bool, SourceFault> GitProcess::leader_exited() const {
  if (!child_)
    return fault(Kind::ShutdownUnconfirmed);
  auto exited = child_->leader_exited();
  if (!exited)
    return fault(Kind::ShutdownUnconfirmed);
  return *exited;
}

std::expected<void, SourceFault> nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return fault(Kind::EvidenceIncomplete);
  return {};
}

std::expected<SupervisedCommand, SourceFault> supervise_read(Command wrapped,
                                                             const std::filesystem::path& label) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fault(Kind::PolicyUnavailable);
  unique_fd::UniqueFd ours(pair[0]);
  unique_fd::UniqueFd theirs(pair[1]);
  if (!wrapped.current_dir())
    return fault(Kind::PolicyUnavailable);

  Command shell("/bin/sh");
  shell.arg("-c").arg(std::string(kScript));
  shell.arg(std::string(kReadLabel) + label.string());
  shell.arg(wrapped.program().string());
  for (const auto& a : wrapped.args())
    shell.arg(a);
  wrapped.move_environment_to(shell);
  shell.current_dir(*wrapped.current_dir());
  shell.pre_exec(process::ChildStep::place(std::move(theirs), 4));
  for (auto& step : wrapped.take_steps())
    shell.pre_exec(std::move(step));
  return SupervisedCommand{std::move(shell), std::move(ours)};
}

}  // namespace caldermoss::source_git_process
