#include "window/window.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "maintenance/running/running.hpp"
#include "process/process.hpp"
#include "test_support/premise.hpp"
#include "test_support/process_limit.hpp"
#include "test_support/test_support.hpp"
#include "unix_socket/claim_record.hpp"
#include "unix_socket/instance_claim.hpp"

namespace caldermoss::utility::window {
namespace {

namespace fs = std::filesystem;
using app_harness::Bridge;
using app_harness::Child;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kHost = fs::path(CALDERMOSS_BIN_DIR) / "utility-window-host";
const std::string kErased =
    "The local database and history were deleted. Setup will open the next time you start "
    "Caldermoss.";
const std::string kQuitText = "Quit the open copy of Caldermoss, then try again.";

// A program that stays until it is stopped, to stand in for a running `app`.
process::Child run_until_stopped(const fs::path& program) {
  process::LaunchOptions options;
  options.executable = program;
  options.argv = {program.string(), "600"};
  auto child = process::Child::spawn(std::move(options));
  EXPECT_TRUE(child);
  return std::move(*child);
}

// An installation holding the window (with a stand-in core entry) and an `app`.
class UtilityWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::copy_file(kHost, bin_ / "caldermoss-utility");
    fs::copy_file("/bin/sleep", bin_ / "app");
  }

  std::vector<std::string> env(const std::string& outcome, bool with_bridge = true) const {
    std::vector<std::string> out = {
        "HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin",
        "HOST_RECORD=" + record().string(), "HOST_GATE=" + gate().string(),
        "HOST_OUTCOME=" + outcome,
    };
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      out.push_back(std::string("ASAN_OPTIONS=") + asan);
    if (with_bridge)
      out.push_back("CALDERMOSS_UTILITY_BRIDGE=" + socket().string());
    return out;
  }

  void launch(const std::string& outcome) {
    child_ = std::make_unique<Child>(bin_ / "caldermoss-utility", std::vector<std::string>{},
                                     env(outcome));
    auto connected = Bridge::connect(socket(), *child_);
    ASSERT_TRUE(connected);
    bridge_.emplace(std::move(*connected));
  }

  json press(std::string_view cmd, json args = json::object()) {
    json answer = bridge_->call(cmd, std::move(args));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["result"];
  }
  std::string refusal(std::string_view cmd, json args = json::object()) {
    json answer = bridge_->call(cmd, std::move(args));
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    return answer.value("error", "");
  }
  std::optional<json> settled() {
    return bridge_->wait_event(kViewEvent, [](const json& v) {
      return v["working"] == false && (!v["success"].is_null() || !v["failure"].is_null());
    });
  }

  fs::path socket() const { return dir_ / "u.sock"; }
  fs::path record() const { return dir_ / "record"; }
  fs::path gate() const { return dir_ / "gate"; }
  std::string recorded() const {
    return fs::exists(record()) ? test_support::read_file(record()) : "";
  }

  test_support::TempDir dir_ = test_support::short_temp_dir();
  fs::path bin_ = dir_ / "Applications" / "Caldermoss Utility.app" / "bin";
  std::unique_ptr<Child> child_;
  std::optional<Bridge> bridge_;
};

