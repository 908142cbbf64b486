#pragma once

// A row of code that must meet the user's process limit (RLIMIT_NPROC, as `ulimit -u` sets it),
// which root never meets: run in a forked child as an ordinary user.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "process/process.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::test_support {

// What the child reported: why it could not become the user (the row skips with it), or what
// went wrong ("" when everything held).
struct ChildReport {
  std::string skipped;
  std::string failed;
};

// Runs `body` in a forked child as uid 4242. `body` is handed a call that sets the user's
// process limit to none left, so that no thread or process can be made from then on, and
// returns what went wrong, or "". The child ends without exit handlers (the leak checker's own
// thread could not be made either) and with the test's process.
ChildReport as_a_user_at_its_process_limit(
    const std::function<std::string(const std::function<void()>& reach_the_limit)>& body);

// A process of `user` that was the id's only one when it began, and lives until this is dropped
// or the process that began it ends. The kernel counts a user's processes across every network,
// pid and mount namespace of its user namespace, so two of one id never both begin alone, whatever
// namespaces their runs are in, where an abstract socket, a file or /proc is seen from some only.
class SoleProcess {
 public:
  // The process, or nullopt where another process of `user` runs (another holder's among them);
  // why not, where this process may not become another user.
  static std::expected<std::optional<SoleProcess>, std::string> begin(uid_t user);
  // Whether no process of `user` runs, asked as `begin` asks it, by one that ends at once.
  static std::expected<bool, std::string> none_of(uid_t user);

  // Lets go of this process's copy without ending the sole process: for a child forked while it
  // lives, whose parent still holds it.
  void leave() {
    pid_ = 0;
    pidfd_.reset();
  }

  SoleProcess(SoleProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), pidfd_(std::move(other.pidfd_)) {}
  SoleProcess& operator=(SoleProcess&& other) noexcept;
  ~SoleProcess();

 private:
  SoleProcess(pid_t pid, unique_fd::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  void end();
  pid_t pid_;
  unique_fd::UniqueFd pidfd_;
};

// A user id of the holder's own while it lives: no account or group has it, no process of it ran
// when it was taken, and no other holder on the machine has it. The kernel counts every process of
// an id on the machine against its process limit, so a row that sets one needs an id nobody else
// runs as, whatever else runs beside it. The hold is a sole process of a second id kept for marks
// (the id's own stays free of processes no row started, so a row's count of it is its own), and a
// row's processes of the id itself keep a later taker off it too.
class OwnUser {
 public:
  // The first free id of a small range kept for this, or why there is none.
  static std::expected<OwnUser, std::string> take();
  uid_t id() const { return id_; }

 private:
  OwnUser(uid_t id, SoleProcess hold) : id_(id), hold_(std::move(hold)) {}
  uid_t id_;
  SoleProcess hold_;
};

// The processes and threads whose real user is `user`, as the kernel counts them against its
// limit (as far as /proc shows them).
std::uint64_t tasks_of(uid_t user);

// The process limit that leaves `room` more processes and threads to `user` than it runs now.
std::uint64_t limit_leaving(uid_t user, std::uint64_t room);

// Makes `options` (its program named by its path) start under a process limit of `limit`
// processes and threads of its user, set by `prlimit` once the user is its own, with the leak
// checker off: its own thread could not be made at the end either.
void under_process_limit(process::LaunchOptions& options, std::uint64_t limit);

// Another program of `user` that forks until the kernel refuses it a process (its limit set to
// `limit`), each child waiting, so the user's processes stand at that limit while it lives. It
// ends with the row however the row ends, its children with it.
class ForkUntilRefused {
 public:
  // Once its last fork was refused: the processes it holds, or why it could not.
  static std::expected<std::unique_ptr<ForkUntilRefused>, std::string> start(uid_t user,
                                                                             std::uint64_t limit);
  ForkUntilRefused(const ForkUntilRefused&) = delete;
  ForkUntilRefused& operator=(const ForkUntilRefused&) = delete;
  ~ForkUntilRefused() { end(); }

  std::uint64_t held() const { return held_; }
  // Ends it and its children and waits until none of them counts for the user any more.
  void end();

 private:
  explicit ForkUntilRefused(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::uint64_t held_ = 0;
};

// The soft process limit of `pid` as its limits file says it ("unlimited" or a number), or "".
std::string soft_process_limit(pid_t pid);

}  // namespace caldermoss::test_support
