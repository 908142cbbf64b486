#include "process_table/process_table.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/process.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::process_table {
namespace {

namespace fs = std::filesystem;

// A stat line as the kernel writes it, up to field 24.
std::string stat_line(std::string_view head, std::string_view state, std::string_view group,
                      std::string_view start) {
  return std::string(head) + " " + std::string(state) + " 1 " + std::string(group) +
         " 9 0 -1 4194304 1 0 0 0 0 0 0 0 20 0 1 0 " + std::string(start) + " 2400000 150\n";
}

TEST(Parse, ReadsTheFieldsAfterTheLastParenthesisOfTheName) {
  EXPECT_EQ(parse(stat_line("42 (a) (b c)", "S", "40", "777")), (Stat{42, 'S', 1, 40, 777, 9}));
  EXPECT_EQ(parse(stat_line("7 ()) Z 3 3 ()", "Z", "7", "18446744073709551615")),
            (Stat{7, 'Z', 1, 7, 18446744073709551615u, 9}));
}

TEST(Parse, RefusesWhatIsNoStatLine) {
  const std::string cases[] = {
      "",
      "42 a S 1 40",
      stat_line("42 (a)", "SS", "40", "777"),
      stat_line("42 (a)", "S", "x40", "777"),
      stat_line("42 (a)", "S", "40", ""),
      stat_line("x (a)", "S", "40", "777"),
      "42 (a) S 1 40 9 0 -1 4194304 1 0 0 0 0 0 0 0 20 0 1 0",
  };
  for (const auto& line : cases)
    EXPECT_EQ(parse(line), std::nullopt) << line;
}

// A program whose name, and so the name the kernel gives it, holds ") (" and spaces, run as the
// leader of its own group with a second member that ends when told to.
class OddlyNamedGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path program = dir_ / "x) (y z";
    fs::create_symlink("/bin/sleep", program);
    const fs::path file = dir_ / "pid";
    process::LaunchOptions options;
    options.executable = fs::path("/bin/sh");
    options.argv = {"sh", "-c", "exec 3<&0; (read _ <&3) & echo $! > \"$0\"; exec \"$1\" 300 3<&-",
                    file.string(), program.string()};
    options.environment = {"PATH=/usr/bin:/bin"};
    options.in = process::Stdio::pipe();
    auto child = process::Child::spawn(std::move(options));
    ASSERT_TRUE(child) << child.error().message;
    child_.emplace(std::move(*child));
    tell_ = child_->take_stdin();
    ASSERT_TRUE(test_support::eventually([&] {
      std::ifstream in(file);
      return static_cast<bool>(in >> member_);
    }));
    // The member is left unreaped only once its parent runs the program, which never waits.
    ASSERT_TRUE(test_support::eventually([&] {
      return test_support::read_file("/proc/" + std::to_string(child_->pid()) + "/comm") ==
             "x) (y z\n";
    }));
  }

  void end_member() { ASSERT_EQ(::write(tell_.get(), "\n", 1), 1); }

  test_support::TempDir dir_;
  std::optional<process::Child> child_;  // ends its group when the test does
  unique_fd::UniqueFd tell_;
  pid_t member_ = -1;
};

std::vector<pid_t> pids(const std::vector<Stat>& stats) {
  std::vector<pid_t> found;
  for (const auto& stat : stats)
    found.push_back(stat.pid);
  std::ranges::sort(found);
  return found;
}

TEST_F(OddlyNamedGroup, IsReadWithItsGroupAndOnlyItsLiveMembersAreListed) {
  const pid_t leader = child_->pid();
  const auto seen = read(leader);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->pid, leader);
  EXPECT_EQ(seen->parent, ::getpid());
  EXPECT_EQ(seen->group, leader);
  EXPECT_TRUE(seen->live());
  const auto both = live_members(leader);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(pids(*both),
            (std::vector<pid_t>{std::min(leader, member_), std::max(leader, member_)}));

  end_member();
  ASSERT_TRUE(test_support::eventually([&] {
    const auto member = read(member_);
    return member && member->state == 'Z';
  }));
  EXPECT_EQ(read(member_)->group, leader);
  EXPECT_EQ(read(member_)->parent, leader);
  const auto one = live_members(leader);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, std::vector<Stat>{*read(leader)});

  child_->kill();
  EXPECT_EQ(read(leader), std::nullopt);
  const auto none = live_members(leader);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST(Read, SeesThisProcessAsItRuns) {
  const auto self = read(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->state, 'R');
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->group, ::getpgrp());
  EXPECT_EQ(self->session, ::getsid(0));
  EXPECT_GT(self->start_time, 0u);
  const auto members = live_members(::getpgrp());
  ASSERT_TRUE(members);
  EXPECT_TRUE(std::ranges::any_of(*members, [](const Stat& s) { return s.pid == ::getpid(); }));
}

