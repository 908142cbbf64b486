#pragma once

// Rows that need process ids of their own choosing (an id passed to an unrelated process, a
// forged one) run as the first process of a fresh pid and mount namespace with its own /proc:
// a signal sent by mistake reaches nothing outside it, and whatever is left dies with it.
//
//   const auto report = pid_namespace::run([](const pid_namespace::Say& say) {
//     say("a reused id", check_reused_id());
//     pid_namespace::clear();
//   });
//   if (!report.skipped.empty()) GTEST_SKIP() << report.skipped;

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace caldermoss::pid_namespace {

// Reports one row: its name and what went wrong there ("" when nothing did).
using Say = std::function<void(const std::string& row, const std::string& problem)>;

// What the rows reported, or why they could not run here (the namespaces refused).
struct Report {
  std::map<std::string, std::string> rows;
  std::string skipped;
};

// Who may make the namespace. Rows that only need a namespace of their own, and none of root's
// powers outside it, may run for a user that is not root too: in a user namespace of their own
// in which that user keeps its id (it has no other user to become there), with the powers over
// the namespace that making it gives until it runs a program.
enum class Maker { root, any_user };

// Runs `body` inside the namespace, out of the caller's session and group, and waits for it at
// most `limit`. Only what `body` says comes back.
Report run(const std::function<void(const Say&)>& body,
           std::chrono::seconds limit = std::chrono::seconds(120), Maker maker = Maker::root);

// Inside the namespace: forks a child that gets id `id`, which must be free, and runs `child` in
// it before it exits. The child's id, or -1.
pid_t fork_at(pid_t id, const std::function<void()>& child);

// Inside the namespace: kills and reaps every process of it but the caller.
void clear();

}  // namespace caldermoss::pid_namespace