TEST_F(UtilityWindowTest, ActionRunsAwayFromTheWindowWhichHoldsEverythingBackUntilItEnds) {
  launch("1 " + kErased);
  struct stat st {};
  ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(press("choose", {{"choice", "factory"}})["sheet"]["title"], "Factory reset?");
  const json working = press("confirm");
  EXPECT_EQ(working["working"], true);
  EXPECT_TRUE(working["sheet"].is_null());
  ASSERT_TRUE(test_support::eventually([&] { return !recorded().empty(); }));
  EXPECT_EQ(recorded(), "2 0\n");

  // The action is blocked on the gate; the window still answers and refuses to go.
  const json shown = press("view");
  EXPECT_EQ(shown["footer"]["progress"], "Stopping active work and cleaning up\u2026");
  EXPECT_EQ(shown["window"]["closeEnabled"], false);
  EXPECT_EQ(refusal("quit"), "disabled");
  ::kill(child_->pid(), SIGTERM);  // refused like the Quit command
  // Refused once taken, while the action still runs: not left pending until it has ended.
  ASSERT_TRUE(test_support::eventually(
      [&] { return !app_harness::signal_in(child_->pid(), "ShdPnd", SIGTERM); }));
  EXPECT_EQ(refusal("footer"), "disabled");
  EXPECT_EQ(refusal("close"), "disabled");
  EXPECT_EQ(refusal("key", {{"key", "escape"}}), "disabled");
  EXPECT_EQ(refusal("choose", {{"choice", "settings"}}), "disabled");

  test_support::write_file(gate(), "");
  auto done = settled();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["success"]["message"], kErased);
  EXPECT_TRUE((*done)["list"].is_null());
  EXPECT_EQ((*done)["footer"]["button"]["label"], "Done");
  EXPECT_EQ(recorded(), "2 0\n");
  EXPECT_FALSE(child_->wait(0ms));

  press("footer");
  EXPECT_EQ(child_->wait(60s), 0);
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(UtilityWindowTest, FailureLeavesTheListForAnotherAttempt) {
  test_support::write_file(gate(), "");
  launch("0 " + kQuitText);
  press("choose", {{"choice", "uninstall"}});
  press("confirm");
  auto failed = settled();
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["failure"]["message"], kQuitText);
  EXPECT_EQ((*failed)["list"]["enabled"], true);

  press("choose", {{"choice", "settings"}});
  EXPECT_TRUE(press("confirm")["failure"].is_null());
  ASSERT_TRUE(test_support::eventually([&] { return recorded() == "3 0\n1 0\n"; })) << recorded();
}

// With room for the window's own threads and the connection's, but not the action's: the action
// is refused with why, the window stays for another try, and quits as asked. Never an abort. The
// user is the row's own, so that only the window's own threads count against its limit.
TEST(UtilityWindowAtTheProcessLimit, RefusesAnActionItHasNoThreadForAndStays) {
  const auto own = test_support::OwnUser::take();
  if (!own)
    GTEST_SKIP() << own.error();
  const uid_t limited_user = own->id();
  if (const auto lacking = test_support::lacks_another_user(limited_user); !lacking.empty())
    GTEST_SKIP() << lacking;
  const test_support::ReachableTemporaryRoot reachable;
  // Below /tmp, so the socket's path fits whatever TMPDIR the runner has.
  const test_support::TempDir dir = test_support::short_temp_dir();
  const fs::path host = dir.path() / "caldermoss-utility";
  fs::copy_file(kHost, host);
  const app_harness::AppUser user(limited_user);
  ASSERT_TRUE(user.give(dir.path()));
  const fs::path socket = dir.path() / "u.sock";
  process::LaunchOptions limited;
  limited.executable = host;
  limited.argv = {host.string()};
  limited.environment = {"HOME=" + (dir.path() / "home").string(), "PATH=/usr/bin:/bin",
                         "HOST_RECORD=" + (dir.path() / "record").string(),
                         "HOST_OUTCOME=1 " + kErased,
                         "CALDERMOSS_UTILITY_BRIDGE=" + socket.string()};
  // Its main thread, the signal watch, the acceptor and one connection's reader.
  test_support::under_process_limit(limited, test_support::limit_leaving(limited_user, 4));
  std::vector<std::string> args = {"--reuid=" + std::to_string(limited_user),
                                   "--regid=" + std::to_string(limited_user), "--clear-groups"};
  for (const auto& word : test_support::parent_death_arguments("TERM"))
    args.push_back(word);
  args.push_back("--");
  args.push_back("/usr/bin/prlimit");
  args.insert(args.end(), std::next(limited.argv.begin()), limited.argv.end());
  Child window(fs::path("/usr/bin/setpriv"), args, limited.environment);
  auto bridge = Bridge::connect(socket, window, limited_user);
  ASSERT_TRUE(bridge) << window.stderr_text();

  EXPECT_EQ(bridge->call("choose", {{"choice", "factory"}})["ok"], true);
  EXPECT_EQ(bridge->call("confirm")["ok"], true);
  const auto failed = bridge->wait_event(
      kViewEvent, [](const json& v) { return v["working"] == false && !v["failure"].is_null(); });
  ASSERT_TRUE(failed) << window.stderr_text();
  EXPECT_EQ((*failed)["failure"]["message"], std::string(kActionProcessLimit));
  EXPECT_EQ((*failed)["list"]["enabled"], true);
  EXPECT_FALSE(fs::exists(dir.path() / "record")) << "the action ran";
  EXPECT_EQ(bridge->call("quit")["ok"], true);
  EXPECT_EQ(window.wait(60s), 0) << window.stderr_text();
}

