#pragma once

// One pid namespace made at a time on the machine, until its first process's start tick is past.
//
// A later run knows a gone namespace by its first process's start, in clock ticks, and from an
// ordinary user's side another user's first process of the same tick passes for it (its namespace
// cannot be read), so the gone one counts as alive and the quit is unconfirmed. That answer is the
// safe one, but a row must not get it for another row's sandbox: every sandbox the suite makes
// takes this turn, so no two of them have first processes of one tick. It is an abstract socket
// name, which every run in one network namespace meets, and, where the run may change its user, a
// sole process of an id kept for it, which runs in other network namespaces (a container's
// suite, whose sandboxes the machine's /proc shows) meet too.
//
//   auto turn = test_support::NamespaceTurn::take();
//   ... fork or spawn what makes the namespace ...
//   turn.pass_once_started(first);        // or pass_once_forked(maker)

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "test_support/process_limit.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::test_support {

class NamespaceTurn {
 public:
  // Waits up to `limit` for the turn; an empty one (held() false) when another holder kept it
  // that long, so that a stuck holder slows a row rather than failing it.
  static NamespaceTurn take(std::chrono::seconds limit = std::chrono::seconds(60));

  bool held() const { return static_cast<bool>(socket_); }

  // Lets the turn go once the clock has left the tick `first` started in (at once when it is
  // gone: a gone process is nobody's match).
  void pass_once_started(pid_t first);
  // The same for the first child of `maker` (unshare, or a process that forks the first one),
  // waited for up to `limit`; let go at once when `maker` ends without one.
  void pass_once_forked(pid_t maker, std::chrono::seconds limit = std::chrono::seconds(30));
  // Closes this process's copy: a child forked while the turn is held calls it, so that it does
  // not hold the turn for its whole life.
  void leave();

 private:
  void pass();
  std::optional<SoleProcess> sole_;
  unique_fd::UniqueFd socket_;
};

}  // namespace caldermoss::test_support
