// A setup process killed outright at its most delicate moments leaves a store that the next run
// finishes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "installer_fixture.hpp"
#include "runtime/installer/installer.hpp"

namespace caldermoss::runtime::installer {
namespace {

namespace fs = std::filesystem;
using testing::SetupRun;

// Runs one setup run in a child process and waits, for at most a minute, until it is killed.
int run_killed_child(SetupRun& s, manager::SetupMode mode = manager::SetupMode::startup) {
  const pid_t pid = ::fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    (void)s.run(mode);
    ::_exit(0);  // not killed: the kill point was never reached
  }
  int status = 0;
  const bool ended = test_support::eventually(
      [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::minutes(1));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(KilledSetup, TheNextRunBringsTheStoreToAGoodState) {
  struct Case {
    const char* name;
    std::function<void(SetupRun&)> arm;
  };
  const Case cases[] = {
      {"during extraction",
       [](SetupRun& s) {
         s.on_status = [](const nlohmann::json& status) {
           if (status["status"] == "extracting" && status["progress"].get<double>() > 0.05)
             ::raise(SIGKILL);
         };
       }},
      {"during activation, before the copy moved",
       [](SetupRun& s) {
         s.journal->on_event = [](const std::string& event) {
           if (event.starts_with("recover"))
             ::raise(SIGKILL);
         };
       }},
      {"during activation, after the copy moved",
       [](SetupRun& s) {
         s.journal->on_event = [](const std::string& event) {
           if (event.starts_with("unused"))
             ::raise(SIGKILL);
         };
       }},
  };
  for (const auto& c : cases) {
    SetupRun s;
    c.arm(s);
    ASSERT_EQ(run_killed_child(s), SIGKILL) << c.name;
    s.on_status = nullptr;
    s.journal->on_event = nullptr;

    auto next = s.run();
    ASSERT_TRUE(next) << c.name << ": " << next.error().code();
    EXPECT_EQ(next->activation->active_key, s.key) << c.name;
    EXPECT_TRUE(s.staging_empty()) << c.name;
    std::stop_source cancelled;
    EXPECT_TRUE(candidates::verify_root_with(s.version_dir(), s.requirement, cancelled.get_token(),
                                             async_runtime::Deadline::never(),
                                             manifest::read_verified_manifest_file))
        << c.name;
    // And the run after that finds nothing left to do.
    auto again = s.run();
    ASSERT_TRUE(again) << c.name;
    EXPECT_FALSE(s.extracted()) << c.name;
  }
}

// A repair killed while it extracted its fresh copy: the installed version still starts, and the
// half-made copy does not outlive that start.
TEST(KilledSetup, ARepairKilledWhileItStagedLeavesNoCopyAfterTheNextStart) {
  SetupRun s;
  ASSERT_TRUE(s.run());
  activation::testing::damage(s.version_dir() / std::string(activation::testing::kInertFile));
  s.on_status = [](const nlohmann::json& status) {
    if (status["status"] == "extracting" && status["progress"].get<double>() > 0.05)
      ::raise(SIGKILL);
  };
  ASSERT_EQ(run_killed_child(s, manager::SetupMode::repair), SIGKILL);
  s.on_status = nullptr;
  ASSERT_FALSE(s.staging_empty());

  auto next = s.run();
  ASSERT_TRUE(next) << next.error().code();
  EXPECT_TRUE(s.staging_empty());
  // The repair, asked for again, still finds what it needs.
  auto repaired = s.run(manager::SetupMode::repair);
  ASSERT_TRUE(repaired) << repaired.error().code();
  EXPECT_TRUE(s.extracted());
  EXPECT_TRUE(s.staging_empty());
}

}  // namespace
}  // namespace caldermoss::runtime::installer