// The action hears that the app runs when a copy holds the claim of the user's data folder, and
// only then: a process that runs the installation's `app` without holding it does not count.
TEST_F(UtilityWindowTest, AppHoldingTheDataFolderIsToldToTheAction) {
  test_support::write_file(gate(), "");
  const fs::path data = dir_ / "home" / ".local" / "share" / "com.tallowbrink.caldermoss.forvale";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  launch("0 " + kQuitText);
  std::string expected;
  const auto ask = [&](bool running) {
    press("choose", {{"choice", "settings"}});
    press("confirm");
    expected += running ? "1 1\n" : "1 0\n";
    EXPECT_TRUE(test_support::eventually([&] { return recorded() == expected; })) << recorded();
    EXPECT_TRUE(test_support::eventually([&] { return press("view")["working"] == false; }));
  };
  {
    SCOPED_TRACE("the installation's app running, the folder free");
    auto running = run_until_stopped(bin_ / "app");
    ask(false);
  }
  {
    SCOPED_TRACE("the folder's claim held");
    auto claim = platform::detail::open_instance_claim(data);
    ASSERT_TRUE(claim);
    ASSERT_TRUE(platform::detail::take_instance_claim(claim->get()).value_or(false));
    // A copy's record, of this process, which runs.
    ASSERT_TRUE(
        platform::detail::write_instance_claim(claim->get(), platform::detail::claim_text("")));
    ask(true);
  }
  SCOPED_TRACE("let go again");
  ask(false);
}

TEST_F(UtilityWindowTest, EveryClientSeesTheChangesAndWrongCallsChangeNothing) {
  launch("1 " + kErased);
  auto other = Bridge::connect(socket(), *child_);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->call("view")["ok"], true);  // connected and served before the change

  EXPECT_EQ(refusal("confirm"), "not shown");
  EXPECT_EQ(refusal("choose", {{"choice", "everything"}}), "unknown choice");
  EXPECT_EQ(refusal("erase"), "unknown command");
  press("choose", {{"choice", "uninstall"}});

  auto seen = other->wait_event(kViewEvent, [](const json& v) { return !v["sheet"].is_null(); });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["sheet"]["title"], "Uninstall Caldermoss?");
  EXPECT_EQ(press("key", {{"key", "return"}})["sheet"], nullptr);
  EXPECT_EQ(recorded(), "");
}

struct Leaving {
  const char* cmd;
  json args;
};

void PrintTo(const Leaving& way, std::ostream* out) {
  if (way.cmd == nullptr)
    *out << "SIGTERM";
  else
    *out << way.cmd << (way.args.empty() ? "" : " " + way.args.dump());
}

class UtilityWindowLeaveTest : public UtilityWindowTest,
                               public ::testing::WithParamInterface<Leaving> {};

