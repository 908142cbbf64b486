// The launch guard and the maintenance flags through the real `app`.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "cleanup_fixture/cleanup_fixture.hpp"
#include "maintenance/files/mark.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/lease/lease.hpp"
#include "maintenance/texts.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
namespace fixture = cleanup_fixture;
using namespace std::chrono_literals;

// The relaunched copies that a reset leaves behind become this test's children (it adopts
// orphans); each is stopped the way the desktop would stop it. One that has already exited is
// found too: it stays a zombie until this test reaps it, but no longer names its binary.
std::vector<pid_t> relaunched_apps() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  const std::string app_name = app_harness::app_binary().filename().string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code ec;
    const bool app = fs::read_symlink(entry.path() / "exe", ec) == app_harness::app_binary() && !ec;
    bool zombie_app = false;
    bool child = false;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      const auto value = [&] {
        return line.substr(line.find_first_not_of(" \t", line.find(':') + 1));
      };
      if (line.starts_with("Name:"))
        zombie_app = value() == app_name;
      else if (line.starts_with("State:"))
        zombie_app = zombie_app && value().starts_with("Z");
      else if (line.starts_with("PPid:"))
        child = value() == self;
    }
    if (child && (app || zombie_app))
      out.push_back(std::stoi(name));
  }
  return out;
}

// Whether some process holds `file` locked exclusively, seen without taking any lock.
bool locked_exclusively(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" FLOCK ") != std::string::npos && line.find(" WRITE ") != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  }
  return false;
}

class StartupE2eTest : public app_harness::AgentServiceTest {
 protected:
  void TearDown() override {
    for (pid_t pid : relaunched_apps()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    AgentServiceTest::TearDown();
  }

  // One maintenance launch without the window bridge, its dialogs answered by `answers`.
  struct Ran {
    std::optional<int> status;
    std::string stderr_text;
  };
  Ran launch(std::vector<std::string> args, const std::string& answers = "[]") {
    const fs::path answers_file = box_.root() / "answers.json";
    test_support::write_file(answers_file, answers);
    app_harness::Child child(std::move(args), box_.env(false, {"CALDERMOSS_TEST_DIALOG_ANSWERS=" +
                                                               answers_file.string()}));
    Ran ran{child.wait(app_harness::kExitTimeout), {}};
    ran.stderr_text = child.stderr_text();
    return ran;
  }

  app_harness::Sandbox box_;
  fs::path data_ = box_.data_dir();
};

TEST_F(StartupE2eTest, AnApprovedResetAndEraseLeavesExactlyTheListingAndRelaunches) {
  const fs::path outside = box_.root() / "projects" / "demo";
  const fs::path answers = box_.root() / "answers.json";
  test_support::write_file(answers, R"(["Reset and delete history"])");
  const fs::path lock = data_ / std::string(kLibraryLockName);
  std::string outside_hash;
  std::optional<app_harness::Child> run;
  std::optional<LibraryLock> held;
  // The copy the run relaunches would start writing at once: the moment the run lets go of its
  // lease, this test takes it, so the new copy is refused and the run's result can be read.
  // On a busy machine the run may take and drop its lease between two looks; once it has ended
  // the lease is free too, and its copy only starts after that. Should the copy still take the
  // lease first, it is stopped and the whole reset is tried again from the start.
  for (int attempt = 0; attempt < 4 && !held; ++attempt) {
    if (attempt > 0) {
      for (pid_t pid : relaunched_apps()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      for (pid_t pid : app_harness::agent_services_of(::getpid())) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      fs::remove_all(data_);
      fs::remove_all(outside);
    }
    fs::create_directories(outside);
    test_support::write_file(outside / "README.md", "mine");
    fixture::populate(data_, outside);
    outside_hash = fixture::tree_hash(outside);

    run.emplace(std::vector<std::string>{"--reset-caldermoss-and-erase"},
                box_.env(false, {"CALDERMOSS_TEST_DIALOG_ANSWERS=" + answers.string()}));
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!held && std::chrono::steady_clock::now() < deadline) {
      // Asked before the lock is looked at: once the run has ended, a held lease is its copy's.
      const bool ended = run->wait(0ms).has_value();
      if (locked_exclusively(lock)) {
        if (ended)
          break;
        seen = true;
        continue;
      }
      if (!seen && !ended)
        continue;
      auto tried = lease::try_exclusive(data_);
      ASSERT_TRUE(tried.has_value()) << tried.error();
      if (*tried)
        held = std::move(**tried);
      else if (ended)
        break;  // the copy runs, holding the lease shared
    }
    if (!held) {
      ASSERT_EQ(run->wait(app_harness::kExitTimeout), 0) << run->stderr_text();
    }
  }
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(run->wait(app_harness::kExitTimeout), 0) << run->stderr_text();

  EXPECT_EQ(fixture::listing(data_), fixture::after_erasing_reset());
  EXPECT_TRUE(fs::exists(data_ / std::string(kSetupAfterMaintenanceMarker)));
  EXPECT_EQ(fixture::tree_hash(outside), outside_hash);

  // The run did relaunch the application, which met this test's lock and gave up.
  // Kept from the look that found it: once it has exited it is no longer found by its binary.
  std::vector<pid_t> found;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        found = relaunched_apps();
        return !found.empty();
      },
      30s));
  const pid_t relaunched = found.front();
  int status = -1;
  ASSERT_EQ(::waitpid(relaunched, &status, 0), relaunched);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(fixture::listing(data_), fixture::after_erasing_reset());
}

