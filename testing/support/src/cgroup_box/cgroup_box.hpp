#pragma once

// A cgroup v2 of the test's own, made below `base` (a cgroup this process may write; nothing
// when there is none): whatever the test puts in it is killed, and it is removed with every
// cgroup below it, when the value ends.
//
//   const cgroup_box::Box box(job_cgroup::find_base(), "started-groups-test");
//   if (!box.made()) GTEST_SKIP() << "no cgroup v2 this test may write";

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// `name` with a random token: two runs on one machine never meet under it, whatever their
// process ids (in a pid namespace of its own, a run's ids are those of every other such run).
std::string unique_name(std::string_view name);

// Writes `text` to a cgroup file, as one write.
bool write(const std::filesystem::path& file, std::string_view text);
// Whether the cgroup at `path` and everything below it is empty.
bool empty(const std::filesystem::path& path);

}  // namespace caldermoss::cgroup_box