TEST_P(UtilityWindowLeaveTest, IdleWindowQuitsWithStatusZero) {
  launch("1 " + kErased);
  if (GetParam().cmd)
    bridge_->call(GetParam().cmd, GetParam().args);
  else
    ::kill(child_->pid(), SIGTERM);
  EXPECT_EQ(child_->wait(60s), 0);
  EXPECT_FALSE(fs::exists(socket()));
}

INSTANTIATE_TEST_SUITE_P(Ways, UtilityWindowLeaveTest,
                         ::testing::Values(Leaving{"quit", json::object()},
                                           Leaving{"close", json::object()},
                                           Leaving{"footer", json::object()},
                                           Leaving{"key", {{"key", "escape"}}},
                                           Leaving{nullptr, json::object()}));  // SIGTERM

// Started as a shell starts a background job, with SIGINT ignored: a Ctrl-C meant for the shell
// leaves the window up, and SIGTERM still quits it.
TEST_F(UtilityWindowTest, AnInterruptIgnoredOnEntryStaysIgnored) {
  child_ = std::make_unique<Child>(
      "/bin/sh",
      std::vector<std::string>{"-c", "trap '' INT; exec \"$0\"", (bin_ / "caldermoss-utility")},
      env("1 " + kErased));
  auto connected = Bridge::connect(socket(), *child_);
  ASSERT_TRUE(connected);
  bridge_.emplace(std::move(*connected));
  ::kill(child_->pid(), SIGINT);
  EXPECT_EQ(press("choose", {{"choice", "settings"}})["sheet"]["title"], "Reset settings?");
  ::kill(child_->pid(), SIGTERM);
  EXPECT_EQ(child_->wait(60s), 0);
}

TEST_F(UtilityWindowTest, WithoutItsBridgeTheUtilitySaysItHasNoDisplay) {
  Child child(bin_ / "caldermoss-utility", {}, env("1 ", false));
  EXPECT_EQ(child.wait(60s), 1);
  EXPECT_EQ(child.stderr_text(), std::string(kNoDisplay) + "\n");
}

// Any socket path the system takes is taken (107 bytes and the NUL); a longer one, and a folder
// the socket cannot be made in, are refused with the path and what failed.
TEST_F(UtilityWindowTest, ItsSocketIsTakenAtEveryPathThatFitsAndOtherwiseRefusedByName) {
  const std::string& root = dir_.path().native();
  if (root.size() + 2 > 99)
    GTEST_SKIP() << "the temporary folder's path leaves no room for a 99-byte socket path";
  const auto path_of_length = [&](std::size_t bytes) {
    return dir_.path() / std::string(bytes - root.size() - 1, 's');
  };
  for (const std::size_t bytes : {99u, 107u}) {
    const fs::path fits = path_of_length(bytes);
    auto environment = env("1 ", false);
    environment.push_back("CALDERMOSS_UTILITY_BRIDGE=" + fits.string());
    Child child(bin_ / "caldermoss-utility", {}, environment);
    auto bridge = Bridge::connect(fits, child);
    ASSERT_TRUE(bridge) << bytes << ": " << child.stderr_text();
    EXPECT_EQ(bridge->call("view")["ok"], true) << bytes;
    bridge->call("quit");
    EXPECT_EQ(child.wait(60s), 0) << bytes;
    EXPECT_FALSE(fs::exists(fits)) << bytes;
  }

  const fs::path read_only = dir_ / "read-only";
  fs::create_directory(read_only);
  const fs::path too_long = path_of_length(108);
  const fs::path missing = dir_ / "missing";
  const bool root_user = ::geteuid() == 0;
  // Root writes through mode bits: it sees the folder through a read-only bind in a mount
  // namespace of the utility's own, which ends with it. Root that may not mount has no read-only
  // folder.
  const std::string no_mounts = root_user ? test_support::lacks_mounting() : "";
  const bool private_mounts = root_user && no_mounts.empty();
  struct Refused {
    fs::path socket;
    std::string refusal;
  };
  std::vector<Refused> refused = {
      {too_long, fmt::format("the socket path {} is too long (108 bytes; at most 107 fit)",
                             too_long.string())},
      {missing / "u.sock", fmt::format("could not make a private folder for the socket in {}: {}",
                                       missing.string(), std::strerror(ENOENT))},
      {read_only / "u.sock",
       fmt::format("could not make a private folder for the socket in {}: {}", read_only.string(),
                   std::strerror(root_user ? EROFS : EACCES))},
  };
  if (root_user && !private_mounts)
    refused.pop_back();
  if (!root_user)
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  for (const auto& row : refused) {
    auto environment = env("1 ", false);
    environment.push_back("CALDERMOSS_UTILITY_BRIDGE=" + row.socket.string());
    const fs::path utility = bin_ / "caldermoss-utility";
    std::unique_ptr<Child> child;
    if (root_user && row.socket.parent_path() == read_only) {
      child = std::make_unique<Child>(
          "/usr/bin/unshare",
          std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c",
                                   R"(mount --bind -o ro "$0" "$0" && exec "$1")",
                                   read_only.string(), utility.string()},
          environment);
    } else {
      child = std::make_unique<Child>(utility, std::vector<std::string>{}, environment);
    }
    EXPECT_EQ(child->wait(60s), 1) << row.socket;
    EXPECT_EQ(child->stderr_text(), row.refusal + "\n");
  }
  fs::permissions(read_only, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(read_only));
  if (root_user && !private_mounts)
    GTEST_SKIP() << "the read-only folder's row " << no_mounts;
}

