// A completed copy validated against real Git: the copy as it was made passes, and each way it
// can differ afterwards gives its own fault.

#include "imports/source/copy/recovery/source_copy_recovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../acquire/folder_copy_fixture.hpp"
#include "git_fixture/git_fixture.hpp"
#include "imports/source/copy/source_copy.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_copy_recovery {
namespace {

namespace fx = source_copy_acquire::folder_copy_fixture;
namespace fs = std::filesystem;
using Kind = SourceFault::Kind;

class CompletedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    source_ = base_ / "source";
    fx::put(source_ / "a.txt", "a\n");
    fx::put(source_ / "b.txt", "b\n");
    fs::create_directories(projects());
    runtime_ = NativeImportRuntime::capture_paths(runtime_tree_.root(), runtime_tree_.git(),
                                                  runtime_tree_.gh(), {runtime_tree_.library()})
                   .value();
    fs::create_directories(inspections());
    make_copy();
  }

  fs::path projects() const { return base_ / "projects"; }
  fs::path project() const { return projects() / "demo"; }
  fs::path inspections() const { return base_ / "inspections"; }
  CopyPlan plan() const { return fx::plan_for(project()); }

  // A fresh copy of the folder in place of any earlier one.
  void make_copy() {
    fs::remove_all(projects());
    fs::create_directories(projects());
    fx::FolderReview review(source_, runtime_tree_);
    review.approve("a.txt");
    review.approve("b.txt");
    auto made = source_copy_acquire::acquire(fx::grant_for(plan()), review, fx::control());
    ASSERT_TRUE(made) << made.error().user_text();
    copy_ = std::move(*made);
  }

  // An entry with nothing to keep is forgotten when its claim ends, so each check takes the
  // import's current one.
  std::expected<void, SourceFault> check(const OwnedImportCopy& copy) {
    entry_ = *service_.entry(fx::kImport);
    auto busy = source_copy_lifecycle::claim(service_, entry_);
    EXPECT_TRUE(busy) << (busy ? "" : busy.error());
    if (!busy)
      return std::unexpected(SourceFault(Kind::DependencyUnavailable));
    return check_copy({copy, runtime_, inspections()}, std::move(*busy));
  }

  bool inspections_left() const { return !fs::is_empty(inspections()); }

  test_support::TempDir dir_;
  fs::path base_;
  fs::path source_;
  git_fixture::RuntimeTree runtime_tree_;
  NativeImportRuntime runtime_;
  OwnedImportCopy copy_;
  source_copy_manager::NativeCopyImports service_{nullptr, std::nullopt};
  source_copy_manager::EntryHandle entry_ = *service_.entry(fx::kImport);
};

TEST_F(CompletedCopyTest, TheCopyAsMadeVerifiesAgainAndAgainAndReleasesTheImport) {
  // A stop asked for before the check is neither obeyed by it nor cleared (the entry is kept
  // for a source check still to settle).
  entry_->reconciliation_needed.store(true);
  entry_->stop.request_stop();
  for (int round = 0; round < 2; ++round) {
    auto checked = check(copy_);
    ASSERT_TRUE(checked) << round << ": " << checked.error().user_text();
  }
  EXPECT_TRUE(entry_->stop.stop_requested());
  EXPECT_FALSE(entry_->claimed.load());
  EXPECT_FALSE(inspections_left());
  // Nothing in the copy was written by its check.
  EXPECT_EQ(git_fixture::git(project(), {"status", "--porcelain", "--ignored"}), "");
}

TEST_F(CompletedCopyTest, EachChangeToTheCopyGivesItsOwnFault) {
  const struct {
    const char* what;
    void (*change)(const fs::path& project);
    Kind expected;
  } cases[] = {
      {"a file edited", [](const fs::path& p) { test_support::write_file(p / "a.txt", "x\n"); },
       Kind::GitAttributesMismatch},
      {"a file made executable",
       [](const fs::path& p) {
         fs::permissions(p / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
       },
       Kind::GitAttributesMismatch},
      {"a file removed", [](const fs::path& p) { fs::remove(p / "b.txt"); },
       Kind::GitAttributesMismatch},
      {"a commit on top",
       [](const fs::path& p) {
         git_fixture::git(p, {"commit", "-q", "--allow-empty", "-m", "x"});
       },
       Kind::SourceChanged},
      {"the copy moved away", [](const fs::path& p) { fs::rename(p, p.parent_path() / "moved"); },
       Kind::AccessDenied},
      {"another folder in its place",
       [](const fs::path& p) {
         fs::rename(p, p.parent_path() / "moved");
         fs::copy(p.parent_path() / "moved", p, fs::copy_options::recursive);
       },
       Kind::SourceChanged},
      {"a link in its place",
       [](const fs::path& p) {
         fs::rename(p, p.parent_path() / "moved");
         fs::create_directory_symlink(p.parent_path() / "moved", p);
       },
       Kind::SourceChanged},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(make_copy());
    c.change(project());
    auto checked = check(copy_);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().kind(), c.expected) << c.what << ": " << checked.error().user_text();
    EXPECT_FALSE(entry_->claimed.load()) << c.what;
    EXPECT_FALSE(inspections_left()) << c.what;
  }
}

