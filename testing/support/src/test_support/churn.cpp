#include "test_support/churn.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace caldermoss::test_support {

EntriesComeAndGo::EntriesComeAndGo(std::vector<std::filesystem::path> files,
                                   std::uint64_t max_changes, std::chrono::seconds limit)
    : thread_([this, files = std::move(files), max_changes, limit](std::stop_token stop) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (std::uint64_t i = 0; !files.empty() && !stop.stop_requested() && i < max_changes &&
                                  std::chrono::steady_clock::now() < deadline;
             ++i) {
          const auto& file = files[i % files.size()];
          // Only what was made and removed counts: a path that cannot be made changes nothing.
          const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          if (fd < 0)
            continue;
          ::close(fd);
          if (::unlink(file.c_str()) == 0)
            changes_.fetch_add(1);
        }
      }) {}

EntriesComeAndGo::~EntriesComeAndGo() {
  thread_.request_stop();
}

}  // namespace caldermoss::test_support