// Whether the app runs is asked of the data folder's claim alone: a lock anyone takes on the
// program's folder, by this user or by another, says nothing either way, and asking never keeps
// a start from its claim.
TEST(UtilityAppRunningTest, OnlyTheDataFoldersClaimCounts) {
  app_harness::Sandbox box;
  EXPECT_EQ(maintenance::running::copy_runs_on(box.data_dir()), false) << "no folder yet";
  const fs::path bin = app_harness::app_binary().parent_path();
  // A process of this user holding a lock on the program's folder, with no app running.
  process::LaunchOptions holder;
  holder.executable = "/usr/bin/flock";
  holder.argv = {"flock", "-s", bin.string(), "/bin/sleep", "60"};
  auto held = process::Child::spawn(std::move(holder));
  ASSERT_TRUE(held);
  ASSERT_TRUE(test_support::eventually(
      [&] { return std::system(("flock -n -x '" + bin.string() + "' true").c_str()) != 0; }));
  EXPECT_EQ(maintenance::running::copy_runs_on(box.data_dir()), false);
  held->kill();

  // Another user's exclusive lock on that folder, taken before the app starts.
  std::optional<process::Child> other;
  const std::string lacking = test_support::lacks_another_user(4242);
  if (lacking.empty()) {
    const app_harness::AppUser user(4242);
    process::LaunchOptions options;
    options.executable = "/usr/bin/flock";
    options.argv = {"/usr/bin/flock", "-x", bin.string(), "/bin/sleep", "60"};
    auto spawned = user.spawn(std::move(options));
    ASSERT_TRUE(spawned);
    other.emplace(std::move(*spawned));
    // The premise: the folder is locked out from under this user.
    ASSERT_TRUE(test_support::eventually([&] {
      return std::system(("flock -n -s '" + bin.string() + "' true").c_str()) != 0;
    })) << "the other user could not lock the program's folder";
  }
  for (int start = 0; start < 2; ++start) {
    app_harness::Child app({}, box.env());
    auto bridge = app_harness::Bridge::connect(box.socket(), app);
    ASSERT_TRUE(bridge.has_value()) << app.stderr_text();
    EXPECT_EQ(maintenance::running::copy_runs_on(box.data_dir()), true) << "start " << start;
    app_harness::stop_cleanly(app);
    EXPECT_EQ(maintenance::running::copy_runs_on(box.data_dir()), false) << "start " << start;
  }
  if (other)
    other->kill();
  if (!lacking.empty())
    GTEST_SKIP() << "the row of another user's lock " << lacking;
}

