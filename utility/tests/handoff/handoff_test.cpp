/*
 * Runs request_save_for_uninstall against a small program whose behaviour each test picks by name.
 * The mode and paths travel through the environment; the program notes its arguments and the
 * request in a record file, then may leave a reply in the data folder. Tests judge the returned
 * value or error text, that record, and which names remain in the folder. Options have to be
 * changed before run(), which hands them on with the call.
 */
#include "handoff/handoff.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "maintenance/files/messages.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::utility::handoff {
namespace {

namespace fs = std::filesystem;
namespace texts = maintenance::texts;
using namespace std::chrono_literals;
using test_support::TempDir;

const fs::path kFakeApp = fs::path(CALDERMOSS_BIN_DIR) / "utility-handoff-fake-app";

// A file that is missing gives an empty list, so callers check the size or use at(), which throws
// instead of reading past the end.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Sorted because directory order is unspecified. Names starting with a dot are included, which
// matters as the request and its reply are both named ".uninstall-" and the token.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory))
    out.push_back(entry.path().filename().string());
  std::ranges::sort(out);
  return out;
}

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(data_);
    fs::permissions(data_, fs::perms::owner_all);
    ::setenv("FAKE_APP_DATA", data_.c_str(), 1);
    ::setenv("FAKE_APP_RECORD", record_.c_str(), 1);
    options_.reply_deadline = 300ms;
    options_.poll_interval = 5ms;
  }
  void TearDown() override {
    ::unsetenv("FAKE_APP_MODE");
    ::unsetenv("FAKE_APP_DATA");
    ::unsetenv("FAKE_APP_RECORD");
  }

  std::expected<Handed, std::string> run(const std::string& mode,
                                         const fs::path& program = kFakeApp) {
    ::setenv("FAKE_APP_MODE", mode.c_str(), 1);
    // The descriptor is a local, so it stays open until the hand-off has returned.
    unique_fd::UniqueFd app(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_TRUE(app) << program;
    return request_save_for_uninstall(data_, app.get(), options_);
  }

  // Declared first because the two paths below are initialised from it. The record lies beside the
  // data folder, not in it, so names_in(data_) sees nothing of the test's own.
  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path record_ = dir_ / "record";
  Options options_;
};

TEST_F(HandoffTest, RunningCopyThatSavesAndQuitsLeavesNothingBehind) {
  ASSERT_TRUE(run("reply-self"));

  auto record = lines_of(record_);
  // The flag, the token, the request's content and its permission bits in octal, one line each.
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(record[0], "--caldermoss-save-for-uninstall");
  const std::string& token = record[1];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(std::ranges::all_of(token, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << token;
  EXPECT_EQ(record[2], "save");  // exactly: a line end would show as a fifth line
  EXPECT_EQ(record[3], "600");
  EXPECT_TRUE(names_in(data_).empty());
}

TEST_F(HandoffTest, EveryHandoffDrawsItsOwnToken) {
  ASSERT_TRUE(run("reply-self"));
  // Read before the second run, which truncates the record as it opens it.
  const std::string first = lines_of(record_).at(1);
  ASSERT_TRUE(run("reply-self"));
  EXPECT_NE(lines_of(record_).at(1), first);
}

struct Refusal {
  const char* mode;
  std::string_view text;
};

// GoogleTest finds this by argument type and names a failing row by its mode instead of dumping
// its bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.mode;
}

// HandoffTest already brings ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring a second Test base.
class HandoffRefusalTest : public HandoffTest, public ::testing::WithParamInterface<Refusal> {};

// Each ends with the request removed and no reply left, whatever went wrong.
TEST_P(HandoffRefusalTest, FailsWithItsTextAndRemovesBothFiles) {
  auto outcome = run(GetParam().mode);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), GetParam().text);
  EXPECT_TRUE(names_in(data_).empty());
}

// The program has no branch for "none", so it exits with 0 and writes nothing. "reply-short"
// leaves 2 bytes where a process number takes 4.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, HandoffRefusalTest,
    ::testing::Values(Refusal{"signal", texts::kSaving},         // the launch was killed
                      Refusal{"none", texts::kSaving},           // no reply before the deadline
                      Refusal{"reply-short", texts::kSaving},    // a reply never completed
                      Refusal{"reply-pid:0", texts::kSaving}));  // the shutdown was not clean

