// The hand-off against the real `app`: the running copy takes the request from the launch,
// quits cleanly and names itself in the reply.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "handoff/handoff.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::utility::handoff {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace app_harness;

// The launch inherits this process's environment, so it is the sandbox's while the test runs. An
// entry without a value ("NAME") is unset.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
      const auto eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      const char* old = ::getenv(name.c_str());
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (eq == std::string::npos)
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::vector<std::string> handoff_files(const fs::path& directory) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(".uninstall-"))
      out.push_back(entry.path().filename().string());
  }
  return out;
}

using AgentService = AgentServiceTest;

// The utility's own session decides nothing: with the app's runtime folder, another one or none,
// the launch finds the running copy through the data folder.
class RunningAppFromAnySession : public AgentServiceTest,
                                 public ::testing::WithParamInterface<const char*> {};

TEST_P(RunningAppFromAnySession, SavesQuitsAndNamesItselfInTheReply) {
  Sandbox box;
  Child app({}, box.env());
  auto bridge = Bridge::connect(box.socket(), app);
  ASSERT_TRUE(bridge.has_value()) << app.stderr_text();
  wait_healthy(*bridge);

  const unique_fd::UniqueFd executable(::open(app_binary().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(executable);
  Options options;
  options.reply_deadline = 90s;
  std::optional<int> status;
  // The app is this test's child: it is reaped here rather than left for a probe to find.
  options.wait_for_exit = [&](std::int32_t pid) -> std::expected<void, std::string> {
    EXPECT_EQ(pid, app.pid());
    status = app.wait(60s);
    return {};
  };
  const ScopedEnvironment env(box.env(false));
  const fs::path other = box.root() / "other-runtime";
  fs::create_directories(other);
  fs::permissions(other, fs::perms::owner_all);
  const std::string session = GetParam();
  const ScopedEnvironment runtime({session == "same"
                                       ? "XDG_RUNTIME_DIR=" + (box.root() / "runtime").string()
                                   : session == "other" ? "XDG_RUNTIME_DIR=" + other.string()
                                                        : "XDG_RUNTIME_DIR"});
  auto outcome = request_save_for_uninstall(box.data_dir(), executable.get(), options);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, Handed::quit);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(handoff_files(box.data_dir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Sessions, RunningAppFromAnySession,
                         ::testing::Values("same", "other", "unset"),
                         [](const auto& row) { return std::string(row.param); });

TEST_F(AgentService, WithoutARunningAppTheLaunchIsRefusedAndNothingIsLeft) {
  Sandbox box;
  fs::create_directories(box.data_dir());
  fs::permissions(box.data_dir(), fs::perms::owner_all);
  const unique_fd::UniqueFd executable(::open(app_binary().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(executable);
  const ScopedEnvironment env(box.env(false));
  auto outcome = request_save_for_uninstall(box.data_dir(), executable.get());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, Handed::not_taken);
  EXPECT_TRUE(handoff_files(box.data_dir()).empty());
}

}  // namespace
}  // namespace caldermoss::utility::handoff
