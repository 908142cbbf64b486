// The real utility in a throw-away test install root, driven through its window.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "cleanup_fixture/cleanup_fixture.hpp"
#include "installation_fixture.hpp"
#include "maintenance/running/running.hpp"
#include "process/process.hpp"
#include "syscall_hold/syscall_hold.hpp"
#include "test_support/premise.hpp"
#include "test_support/process_limit.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"
#include "unix_socket/claim_record.hpp"
#include "unix_socket/instance_claim.hpp"
#include "window/window.hpp"

namespace caldermoss::utility {
namespace {

namespace fs = std::filesystem;
namespace fixture = test_fixture;
using app_harness::Bridge;
using app_harness::Child;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kTrashed =
    "Caldermoss was moved to the Trash and its local data was removed. Your project folders are "
    "unchanged.";
const std::string kNotVerified =
    "Caldermoss Utility couldn\u2019t verify the app in Applications. Move it to the Trash "
    "yourself, then run the utility again.";
const std::string kErased =
    "The local database and history were deleted. Setup will open the next time you start "
    "Caldermoss.";

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Without a window bridge it says it has no display and gives 1, also when nobody reads what it
// says, as `caldermoss-utility 2>&1 | head -0` leaves it: the line is given up, not its status.
TEST(UtilityWithoutADisplay, SaysSoAndGivesOneAlsoWhenNobodyReadsTheLine) {
  for (const bool read : {true, false}) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    unique_fd::UniqueFd reader(ends[0]);
    unique_fd::UniqueFd writer(ends[1]);
    if (!read)
      reader.reset();
    process::LaunchOptions options;
    options.executable = fs::path(CALDERMOSS_BIN_DIR) / "caldermoss-utility";
    options.argv = {"caldermoss-utility"};
    options.environment = {"PATH=/usr/bin:/bin"};
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      options.environment.push_back(std::string("ASAN_OPTIONS=") + asan);
    options.err = process::Stdio::file(std::move(writer));
    auto ran = process::run(std::move(options), {.time_limit = 60s});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->status.code, std::optional<int>(1))
        << "read: " << read << ", signal " << ran->status.signal.value_or(0);
    if (read) {
      char text[512] = {};
      const ssize_t n = ::read(reader.get(), text, sizeof text);
      EXPECT_EQ(std::string(text, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                std::string(window::kNoDisplay) + "\n");
    }
  }
}

// Run by a user at their process limit, with no room for a thread beside itself: its start ends
// with status 1 and one line saying so, never an abort.
TEST(UtilityAtTheProcessLimit, EndsItsStartWithOneLine) {
  constexpr uid_t kUser = 4242;
  if (const auto lacking = test_support::lacks_another_user(kUser); !lacking.empty())
    GTEST_SKIP() << lacking;
  const test_support::ReachableTemporaryRoot reachable;
  const app_harness::AppUser user(kUser);
  // Below /tmp, so the socket's path fits whatever TMPDIR the runner has.
  const test_support::TempDir folder = test_support::short_temp_dir();
  ASSERT_TRUE(user.give(folder.path()));
  process::LaunchOptions options;
  options.executable = fs::path(CALDERMOSS_BIN_DIR) / "caldermoss-utility";
  options.argv = {"caldermoss-utility"};
  options.environment = {"PATH=/usr/bin:/bin",
                         std::string(window::kBridgeEnv) + "=" + (folder.path() / "s").string()};
  test_support::under_process_limit(options, 1);
  options.out = process::Stdio::null();
  options.err = process::Stdio::pipe();
  auto child = user.spawn(std::move(options));
  ASSERT_TRUE(child) << child.error().message;
  std::string said;
  std::optional<process::ExitStatus> status;
  const auto deadline = async_runtime::Deadline::after(async_runtime::steady_clock(), 60s);
  while (!status) {
    auto next = child->next(deadline);
    ASSERT_TRUE(next) << "the utility did not end";
    if (next->kind == process::Output::Kind::exited)
      status = next->status;
    else
      said += next->bytes;
  }
  EXPECT_EQ(status->code, std::optional<int>(1)) << "signal " << status->signal.value_or(0);
  EXPECT_EQ(said, std::string(window::kProcessLimitLine) + "\n");
  EXPECT_FALSE(fs::exists(folder.path() / "s")) << "its bridge was left behind";
}

class UtilityThroughItsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::write_installation(utility_install());
    fixture::install_programs(utility_install());
    fixture::sign(utility_install());
    fixture::write_installation(bundle(), "the app\n");
    fixture::sign(bundle());
    cleanup_fixture::populate(data_dir(), dir_ / "workspace");
    // As a launch leaves it, so that the utility's probe of the library adds nothing.
    test_support::write_file(data_dir() / "library.lock", "");
    fs::permissions(data_dir() / "library.lock", fs::perms::owner_read | fs::perms::owner_write);
  }

  void launch() {
    std::vector<std::string> env = {
        "HOME=" + (home_given.empty() ? home() : home_given).string(),
        "PATH=/usr/bin:/bin",
        "CALDERMOSS_CHECK_INSTALLED_PROFILE=",
        "CALDERMOSS_UTILITY_BRIDGE=" + (dir_ / "u.sock").string(),
    };
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    const fs::path utility = utility_install() / "bin" / "caldermoss-utility";
    if (started_through.empty()) {
      child_ = std::make_unique<Child>(utility, std::vector<std::string>{}, env);
    } else {
      std::vector<std::string> args(started_through.begin() + 1, started_through.end());
      args.push_back(utility.string());
      child_ = std::make_unique<Child>(fs::path(started_through.front()), std::move(args), env);
    }
    auto connected = Bridge::connect(dir_ / "u.sock", *child_);
    ASSERT_TRUE(connected);
    bridge_.emplace(std::move(*connected));
  }

  // Confirms `choice` and gives the window once the action has returned.
  json run(const std::string& choice) {
    EXPECT_EQ(bridge_->call("choose", {{"choice", choice}})["ok"], true);
    json started = bridge_->call("confirm");
    EXPECT_EQ(started["result"]["working"], true) << started.dump();
    return once_done();
  }
  // The window once the action under way has returned.
  json once_done() {
    json shown;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          shown = bridge_->call("view")["result"];
          return shown["working"] == false;
        },
        120s));
    return shown;
  }

  fs::path root() const { return dir_ / "caldermoss-macos-installer-ab12CD"; }
  fs::path utility_install() const { return root() / "Applications" / "Caldermoss Utility.app"; }
  fs::path bundle() const { return root() / "Applications" / "Caldermoss.app"; }
  fs::path home() const { return root() / "qualification-home"; }
  fs::path data_dir() const {
    return home() / ".local" / "share" / std::string(fixture::kIdentifier);
  }
  fs::path trash() const { return home() / ".local" / "share" / "Trash"; }

  test_support::TempDir dir_ = test_support::short_temp_dir();
  // HOME as the utility is given it, when not home() as written.
  fs::path home_given;
  // The program, with its arguments, that runs the utility, when not started directly.
  std::vector<std::string> started_through;
  std::unique_ptr<Child> child_;
  std::optional<Bridge> bridge_;
};