// A copy whose file has since been replaced (an update under it) still holds its folder.
TEST(UtilityAppRunningTest, CountsACopyWhoseFileWasReplaced) {
  app_harness::Sandbox box;
  test_support::TempDir dir;
  const fs::path app = dir / "bin" / "app";
  fs::create_directories(app.parent_path());
  fs::copy_file(app_harness::app_binary(), app);
  app_harness::Child copy(app, {}, box.env());
  ASSERT_TRUE(test_support::eventually(
      [&] { return maintenance::running::copy_runs_on(box.data_dir()) == true; }, 60s))
      << copy.stderr_text();
  fs::copy_file("/bin/true", app.parent_path() / "new");
  fs::rename(app.parent_path() / "new", app);
  EXPECT_EQ(maintenance::running::copy_runs_on(box.data_dir()), true);
  copy.terminate();
  ASSERT_TRUE(copy.wait(60s).has_value());
  EXPECT_EQ(maintenance::running::copy_runs_on(box.data_dir()), false);
}

// copy_runs_on(data) asked by a process of `user`: nothing when that process could not tell.
std::optional<bool> copy_runs_as(uid_t user, const fs::path& data) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(user, user, user) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresuid(user, user, user) != 0)
      std::_Exit(2);
    const auto runs = maintenance::running::copy_runs_on(data);
    std::_Exit(!runs ? 3 : *runs ? 1 : 0);
  }
  if (pid < 0)
    return std::nullopt;
  int status = -1;
  const bool ended = test_support::eventually(
      [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
  if (!ended) {
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
    return std::nullopt;
  return WEXITSTATUS(status) == 1;
}

// The real `app` keeps its process out of its user's other processes' reach; an ordinary user's
// utility still learns that it runs, from the folder.
TEST(UtilityAppRunningTest, AsAUserCountsACopyOfTheRealAppThatHidesItsProcess) {
  constexpr uid_t kUser = 4242;
  if (const auto lacking = test_support::lacks_another_user(kUser); !lacking.empty())
    GTEST_SKIP() << lacking;
  const app_harness::AppUser user(kUser);
  // The user reaches its sandbox from below a folder it may pass through.
  const test_support::ReachableTemporaryRoot reachable;
  app_harness::Sandbox box;
  ASSERT_TRUE(user.give(box.root()));
  EXPECT_EQ(copy_runs_as(kUser, box.data_dir()), false);
  app_harness::Child app(user, {}, box.env());
  auto bridge = app_harness::Bridge::connect(box.socket(), app, kUser);
  ASSERT_TRUE(bridge.has_value()) << app.stderr_text();
  // Which program runs is read where its link leads.
  if (const auto lacking = test_support::lacks_tracing(app.pid(), "exe"); !lacking.empty()) {
    app_harness::stop_cleanly(app);
    GTEST_SKIP() << lacking;
  }
  // The premise: it runs hidden from its user.
  ASSERT_TRUE(test_support::eventually(
      [&] { return app_harness::runs_hidden(app.pid(), app_harness::app_binary()); }));
  EXPECT_EQ(copy_runs_as(kUser, box.data_dir()), true);
  app_harness::stop_cleanly(app);
  EXPECT_EQ(copy_runs_as(kUser, box.data_dir()), false);
}

TEST(UtilityOutcomeTest, CoreSentenceBecomesText) {
  EXPECT_EQ(outcome_of("ok \xff", 4, 1).message, "ok \xef\xbf\xbd");
  EXPECT_TRUE(outcome_of("ok", 2, 1).success);
  EXPECT_FALSE(outcome_of("ok", 2, 0).success);
  EXPECT_EQ(outcome_of(nullptr, 0, 0).message, "");
}

}  // namespace
}  // namespace caldermoss::utility::window
