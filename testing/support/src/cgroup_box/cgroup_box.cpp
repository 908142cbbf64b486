#include "cgroup_box/cgroup_box.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "random/random.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::cgroup_box {

namespace fs = std::filesystem;

std::string unique_name(std::string_view name) {
  auto token = random::token(16, random::kLowerHex);
  return std::string(name) + "-" + (token ? std::string(token->reveal()) : std::string("x"));
}

Box::Box(const std::optional<fs::path>& base, std::string_view name) {
  if (!base)
    return;
  const fs::path path = *base / unique_name(name);
  if (::mkdir(path.c_str(), 0755) == 0)
    path_ = path;
}

Box::~Box() {
  if (path_.empty())
    return;
  write(path_ / "cgroup.kill", "1");
  EXPECT_TRUE(test_support::eventually([&] { return empty(path_); }, std::chrono::seconds(20)))
      << "the test's cgroup did not empty";
  std::vector<fs::path> below;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec))
      below.push_back(it->path());
  }
  // The deepest first: a cgroup with another below it cannot be removed.
  std::ranges::sort(below, [](const fs::path& a, const fs::path& b) {
    return a.string().size() > b.string().size();
  });
  below.push_back(path_);
  for (const auto& directory : below)
    EXPECT_EQ(::rmdir(directory.c_str()), 0) << directory;
}

bool write(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  return ::close(fd) == 0 && written;
}

bool empty(const fs::path& path) {
  return test_support::read_process_file(path / "cgroup.events").starts_with("populated 0\n");
}

}  // namespace caldermoss::cgroup_box