// HOME as written, or through a link to the same folder (a home on another disk): the utility
// finds the same installation and data directory either way.
enum class HomeGiven { as_written, through_a_link };

void PrintTo(HomeGiven home, std::ostream* out) {
  *out << (home == HomeGiven::as_written ? "HOME as written" : "HOME through a link");
}

class UtilityUninstall : public UtilityThroughItsWindow,
                         public ::testing::WithParamInterface<HomeGiven> {};

TEST_P(UtilityUninstall, MovesTheInstallationToTheTrash) {
  if (GetParam() == HomeGiven::through_a_link) {
    fs::create_directory_symlink(dir_.path(), dir_.path() / "via");
    home_given = dir_.path() / "via" / root().filename() / home().filename();
  }
  const ino_t installed = inode_of(bundle());
  launch();
  EXPECT_EQ(bridge_->call("view")["result"]["header"]["heading"],
            "Caldermoss Utility \u00b7 Test profile");

  json done = run("uninstall");
  EXPECT_EQ(done["success"]["message"], kTrashed) << done.dump();
  EXPECT_EQ(done["footer"]["button"]["label"], "Done");

  // Moved whole, not copied or deleted: the same directory, its content intact.
  EXPECT_FALSE(fs::exists(bundle()));
  const fs::path trashed = trash() / "files" / "Caldermoss.app";
  EXPECT_EQ(inode_of(trashed), installed);
  EXPECT_EQ(test_support::read_file(trashed / "bin" / "app"), "the app\n");
  EXPECT_TRUE(fs::exists(trash() / "info" / "Caldermoss.app.trashinfo"));
  // Only the managed Git LFS is kept for the user.
  EXPECT_EQ(cleanup_fixture::listing(data_dir()),
            (std::vector<std::string>{"managed-tools/", "managed-tools/git-lfs/",
                                      "managed-tools/git-lfs/bin/",
                                      "managed-tools/git-lfs/bin/git-lfs"}));

  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
}

INSTANTIATE_TEST_SUITE_P(Home, UtilityUninstall,
                         ::testing::Values(HomeGiven::as_written, HomeGiven::through_a_link),
                         [](const auto& row) {
                           return std::string(row.param == HomeGiven::as_written
                                                  ? "HomeAsWritten"
                                                  : "HomeThroughALink");
                         });

// A data folder the app has run on holds its claim: the uninstall takes it with the rest, so
// that nothing of the folder stays.
TEST_F(UtilityThroughItsWindow, UninstallRemovesTheDataFolderWholeWithTheClaimARunLeft) {
  fs::remove_all(data_dir() / "managed-tools" / "git-lfs");
  ASSERT_TRUE(platform::detail::open_instance_claim(data_dir()));
  launch();
  json done = run("uninstall");
  EXPECT_EQ(done["success"]["message"], kTrashed) << done.dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir())))
      << testing::PrintToString(cleanup_fixture::listing(data_dir()));
  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
}

