// What a start of the real `app` leaves of an earlier run, and how its agent service is named.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "process/process.hpp"
#include "shell/abandoned_temporaries/abandoned_temporaries.hpp"
#include "shell/helper_modes/helper_modes.hpp"
#include "test_support/fuse_mount.hpp"
#include "test_support/premise.hpp"
#include "test_support/process_limit.hpp"
#include "test_support/test_support.hpp"
#include "unix_socket/claim_record.hpp"
#include "unix_socket/instance_claim.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::app_harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using AppStart = BridgedAppTest;

// A write killed half-way leaves a temporary file of the very shape below; the next start
// removes those of our record directories and nothing of the trees beside them.
TEST_F(AppStart, RemovesTemporariesThatKilledWritesLeftInRecordDirectories) {
  const fs::path data = box.data_dir();
  const std::vector<fs::path> abandoned = {
      "managed-runtime/.runtime-state-AbCdEfGhIj.tmp",
      "managed-runtime/repair-journal/key/.tmpSlot01/.runtime-state-QwErTyUiOp.tmp",
      "project-imports-native/processes/claims/job/.tmpAbC123",
  };
  const std::vector<fs::path> kept = {
      "managed-runtime/versions/.runtime-state-ZxCvBnMaSd.tmp",
      "managed-runtime/.runtime-state-Short.tmp",
      "project-imports-native/processes/marker/payload/home/.tmpHome01",
      "project-imports-native/copy/.tmpCopy01",
  };
  for (const auto& group : {abandoned, kept}) {
    for (const auto& relative : group) {
      fs::create_directories(data / relative.parent_path());
      std::ofstream(data / relative) << "{\"partial\":";
      fs::permissions(data / relative, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // Owner-only, as the application makes its directories.
  fs::permissions(data, fs::perms::owner_all);
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_directory())
      fs::permissions(entry.path(), fs::perms::owner_all);
  }
  // The killed run ended before this start: a file changed within the clock tick the start is
  // read in could be this run's own, and is kept.
  ASSERT_TRUE(test_support::file_times_move_on());

  // A helper of another row that hides its files from this user holds the sweep off, as it must:
  // such a start proves nothing either way. Looked for from before the start until the files are
  // gone, as the sweep runs once, at a moment of the start's own.
  test_support::Sighting held([] { return abandoned_temporaries::held_off(); });
  ASSERT_NO_FATAL_FAILURE(start_bridged({}));
  const bool removed = test_support::eventually(
      [&] {
        for (const auto& relative : abandoned) {
          if (fs::exists(fs::symlink_status(data / relative)))
            return false;
        }
        return true;
      },
      std::chrono::seconds(20));
  if (held.stop() && !removed)
    GTEST_SKIP() << "needs no hidden helper of this user beside the start (another row's guard "
                    "child or Docker owner ran)";
  EXPECT_TRUE(removed) << "a temporary of a killed write is still there";
  for (const auto& relative : kept)
    EXPECT_TRUE(fs::exists(data / relative)) << relative;
  EXPECT_TRUE(fs::is_directory(data / "managed-runtime/repair-journal/key/.tmpSlot01"));
}

// `make run` from another session (ssh, `su -`) while a copy runs: its launch goes to that copy, so
// the script says so and prints no bridge of its own, which this start never makes.
TEST_F(AppStart, RunAppFromAnotherSessionSaysTheRunningCopyTookTheLaunch) {
  ASSERT_NO_FATAL_FAILURE(start_bridged({}));
  const test_support::TempDir session;
  fs::permissions(session.path(), fs::perms::owner_all);
  std::vector<std::string> environment;
  for (const std::string& entry : box.env(false)) {
    if (!entry.starts_with("XDG_RUNTIME_DIR="))
      environment.push_back(entry);
  }
  environment.push_back("XDG_RUNTIME_DIR=" + session.path().string());
  process::LaunchOptions options;
  options.executable = "/bin/sh";
  options.argv = {"sh", std::string(CALDERMOSS_SOURCE_DIR) + "/scripts/run-app",
                  fs::path(CALDERMOSS_BIN_DIR).parent_path().string()};
  options.environment = std::move(environment);
  options.out = process::Stdio::pipe();
  options.err = process::Stdio::pipe();
  auto ran = process::run(std::move(options), {.time_limit = std::chrono::seconds(120)});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->status.code, std::optional<int>(0)) << ran->stderr_text;
  EXPECT_EQ(ran->stdout_text,
            "Caldermoss is starting headless with the development agent service.\n"
            "A copy of Caldermoss that already runs on this data folder took the launch; its "
            "window\nbridge is the one printed where that copy was started.\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(session.path() / "caldermoss-bridge.sock")));
  EXPECT_EQ(bridge_->call("get_sidecar_health")["ok"], true) << "the running copy answers still";
}

// `make run` through `su` keeps the other user's XDG_RUNTIME_DIR, in which root may write, but a
// bridge of root's there is out of that user's reach: the bridge goes to a folder of root's own,
// and the banner gives its commands through `sudo` where sudo started it, as they work from that
// user's shell.
TEST_F(AppStart, RunAppAsRootForAnotherUserKeepsItsBridgeOutOfThatUsersRuntimeFolder) {
  if (!test_support::may_give_files_away())
    GTEST_SKIP() << "needs root, to run make run as root from another user's session";
  const auto own = test_support::OwnUser::take();
  if (!own)
    GTEST_SKIP() << own.error();
  const test_support::TempDir session = test_support::short_temp_dir();
  fs::permissions(session.path(), fs::perms::owner_all);
  ASSERT_EQ(::chown(session.path().c_str(), own->id(), own->id()), 0);
  const test_support::TempDir tmp = test_support::short_temp_dir();
  std::vector<std::string> environment;
  for (const std::string& entry : box.env(false)) {
    if (!entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("TMPDIR="))
      environment.push_back(entry);
  }
  environment.push_back("XDG_RUNTIME_DIR=" + session.path().string());
  environment.push_back("TMPDIR=" + tmp.path().string());
  environment.push_back("SUDO_UID=" + std::to_string(own->id()));
  environment.push_back("SUDO_USER=someone");
  Child run(
      "/bin/sh",
      {"-c", "exec sh \"$0\" \"$1\" >&2", std::string(CALDERMOSS_SOURCE_DIR) + "/scripts/run-app",
       fs::path(CALDERMOSS_BIN_DIR).parent_path().string()},
      environment);
  std::string said;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        said += run.stderr_so_far();
        return said.find("Press Ctrl-C to quit.") != std::string::npos || run.wait(0ms).has_value();
      },
      60s))
      << said;
  const fs::path socket = tmp.path() / "caldermoss-bridge-0" / "caldermoss-bridge.sock";
  const std::string call =
      "  sudo " + std::string(CALDERMOSS_SOURCE_DIR) + "/scripts/bridge-call " + socket.string();
  EXPECT_NE(said.find("Its window bridge listens on " + socket.string() + "\n"), std::string::npos)
      << said;
  EXPECT_NE(said.find("It is root's: from the other shells of someone, call it through sudo.\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(call + " get_sidecar_health\n"), std::string::npos) << said;
  EXPECT_NE(said.find(call + " --events\n"), std::string::npos) << said;
  EXPECT_TRUE(fs::is_empty(session.path())) << "the bridge went to the other user's folder";
  auto bridge = Bridge::connect(socket, run);
  ASSERT_TRUE(bridge.has_value()) << said;
  EXPECT_EQ(bridge->call("get_sidecar_health")["ok"], true);
  run.terminate();
  EXPECT_TRUE(run.wait(kExitTimeout).has_value());
}

// `make run` knows its app's bridge by the process that listens on it, never by what is at the
// path (a killed run's socket, or a new one under that socket's inode): here its app waits for a
// copy still starting while another program's socket takes the bridge's path, and the launch then
// goes to that copy. The script prints no bridge and says that the running copy took the launch.
TEST_F(AppStart, RunAppTakesNoSocketButItsOwnAppsForItsBridge) {
  const test_support::TempDir session = test_support::short_temp_dir();
  fs::permissions(session.path(), fs::perms::owner_all);
  // The copy this process stands in for: the claim held, its record without a socket yet.
  fs::create_directories(box.data_dir());
  fs::permissions(box.data_dir(), fs::perms::owner_all);
  auto claim = platform::detail::open_instance_claim(box.data_dir());
  ASSERT_TRUE(claim) << claim.error().message;
  ASSERT_TRUE(platform::detail::take_instance_claim(claim->get()).value_or(false));
  ASSERT_TRUE(
      platform::detail::write_instance_claim(claim->get(), platform::detail::claim_text("")));

  std::vector<std::string> environment;
  for (const std::string& entry : box.env(false)) {
    if (!entry.starts_with("XDG_RUNTIME_DIR="))
      environment.push_back(entry);
  }
  environment.push_back("XDG_RUNTIME_DIR=" + session.path().string());
  // Its standard output to the pipe the harness reads, with the app's standard error.
  Child run(
      "/bin/sh",
      {"-c", "exec sh \"$0\" \"$1\" >&2", std::string(CALDERMOSS_SOURCE_DIR) + "/scripts/run-app",
       fs::path(CALDERMOSS_BIN_DIR).parent_path().string()},
      environment);
  std::string said;
  ASSERT_TRUE(test_support::eventually([&] {
    said += run.stderr_so_far();
    return said.find("still starting") != std::string::npos || run.wait(0ms).has_value();
  })) << said;
  ASSERT_FALSE(run.wait(0ms).has_value()) << "the premise: its app waits\n" << said;

  auto other = platform::detail::listen_private(session.path() / "caldermoss-bridge.sock");
  ASSERT_TRUE(other) << other.error().message;
  const fs::path copy_socket = box.root() / "copy.instance";
  auto listening = platform::detail::listen_private(copy_socket);
  ASSERT_TRUE(listening) << listening.error().message;
  ASSERT_TRUE(platform::detail::write_instance_claim(claim->get(),
                                                     platform::detail::claim_text(copy_socket)));
  // Takes the launch as the copy would.
  {
    pollfd ready{listening->get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << said << run.stderr_so_far();
    const unique_fd::UniqueFd peer(::accept4(listening->get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[4096];
    ASSERT_TRUE(peer && ::recv(peer.get(), buf, sizeof buf, 0) > 0);
    ASSERT_EQ(::send(peer.get(), "ok\n", 3, MSG_NOSIGNAL), 3);
  }
  EXPECT_EQ(run.wait(kExitTimeout), std::optional<int>(0));
  said += run.stderr_text();
  EXPECT_EQ(said.find("Its window bridge listens on"), std::string::npos) << said;
  EXPECT_NE(
      said.find("A copy of Caldermoss that already runs on this data folder took the launch;"),
      std::string::npos)
      << said;
}

// ps and top name the agent service by its program, not by the descriptor it was started from.
TEST_F(AppStart, TheAgentServiceRunsUnderItsProgramName) {
  ASSERT_NO_FATAL_FAILURE(start_bridged({}));
  const auto services = agent_services_of(child_->pid());
  ASSERT_EQ(services.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(services[0]);
  const std::string cmdline = test_support::read_file(proc + "/cmdline");
  EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), "caldermoss-sidecar");
  EXPECT_EQ(test_support::read_file(proc + "/comm"), "caldermoss-side\n");
}

// A data folder on FUSE (sshfs, bindfs, an encrypted folder): this kernel keeps that file
// system's leases as it keeps a disk's, so the start's sweep learns from it who holds a
// temporary, whatever /proc shows of the holder. A process that keeps its open files to itself,
// as every helper of the app does, keeps the temporary it holds; one nobody holds beside it goes,
// a hidden guard child running or not.
class AFuseDataFolder : public AgentServiceTest {};

TEST_F(AFuseDataFolder, KeepsATemporaryAHiddenProcessHoldsAndRemovesAFreeOne) {
  constexpr uid_t kUser = 4242;
  // The app's user may not list the holder's open files: root may.
  if (const auto lacking = test_support::lacks_another_user(kUser); !lacking.empty())
    GTEST_SKIP() << lacking;
  struct Row {
    const char* what;
    std::string_view role;  // the holder's first argument, which its user's processes read
  };
  const Row rows[] = {
      {"a program that hides its open files", "--hold"},
      {"a guard child of the app", helper_modes::kProjectImportProcessGuard},
  };
  const test_support::ReachableTemporaryRoot reachable;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sandbox box;
    AppUser user(kUser);
    const fs::path disk = box.root() / "disk";
    const fs::path jobs = fs::relative(box.data_dir(), box.root() / "data") /
                          "project-imports-native/processes/claims/job";
    fs::create_directories(disk / jobs);
    for (fs::path dir = disk / jobs; dir != box.root(); dir = dir.parent_path())
      fs::permissions(dir, fs::perms::owner_all);
    for (const char* name : {".tmpHeld01", ".tmpFree01"}) {
      test_support::write_file(disk / jobs / name, "{\"partial\":");
      fs::permissions(disk / jobs / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::create_directory(box.root() / "data");
    ASSERT_TRUE(user.give(box.root()));
    auto mount = test_support::FuseMount::bind(disk, box.root() / "data");
    if (!mount)
      GTEST_SKIP() << mount.error();
    if (const auto lacking = test_support::lacks_leases(box.data_dir()); !lacking.empty())
      GTEST_SKIP() << lacking;
    const fs::path held = box.data_dir() / "project-imports-native/processes/claims/job/.tmpHeld01";
    const fs::path free = held.parent_path() / ".tmpFree01";
    ASSERT_TRUE(test_support::file_times_move_on());

    process::LaunchOptions hold;
    hold.executable = fs::path(CALDERMOSS_BIN_DIR) / "hidden_holder";
    hold.argv = {"hidden_holder", std::string(row.role), held.string()};
    hold.in = process::Stdio::pipe();
    hold.out = process::Stdio::pipe();
    auto holder = user.spawn(std::move(hold));
    ASSERT_TRUE(holder.has_value()) << holder.error().message;
    const auto said = holder->next(
        async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(20)));
    ASSERT_TRUE(said && said->kind == process::Output::Kind::stdout_bytes &&
                said->bytes == "held\n")
        << "the holder could not open the file as its user";

    Child app(user, {}, box.env());
    auto bridge = Bridge::connect(box.socket(), app, user.id());
    ASSERT_TRUE(bridge.has_value()) << app.stderr_text();
    EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(free); }, 20s))
        << "the sweep removed nothing";
    EXPECT_TRUE(fs::exists(held)) << "the sweep removed a temporary a live process holds";
    stop_cleanly(app);
  }
}

}  // namespace
}  // namespace caldermoss::app_harness
