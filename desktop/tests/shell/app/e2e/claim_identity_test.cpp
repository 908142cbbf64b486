// The claim counts only while the file a copy holds is the file at `.instance` in its data folder:
// whatever is done to the file or the folder under the real `app`, one copy serves the folder, a
// later start hands its launch over or ends with the line that is true, and the utility's "does a
// copy run" says yes while one serves it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "maintenance/lease/lease.hpp"
#include "maintenance/running/running.hpp"
#include "process/process.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"
#include "unix_socket/instance_claim.hpp"

namespace caldermoss::app_harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using AgentService = AgentServiceTest;

constexpr auto kHandOver = 20s;

// Whether the utility would say that a copy runs on the box's data folder.
bool utility_sees_a_copy(const Sandbox& box) {
  return maintenance::running::copy_runs_on(box.data_dir()).value_or(false);
}

void make_private(const fs::path& file, const std::string& text) {
  test_support::write_file(file, text);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

// A later start on the box's folder hands over to the copy running there and ends 0.
void expect_a_later_start_hands_over(const Sandbox& box, std::string_view what) {
  Child later({}, box.env(false));
  const auto status = later.wait(kHandOver);
  std::cerr << what << ": a later start ended " << status.value_or(-1) << "\n";
  ASSERT_TRUE(status.has_value()) << "a second copy came up";
  EXPECT_EQ(*status, 0) << later.stderr_text();
}

// `cp -a from to`. A file the copy writes meanwhile may vanish under cp, which then ends 1 having
// copied the rest: the claim's file is what matters, and each row checks that it came.
void copy_folder(const fs::path& from, const fs::path& to) {
  process::LaunchOptions cp;
  cp.executable = fs::path("/bin/cp");
  cp.argv = {"cp", "-a", from.string(), to.string()};
  (void)process::run(std::move(cp));
}

// Whether `done` came about within a few seconds, and when.
struct Ended {
  bool done = false;
  std::chrono::milliseconds took{};
};
Ended ended_by(const std::function<bool()>& done) {
  const auto from = std::chrono::steady_clock::now();
  const bool held = test_support::eventually(done, 10s);
  return {held, std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - from)};
}

// The copy still runs and answers, has said nothing of another copy or program, and quits.
void expect_it_served_on_saying_nothing(Child& first, Bridge& bridge) {
  EXPECT_FALSE(first.wait(0ms).has_value()) << "the first one runs on";
  EXPECT_EQ(bridge.call("get_sidecar_health")["ok"], true);
  const std::string said = first.stderr_text();
  EXPECT_EQ(said.find("Another copy of Caldermoss"), std::string::npos) << said;
  EXPECT_EQ(said.find("Another program"), std::string::npos) << said;
  first.terminate();
  EXPECT_TRUE(first.wait(kExitTimeout).has_value()) << "the app did not exit";
}

// The box's environment without the bridge, as a session whose runtime folder is `runtime` (made
// private here) starts the app.
std::vector<std::string> env_of_another_session(const Sandbox& box, const fs::path& runtime) {
  EXPECT_TRUE(fs::create_directory(runtime));
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  auto env = box.env(false);
  for (auto& entry : env)
    if (entry.starts_with("XDG_RUNTIME_DIR="))
      entry = "XDG_RUNTIME_DIR=" + runtime.string();
  return env;
}

// What is done to the claim's file, or to its folder, under a copy that serves it.
struct Change {
  const char* name;
  // Given the data folder's real path and the sandbox's root; may skip by returning a reason.
  std::function<std::string(const fs::path& data, const fs::path& root)> make;
  // False where the folder the copy writes by path is no longer the one it kept its records in:
  // its quit cannot confirm them, and says so.
  bool quits_cleanly = true;
};