// An earlier uninstall killed after moving the data folder aside left it under the app's own name
// for it: this uninstall removes it with the rest.
TEST_F(UtilityThroughItsWindow, UninstallRemovesWhatAKilledUninstallLeft) {
  const fs::path left =
      data_dir().parent_path() / ("." + data_dir().filename().string() + ".uninstalled-4242");
  fs::create_directories(left);
  fs::permissions(left, fs::perms::owner_all, fs::perm_options::replace);
  test_support::write_file(left / "library.lock", "");
  fs::permissions(left / "library.lock", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  launch();
  json done = run("uninstall");
  EXPECT_EQ(done["success"]["message"], kTrashed) << done.dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
  EXPECT_NE(child_->stderr_text().find("Removed " + left.string() +
                                       ", which an interrupted uninstall of Caldermoss left "
                                       "behind.\n"),
            std::string::npos)
      << child_->stderr_text();
}

// A start refused for a cleanup that was interrupted says where to finish it, and that is so: the
// window offers what the line names, its reset finishes the cleanup, and the next start comes up.
TEST_F(UtilityThroughItsWindow, AnInterruptedCleanupIsFinishedWhereTheRefusedStartSays) {
  test_support::write_file(data_dir() / "maintenance.pending", "1");
  fs::permissions(data_dir() / "maintenance.pending",
                  fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  std::vector<std::string> app_env = {"HOME=" + home().string(), "PATH=/usr/bin:/bin"};
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    app_env.push_back(std::string("ASAN_OPTIONS=") + asan);
  {
    Child refused({}, app_env);
    EXPECT_EQ(refused.wait(60s), 1);
    EXPECT_NE(refused.stderr_text().find(
                  "Cleanup was interrupted. Open Caldermoss Utility, then choose Reset settings or "
                  "Uninstall Caldermoss to finish.\n"),
              std::string::npos)
        << refused.stderr_text();
  }

  launch();
  const json view = bridge_->call("view")["result"];
  std::vector<std::string> offered;
  for (const auto& row : view["list"]["rows"])
    offered.push_back(row["accessibilityLabel"]);
  EXPECT_NE(std::ranges::find(offered, "Reset settings"), offered.end());
  EXPECT_NE(std::ranges::find(offered, "Uninstall Caldermoss"), offered.end());
  json done = run("settings");
  EXPECT_TRUE(done["success"]["message"].is_string()) << done.dump();
  EXPECT_FALSE(fs::exists(data_dir() / "maintenance.pending"));
  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);

  app_env.push_back("CALDERMOSS_HEADLESS_BRIDGE=" + (dir_ / "app.sock").string());
  Child next({}, app_env);
  auto reached = Bridge::connect(dir_ / "app.sock", next);
  ASSERT_TRUE(reached.has_value()) << next.stderr_text();
  app_harness::stop_cleanly(next);
}

// What an uninstall does not know stays, and the sentence says so and where, instead of that all
// local data went; the kept Git LFS is not counted.
TEST_F(UtilityThroughItsWindow, UninstallThatLeavesSomethingSaysWhatAndWhere) {
  ASSERT_TRUE(platform::detail::open_instance_claim(data_dir()));
  test_support::write_file(data_dir() / "notes.txt", "mine");
  launch();
  json done = run("uninstall");
  EXPECT_EQ(done["success"]["message"],
            kTrashed + " These stayed in " + fs::canonical(data_dir()).string() +
                ": notes.txt. Remove them yourself if you no longer need them.")
      << done.dump();
  EXPECT_EQ(cleanup_fixture::listing(data_dir()),
            (std::vector<std::string>{"managed-tools/", "managed-tools/git-lfs/",
                                      "managed-tools/git-lfs/bin/",
                                      "managed-tools/git-lfs/bin/git-lfs", "notes.txt"}));
  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
}

// Root given an ordinary user's home (`sudo -E caldermoss-utility`, `env -i HOME=...`) asks and
// makes nothing there, whether the data folder is there yet or not, and says to run the utility
// as that user: a reset that went on would leave the user a data folder of root's.
TEST_F(UtilityThroughItsWindow, AsRootWithAnotherUsersHomeMakesNothingAndSaysWhoToRunAs) {
  if (!test_support::may_give_files_away())
    GTEST_SKIP() << "needs root, to give the home to another user";
  const auto own = test_support::OwnUser::take();
  if (!own)
    GTEST_SKIP() << own.error();
  // The user never runs here: its files are enough.
  const auto give_home = [&] {
    bool given = ::lchown(home().c_str(), own->id(), own->id()) == 0;
    for (const auto& entry : fs::recursive_directory_iterator(home()))
      given = given && ::lchown(entry.path().c_str(), own->id(), own->id()) == 0;
    return given;
  };
  std::string name = "the user with id " + std::to_string(own->id());
  if (const passwd* entry = ::getpwuid(own->id()))
    name = entry->pw_name;
  const std::string refusal = "Caldermoss Utility won\u2019t run as root with a home folder of " +
                              name + ": it would take that user\u2019s files. Run Caldermoss " +
                              "Utility as " + name + ".";
  struct Row {
    const char* name;
    bool folder_there;
    const char* choice;
  };
  // A copy has run on the used folder, and left its claim.
  ASSERT_TRUE(platform::detail::open_instance_claim(data_dir()));
  for (const Row row :
       {Row{"a used folder", true, "factory"}, Row{"a used folder", true, "uninstall"},
        Row{"a new home", false, "settings"}}) {
    SCOPED_TRACE(std::string(row.name) + ", " + row.choice);
    if (!row.folder_there)
      fs::remove_all(home() / ".local");
    ASSERT_TRUE(give_home());
    const std::string before = cleanup_fixture::tree_hash(root());
    launch();
    const json refused = run(row.choice);
    EXPECT_EQ(refused["failure"]["message"], refusal) << refused.dump();
    EXPECT_EQ(cleanup_fixture::tree_hash(root()), before);
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, own->id()) << entry.path();
    }
    EXPECT_EQ(bridge_->call("footer")["ok"], true);
    EXPECT_EQ(child_->wait(60s), 0);
  }
}