// A recorded id is taken only where a process could have it, and never narrowed to one.
TEST(RecordedId, RefusesWhatNoProcessCanHave) {
  const auto limit = pid_max();
  ASSERT_TRUE(limit);
  const std::int64_t refused[] = {
      -1,         0,          1,           *limit,     2147483648,
      4294967296, 4294967297, -4294967295, *limit + 1, 9223372036854775807};
  for (const auto value : refused)
    EXPECT_EQ(recorded_id(value), std::nullopt) << value;
  EXPECT_EQ(recorded_id(2), 2);
  EXPECT_EQ(recorded_id(*limit - 1), static_cast<pid_t>(*limit - 1));
}

TEST(EnvironmentHolds, MatchesAWholeVariableOfTheEnvironmentAProcessStartedWith) {
  process::LaunchOptions options;
  options.executable = fs::path("/bin/sleep");
  options.argv = {"sleep", "300"};
  options.environment = {"A=1", "MARK=abc", "LONG=" + std::string(100000, 'x')};
  auto child = process::Child::spawn(std::move(options));
  ASSERT_TRUE(child) << child.error().message;
  // The exec names the process before it lays out the new environment, which reads as empty
  // until then.
  ASSERT_TRUE(test_support::eventually(
      [&] { return environment_holds(child->pid(), "MARK=abc").value_or(false); }));
  EXPECT_EQ(environment_holds(child->pid(), "LONG=" + std::string(100000, 'x')), true);
  for (const std::string partial : {"MARK=ab", "ARK=abc", "MARK=abcd", "A=", "1"})
    EXPECT_EQ(environment_holds(child->pid(), partial), false) << partial;
  EXPECT_EQ(environment_carries(child->pid(), "MARK=abc"), Carries::yes);
  EXPECT_EQ(environment_carries(child->pid(), "MARK=ab"), Carries::no);
  // Through a pidfd, the process that had it, until it is reaped.
  auto pidfd = open_pidfd(child->pid());
  ASSERT_TRUE(pidfd) << pidfd.error().message();
  EXPECT_TRUE(send_signal(*pidfd, 0));
  EXPECT_FALSE(exited(*pidfd));
  child->kill();
  EXPECT_TRUE(exited(*pidfd));
  const auto after = send_signal(*pidfd, 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), std::errc::no_such_process);
}