// Someone else has been at the files: the run stops even though the application quit.
TEST_F(HandoffTest, RequestGoneBeforeTheEndIsTheCleanupText) {
  // The program deletes the request and then replies just as "reply-self" does, so the missing
  // request alone turns success into an error.
  auto outcome = run("drop-request");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), texts::kCleanup);
}

// No running copy took it: said at once, with both files removed, for the caller to look again.
TEST_F(HandoffTest, LaunchThatNoCopyTookEndsAtOnceWithoutWaitingForAReply) {
  // Far above the 30s bound below, so a run that waited for a reply would fail the test, while a
  // slow machine still has room.
  options_.reply_deadline = 60s;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run("exit-1");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, Handed::not_taken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(names_in(data_).empty());
}

TEST_F(HandoffTest, MissingReplyIsAwaitedUntilTheDeadlineAfterTheLaunch) {
  options_.reply_deadline = 400ms;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run("none");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), texts::kSaving);
  // Only a lower bound: the clock starts before the launch, so the total cannot be shorter than
  // the deadline, but may be longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(HandoffTest, WaitsForTheProcessNamedInTheReply) {
  std::vector<std::int32_t> waited;
  // The reply names this test process, which will not exit during the call, so the wait is
  // replaced by one that notes the number and fails at once. Its error has to come back as the
  // outcome.
  options_.wait_for_exit = [&](std::int32_t pid) -> std::expected<void, std::string> {
    waited.push_back(pid);
    return std::unexpected(std::string(texts::kSaving));
  };
  auto outcome = run("reply-pid:" + std::to_string(::getpid()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), texts::kSaving);
  EXPECT_EQ(waited, std::vector<std::int32_t>{::getpid()});
  EXPECT_TRUE(names_in(data_).empty());
}

TEST_F(HandoffTest, ReplyThatIsALinkStopsTheRunAndStaysInPlace) {
  test_support::write_file(dir_ / "decoy", "keep");
  auto outcome = run("reply-link");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), texts::kUnexpectedEntry);
  auto left = names_in(data_);
  // The one name left is the link, so the request itself was removed.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".done"));
  EXPECT_TRUE(fs::is_symlink(data_ / left[0]));
  // The link points at this file, and unchanged content shows that nothing was written through it.
  EXPECT_EQ(test_support::read_file(dir_ / "decoy"), "keep");
}

TEST_F(HandoffTest, RequestThatCannotBeWrittenLaunchesNothing) {
  // Plain remove is enough, as the folder is still empty.
  fs::remove(data_);
  auto outcome = run("reply-self");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), texts::kCleanup);
  // The program opens its record before it looks at its mode, so no record means it never ran.
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(HandoffTest, ExecutableThatCannotStartIsTheCleanupText) {
  test_support::write_file(dir_ / "not-a-program", "plain text");
  // Without an execute bit the file can still be opened for reading, so the check in run() passes
  // and it is the start that fails.
  fs::permissions(dir_ / "not-a-program", fs::perms::owner_read | fs::perms::owner_write);
  auto outcome = run("reply-self", dir_ / "not-a-program");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), texts::kCleanup);
  EXPECT_TRUE(names_in(data_).empty());
}

TEST_F(HandoffTest, LaunchThatNeverEndsIsStoppedAndRefused) {
  // The program sleeps in an endless loop, so only this limit can end the launch.
  options_.launch_limit = 300ms;
  auto outcome = run("hang");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), texts::kSaving);
  EXPECT_TRUE(names_in(data_).empty());
}

// The file that was checked is the one that runs, even when its path names another by then.
TEST_F(HandoffTest, LaunchesTheOpenedFileNotWhatItsPathNamesLater) {
  const fs::path app = dir_ / "app";
  fs::copy_file(kFakeApp, app);
  unique_fd::UniqueFd checked(::open(app.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(checked);
  const fs::path swapped = dir_ / "swapped";
  fs::copy_file("/bin/false", swapped);
  // The rename puts another file at the path while the descriptor keeps the first one. Writing
  // over app in place would have changed the very file that is open.
  fs::rename(swapped, app);

  ::setenv("FAKE_APP_MODE", "reply-self", 1);
  EXPECT_TRUE(request_save_for_uninstall(data_, checked.get(), options_));
  // This tells the two programs apart: /bin/false exits with 1, which also yields a value,
  // not_taken, but it writes no record.
  EXPECT_EQ(lines_of(record_).at(0), "--caldermoss-save-for-uninstall");
}

}  // namespace
}  // namespace caldermoss::utility::handoff