// "Quit the open copy" is said only while a copy holds the data folder's claim. A claim file that
// cannot be asked stops the action with the claim's own line, which names the file, and nothing
// is removed; once it is mended the action runs.
TEST_F(UtilityThroughItsWindow, SaysACopyRunsOnlyWhileOneHoldsTheClaimAndOtherwiseWhyItCannotTell) {
  const fs::path claim = data_dir() / ".instance";
  const std::string data_before = cleanup_fixture::tree_hash(data_dir());
  launch();
  struct Row {
    const char* shape;
    std::function<void()> make;
  };
  const std::vector<Row> unusable = {
      {"readable by others", [&] { test_support::write_file(claim, ""); }},
      {"a link to a private file",
       [&] {
         test_support::write_file(dir_ / "elsewhere", "");
         fs::permissions(dir_ / "elsewhere", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(dir_ / "elsewhere", claim);
       }},
      {"a folder", [&] { fs::create_directory(claim); }},
  };
  for (const Row& row : unusable) {
    SCOPED_TRACE(row.shape);
    row.make();
    const auto reason = platform::detail::instance_claim_held(data_dir());
    ASSERT_FALSE(reason.has_value()) << "the premise: this claim cannot be asked";
    json refused = run("factory");
    EXPECT_EQ(refused["failure"]["message"], reason.error().message) << refused.dump();
    EXPECT_EQ(refused["list"]["enabled"], true);
    fs::remove(claim);
    EXPECT_EQ(cleanup_fixture::tree_hash(data_dir()), data_before);
  }

  {
    SCOPED_TRACE("held");
    auto held = platform::detail::open_instance_claim(data_dir());
    ASSERT_TRUE(held);
    ASSERT_TRUE(platform::detail::take_instance_claim(held->get()).value_or(false));
    // A copy's record, of this process, which runs.
    ASSERT_TRUE(
        platform::detail::write_instance_claim(held->get(), platform::detail::claim_text("")));
    const std::string with_claim = cleanup_fixture::tree_hash(data_dir());
    json refused = run("factory");
    EXPECT_EQ(refused["failure"]["message"], "Quit the open copy of Caldermoss, then try again.")
        << refused.dump();
    EXPECT_EQ(cleanup_fixture::tree_hash(data_dir()), with_claim);
  }
  SCOPED_TRACE("let go");
  json reset = run("factory");
  EXPECT_EQ(reset["success"]["message"], kErased) << reset.dump();
  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
}

// The utility started in a time namespace whose boot clock is a day ahead of the machine's, beside
// a copy's claim of this process: it knows the copy by the start its record names, and says to
// quit it, as a start on the machine's clock does, removing nothing.
TEST_F(UtilityThroughItsWindow, ACopyOnAnotherClockIsToBeQuit) {
  // Made by root, or by an ordinary user in a user namespace of its own.
  const bool own_users = !test_support::lacks_time_namespace().empty();
  if (const auto lacking = test_support::lacks_time_namespace(
          own_users ? std::optional<uid_t>(::getuid()) : std::nullopt);
      !lacking.empty())
    GTEST_SKIP() << lacking;
  started_through = {"/usr/bin/unshare"};
  if (own_users)
    started_through.insert(started_through.end(), {"--user", "--map-root-user"});
  started_through.insert(started_through.end(), {"--time", "--boottime", "86400", "--"});
  launch();
  auto held = platform::detail::open_instance_claim(data_dir());
  ASSERT_TRUE(held);
  ASSERT_TRUE(platform::detail::take_instance_claim(held->get()).value_or(false));
  ASSERT_TRUE(
      platform::detail::write_instance_claim(held->get(), platform::detail::claim_text("")));
  const std::string with_claim = cleanup_fixture::tree_hash(data_dir());
  const json refused = run("factory");
  EXPECT_EQ(refused["failure"]["message"], "Quit the open copy of Caldermoss, then try again.")
      << refused.dump();
  EXPECT_EQ(cleanup_fixture::tree_hash(data_dir()), with_claim);
  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
}

// A lock on the claim held by a program that is no copy (a backup or sync tool's), whatever the
// file keeps: the utility says what a start says, naming the file and, where the kernel tells it,
// the holder, never that a copy is to be quit, and removes nothing.
TEST_F(UtilityThroughItsWindow, AClaimHeldByAProgramThatIsNoCopyIsSaidAsAStartSaysIt) {
  const fs::path claim = fs::canonical(data_dir()) / ".instance";
  // A copy's record whose process is gone and whose number another process has now (this one).
  auto gone = json::parse(platform::detail::claim_text(""));
  gone["started"] = gone["started"].get<std::uint64_t>() + 1;
  launch();
  struct Row {
    const char* name;
    bool process_lock;  // else a lock of an open file, which names no process
    std::string record;
  };
  for (const Row& row :
       {Row{"a process's lock, a gone copy's record", true, gone.dump() + "\n"},
        Row{"an open file's lock, a gone copy's record", false, gone.dump() + "\n"},
        Row{"an open file's lock, nothing written", false, ""}}) {
    SCOPED_TRACE(row.name);
    auto file = platform::detail::open_instance_claim(claim.parent_path());
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(platform::detail::write_instance_claim(file->get(), row.record));
    std::optional<test_support::OtherProcessLock> process_lock;
    if (row.process_lock)
      process_lock.emplace(claim, test_support::OtherProcessLock::Kind::posix);
    else
      ASSERT_TRUE(platform::detail::take_instance_claim(file->get()).value_or(false));
    const std::string before = cleanup_fixture::tree_hash(data_dir());
    const json refused = run("factory");
    EXPECT_EQ(refused["failure"]["message"],
              "Caldermoss can\u2019t start: another program" +
                  (process_lock ? " (process " + std::to_string(process_lock->pid()) + ")"
                                : std::string()) +
                  " holds " + claim.string() +
                  " and is not Caldermoss. Close that program (a backup or sync tool, say), then "
                  "open Caldermoss again.")
        << refused.dump();
    EXPECT_EQ(cleanup_fixture::tree_hash(data_dir()), before);
  }
  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
}

// A claim held under the record of a copy that no start here can reach (another machine's, or
// without machine ids another boot's) is said as a start says it, never as a copy to quit here.
TEST_F(UtilityThroughItsWindow, AClaimOfACopyNoStartCanReachIsSaidAsAStartSaysIt) {
  auto held = platform::detail::open_instance_claim(data_dir());
  ASSERT_TRUE(held);
  ASSERT_TRUE(platform::detail::take_instance_claim(held->get()).value_or(false));
  const json record = {{"host", "elsewhere.example"},
                       {"machine", std::string(32, 'e')},
                       {"boot", std::string(36, '0')},
                       {"socket", (dir_ / "elsewhere.instance").string()}};
  ASSERT_TRUE(platform::detail::write_instance_claim(held->get(), record.dump() + "\n"));
  const std::string before = cleanup_fixture::tree_hash(data_dir());
  launch();
  const json refused = run("factory");
  EXPECT_EQ(refused["failure"]["message"],
            "A copy of Caldermoss already runs on this data folder and does not answer.")
      << refused.dump();
  EXPECT_EQ(cleanup_fixture::tree_hash(data_dir()), before);
  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
}

// The library's lock held by a program that is no copy (`flock` on `library.lock`) stops every
// action with the line a start ends with, naming the file and its process, never "Quit the open
// copy", and removes nothing; once it lets go the action runs.
TEST_F(UtilityThroughItsWindow, ALibraryLockOfAProgramThatIsNoCopyIsSaidAsAStartSaysIt) {
  const fs::path lock = fs::canonical(data_dir()) / "library.lock";
  const std::string before = cleanup_fixture::tree_hash(data_dir());
  launch();
  {
    const test_support::OtherProcessLock other(lock);
    for (const char* choice : {"factory", "uninstall"}) {
      SCOPED_TRACE(choice);
      const json refused = run(choice);
      EXPECT_EQ(refused["failure"]["message"],
                "Caldermoss can\u2019t start: another program (process " +
                    std::to_string(other.pid()) + ") holds " + lock.string() +
                    " and is not Caldermoss. Close that program (a backup or sync tool, say), "
                    "then open Caldermoss again.")
          << refused.dump();
      EXPECT_EQ(cleanup_fixture::tree_hash(data_dir()), before);
      EXPECT_TRUE(fs::exists(bundle()));
    }
  }
  const json reset = run("factory");
  EXPECT_EQ(reset["success"]["message"], kErased) << reset.dump();
  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
}

TEST_F(UtilityThroughItsWindow, RefusedUninstallKeepsEverythingAndTheListStaysForAReset) {
  test_support::write_file(bundle() / "bin" / "app", "the app, patched\n");
  const std::string data_before = cleanup_fixture::tree_hash(data_dir());
  launch();

  json refused = run("uninstall");
  EXPECT_EQ(refused["failure"]["message"], kNotVerified) << refused.dump();
  EXPECT_EQ(refused["list"]["enabled"], true);
  EXPECT_EQ(test_support::read_file(bundle() / "bin" / "app"), "the app, patched\n");
  EXPECT_EQ(cleanup_fixture::tree_hash(data_dir()), data_before);
  EXPECT_FALSE(fs::exists(trash()));

  // A reset leaves the application alone, so its signature is not in the way.
  json reset = run("factory");
  EXPECT_EQ(reset["success"]["message"], kErased) << reset.dump();
  EXPECT_TRUE(fs::exists(bundle() / "bin" / "app"));

  EXPECT_EQ(bridge_->call("key", {{"key", "escape"}})["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
}

// What holds a quit back, and how the test lets it go.
enum class Hold { update, agent_service };

void PrintTo(Hold hold, std::ostream* out) {
  *out << (hold == Hold::update ? "held by an update" : "held by an agent service slow to end");
}

// The installed utility beside copies of the real `app` on the same data folder.
class UtilityBesideTheApp : public UtilityThroughItsWindow {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fixture::write_installation(utility_install());
    fixture::install_programs(utility_install());
    fixture::sign(utility_install());
    // The installation's own `bin/app` is the real one: it is what the utility launches.
    fixture::write_installation(bundle());
    fs::copy_file(app_harness::app_binary(), bundle() / "bin" / "app",
                  fs::copy_options::overwrite_existing);
    fixture::sign(bundle());
    // A library that maintenance can judge, as the agent service leaves one after its migrations.
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all, fs::perm_options::replace);
    cleanup_fixture::create_library(data_dir() / "caldermoss.db");
  }
  void TearDown() override {
    for (const pid_t pid : app_harness::agent_services_of(::getpid())) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The running copy keeps its data where the installation's test profile has it.
  std::vector<std::string> app_env(const std::vector<std::string>& extra,
                                   bool with_bridge = true) const {
    std::vector<std::string> env;
    for (auto& entry : box_.env(with_bridge, extra)) {
      if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_DATA_HOME="))
        env.push_back(std::move(entry));
    }
    env.push_back("HOME=" + home().string());
    env.push_back("XDG_DATA_HOME=" + (home() / ".local" / "share").string());
    return env;
  }

  app_harness::Sandbox box_;
};

// The installed utility asked to uninstall while a copy of the real `app` on the same data folder
// quits: its request to save meets a copy that is already on its way out.
class UninstallDuringAQuit : public UtilityBesideTheApp,
                             public ::testing::WithParamInterface<Hold> {};

// The copy saves on its own way out; the uninstall waits for that end and then goes on, never
// blaming a save that went well, and its request never comes up as a copy of its own. Held by an
// update the quit is clean; held by an agent service that ignores it, the quit ends at its
// deadline.
TEST_P(UninstallDuringAQuit, GoesOnOnceTheQuitHasEnded) {
  const fs::path released = box_.root() / "released";
  const bool update = GetParam() == Hold::update;
  Child app({},
            app_env(update ? std::vector<std::string>{"DEV_SIDECAR_MODE=update-ack-when:" +
                                                      released.string()}
                           : std::vector<std::string>{"DEV_SIDECAR_MODE=ignore-shutdown",
                                                      "CALDERMOSS_TEST_EXIT_DEADLINE_MS=20000"}));
  auto bridge = Bridge::connect(box_.socket(), app);
  ASSERT_TRUE(bridge.has_value()) << app.stderr_text();
  app_harness::wait_healthy(*bridge);
  // A runtime not ready yet holds the update's way out back.
  ASSERT_TRUE(test_support::eventually([&] {
    const auto status = bridge->call("get_runtime_setup_status");
    return status["ok"] == true && status["result"]["status"] == "ready";
  }));
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  // The premise: the quit has begun and is held.
  if (update) {
    ASSERT_TRUE(test_support::eventually([&] {
      const auto lines = box_.stdin_lines();
      return !lines.empty() && lines.back().find("app.update.shutdown") != std::string::npos;
    })) << app.stderr_text();
  } else {
    ASSERT_TRUE(bridge->wait_event("caldermoss://sidecar-status", [](const json& p) {
      return p.dump().find("quitting") != std::string::npos;
    }));
  }

  ASSERT_NO_FATAL_FAILURE(launch());
  EXPECT_EQ(bridge_->call("choose", {{"choice", "uninstall"}})["ok"], true);
  EXPECT_EQ(bridge_->call("confirm")["result"]["working"], true);
  // The request meets the quitting copy and waits for it.
  std::string said;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        said += child_->stderr_so_far();
        return said.find("A copy of Caldermoss") != std::string::npos ||
               bridge_->call("view")["result"]["working"] == false;
      },
      60s));
  ASSERT_FALSE(app.wait(0ms).has_value()) << "the quit was not held";
  if (update)
    test_support::write_file(released, "");

  json shown;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        shown = bridge_->call("view")["result"];
        return shown["working"] == false;
      },
      150s));
  said += child_->stderr_so_far();
  // An agent service that ignored the quit outlives it, and what it still uses is said to stay.
  const std::string message = shown["success"]["message"].is_string()
                                  ? shown["success"]["message"].get<std::string>()
                                  : std::string();
  if (update)
    EXPECT_EQ(message, kTrashed) << shown.dump() << "\n" << said;
  else
    EXPECT_TRUE(message.starts_with(kTrashed)) << shown.dump() << "\n" << said;
  EXPECT_NE(said.find("A copy of Caldermoss is already quitting on this data folder; this "
                      "request waits for it to end.\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("comes up"), std::string::npos) << said;
  EXPECT_TRUE(app.wait(0ms).has_value()) << "the uninstall went on beside the quitting copy";
  EXPECT_FALSE(fs::exists(bundle()));
  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
}

INSTANTIATE_TEST_SUITE_P(Holds, UninstallDuringAQuit,
                         ::testing::Values(Hold::update, Hold::agent_service), [](const auto& row) {
                           return std::string(row.param == Hold::update ? "HeldByAnUpdate"
                                                                        : "HeldByTheAgentService");
                         });

// The user opens the app again while the installed copy quits slowly (the start waits on that
// quit), then confirms an uninstall before the quit ends. The start is held just short of taking
// the claim when the quit ends, so the request's launch ends first: the uninstall waits for that
// start instead of removing the folder and the installation beside it, and once the start has
// come up says to quit it, leaving everything in place and never blaming a save.
TEST_F(UtilityBesideTheApp, AnUninstallDuringAQuitWaitsForAStartThatWaitedOnTheQuit) {
  for (const auto& lacking :
       {test_support::lacks_ptrace(), test_support::lacks_tracing_what_keeps_itself_from_it()}) {
    if (!lacking.empty())
      GTEST_SKIP() << lacking;
  }
  const fs::path released = box_.root() / "released";
  Child quitting({}, app_env({"DEV_SIDECAR_MODE=update-ack-when:" + released.string()}));
  auto bridge = Bridge::connect(box_.socket(), quitting);
  ASSERT_TRUE(bridge.has_value()) << quitting.stderr_text();
  app_harness::wait_healthy(*bridge);
  ASSERT_TRUE(test_support::eventually([&] {
    const auto status = bridge->call("get_runtime_setup_status");
    return status["ok"] == true && status["result"]["status"] == "ready";
  }));
  ASSERT_EQ(::kill(quitting.pid(), SIGTERM), 0);
  // The premise: the quit has begun and is held by its update.
  ASSERT_TRUE(test_support::eventually([&] {
    const auto lines = box_.stdin_lines();
    return !lines.empty() && lines.back().find("app.update.shutdown") != std::string::npos;
  })) << quitting.stderr_text();

  // Opened again: its program runs only once the tracer follows it, which holds it at its first
  // look at the claim's lock.
  const fs::path reopened_socket = box_.root() / "reopened.sock";
  std::vector<std::string> reopened_env = app_env({"CALDERMOSS_TEST_EXIT_DEADLINE_MS=4000"}, false);
  reopened_env.push_back("CALDERMOSS_HEADLESS_BRIDGE=" + reopened_socket.string());
  Child reopened(fs::path("/bin/sh"),
                 {"-c", "kill -STOP $$ && exec \"$0\"", app_harness::app_binary().string()},
                 reopened_env);
  ASSERT_TRUE(
      test_support::eventually([&] { return test_support::process_stopped(reopened.pid()); }));
  std::optional<syscall_hold::SyscallHold> held;
  held.emplace(reopened.pid(), "/.instance", syscall_hold::Calls::locks);
  ASSERT_TRUE(held->following());
  ASSERT_EQ(::kill(reopened.pid(), SIGCONT), 0);
  ASSERT_TRUE(test_support::eventually([&] { return held->held() > 0; }))
      << reopened.stderr_so_far();

  ASSERT_NO_FATAL_FAILURE(launch());
  EXPECT_EQ(bridge_->call("choose", {{"choice", "uninstall"}})["ok"], true);
  EXPECT_EQ(bridge_->call("confirm")["result"]["working"], true);
  std::string said;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        said += child_->stderr_so_far();
        return said.find("already quitting") != std::string::npos;
      },
      60s))
      << said;
  test_support::write_file(released, "");
  ASSERT_TRUE(quitting.wait(app_harness::kExitTimeout).has_value()) << "the quit did not end";

  // The request's launch has ended; the start that waited, not yet.
  const bool waited = test_support::eventually(
      [&] {
        said += child_->stderr_so_far();
        return said.find(
                   "A copy of Caldermoss is starting on this data folder; the action waits "
                   "for it.\n") != std::string::npos ||
               bridge_->call("view")["result"]["working"] == false;
      },
      60s);
  EXPECT_TRUE(waited);
  EXPECT_EQ(bridge_->call("view")["result"]["working"], true)
      << "the uninstall went on beside a start\n"
      << said << bridge_->call("view").dump();
  held.reset();

  const json shown = once_done();
  EXPECT_EQ(shown["failure"]["message"], "Quit the open copy of Caldermoss, then try again.")
      << shown.dump() << "\n"
      << said;
  EXPECT_TRUE(fs::exists(bundle()));
  EXPECT_TRUE(fs::exists(data_dir() / "caldermoss.db"));
  auto up = Bridge::connect(reopened_socket, reopened);
  ASSERT_TRUE(up.has_value()) << reopened.stderr_so_far();
  EXPECT_EQ(up->call("get_sidecar_health")["ok"], true);
  EXPECT_TRUE(maintenance::running::copy_runs_on(data_dir()).value_or(false));
  reopened.terminate();
  EXPECT_TRUE(reopened.wait(app_harness::kExitTimeout).has_value());
  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
}

