/*
 * Runs startup() inside the test process with scripted dialog answers and a temporary data folder,
 * and checks whether a launch is let through with a lock or ended with a status. A test first
 * plants markers or takes a lease, then calls launch(), then compares the outcome, the dialogs
 * shown and the state of the lock. The fixture keeps the window configuration and the dialogs of
 * the last launch, so what one launch changes can be seen by the next step. A lock that a started
 * launch holds must be released before a step that needs it free.
 */
#include "maintenance/startup/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "framework/context.hpp"
#include "framework/plugins.hpp"
#include "maintenance/lease/lease.hpp"
#include "maintenance/texts.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
using platform::DialogAnswer;

class StartupTest : public ::testing::Test {
 protected:
  // data_ is spelled out separately as share/com.example.app. The environment and the identifier
  // set here must keep matching it, or the markers a test plants would land in a folder that
  // startup does not look at.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    context_.config.identifier = "com.example.app";
    // The extra window comes first, so choosing a window by position 0 would pick the wrong one.
    // The tests find the default window at index 1.
    platform::WindowConfig other;
    other.label = "other";
    context_.config.windows = {other, platform::WindowConfig{}};
  }

  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "1";
    ::chmod(p.c_str(), 0600);
  }

  // One launch with `args` after the program, answered from `answers`.
  std::expected<StartupOutcome, Ended> launch(std::vector<std::string> args,
                                              std::vector<DialogAnswer> answers = {},
                                              bool recovery_key = false) {
    // A new set of dialogs for each launch: shown() then covers the latest launch alone, and
    // answers left unused by an earlier one cannot leak into it.
    dialogs_.emplace();
    for (auto& a : answers)
      dialogs_->script(std::move(a));
    Launch l;
    l.args = {"app"};
    l.args.insert(l.args.end(), args.begin(), args.end());
    l.recovery_key_held = recovery_key;
    l.qualification = qualification_;
    l.dialogs = &*dialogs_;
    // startup may rewrite the window URLs in context_, so a second launch in the same test begins
    // with what the first one left there.
    return startup(context_, l);
  }
  std::vector<platform::DialogRequest> shown() const { return dialogs_->shown(); }
  // A refusal: status 1 and exactly one dialog, titled "Caldermoss", with `text` and OK.
  void expect_refused(const std::expected<StartupOutcome, Ended>& outcome,
                      std::string_view text) const {
    // A failed ASSERT leaves this helper only; the calling test goes on with its next statement.
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().status, 1);
    const auto dialogs = shown();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Caldermoss");
    EXPECT_EQ(dialogs[0].text, text);
    EXPECT_EQ(dialogs[0].level, platform::DialogRequest::Level::info);
    EXPECT_EQ(dialogs[0].buttons, std::vector<std::string>{"OK"});
  }
  // Both levels must hold a value: the attempt itself has to work and the lock has to be won.
  // Whatever the probe wins goes away with the local on return, so asking does not keep the lock.
  bool lock_free() const {
    auto tried = lease::try_exclusive(data_);
    return tried && tried->has_value();
  }

  // The order of declaration matters: root_ is read from temp_ and data_ from root_, and members
  // are initialised from top to bottom.
  test_support::TempDir temp_;
  fs::path root_ = temp_.path();
  fs::path data_ = root_ / "share" / "com.example.app";
  platform::Context context_;
  // Empty until the first launch(), so shown() may be called only after one.
  std::optional<platform::Dialogs> dialogs_;
  bool qualification_ = false;
};

TEST_F(StartupTest, AnOrdinaryStartHoldsTheSharedLockAndLeavesTheWindowsAlone) {
  auto started = launch({});
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->lock.held());
  EXPECT_FALSE(started->setup_after_maintenance);
  EXPECT_FALSE(lock_free());
  EXPECT_EQ(context_.config.windows[1].url.value, "index.html");
  EXPECT_TRUE(shown().empty());
  // The lock stays held for as long as the outcome keeps it, so it is given up by hand before the
  // probe.
  started->lock.release();
  EXPECT_TRUE(lock_free());

  // The cleanup check is honoured only in qualification mode; elsewhere it is no argument.
  auto verify = launch({"--verify-caldermoss-cleanup"});
  ASSERT_TRUE(verify.has_value());
  EXPECT_TRUE(shown().empty());
}

TEST_F(StartupTest, AfterAResetTheMainWindowOpensOnTheWelcomePage) {
  touch(data_ / kSetupMarkerName);
  auto started = launch({});
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->setup_after_maintenance);
  EXPECT_EQ(context_.config.windows[1].url.value, "index.html#/setup/welcome");
  EXPECT_EQ(context_.config.windows[1].url.kind, platform::WindowUrl::Kind::app);
  EXPECT_EQ(context_.config.windows[0].url.value, "index.html");
  EXPECT_TRUE(fs::exists(data_ / kSetupMarkerName));  // the setup hook removes it
  // Without this release the lock_free() check at the end would meet the lock of this first
  // launch.
  started->lock.release();

  // The marker is still in place but the main window is gone, so nothing can open on the welcome
  // page. The launch is refused and its lock given back.
  context_.config.windows.pop_back();
  expect_refused(launch({}), texts::kCleanup);
  EXPECT_TRUE(lock_free());
}

