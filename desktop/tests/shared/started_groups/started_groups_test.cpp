#include "shared/started_groups/started_groups.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "file_access/private_records.hpp"
#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::started_groups {
namespace {

namespace fs = std::filesystem;
using source_git_process::Command;
using source_git_process::GitProcess;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

Command shell(const std::string& script) {
  Command c("/bin/sh");
  c.args({"-c"}).arg(script);
  c.env("PATH", "/usr/bin:/bin");
  c.current_dir("/");
  return c;
}

process::LaunchOptions launch(Command command) {
  return std::move(command).launch(process::Stdio::null(), process::Stdio::null(),
                                   process::Stdio::null());
}

bool running(pid_t pid) {
  auto group = identify(pid);
  return group && alive(*group).value_or(false);
}

class StartedGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    fs::permissions(base_, fs::perms::owner_all);
    records_ = base_ / std::string(kDirectory);
  }

  void TearDown() override {
    // A member left behind by a failed test, while it is still in its group.
    if (member_ > 1 && ::getpgid(member_) == leader_)
      ::kill(member_, SIGKILL);
  }

  test_support::TempDir temp_;
  fs::path base_, records_;
  pid_t leader_ = -1, member_ = -1;
};

// What a killed holder leaves: the leader has ended, a member it started runs on in its group.
TEST_F(StartedGroupsTest, AGroupWhoseHolderIsGoneIsEndedEvenAfterItsLeaderExited) {
  {
    GitProcess slot(recorder(records_));
    ASSERT_TRUE(slot.spawn(launch(shell("/bin/sleep 300 & exit 0"))));
    leader_ = slot.child()->pid();
    ASSERT_TRUE(test_support::eventually([&] { return slot.leader_exited().value_or(false); }));
    // The leader is reaped; the holder now only waits for the group, and is let go.
    ASSERT_EQ(slot.observe_stop(), false);
    auto group = identify(leader_);
    EXPECT_FALSE(group) << "the leader is gone";
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      const pid_t pid = std::stoi(name);
      if (pid != leader_ && ::getpgid(pid) == leader_)
        member_ = pid;
    }
  }
  ASSERT_GT(member_, 1);
  ASSERT_EQ(::kill(member_, 0), 0) << "the member outlives its holder";

  ASSERT_TRUE(end_all(records_, 5s));
  EXPECT_TRUE(::kill(member_, 0) != 0 || !running(member_));
  // Ending them again finds nothing left to end.
  EXPECT_TRUE(end_all(records_, 5s));
}

// A record that no longer names the process now at that id must never end it.
TEST_F(StartedGroupsTest, AProcessThatIsNotTheRecordedOneIsLeftAlone) {
  const std::function<void(StartedGroup&)> cases[] = {
      [](StartedGroup& g) { g.start_time += 1; },
      [](StartedGroup& g) { g.boot_id = "6f1c0d3e-8a4b-4c2d-9e7f-0a1b2c3d4e5f"; },
  };
  for (const auto& change : cases) {
    auto child = process::Child::spawn(launch(shell("exec /bin/sleep 300")));
    ASSERT_TRUE(child);
    auto group = identify(child->pid());
    ASSERT_TRUE(group);
    change(*group);
    fs::remove_all(records_);
    ASSERT_TRUE(record(records_, *group));
    ASSERT_TRUE(end_all(records_, 2s));
    EXPECT_FALSE(child->leader_exited().value_or(true));
  }
}

TEST_F(StartedGroupsTest, AChildThatCannotBeRecordedIsEndedAndNotStarted) {
  pid_t started = -1;
  GitProcess slot([&](pid_t pid) -> std::expected<void, SourceFault> {
    started = pid;
    return std::unexpected(SourceFault(Kind::AccessDenied));
  });
  auto spawned = slot.spawn(launch(shell("exec /bin/sleep 300")));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind(), Kind::AccessDenied);
  EXPECT_TRUE(slot.empty());
  ASSERT_GT(started, 1);
  EXPECT_NE(::kill(started, 0), 0) << "killed and reaped";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(StartedGroupsTest, ARecordThatCannotBeReadMayStandForARunningGroup) {
  ASSERT_TRUE(file_access::private_records::create_directory(records_));
  ASSERT_TRUE(
      file_access::private_records::write_record_bytes(records_, "1-2.json", "{\"group\":1}"));
  auto ended = end_all(records_, 1s);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), Kind::EvidenceIncomplete);
  // Nothing recorded at all is nothing to end.
  EXPECT_TRUE(end_all(base_ / "none", 1s));
}

}  // namespace
}  // namespace caldermoss::started_groups
