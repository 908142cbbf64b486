#pragma once

// A cgroup v2 of the test's own, made below `base` (a cgroup this process may write; nothing
// when there is none): whatever the test puts in it is killed, and it is removed with every
// cgroup below it, when the value ends.
//
//   const cgroup_box::Box box(job_cgroup::find_base(), "started-groups-test");
//   if (!box.made()) GTEST_SKIP() << "no cgroup v2 this test may write";
//
// A destructor runs only when the test ends as it should. Every cgroup made here is also given
// to the run's keeper, a small process outside the test's group and session that waits for the
// test's process to end, however it ends (a KILL included), and then thaws, empties and removes
// what is left. A cgroup's name carries its keeper's pid namespace and id, so that a later run
// that finds one whose keeper is gone too (a kill of the keeper itself) removes it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::process {
struct LaunchOptions;
}

namespace caldermoss::cgroup_box {

class Box {
 public:
  Box(const std::optional<std::filesystem::path>& base, std::string_view name);
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  bool made() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A process held in the kernel by the v1 freezer, where the system mounts one: no signal ends
// it, KILL included, until it is thawed, as with a process stuck in the kernel. Thawed, and its
// freezer cgroup removed, when the value ends, or by the keeper when the test's process does.
class Frozen {
 public:
  explicit Frozen(pid_t pid, std::string_view name = "frozen");
  ~Frozen();
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

  // Whether there was a freezer to make a cgroup in.
  bool made() const { return !path_.empty(); }
  bool stuck() const { return stuck_; }
  const std::filesystem::path& path() const { return path_; }
  // Lets it go: a signal it was sent while held ends it now.
  bool thaw();

 private:
  std::string state() const;

  std::filesystem::path path_;
  bool stuck_ = false;
};

// For a copy of the test started in a pid namespace of its own, whose processes end with it:
// hands it this run's keeper, which lives outside, so that what the copy makes is removed too.
void hand_keeper(process::LaunchOptions& options);

// Writes `text` to a cgroup file, as one write.
bool write(const std::filesystem::path& file, std::string_view text);
// Whether the cgroup at `path` and everything below it is empty.
bool empty(const std::filesystem::path& path);

}  // namespace caldermoss::cgroup_box
