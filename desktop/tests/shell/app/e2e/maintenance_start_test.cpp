// What a start of the real `app` does with what it finds before it comes up: a home that is
// another user's, and what an uninstall killed at its end left beside the data folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "cleanup_fixture/cleanup_fixture.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::app_harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 4242;

std::string refusal_for(uid_t user) {
  std::string name = "the user with id " + std::to_string(user);
  if (const passwd* entry = ::getpwuid(user))
    name = entry->pw_name;
  return "Caldermoss won\u2019t start as root with a home folder of " + name +
         ": it would take that user\u2019s files. Start Caldermoss as " + name + ".\n";
}

std::vector<std::string> without(std::vector<std::string> env, std::string_view prefix) {
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  return env;
}

using MaintenanceStart = AgentServiceTest;

// Root given an ordinary user's home (`sudo -E app`, or `env -i HOME=... app` from a root shell)
// makes nothing below it, whether the data folder is there yet or not, and says to start as that
// user; that user's next start comes up.
TEST_F(MaintenanceStart, RootWithAnotherUsersHomeMakesNothingAndSaysWhoToStartAs) {
  if (const auto lacking = test_support::lacks_another_user(kUser); !lacking.empty())
    GTEST_SKIP() << lacking;
  const test_support::ReachableTemporaryRoot reachable;
  AppUser user(kUser);
  struct Row {
    const char* name;
    bool whole_environment;  // sudo -E: the user's XDG variables too; otherwise HOME alone
    bool folder_there;
  };
  for (const Row row :
       {Row{"sudo -E on a new home", true, false}, Row{"env -i HOME on a new home", false, false},
        Row{"sudo -E on a used folder", true, true},
        Row{"env -i HOME on a used folder", false, true}}) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    // The user's own variables, or HOME alone with the data folder where its default is.
    const std::vector<std::string> user_env =
        row.whole_environment ? box.env() : without(box.env(), "XDG_DATA_HOME=");
    const fs::path data = row.whole_environment ? box.data_dir()
                                                : box.root() / "home" / ".local" / "share" /
                                                      box.data_dir().filename();
    if (row.folder_there) {
      fs::create_directories(data);
      fs::permissions(data, fs::perms::owner_all);
    }
    ASSERT_TRUE(user.give(box.root()));
    const auto before = cleanup_fixture::tree_hash(box.root());

    std::vector<std::string> root_env = user_env;
    if (!row.whole_environment) {
      root_env = {"HOME=" + (box.root() / "home").string(), "PATH=/usr/bin:/bin"};
      if (const char* asan = std::getenv("ASAN_OPTIONS"))
        root_env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    Child as_root({}, without(root_env, "CALDERMOSS_HEADLESS_BRIDGE="));
    EXPECT_EQ(as_root.wait(kExitTimeout), 1);
    EXPECT_EQ(as_root.stderr_text(), refusal_for(kUser));
    EXPECT_EQ(cleanup_fixture::tree_hash(box.root()), before);

    Child as_user(user, {}, user_env);
    auto bridge = Bridge::connect(box.socket(), as_user, user.id());
    ASSERT_TRUE(bridge.has_value()) << as_user.stderr_text();
    stop_cleanly(as_user);
  }
}

// Root with a home of its own starts as before.
TEST_F(MaintenanceStart, RootWithItsOwnHomeComesUp) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs to run as root";
  Sandbox box;
  Child app({}, box.env());
  auto bridge = Bridge::connect(box.socket(), app);
  ASSERT_TRUE(bridge.has_value()) << app.stderr_text();
  stop_cleanly(app);
}

// A program that is no copy holding `library.lock` (`flock` on it, a backup tool) is said for what
// it is, naming the file and its process, never as a save that failed; once it lets go the start
// comes up.
TEST_F(MaintenanceStart, ALibraryLockOfAnotherProgramIsSaidAsSuch) {
  Sandbox box;
  fs::create_directories(box.data_dir());
  fs::permissions(box.data_dir(), fs::perms::owner_all);
  const fs::path lock = fs::canonical(box.data_dir()) / "library.lock";
  std::optional<test_support::OtherProcessLock> other;
  other.emplace(lock);
  {
    Child refused({}, box.env());
    EXPECT_EQ(refused.wait(kExitTimeout), 1);
    EXPECT_EQ(refused.stderr_text(),
              "Caldermoss can\u2019t start: another program (process " +
                  std::to_string(other->pid()) + ") holds " + lock.string() +
                  " and is not Caldermoss. Close that program (a backup or sync tool, say), then "
                  "open Caldermoss again.\n");
  }
  other.reset();
  Child app({}, box.env());
  auto bridge = Bridge::connect(box.socket(), app);
  ASSERT_TRUE(bridge.has_value()) << app.stderr_text();
  stop_cleanly(app);
}

// An uninstall killed between moving the data folder aside and removing it leaves the folder
// under the app's own name for it. The next start removes it and says so; one whose uninstall
// still runs (its lock held) and one that holds something else stay.
TEST_F(MaintenanceStart, AStartRemovesWhatAKilledUninstallLeftAndSaysSo) {
  Sandbox box;
  const fs::path above = box.data_dir().parent_path();
  const std::string aside = "." + box.data_dir().filename().string() + ".uninstalled-";
  const auto make = [&](const std::string& name, bool with_lock) {
    fs::create_directories(above / name);
    fs::permissions(above / name, fs::perms::owner_all, fs::perm_options::replace);
    if (with_lock) {
      test_support::write_file(above / name / "library.lock", "");
      fs::permissions(above / name / "library.lock", fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
    }
  };
  make(aside + "4242", true);   // killed before its lock went
  make(aside + "4243", false);  // killed after
  make(aside + "4244", true);   // still running: its lock is held
  make(aside + "4245", true);   // holds more than an uninstall leaves
  test_support::write_file(above / (aside + "4245") / "notes.txt", "mine");
  make(aside + "x1", false);  // not a name the app gives
  const unique_fd::UniqueFd held(
      ::open((above / (aside + "4244") / "library.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  Child app({}, box.env());
  auto bridge = Bridge::connect(box.socket(), app);
  ASSERT_TRUE(bridge.has_value()) << app.stderr_text();
  EXPECT_FALSE(fs::exists(above / (aside + "4242")));
  EXPECT_FALSE(fs::exists(above / (aside + "4243")));
  EXPECT_TRUE(fs::exists(above / (aside + "4244") / "library.lock"));
  EXPECT_EQ(test_support::read_file(above / (aside + "4245") / "notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(above / (aside + "x1")));
  stop_cleanly(app);
  const std::string said = app.stderr_text();
  for (const char* pid : {"4242", "4243"}) {
    EXPECT_NE(said.find("Removed " + (above / (aside + pid)).string() +
                        ", which an interrupted uninstall of Caldermoss left behind.\n"),
              std::string::npos)
        << said;
  }
  EXPECT_EQ(said.find("4244"), std::string::npos) << said;
}

}  // namespace
}  // namespace caldermoss::app_harness
