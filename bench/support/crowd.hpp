#pragma once

// Many sleeping processes of another user, for a figure measured beside them. Only a process that
// may change its children's user (root) can make one.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/process_limit.hpp"

namespace caldermoss::bench_support {

// Children of another user that wait until they are ended; all of them are ended (and reaped)
// when this goes, and each ends by itself should this process die first.
class Crowd {
 public:
  Crowd(Crowd&& other) noexcept;
  Crowd& operator=(Crowd&&) = delete;
  ~Crowd();

  // `count` children as `user`, each of which has said that it changed user; nothing otherwise
  // (a child that may not change user, or a process cap that stops the forks).
  static std::optional<Crowd> start(int count, uid_t user);

 private:
  Crowd() = default;
  std::vector<pid_t> pids_;
};

// The crowd that the rows beside it share, beside rows that must run without it. Google Benchmark
// 1.7 cannot skip a row without reporting an error, so the crowd is first made before the rows are
// registered: where it cannot be made (no right to change user, a process cap), its rows are left
// out with a line that says why. Its rows run first and find it made; a row beside none ends it.
class SharedCrowd {
 public:
  // As a user id of its own, so that no test's process limit of a shared id counts its crowd.
  explicit SharedCrowd(int count);

  int count() const { return count_; }
  // Whether the first crowd was made; otherwise `why()` says what stopped it.
  bool made() const { return made_; }
  const std::string& why() const { return why_; }

  // For a row beside the crowd: true once it runs (made again when a row beside none ended it).
  bool ensure();
  // For a row beside none.
  void end() { crowd_.reset(); }

 private:
  int count_;
  std::optional<test_support::OwnUser> user_;
  bool made_ = false;
  std::string why_;
  std::optional<Crowd> crowd_;
};

}  // namespace caldermoss::bench_support