// Reads its time from a function, so a case can make something happen at a given reading.
class ScriptedClock final : public async_runtime::Clock {
 public:
  explicit ScriptedClock(std::function<async_runtime::TimePoint()> read) : read_(std::move(read)) {}
  async_runtime::TimePoint now() const override { return read_(); }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&,
                  async_runtime::TimePoint, std::stop_token,
                  const std::function<bool()>& ready) const override {
    return ready();
  }

 private:
  std::function<async_runtime::TimePoint()> read_;
};

TEST_F(CompletedCopyTest, AStopThatComesDuringTheCheckEndsItAsDoesItsDeadline) {
  using source_copy_manager::CopyEntry;
  using source_copy_manager::NativeCopyImports;
  // The check's clock stands for time passing while it runs: from its second reading on, the
  // case's event has happened.
  const struct {
    const char* what;
    bool stop_pending;
    void (*event)(CopyEntry&, const NativeCopyImports&, bool& late);
    Kind expected;
  } cases[] = {
      {"the import is stopped", false,
       [](CopyEntry& e, const NativeCopyImports&, bool&) { e.stop.request_stop(); },
       Kind::Cancelled},
      {"the service closes while an earlier stop is pending", true,
       [](CopyEntry&, const NativeCopyImports& s, bool&) { s.close(); }, Kind::Cancelled},
      {"the deadline passes", false,
       [](CopyEntry&, const NativeCopyImports&, bool& late) { late = true; }, Kind::BoundExceeded},
  };
  for (const auto& c : cases) {
    // A closed service stays closed: each case gets a service of its own.
    service_ = source_copy_manager::NativeCopyImports{nullptr, std::nullopt};
    entry_ = *service_.entry(fx::kImport);
    entry_->reconciliation_needed.store(true);
    if (c.stop_pending)
      entry_->stop.request_stop();
    int readings = 0;
    bool late = false;
    const auto start = std::chrono::steady_clock::now();
    const ScriptedClock clock([&, event = c.event] {
      if (++readings == 2)
        event(*entry_, service_, late);
      return late ? start + kCheckDeadline : start;
    });
    CopyCheck timed{copy_, runtime_, inspections()};
    timed.clock = &clock;
    auto busy = source_copy_lifecycle::claim(service_, entry_);
    ASSERT_TRUE(busy) << c.what;
    auto checked = check_copy(timed, std::move(*busy));
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().kind(), c.expected) << c.what << ": " << checked.error().user_text();
    EXPECT_FALSE(entry_->claimed.load()) << c.what;
  }
}

TEST_F(CompletedCopyTest, AGitChildStillInTheSlotLeavesTheCheckUnconfirmed) {
  process::LaunchOptions sleeper;
  sleeper.executable = fs::path("/bin/sleep");
  sleeper.argv = {"sleep", "30"};
  {
    std::lock_guard slot(entry_->source_process.mutex);
    ASSERT_TRUE(entry_->source_process.value.spawn(std::move(sleeper)));
  }
  auto checked = check(copy_);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), Kind::ShutdownUnconfirmed);
  // The child may still use the inspection workspace, so it stays; the import is released.
  EXPECT_TRUE(inspections_left());
  EXPECT_FALSE(entry_->claimed.load());
  std::lock_guard slot(entry_->source_process.mutex);
  EXPECT_TRUE(entry_->source_process.value.stop(std::chrono::seconds(5)));
}

TEST_F(CompletedCopyTest, ResumingPromotesOnlyACompletedCopyThatStillValidates) {
  source_git_process::GitProcess process;
  // Completed, then interrupted before the move into place.
  fs::rename(project(), plan().stagingPath);
  auto resumed = resume_completed(plan(), runtime_, inspections(), process, fx::control());
  ASSERT_TRUE(resumed) << resumed.error().user_text();
  EXPECT_EQ(*resumed, copy_);
  EXPECT_EQ(test_support::read_file(project() / "a.txt"), "a\n");
  EXPECT_FALSE(inspections_left());

  // Changed after completion: it stays where it is.
  ASSERT_NO_FATAL_FAILURE(make_copy());
  fs::rename(project(), plan().stagingPath);
  test_support::write_file(plan().stagingPath / "a.txt", "x\n");
  auto refused = resume_completed(plan(), runtime_, inspections(), process, fx::control());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::GitAttributesMismatch);
  EXPECT_FALSE(fs::exists(project()));

  // Never completed: nothing to resume.
  fs::remove_all(projects());
  fs::create_directories(projects());
  ASSERT_TRUE(source_copy::OwnedCopy::create(plan()));
  auto unfinished = resume_completed(plan(), runtime_, inspections(), process, fx::control());
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().kind(), Kind::Cancelled);
}

}  // namespace
}  // namespace caldermoss::imports::source_copy_recovery