// Where a start that took the data folder's claim is held while the uninstall finishes.
struct HeldStart {
  const char* name;
  syscall_hold::Calls calls;  // on the library's lock
};
void PrintTo(const HeldStart& row, std::ostream* out) {
  *out << row.name;
}

class UninstallBesideAStart : public UtilityBesideTheApp,
                              public ::testing::WithParamInterface<HeldStart> {};

// A start takes the claim while the uninstall, past its checks, cleans the folder, and reaches the
// library's lease only once the uninstall has removed the folder whole: the uninstall says what it
// did, the start comes up as the one copy, holding the claim at its name (or ends with a line of
// its own), a later start hands over to it, and the utility sees it run.
TEST_P(UninstallBesideAStart, LeavesOneCopyAtMostHoldingTheClaimAtItsName) {
  for (const auto& lacking :
       {test_support::lacks_ptrace(), test_support::lacks_tracing_what_keeps_itself_from_it()}) {
    if (!lacking.empty())
      GTEST_SKIP() << lacking;
  }
  const fs::path claim = data_dir() / ".instance";
  ASSERT_NO_FATAL_FAILURE(launch());
  // Held once it holds the library exclusively, before it has removed anything.
  std::optional<syscall_hold::SyscallHold> uninstall;
  uninstall.emplace(child_->pid(), "/caldermoss.db.writer.lock");
  ASSERT_TRUE(uninstall->following());
  EXPECT_EQ(bridge_->call("choose", {{"choice", "uninstall"}})["ok"], true);
  EXPECT_EQ(bridge_->call("confirm")["result"]["working"], true);
  ASSERT_TRUE(test_support::eventually([&] { return uninstall->held() > 0; }, 60s))
      << "the uninstall did not reach its cleaning";

  // The start's program runs only once the tracer follows it.
  Child start(fs::path("/bin/sh"),
              {"-c", "kill -STOP $$ && exec \"$0\"", app_harness::app_binary().string()},
              app_env({"CALDERMOSS_TEST_EXIT_DEADLINE_MS=4000"}));
  ASSERT_TRUE(test_support::eventually([&] { return test_support::process_stopped(start.pid()); }))
      << "the start did not wait to be followed";
  std::optional<syscall_hold::SyscallHold> held;
  held.emplace(start.pid(), "/library.lock", GetParam().calls);
  ASSERT_TRUE(held->following());
  ASSERT_EQ(::kill(start.pid(), SIGCONT), 0);
  std::string said;
  ASSERT_TRUE(test_support::eventually([&] { return held->held() > 0; }))
      << "the start made no call on the library's lock: " << start.stderr_so_far();
  // The premise: the start holds the claim on the file the uninstall is about to remove.
  ASSERT_TRUE(platform::detail::instance_claim_held(data_dir()).value_or(false));

  uninstall.reset();
  const json shown = once_done();
  // The start's watch may put its claim back while the uninstall finishes: then that file stays,
  // and is said to.
  const std::string claim_stayed = kTrashed + " These stayed in " + data_dir().string() +
                                   ": .instance. Remove them yourself if you no longer need them.";
  const bool put_back = shown["success"]["message"] == claim_stayed;
  EXPECT_TRUE(put_back || shown["success"]["message"] == kTrashed) << shown.dump();
  EXPECT_EQ(fs::exists(fs::symlink_status(claim)), put_back);
  // Nothing of the folder is left under the name the uninstall moved it aside to.
  const std::string aside = "." + data_dir().filename().string() + ".uninstalled-";
  for (const auto& entry : fs::directory_iterator(data_dir().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(aside)) << entry.path();
  held.reset();

  // It comes up on the folder it makes again, or ends saying why.
  auto reached = Bridge::connect(box_.socket(), start);
  said += start.stderr_so_far();
  std::cerr << "the start " << (reached ? "came up" : "ended")
            << (put_back ? ", its claim put back during the finish: " : ": ") << said << "\n";
  if (!reached) {
    const auto status = start.wait(app_harness::kExitTimeout);
    said += start.stderr_text();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0) << said;
    EXPECT_NE(*status, 101) << said;
    EXPECT_FALSE(said.empty());
    EXPECT_FALSE(platform::detail::instance_claim_held(data_dir()).value_or(false));
  } else {
    EXPECT_TRUE(test_support::eventually(
        [&] { return maintenance::running::copy_runs_on(data_dir()).value_or(false); }, 10s))
        << "the utility sees no copy beside the one that came up";
    Child later({}, app_env({}, false));
    const auto status = later.wait(20s);
    ASSERT_TRUE(status.has_value()) << "a second copy came up";
    const std::string later_said = later.stderr_text();
    EXPECT_EQ(*status, 0) << later_said;
    EXPECT_EQ(later_said.find("Caldermoss"), std::string::npos) << later_said;
    EXPECT_FALSE(start.wait(0ms).has_value()) << "the copy that came up ended";
    EXPECT_TRUE(maintenance::running::copy_runs_on(data_dir()).value_or(false));
    EXPECT_EQ(reached->call("get_sidecar_health")["ok"], true);
    said += start.stderr_so_far();
    EXPECT_EQ(said.find("took this data folder's claim"), std::string::npos) << said;
    // The utility asked again says so too, and leaves the folder to the copy.
    EXPECT_EQ(bridge_->call("footer")["ok"], true);
    EXPECT_EQ(child_->wait(60s), 0);
    ASSERT_NO_FATAL_FAILURE(launch());
    const json again = run("factory");
    EXPECT_EQ(again["failure"]["message"], "Quit the open copy of Caldermoss, then try again.")
        << again.dump();
    EXPECT_EQ(reached->call("get_sidecar_health")["ok"], true);
    start.terminate();
    ASSERT_TRUE(start.wait(app_harness::kExitTimeout).has_value());
  }
  EXPECT_EQ(bridge_->call("footer")["ok"], true);
  EXPECT_EQ(child_->wait(60s), 0);
}

INSTANTIATE_TEST_SUITE_P(Held, UninstallBesideAStart,
                         ::testing::Values(HeldStart{"BeforeItOpensTheLibrarysLock",
                                                     syscall_hold::Calls::any},
                                           HeldStart{"BetweenOpeningTheLibrarysLockAndTakingIt",
                                                     syscall_hold::Calls::locks}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace caldermoss::utility