// An argument is matched whole, at its place; arguments past what is read of them match nothing.
TEST(ArgumentIs, MatchesAWholeArgumentAtItsPlace) {
  process::LaunchOptions options;
  options.executable = fs::path("/bin/sleep");
  // 300 + 1 + 2 seconds, the second written long enough to run past what is read.
  options.argv = {"sleep", "300", std::string(10000, '0') + "1", "2"};
  auto child = process::Child::spawn(std::move(options));
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(test_support::eventually(
      [&] { return argument_is(child->pid(), 1, "300").value_or(false); }));
  struct Row {
    std::size_t index;
    std::string text;
    bool is;
  };
  const Row rows[] = {
      {0, "sleep", true}, {1, "30", false}, {1, "3000", false},
      {0, "300", false},  {3, "2", false},  // past what is read
      {9, "", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(argument_is(child->pid(), row.index, row.text), row.is) << row.index << row.text;
  child->kill();
  EXPECT_FALSE(argument_is(child->pid(), 0, "sleep"));
}

// Only an exec under way reads as empty, for a moment: a program laid out with an empty
// environment carries nothing.
TEST(EnvironmentCarries, AnEmptyEnvironmentOfAProgramLaidOutCarriesNothing) {
  process::LaunchOptions options;
  options.executable = fs::path("/bin/sleep");
  options.argv = {"sleep", "300"};
  options.environment = {};
  auto child = process::Child::spawn(std::move(options));
  ASSERT_TRUE(child) << child.error().message;
  // Its exec may still be under way at the first reads; once it is over, it stays over.
  EXPECT_TRUE(test_support::eventually(
      [&] { return environment_carries(child->pid(), "MARK=abc") == Carries::no; }));
  EXPECT_EQ(environment_carries(child->pid(), "MARK=abc"), Carries::no);
  EXPECT_EQ(environment_holds(child->pid(), "MARK=abc"), false);
}

// A stop is seen once it has reached the process; a process keeps its id until it is reaped.
TEST(Stopped, TellsAStoppedProcessFromARunningOneAndAnEndedOneKeepsItsIdUntilReaped) {
  process::LaunchOptions options;
  options.executable = fs::path("/bin/sleep");
  options.argv = {"sleep", "300"};
  auto child = process::Child::spawn(std::move(options));
  ASSERT_TRUE(child) << child.error().message;
  const pid_t pid = child->pid();
  auto pidfd = open_pidfd(pid);
  ASSERT_TRUE(pidfd) << pidfd.error().message();
  EXPECT_EQ(stopped(pid), false);
  ASSERT_TRUE(send_signal(*pidfd, SIGSTOP));
  EXPECT_TRUE(test_support::eventually([&] { return stopped(pid) == true; }));
  ASSERT_TRUE(send_signal(*pidfd, SIGCONT));
  EXPECT_TRUE(test_support::eventually([&] { return stopped(pid) == false; }));
  EXPECT_EQ(stopped(::getpid()), false) << "this process runs";

  ASSERT_TRUE(send_signal(*pidfd, SIGKILL));
  ASSERT_TRUE(test_support::eventually([&] { return exited(*pidfd); }));
  EXPECT_TRUE(holds_id(*pidfd)) << "ended, not reaped";
  EXPECT_EQ(stopped(pid), true) << "an ended process starts nothing";
  child->kill();
  EXPECT_FALSE(holds_id(*pidfd));
  EXPECT_EQ(stopped(pid), std::nullopt);
}

// The kernel's list of locks tells each file's holders apart by device and inode: another
// process's flock by its id, this process's open-file lock with no process, and a file nobody
// locks has none.
TEST(FileLocks, ListsTheHoldersOfOneFileOnly) {
  const test_support::TempDir dir;
  const fs::path flocked = dir.path() / "flocked";
  const fs::path ofd = dir.path() / "ofd";
  const fs::path free = dir.path() / "free";
  for (const auto& path : {ofd, free})
    test_support::write_file(path, "");
  const auto id = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::pair{st.st_dev, st.st_ino};
  };
  const test_support::OtherProcessLock other(flocked);
  const unique_fd::UniqueFd held(::open(ofd.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held.get(), F_OFD_SETLK, &whole), 0);

  const auto [flocked_dev, flocked_ino] = id(flocked);
  EXPECT_EQ(file_locks(flocked_dev, flocked_ino), std::vector<pid_t>{other.pid()});
  const auto [ofd_dev, ofd_ino] = id(ofd);
  EXPECT_EQ(file_locks(ofd_dev, ofd_ino), std::vector<pid_t>{0});
  const auto [free_dev, free_ino] = id(free);
  EXPECT_TRUE(file_locks(free_dev, free_ino).empty());
}

// The kernel's own lines, and what is not one of them.
TEST(ClockOffsets, AreReadFromTheKernelsLinesAndNothingElse) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  EXPECT_EQ(parse_clock_offsets(""), ClockOffsets{});
  EXPECT_EQ(parse_clock_offsets("monotonic           0         0\n"
                                "boottime       100000         0\n"),
            (ClockOffsets{nanoseconds(0), seconds(100000)}));
  EXPECT_EQ(parse_clock_offsets("monotonic         -20 500000000\n"
                                "boottime           -7         1\n"),
            (ClockOffsets{seconds(-20) + nanoseconds(500000000), seconds(-7) + nanoseconds(1)}));
  for (const std::string_view refused :
       {"boottime 1\n", "boottime 1 2 3\n", "boottime x 0\n", "boottime 1 1000000000\n",
        "boottime 1 -1\n", "boottime 99999999999999999999 0\n", "\n"})
    EXPECT_EQ(parse_clock_offsets(refused), std::nullopt) << refused;
}

// A start as a namespace whose boot clock is `offset` ahead reads it, the kernel's way: the
// offset added in 64 bits, then rounded down to the tick.
std::uint64_t as_read(std::uint64_t start_ns, std::int64_t offset_ns, std::uint64_t tick_ns) {
  return (start_ns + static_cast<std::uint64_t>(offset_ns)) / tick_ns;
}