// Renamed aside and back, then `then` is done to the file: the copy follows its folder by path.
Change aside_and_back(const char* name, std::function<void(const fs::path&)> then) {
  return {name, [then = std::move(then)](const fs::path& data, const fs::path&) {
            const fs::path aside = data.parent_path() / "aside";
            fs::rename(data, aside);
            // The copy may make its folder again by path in between: that one goes aside then.
            int back =
                ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, data.c_str(), RENAME_NOREPLACE);
            if (back != 0 && errno == EEXIST)
              back = ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, data.c_str(), RENAME_EXCHANGE);
            EXPECT_EQ(back, 0) << std::strerror(errno);
            then(data / ".instance");
            return std::string();
          }};
}

// Each change under a running copy: the copy takes the claim on what is at the name now, the
// utility sees it run, a later start hands over, and the copy serves on.
TEST_F(AgentService, WhateverIsDoneToTheClaimUnderACopyItStaysTheOneCopy) {
  const std::vector<Change> changes = {
      aside_and_back("the folder renamed aside and back, the file removed",
                     [](const fs::path& claim) { fs::remove(claim); }),
      aside_and_back("the folder renamed aside and back, the file emptied",
                     [](const fs::path& claim) { fs::resize_file(claim, 0); }),
      {"the folder moved aside and a copy put in its place",
       [](const fs::path& data, const fs::path&) {
         const fs::path copy = data.parent_path() / "copy";
         process::LaunchOptions cp;
         cp.executable = fs::path("/bin/cp");
         cp.argv = {"cp", "-a", data.string(), copy.string()};
         // A file the copy writes meanwhile may vanish under cp, which then ends 1 having
         // copied the rest: the claim's file is what matters here.
         const auto copied = process::run(std::move(cp));
         EXPECT_TRUE(copied.has_value());
         EXPECT_TRUE(fs::is_regular_file(copy / ".instance"))
             << (copied ? copied->stderr_text : copied.error().message);
         fs::rename(data, data.parent_path() / "aside");
         fs::rename(copy, data);
         return std::string();
       },
       false},
      {"the folder removed whole and made again, as a start beside an uninstall's finish does",
       [](const fs::path& data, const fs::path& root) {
         fs::rename(data, root / "removed");
         // The copy may still be making files there (its runtime's staging) while it goes.
         std::error_code left;
         EXPECT_TRUE(test_support::eventually(
             [&] { return fs::remove_all(root / "removed", left), !left; }, 10s))
             << left.message();
         const int made = ::mkdir(data.c_str(), 0700);
         EXPECT_TRUE(made == 0 || errno == EEXIST) << std::strerror(errno);
         return std::string();
       },
       false},
      {"a second link from a snapshot of the home",
       [](const fs::path& data, const fs::path& root) {
         fs::create_directory(root / "snapshot");
         fs::create_hard_link(data / ".instance", root / "snapshot" / ".instance");
         return std::string();
       }},
      {"given to another user in place",
       [](const fs::path& data, const fs::path&) {
         if (auto lacking = test_support::lacks_another_user(4242); !lacking.empty())
           return lacking;
         EXPECT_EQ(::lchown((data / ".instance").c_str(), 4242, 4242), 0);
         return std::string();
       }},
      {"truncated by its path",
       [](const fs::path& data, const fs::path&) {
         EXPECT_EQ(::truncate((data / ".instance").c_str(), 0), 0);
         return std::string();
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    Sandbox box;
    Child first({}, box.env());
    auto bridge = Bridge::connect(box.socket(), first);
    ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
    // Answered once the set-up has ended, which takes the folder's real path by name: the bridge
    // listens before it.
    ASSERT_EQ(bridge->call("get_sidecar_health")["ok"], true) << first.stderr_text();
    const auto socket = box.instance_socket();
    const fs::path data = fs::canonical(box.data_dir());
    const auto lacking = socket.empty() ? std::string() : change.make(data, box.root());
    if (!lacking.empty()) {
      // Said, not skipped: the row's verdict is the cases that ran.
      std::cerr << "skipped \"" << change.name << "\": " << lacking << "\n";
      stop_cleanly(first);
      continue;
    }
    ASSERT_FALSE(socket.empty());
    const Ended held = ended_by([&] {
      struct stat st {};
      return ::lstat((data / ".instance").c_str(), &st) == 0 && st.st_nlink == 1 &&
             st.st_uid == ::getuid() && utility_sees_a_copy(box) && box.instance_socket() == socket;
    });
    std::cerr << change.name << ": held again in " << held.took.count() << " ms\n";
    const bool again = held.done;
    EXPECT_TRUE(again) << "the claim at the name is not the running copy's";
    expect_a_later_start_hands_over(box, change.name);
    EXPECT_TRUE(utility_sees_a_copy(box));
    EXPECT_FALSE(first.wait(0ms).has_value()) << "the first one runs on";
    EXPECT_EQ(bridge->call("get_sidecar_health")["ok"], true);
    if (change.quits_cleanly) {
      stop_cleanly(first);
    } else {
      first.terminate();
      EXPECT_TRUE(first.wait(kExitTimeout).has_value()) << "the app did not exit";
    }
  }
}

// A folder on the way to the data folder, or the data folder itself, moved under a running copy:
// swapped for a copy of itself (a restore, a home migration) or renamed aside and not back (as
// advice for resetting a desktop goes), then a start. The copy takes the claim at the path again:
// the utility sees it run, and a start there hands its launch to it, also one that made the
// folder again itself before the copy could look.
TEST_F(AgentService, AFolderOnTheWayMovedUnderACopyLeavesItTheOneCopyAtThePath) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& above)> move;
  };
  const auto swap_for_a_copy = [](const fs::path& folder) {
    const fs::path copy = folder.string() + ".copy";
    copy_folder(folder, copy);
    ASSERT_TRUE(fs::is_regular_file(copy / "com.tallowbrink.caldermoss.forvale/.instance"));
    fs::rename(folder, folder.string() + ".old");
    fs::rename(copy, folder);
  };
  const std::vector<Row> rows = {
      {"the folder above swapped for a copy",
       [&](const fs::path&, const fs::path& above) { swap_for_a_copy(above); }},
      {"the folder above renamed aside",
       [](const fs::path&, const fs::path& above) { fs::rename(above, above.string() + ".old"); }},
      {"the data folder renamed aside",
       [](const fs::path& data, const fs::path&) { fs::rename(data, data.string() + ".old"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    Child first({}, box.env());
    auto bridge = Bridge::connect(box.socket(), first);
    ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
    const auto socket = box.instance_socket();
    ASSERT_FALSE(socket.empty());
    const fs::path data = fs::canonical(box.data_dir());
    row.move(data, data.parent_path());
    // At once, racing the copy's watch, as a user's next click would.
    expect_a_later_start_hands_over(box, row.name);
    const Ended held = ended_by([&] {
      return platform::detail::instance_claim_held(data).value_or(false) &&
             utility_sees_a_copy(box);
    });
    std::cerr << row.name << ": held at the path in " << held.took.count() << " ms\n";
    EXPECT_TRUE(held.done) << "the claim at the path is not the running copy's";
    expect_a_later_start_hands_over(box, row.name);
    expect_it_served_on_saying_nothing(first, *bridge);
  }
}

// The same, done while the copy cannot look (stopped), as a reset or an uninstall may come at any
// moment after the move: the utility still sees the copy, which takes the claim at the path again
// once it can.
TEST_F(AgentService, AFolderSwappedUnderACopyThatHasNotLookedYetIsStillItsToTheUtility) {
  const std::vector<std::pair<const char*, int>> rows = {
      {"the data folder swapped for a copy", 0},
      {"the folder above swapped for a copy", 1},
  };
  for (const auto& [name, up] : rows) {
    SCOPED_TRACE(name);
    Sandbox box;
    Child first({}, box.env());
    auto bridge = Bridge::connect(box.socket(), first);
    ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
    ASSERT_FALSE(box.instance_socket().empty());
    const fs::path data = fs::canonical(box.data_dir());
    const fs::path moved = up == 0 ? data : data.parent_path();
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    ASSERT_TRUE(
        test_support::eventually([&] { return test_support::process_stopped(first.pid()); }));
    const fs::path copy = moved.string() + ".copy";
    copy_folder(moved, copy);
    ASSERT_TRUE(fs::is_regular_file((up == 0 ? copy : copy / data.filename()) / ".instance"));
    fs::rename(moved, moved.string() + ".old");
    fs::rename(copy, moved);

    EXPECT_FALSE(platform::detail::instance_claim_held(data).value_or(true))
        << "the premise: nothing holds the claim at the path";
    EXPECT_TRUE(utility_sees_a_copy(box)) << "a reset would go ahead beside the copy";
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_TRUE(
        ended_by([&] { return platform::detail::instance_claim_held(data).value_or(false); }).done)
        << "the copy did not take the claim at the path again";
    expect_a_later_start_hands_over(box, name);
    first.terminate();
    EXPECT_TRUE(first.wait(kExitTimeout).has_value()) << "the app did not exit";
  }
}

// The data folder renamed aside under a copy that has not looked yet, then a start from a session
// with another runtime folder (`su`, `sudo`, a service): nothing at the path names the copy, and
// the start's runtime folder has no socket of it. The start still finds the copy and hands it its
// launch, and the copy takes the claim at the path once it looks.
TEST_F(AgentService, AStartFromAnotherSessionFindsTheCopyWhoseFolderJustMoved) {
  Sandbox box;
  Child first({}, box.env());
  auto bridge = Bridge::connect(box.socket(), first);
  ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
  ASSERT_FALSE(box.instance_socket().empty());
  const fs::path data = fs::canonical(box.data_dir());
  const auto env = env_of_another_session(box, box.root() / "other-runtime");

  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  // Continued however the row ends, before the copy (not yet reaped) is ended.
  const struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{first.pid()};
  ASSERT_TRUE(test_support::eventually([&] { return test_support::process_stopped(first.pid()); }));
  fs::rename(data, data.string() + ".old");
  Child later({}, env);
  // The start holds the new folder's claim and offers its launch: the copy may answer now.
  const bool offering = test_support::eventually(
      [&] { return platform::detail::instance_claim_held(data).value_or(false); }, kHandOver);
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  ASSERT_TRUE(offering) << later.stderr_text();
  const auto status = later.wait(kHandOver);
  ASSERT_TRUE(status.has_value()) << "a second copy came up";
  EXPECT_EQ(*status, 0) << later.stderr_text();
  EXPECT_EQ(later.stderr_text(),
            "A copy of Caldermoss runs on this data folder without holding its claim file; this "
            "start handed its launch to that copy.\n");
  EXPECT_TRUE(ended_by([&] {
                return platform::detail::instance_claim_held(data).value_or(false) &&
                       utility_sees_a_copy(box);
              }).done)
      << "the copy did not take the claim at the path again";
  expect_it_served_on_saying_nothing(first, *bridge);
}

// A sandbox that shows another folder at the same data folder path (a mount namespace of its own,
// its own runtime folder, the host's network): a start there finds the host's copy under the name
// every session reaches, and is not handed to it, since its folder is not the copy's. It comes up
// on its own folder.
TEST_F(AgentService, AStartInASandboxWithAnotherFolderAtThePathIsNotHandedToTheHostsCopy) {
  if (const auto lacking = test_support::lacks_mounting(); !lacking.empty())
    GTEST_SKIP() << lacking;
  Sandbox box;
  Child first({}, box.env());
  auto bridge = Bridge::connect(box.socket(), first);
  ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
  ASSERT_FALSE(box.instance_socket().empty());
  const fs::path data = fs::canonical(box.data_dir());
  const fs::path other = box.root() / "sandbox-folder";
  ASSERT_TRUE(fs::create_directory(other));
  fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
  const auto env = env_of_another_session(box, box.root() / "sandbox-runtime");
  Child sandboxed(fs::path("/usr/bin/unshare"),
                  {"--mount", "--propagation", "private", "/bin/sh", "-c",
                   "mount --bind \"$1\" \"$2\" && exec \"$3\"", "sh", other.string(), data.string(),
                   app_binary().string()},
                  env);
  // Up on its own folder: its claim there names the socket it listens on.
  const bool up = test_support::eventually(
      [&] {
        std::error_code ec;
        if (!fs::is_regular_file(other / ".instance", ec))
          return false;
        const auto record =
            nlohmann::json::parse(test_support::read_file(other / ".instance"), nullptr, false);
        return record.is_object() && record.contains("socket") && record["socket"].is_string() &&
               !record["socket"].get<std::string>().empty();
      },
      kHandOver);
  const auto ended = sandboxed.wait(0ms);
  EXPECT_TRUE(up && !ended.has_value())
      << "the sandbox's start did not come up on its own folder, ended "
      << (ended ? std::to_string(*ended) : std::string("not")) << ": "
      << (ended ? sandboxed.stderr_text() : std::string());
  EXPECT_TRUE(platform::detail::instance_claim_held(data).value_or(false));
  EXPECT_FALSE(first.wait(0ms).has_value()) << "the first one runs on";
  EXPECT_EQ(bridge->call("get_sidecar_health")["ok"], true);
  sandboxed.terminate();
  EXPECT_TRUE(sandboxed.wait(kExitTimeout).has_value()) << "the sandbox's app did not exit";
  first.terminate();
  EXPECT_TRUE(first.wait(kExitTimeout).has_value()) << "the app did not exit";
}

// A program run in the mount namespace of the process `pid`: its status, and what it said.
std::string run_in_mounts_of(pid_t pid, std::vector<std::string> argv) {
  process::LaunchOptions run;
  run.executable = fs::path("/usr/bin/nsenter");
  run.argv = {"nsenter", "--target", std::to_string(pid), "--mount", "--"};
  run.argv.insert(run.argv.end(), argv.begin(), argv.end());
  const auto ran = process::run(std::move(run));
  if (!ran)
    return ran.error().message;
  return ran->status.success() ? std::string() : "failed: " + ran->stderr_text;
}

// A mount over the data folder, or over its claim's file, sends no event. The copy runs in a mount
// namespace of its own, where a copy of the folder, or another file, is mounted over it: the copy
// takes the claim on what is at the path now, and a start there hands its launch to it.
TEST_F(AgentService, AMountOverTheDataFolderOrItsClaimUnderACopyIsClaimedAgain) {
  if (const auto lacking = test_support::lacks_mounting(); !lacking.empty())
    GTEST_SKIP() << lacking;
  struct Row {
    const char* name;
    // Given the data folder and the sandbox's root: the folder whose `.instance` is at the path
    // once `mount` has run, and the mount's source and target.
    std::function<fs::path(const fs::path& data, const fs::path& root)> source;
    bool over_the_file;
  };
  const std::vector<Row> rows = {
      {"a copy of the folder mounted over it",
       [](const fs::path& data, const fs::path& root) {
         copy_folder(data, root / "mounted-copy");
         return root / "mounted-copy";
       },
       false},
      {"another file mounted over its claim's file",
       [](const fs::path&, const fs::path& root) {
         const fs::path other = root / "other-claim";
         fs::create_directory(other);
         fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
         make_private(other / ".instance", "");
         return other;
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    Child first(fs::path("/usr/bin/unshare"),
                {"--mount", "--propagation", "private", "--", app_binary().string()}, box.env());
    auto bridge = Bridge::connect(box.socket(), first);
    ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
    ASSERT_FALSE(box.instance_socket().empty());
    const fs::path data = fs::canonical(box.data_dir());
    const fs::path source = row.source(data, box.root());
    ASSERT_TRUE(fs::is_regular_file(source / ".instance"));
    const auto mounted =
        row.over_the_file
            ? run_in_mounts_of(first.pid(), {"mount", "--bind", (source / ".instance").string(),
                                             (data / ".instance").string()})
            : run_in_mounts_of(first.pid(), {"mount", "--bind", source.string(), data.string()});
    ASSERT_EQ(mounted, "");

    const Ended held =
        ended_by([&] { return platform::detail::instance_claim_held(source).value_or(false); });
    std::cerr << row.name << ": held again in " << held.took.count() << " ms\n";
    EXPECT_TRUE(held.done) << "the copy holds no claim on what is at the path: "
                           << first.stderr_text();
    Child later(fs::path("/usr/bin/nsenter"),
                {"--target", std::to_string(first.pid()), "--mount", "--", app_binary().string()},
                box.env(false));
    const auto status = later.wait(kHandOver);
    ASSERT_TRUE(status.has_value()) << "a second copy came up";
    EXPECT_EQ(*status, 0) << later.stderr_text();
    EXPECT_EQ(bridge->call("get_sidecar_health")["ok"], true);
    first.terminate();
    EXPECT_TRUE(first.wait(kExitTimeout).has_value()) << "the app did not exit";
  }
}

// A /proc mounted with hidepid=invisible shows a user only the processes it may trace, and the app
// keeps itself from tracing: a later start of the same user there cannot read the running copy at
// all. It hands its launch over to that copy all the same.
TEST_F(AgentService, ACopyHiddenFromALaterStartOfItsUserTakesItsLaunch) {
  constexpr uid_t kUser = 4242;
  for (const auto& lacking :
       {test_support::lacks_another_user(kUser), test_support::lacks_hiding_proc()}) {
    if (!lacking.empty())
      GTEST_SKIP() << lacking;
  }
  const test_support::ReachableTemporaryRoot reachable;
  AppUser user(kUser);
  Sandbox box;
  ASSERT_TRUE(user.give(box.root()));
  Child first(user, {}, box.env());
  auto bridge = Bridge::connect(box.socket(), first, user.id());
  ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
  ASSERT_TRUE(test_support::eventually([&] { return !box.instance_socket().empty(); }));
  const std::string id = std::to_string(kUser);
  std::vector<std::string> argv = {"--mount",
                                   "--propagation",
                                   "private",
                                   "--",
                                   "/bin/sh",
                                   "-c",
                                   "mount -t proc -o hidepid=invisible proc /proc && exec \"$@\"",
                                   "sh",
                                   "/usr/bin/setpriv",
                                   "--reuid=" + id,
                                   "--regid=" + id,
                                   "--clear-groups"};
  const auto ending = test_support::parent_death_arguments("KILL");
  argv.insert(argv.end(), ending.begin(), ending.end());
  argv.insert(argv.end(), {"--", app_binary().string()});
  Child later(fs::path("/usr/bin/unshare"), argv, box.env(false));
  const auto status = later.wait(kHandOver);
  ASSERT_TRUE(status.has_value()) << "a second copy came up";
  EXPECT_EQ(*status, 0) << later.stderr_text();
  EXPECT_FALSE(first.wait(0ms).has_value());
  stop_cleanly(first);
}

// A copy that quits slowly (its agent service ignores the stop line) and a start waiting for it.
struct QuitWithAStartWaiting {
  Sandbox box;
  std::optional<Child> first;
  std::optional<Child> second;
  fs::path second_bridge = box.root() / "second.sock";

  // False (with a failure) when the premise did not come about.
  bool arrange() {
    first.emplace(std::vector<std::string>{},
                  box.env(true, {"DEV_SIDECAR_MODE=ignore-shutdown",
                                 "CALDERMOSS_TEST_EXIT_DEADLINE_MS=4000"}));
    auto bridge = Bridge::connect(box.socket(), *first);
    if (!bridge) {
      ADD_FAILURE() << first->stderr_text();
      return false;
    }
    wait_healthy(*bridge);
    EXPECT_EQ(::kill(first->pid(), SIGTERM), 0);
    if (!bridge->wait_event("caldermoss://sidecar-status", [](const nlohmann::json& p) {
          return p.dump().find("quitting") != std::string::npos;
        })) {
      ADD_FAILURE() << "the copy did not begin to quit";
      return false;
    }
    auto env = box.env(false);
    env.push_back("CALDERMOSS_HEADLESS_BRIDGE=" + second_bridge.string());
    second.emplace(std::vector<std::string>{}, env);
    std::string said;
    const bool waiting = test_support::eventually([&] {
      said += second->stderr_so_far();
      return said.find("A copy of Caldermoss is ending on this data folder") != std::string::npos;
    });
    if (!waiting || first->wait(0ms).has_value()) {
      ADD_FAILURE() << "the premise: the second start waits for the quitting copy: " << said;
      return false;
    }
    return true;
  }
};

// `.instance` removed or replaced while a start waits for a quitting copy: the start comes up only
// once that copy has ended, and the next start hands over to it.
TEST_F(AgentService, AClaimReplacedWhileAStartWaitsForAQuitLetsNoCopyUpBesideIt) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> changes = {
      {"removed", [](const fs::path& claim) { fs::remove(claim); }},
      {"renamed over",
       [](const fs::path& claim) {
         make_private(claim.parent_path() / "made-elsewhere", "");
         fs::rename(claim.parent_path() / "made-elsewhere", claim);
       }},
      {"copied over",
       [](const fs::path& claim) {
         make_private(claim.parent_path() / "made-elsewhere", test_support::read_file(claim));
         fs::rename(claim.parent_path() / "made-elsewhere", claim);
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    QuitWithAStartWaiting quit;
    ASSERT_TRUE(quit.arrange());
    change(fs::canonical(quit.box.data_dir()) / ".instance");
    auto reached = Bridge::connect(quit.second_bridge, *quit.second);
    ASSERT_TRUE(reached.has_value()) << "it ended: " << quit.second->stderr_text();
    EXPECT_TRUE(quit.first->wait(0ms).has_value()) << "the second came up beside the quitting copy";
    ASSERT_TRUE(quit.first->wait(kExitTimeout).has_value());
    expect_a_later_start_hands_over(quit.box, name);
    stop_cleanly(*quit.second);
  }
}

// The uninstall's finish at the very end of the quitting copy, with a start waiting for that copy:
// whichever comes first, one copy at most serves the folder afterwards and a later start hands
// over to it.
TEST_F(AgentService, AnUninstallFinishedAsTheCopyEndsLeavesOneCopyAtMost) {
  QuitWithAStartWaiting quit;
  ASSERT_TRUE(quit.arrange());
  const fs::path data = fs::canonical(quit.box.data_dir());
  ASSERT_TRUE(quit.first->wait(kExitTimeout).has_value());
  // At once, as the utility does once the copy it asked to save has gone.
  auto held = maintenance::lease::exclusive(data);
  const auto finished =
      held ? maintenance::lease::finish_uninstall(data, std::move(*held))
           : std::expected<std::vector<std::string>, std::string>(std::unexpected(held.error()));
  std::cerr << "the uninstall's finish: "
            << (finished ? std::to_string(finished->size()) + " entries stayed" : finished.error())
            << "\n";

  const auto second_ended = quit.second->wait(5s);
  if (second_ended.has_value()) {
    // It met the uninstall's lease and said so; no copy runs, and a start now comes up alone.
    EXPECT_NE(*second_ended, 0) << quit.second->stderr_text();
    EXPECT_FALSE(quit.second->stderr_text().empty());
    return;
  }
  auto reached = Bridge::connect(quit.second_bridge, *quit.second);
  ASSERT_TRUE(reached.has_value()) << "it ended: " << quit.second->stderr_text();
  EXPECT_TRUE(test_support::eventually([&] { return utility_sees_a_copy(quit.box); }, 10s))
      << "the copy that came up holds no claim at the name";
  expect_a_later_start_hands_over(quit.box, "after the uninstall");
  EXPECT_EQ(reached->call("get_sidecar_health")["ok"], true);
  stop_cleanly(*quit.second);
}

}  // namespace
}  // namespace caldermoss::app_harness
