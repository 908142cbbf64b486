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