// Whole seconds, forward or back, give each start back exactly, and the way back is the way
// the namespace reads it; another offset misses by at most a tick.
TEST(MachineTicks, TakesTheOffsetOutOfAStartAsTheKernelPutItIn) {
  using std::chrono::nanoseconds;
  constexpr std::uint64_t kTick = 10'000'000;
  const std::int64_t whole[] = {0, 1'000'000'000, 100'000'000'000'000, -5'000'000'000,
                                -1'000'000'000};
  const std::uint64_t starts[] = {
      0, 1, 9'999'999, 10'000'000, 123'456'789, 7'000'000'001, 3'600'000'000'000'000};
  for (const auto offset : whole) {
    for (const auto start : starts) {
      const std::uint64_t seen = as_read(start, offset, kTick);
      const std::uint64_t ticks = start / kTick;
      // A start before a negative offset's zero wraps in the kernel: it is only near the right
      // one, which is all a reader can know.
      const bool wrapped = offset < 0 && start < static_cast<std::uint64_t>(-offset);
      const auto got = machine_ticks(seen, nanoseconds(offset), nanoseconds(kTick));
      if (wrapped) {
        EXPECT_LE(got > ticks ? got - ticks : ticks - got, 1u) << offset << " " << start;
        continue;
      }
      EXPECT_EQ(got, ticks) << offset << " " << start;
      EXPECT_EQ(namespace_ticks(ticks, nanoseconds(offset), nanoseconds(kTick)), seen)
          << offset << " " << start;
    }
  }
  for (const std::int64_t offset : {1'234'567'891LL, 5'000'001LL, -4'999'999LL}) {
    for (const auto start : starts) {
      if (offset < 0 && start < static_cast<std::uint64_t>(-offset))
        continue;
      const auto got =
          machine_ticks(as_read(start, offset, kTick), nanoseconds(offset), nanoseconds(kTick));
      const std::uint64_t ticks = start / kTick;
      EXPECT_LE(got > ticks ? got - ticks : ticks - got, 1u) << offset << " " << start;
    }
  }
}

// A process in a time namespace whose boot clock is far ahead reads the same start for a process
// as one outside, and knows its own offset; a start written in its namespace's own clock, as
// earlier versions wrote one, is still that process's there.
TEST(SameStart, HoldsAcrossTimeNamespaces) {
  // Made by root, or by an ordinary user in a user namespace of its own.
  const bool own_users = !test_support::lacks_time_namespace().empty();
  if (own_users) {
    if (const auto lacking = test_support::lacks_time_namespace(::getuid()); !lacking.empty())
      GTEST_SKIP() << lacking;
  }
  const std::string map = "0 " + std::to_string(::getuid()) + " 1\n";
  const auto outside = read(::getpid());
  ASSERT_TRUE(outside);
  struct Seen {
    std::int64_t offset = -1;
    std::uint64_t start = 0;
    bool same = false;
    bool same_in_its_clock = false;
    bool other = true;
  };
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const pid_t tested = ::getpid();
  const std::uint64_t recorded = outside->start_time;
  const pid_t maker = ::fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    // Its children are made in the new namespace, 1000 s ahead.
    const auto put = [](const char* path, std::string_view text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool done =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0)
        ::close(fd);
      return done;
    };
    if (::unshare(CLONE_NEWTIME | (own_users ? CLONE_NEWUSER : 0)) != 0)
      ::_exit(2);
    if (own_users && (!put("/proc/self/setgroups", "deny\n") || !put("/proc/self/uid_map", map) ||
                      !put("/proc/self/gid_map", map)))
      ::_exit(2);
    if (!put("/proc/self/timens_offsets", "boottime 1000 0\n"))
      ::_exit(2);
    const pid_t inside = ::fork();
    if (inside == 0) {
      Seen seen;
      seen.offset = own_clock_offsets().boottime.count();
      if (const auto now = read(tested)) {
        seen.start = now->start_time;
        seen.same = same_start(*now, recorded);
        seen.same_in_its_clock = same_start(*now, recorded + 100'000);
        seen.other = same_start(*now, recorded + 1) || same_start(*now, recorded + 99'999);
      }
      (void)::write(pipe[1], &seen, sizeof seen);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(inside, &status, 0);
    ::_exit(inside > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  ::close(pipe[1]);
  Seen seen;
  const auto got = ::read(pipe[0], &seen, sizeof seen);
  ::close(pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof seen));
  EXPECT_EQ(seen.offset, 1'000'000'000'000);
  EXPECT_EQ(seen.start, outside->start_time);
  EXPECT_TRUE(seen.same);
  EXPECT_TRUE(seen.same_in_its_clock);
  EXPECT_FALSE(seen.other);
}

}  // namespace
}  // namespace caldermoss::process_table