TEST_F(StartupTest, APendingOrBrokenMarkerRefusesAPlainLaunch) {
  struct Case {
    std::string_view marker;
    bool as_directory;
    std::string_view text;
  };
  // The same name gives different texts by kind: a pending marker as a file means an interrupted
  // cleanup, as a directory an unexpected entry. The setup marker is listed only as a directory,
  // because as a file it lets the launch start.
  const Case cases[] = {
      {kMaintenancePendingName, false, texts::kInterrupted},
      {kEraseHistoryPendingName, false, texts::kInterrupted},
      {kMaintenancePendingName, true, texts::kUnexpectedEntry},
      {kSetupMarkerName, true, texts::kUnexpectedEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.marker) + (c.as_directory ? " as a directory" : ""));
    if (c.as_directory)
      fs::create_directories(data_ / c.marker);
    else
      touch(data_ / c.marker);
    expect_refused(launch({}), c.text);
    EXPECT_TRUE(lock_free());
    // The first and third cases share a name, so a file left behind would stop the third from
    // making its directory.
    fs::remove_all(data_ / c.marker);
  }
}

TEST_F(StartupTest, TheRecoveryDialogStaysOpenWhileACleanupIsPending) {
  touch(data_ / kMaintenancePendingName);
  // With the key held, the marker that refuses a plain launch leads to the recovery dialog
  // instead. Cancelling ends with status 0, not the 1 of a refusal.
  auto cancelled = launch({}, {DialogAnswer::cancel()}, true);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().status, 0);
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].title, "Caldermoss recovery");

  // A choice is confirmed once more; declining it ends the launch and changes nothing.
  auto declined =
      launch({}, {DialogAnswer::clicked("Uninstall\u2026"), DialogAnswer::cancel()}, true);
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(declined.error().status, 0);
  // Two, not three: the dialog of the cancelled launch above went away with its own set.
  ASSERT_EQ(shown().size(), 2u);
  EXPECT_EQ(shown()[1].title, "Uninstall Caldermoss?");
  EXPECT_TRUE(fs::exists(data_ / kMaintenancePendingName));
}

TEST_F(StartupTest, TheRecoveryKeyIsIgnoredWhileAnUpdateMayBeInstalling) {
  // A transaction record that cannot be read: maintenance is not allowed.
  touch(data_ / "app-updates" / "transaction.json");
  // An answer is scripted although no dialog should appear, so a dialog shown by mistake would be
  // recorded and fail the check on shown().
  auto started = launch({}, {DialogAnswer::clicked("Uninstall\u2026")}, true);
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(shown().empty());
}

TEST_F(StartupTest, ADeclinedFlagEndsTheLaunchAndTouchesNothing) {
  touch(data_ / "settings.json");
  struct Case {
    const char* flag;
    const char* title;
  };
  const Case cases[] = {{"--reset-caldermoss", "Reset Caldermoss?"},
                        {"--reset-caldermoss-and-erase", "Reset Caldermoss and delete history?"},
                        {"--uninstall-caldermoss", "Uninstall Caldermoss?"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // "Cancel", and a label that is not quite the action's, both decline.
    for (const auto& answer : {DialogAnswer::clicked("Cancel"), DialogAnswer::clicked("reset")}) {
      auto outcome = launch({c.flag}, {answer});
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().status, 0);
      ASSERT_EQ(shown().size(), 1u);
      EXPECT_EQ(shown()[0].title, c.title);
    }
  }
  // Three flags with two answers make six launches, and settings.json is still the one entry: no
  // lock file or marker was added.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1);
}

TEST_F(StartupTest, TheSaveRequestLaunchSharesTheLockButNotWithMaintenance) {
  // Markers do not concern a launch that only hands a request over.
  touch(data_ / kMaintenancePendingName);
  auto shared = lease::application(data_);
  ASSERT_TRUE(shared.has_value());
  auto handed = launch({std::string(kSaveForUninstallFlag), "token"});
  ASSERT_TRUE(handed.has_value());
  EXPECT_TRUE(handed->lock.held());
  handed->lock.release();
  // Both shared leases have to be gone before the exclusive one can be taken.
  shared->release();

  // The pending marker is still there, yet the plain launch below is refused with the saving text
  // and not the interrupted one: the held lock decides before the marker does.
  auto held = lease::exclusive(data_);
  ASSERT_TRUE(held.has_value()) << held.error();
  expect_refused(launch({std::string(kSaveForUninstallFlag), "token"}), texts::kSaving);
  // A plain launch meets the same lock.
  expect_refused(launch({}), texts::kSaving);
}

TEST_F(StartupTest, InQualificationModeFailuresArePrintedAndTheKeyIsIgnored) {
  qualification_ = true;
  ::setenv(kQualificationVariable, "", 1);
  ::testing::internal::CaptureStderr();
  auto outcome = launch({}, {DialogAnswer::clicked("Uninstall\u2026")}, true);
  // The capture is ended and the variable unset before the first ASSERT, since a failed one
  // returns at once and would leave both in force for later tests.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ::unsetenv(kQualificationVariable);
  // This test program does not run from a qualification root.
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().status, 1);
  EXPECT_EQ(printed,
            "Installer cleanup check failed. " + std::string(texts::kUnexpectedEntry) + "\n");
  EXPECT_TRUE(shown().empty());
}

// The flag has to be the whole of argument one. A token after it is optional for this check, while
// a later position or a trailing "=" does not count.
TEST(SaveForUninstall, OnlyArgumentOneCounts) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(save_for_uninstall_launch(V{"app", "--caldermoss-save-for-uninstall"}));
  EXPECT_TRUE(save_for_uninstall_launch(V{"app", "--caldermoss-save-for-uninstall", "tok"}));
  EXPECT_FALSE(save_for_uninstall_launch(V{"app", "x", "--caldermoss-save-for-uninstall"}));
  EXPECT_FALSE(save_for_uninstall_launch(V{"app", "--caldermoss-save-for-uninstall="}));
  EXPECT_FALSE(save_for_uninstall_launch(V{"app"}));
  // Pins the length of the script, so an edit that changes it fails here.
  EXPECT_EQ(kResetPreferencesScript.size(), 96u);
}

}  // namespace
}  // namespace caldermoss::maintenance