TEST_F(StartupE2eTest, AResetAndEraseMeetingAGrantInsideTheTargetsChangesNothing) {
  fixture::populate(data_,
                    data_ / "task-worktrees" / "0b8f5a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b" / "wt-1");
  // The run's lease makes its lock files on first use; everything else must stay as it is.
  { ASSERT_TRUE(lease::exclusive(data_).has_value()); }
  const std::string before = fixture::tree_hash(box_.root() / "data");

  const auto ran = launch({"--reset-caldermoss-and-erase"}, R"(["Reset and delete history"])");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.stderr_text, std::string(texts::kUnexpectedEntry) + "\n");
  EXPECT_TRUE(relaunched_apps().empty());
  EXPECT_EQ(fixture::tree_hash(box_.root() / "data"), before);
}

TEST_F(StartupE2eTest, ADeclinedResetEndsWithZeroAndChangesNothing) {
  fixture::populate(data_, box_.root() / "projects" / "demo");
  const std::string before = fixture::tree_hash(data_);
  const auto ran = launch({"--reset-caldermoss"}, R"(["Cancel"])");
  EXPECT_EQ(ran.status, 0) << ran.stderr_text;
  EXPECT_EQ(fixture::tree_hash(data_), before);
}

TEST_F(StartupE2eTest, ALaunchIsRefusedWhileACleanupIsPendingOrMaintenanceHoldsTheLease) {
  fs::create_directories(data_);
  test_support::write_file(data_ / std::string(kMaintenancePendingMarker), "1");
  fs::permissions(data_ / std::string(kMaintenancePendingMarker),
                  fs::perms::owner_read | fs::perms::owner_write);
  auto plain = launch({});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.stderr_text, std::string(texts::kInterrupted) + "\n");
  fs::remove(data_ / std::string(kMaintenancePendingMarker));

  auto held = lease::exclusive(data_);
  ASSERT_TRUE(held.has_value()) << held.error();
  auto save = launch({"--caldermoss-save-for-uninstall", std::string(32, 'a')});
  EXPECT_EQ(save.status, 1);
  EXPECT_EQ(save.stderr_text, std::string(texts::kSaving) + "\n");
}

TEST_F(StartupE2eTest, AMaintenanceChildStartedByHandWithoutAReceiptTouchesNothing) {
  fixture::populate(data_, box_.root() / "projects" / "demo");
  const std::string before = fixture::tree_hash(data_);
  auto child = test_support::spawn_piped(app_harness::app_binary(),
                                         {"--caldermoss-maintenance-child"}, box_.env(false), 2);
  child.input.reset();  // an empty standard input
  auto status = child.process.wait(
      async_runtime::Deadline::after(async_runtime::steady_clock(), app_harness::kExitTimeout));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  std::string printed;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.output.get(), buffer, sizeof buffer)) > 0;)
    printed.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(printed, std::string(texts::kSaving) + "\n");
  EXPECT_EQ(fixture::tree_hash(data_), before);
}

}  // namespace
}  // namespace caldermoss::maintenance
