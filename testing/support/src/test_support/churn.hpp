#pragma once

// Other programs writing beside a test's work: files made and removed, one after another, as an
// editor's autosave, Git's lock files or a sync client do.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

namespace caldermoss::test_support {

// Makes and removes each of `files` in turn on a thread of its own until it is destroyed, or
// until `max_changes` files were made or `limit` has passed, whichever comes first.
class EntriesComeAndGo {
 public:
  explicit EntriesComeAndGo(std::vector<std::filesystem::path> files,
                            std::uint64_t max_changes = 100'000'000,
                            std::chrono::seconds limit = std::chrono::seconds(120));
  ~EntriesComeAndGo();
  EntriesComeAndGo(const EntriesComeAndGo&) = delete;
  EntriesComeAndGo& operator=(const EntriesComeAndGo&) = delete;

  // How many files were made and removed so far.
  std::uint64_t changes() const { return changes_.load(); }

 private:
  std::atomic<std::uint64_t> changes_{0};
  std::jthread thread_;
};

}  // namespace caldermoss::test_support
