#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(CALDERMOSS_SOURCE_DIR) / "scripts" / "test-as-ordinary-user";

process::RunResult run(std::vector<std::string> argv, std::vector<std::string> environment) {
  process::LaunchOptions options;
  options.executable = fs::path(argv.front());
  options.argv = std::move(argv);
  options.environment = std::move(environment);
  options.out = process::Stdio::pipe();
  options.err = process::Stdio::pipe();
  process::RunLimits limits;
  limits.time_limit = std::chrono::seconds(120);
  auto ran = process::run(std::move(options), limits);
  if (!ran)
    throw std::runtime_error(ran.error().message);
  return *std::move(ran);
}

// The word after `name=` where that starts a word of `text`; empty when there is none.
std::string word_after(const std::string& text, const std::string& name) {
  for (auto at = text.find(name + "="); at != std::string::npos;
       at = text.find(name + "=", at + 1)) {
    if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n') {
      const auto begin = at + name.size() + 1;
      return text.substr(begin, text.find_first_of(" \n", begin) - begin);
    }
  }
  return {};
}

// What the user still owns: its processes that have not ended (an init may leave one a zombie),
// and its folders at the top of the shared temporary folders.
std::vector<std::string> what_the_user_has(uid_t uid) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string status = test_support::read_process_file(entry.path() / "status");
    const auto ids = status.find("\nUid:\t");
    if (ids == std::string::npos || status.find("\nState:\tZ") != std::string::npos)
      continue;
    std::istringstream line(status.substr(ids + 6));
    uid_t real = 0, effective = 0, saved = 0;
    if ((line >> real >> effective >> saved) && (real == uid || effective == uid || saved == uid))
      found.push_back("process " + entry.path().filename().string());
  }
  for (const char* place : {"/tmp", "/var/tmp", "/dev/shm"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(place, ec)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == uid)
        found.push_back(entry.path().string());
    }
  }
  return found;
}

// The pass runs a tree's tests as a user of its own, with a home and temporary folder of its own
// and the caller's sanitizer options, and afterwards nothing of that user is left: not the
// process a test left running (a zombie, once ended, where the init reaps nothing), not the file
// it left in /tmp, also when it is cancelled after the reader of its messages went away. A tree
// the user cannot read fails the pass, as no test would have run.
TEST(TestAsOrdinaryUser, RunsTheTreeAsAUserOfItsOwnAndLeavesNothingOfIt) {
  const uid_t uid = 100000 + std::random_device()() % 900000;  // not one another run takes
  const std::string id = std::to_string(uid);
  if (!run({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/true"},
           {"PATH=/usr/bin:/bin"})
           .status.success())
    GTEST_SKIP() << "needs root to act as another user";
  const test_support::ReachableTemporaryRoot reachable;
  const test_support::TempDir dir;
  // The pass's lock and record for this made-up id go with the test, not into root's state.
  const test_support::TempDir state;
  const fs::path stray = fs::path("/tmp") / ("caldermoss-stray-" + id);
  test_support::write_file(
      dir / "tells.sh",
      "echo \"uid=$(id -u) gid=$(id -g) groups=$(id -G | tr ' ' ,) home=$HOME tmp=$TMPDIR"
      " asan=$ASAN_OPTIONS\"\n"
      "[ -w \"$HOME\" ] && [ -w \"$TMPDIR\" ] && echo 'both are its own'\n"
      "setsid sleep 300 </dev/null >/dev/null 2>&1 &\n"
      "echo \"left=$!\"\n"
      ": >'" +
          stray.string() +
          "'\n"
          "exit 1\n");
  test_support::write_file(dir / "CTestTestfile.cmake",
                           "add_test(passes /bin/true)\n"
                           "add_test(tells /bin/sh \"" +
                               (dir / "tells.sh").string() + "\")\n");
  const char* tmpdir = std::getenv("TMPDIR");
  const std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin", "CALDERMOSS_TEST_UID=" + id, "ASAN_OPTIONS=from_the_caller=1",
      "CALDERMOSS_TEST_PASS_STATE=" + state.path().string(),
      std::string("TMPDIR=") + (tmpdir ? tmpdir : "/tmp")};

  {
    SCOPED_TRACE("a tree the user can read, under an init that leaves what ended unreaped");
    const test_support::AdoptingOrphans unreaped;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const auto ran = run({kScript.string(), dir.path().string()}, environment);
    EXPECT_NE(ran.status.code, 0) << "a failed test fails the pass";
    const std::string& told = ran.stdout_text;
    ASSERT_NE(word_after(told, "uid"), "") << told << ran.stderr_text;
    EXPECT_EQ(word_after(told, "uid"), id);
    EXPECT_EQ(word_after(told, "gid"), id);
    EXPECT_EQ(word_after(told, "groups"), id) << "no group but its own";
    const std::string home = word_after(told, "home");
    const std::string tmp = word_after(told, "tmp");
    EXPECT_NE(home, "");
    EXPECT_NE(home, tmp);
    EXPECT_EQ(word_after(told, "asan"), "from_the_caller=1");
    EXPECT_NE(told.find("both are its own"), std::string::npos) << told;
    EXPECT_FALSE(fs::exists(home)) << "its home is removed";
    EXPECT_FALSE(fs::exists(tmp)) << "its temporary folder is removed";
    ASSERT_NE(word_after(told, "left"), "") << told;
    const pid_t left = std::stoi(word_after(told, "left"));
    EXPECT_TRUE(test_support::process_ended(left)) << "the process a test left runs on";
    if (!test_support::process_ended(left))
      ::kill(left, SIGKILL);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_NE(ran.stderr_text.find("removed: " + stray.string()), std::string::npos)
        << ran.stderr_text;
    EXPECT_EQ(ran.stderr_text.find("still run after KILL"), std::string::npos) << ran.stderr_text;
    EXPECT_EQ(what_the_user_has(uid), std::vector<std::string>{});
    fs::remove(stray);
  }
  {
    SCOPED_TRACE("a tree the user cannot read");
    fs::permissions(dir.path(), fs::perms::owner_all);
    const auto ran = run({kScript.string(), dir.path().string()}, environment);
    EXPECT_EQ(ran.status.code, 1);
    EXPECT_NE(ran.stderr_text.find("sees 0 tests of the 2 in " + dir.path().string() +
                                   ": it cannot read the whole tree"),
              std::string::npos)
        << ran.stderr_text;
    EXPECT_EQ(ran.stdout_text.find("uid="), std::string::npos) << "no test ran";
    EXPECT_EQ(what_the_user_has(uid), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a tree below a folder others cannot pass, let through for the run");
    const fs::path tree = dir / "checkout";
    fs::create_directory(tree);
    fs::copy_file(dir / "CTestTestfile.cmake", tree / "CTestTestfile.cmake");
    fs::permissions(dir.path(), fs::perms::owner_all);
    const auto ran = run({kScript.string(), "--let-through", tree.string()}, environment);
    EXPECT_NE(ran.stdout_text.find("uid=" + id), std::string::npos)
        << ran.stdout_text << ran.stderr_text;
    EXPECT_EQ(fs::status(dir.path()).permissions(), fs::perms::owner_all) << "set back after";
    EXPECT_EQ(what_the_user_has(uid), std::vector<std::string>{});
    fs::remove(stray);
  }
  {
    SCOPED_TRACE("a run cancelled while a test runs, after the reader of its messages went away");
    const fs::path tree = dir / "checkout";
    test_support::write_file(dir / "waits.sh",
                             "setsid sleep 300 </dev/null >/dev/null 2>&1 &\n"
                             ": >'" +
                                 stray.string() +
                                 "'\n"
                                 "exec sleep 300\n");
    test_support::write_file(tree / "CTestTestfile.cmake",
                             "add_test(waits /bin/sh \"" + (dir / "waits.sh").string() + "\")\n");
    process::LaunchOptions options;
    options.executable = kScript;
    options.argv = {kScript.string(), "--let-through", tree.string()};
    options.environment = environment;
    options.out = process::Stdio::pipe();
    options.err = process::Stdio::pipe();
    auto pass = process::Child::spawn(std::move(options));
    ASSERT_TRUE(pass) << pass.error().message;
    EXPECT_TRUE(
        test_support::eventually([&] { return fs::exists(stray); }, std::chrono::seconds(60)))
        << "the test never ran";
    // Its messages are then read by no one, as when the same Ctrl-C ended the tee they go to.
    (void)pass->take_stdout();
    (void)pass->take_stderr();
    ::kill(pass->pid(), SIGTERM);
    const auto status = pass->wait(
        async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(120)));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 143);
    EXPECT_FALSE(fs::exists(stray)) << "what the test left is removed";
    EXPECT_EQ(fs::status(dir.path()).permissions(), fs::perms::owner_all) << "set back after";
    EXPECT_EQ(what_the_user_has(uid), std::vector<std::string>{});
    for (const std::string& left : what_the_user_has(uid)) {
      if (left.starts_with('/'))
        fs::remove_all(left);
    }
  }
}

// A pass that lets its users through a folder: root, to act as each of them, and setfacl.
std::string lacks_what_letting_through_needs(std::initializer_list<uid_t> users) {
  for (const uid_t uid : users) {
    const std::string id = std::to_string(uid);
    if (!run({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/true"},
             {"PATH=/usr/bin:/bin"})
             .status.success())
      return "needs root to act as another user";
  }
  return fs::exists("/usr/bin/setfacl") ? "" : "needs setfacl (the acl package)";
}

// The extended entries of a folder's ACL; empty where it has only its mode.
std::string acl_of(const fs::path& folder) {
  return run({"/usr/bin/getfacl", "-cs", "--", folder.string()}, {"PATH=/usr/bin:/bin"})
      .stdout_text;
}

// A pass killed at any step, or cancelled during its set-up, leaves no folder open to its user
// for good: a cancel sets it back at once, and after a kill the next pass as that id clears what
// the killed one left (its user's processes and folders, what it opened) and says so. A second
// pass as the same id while one runs is refused, and the first runs on untouched.
TEST(TestAsOrdinaryUser, AKilledOrCancelledPassIsUndoneAndTwoAtOnceAreRefused) {
  const uid_t uid = 100000 + std::random_device()() % 900000;
  const std::string id = std::to_string(uid);
  if (const auto lacking = lacks_what_letting_through_needs({uid}); !lacking.empty())
    GTEST_SKIP() << lacking;
  const test_support::ReachableTemporaryRoot reachable;
  const test_support::TempDir dir;
  const test_support::TempDir state;
  const fs::path stray = fs::path("/tmp") / ("caldermoss-stray-" + id);
  const fs::path tree = dir / "checkout";
  fs::create_directory(tree);
  // Private, as a checkout below root's home is: the pass must open it to the user alone.
  fs::permissions(dir.path(), fs::perms::owner_all);
  const auto tests_run = [&](const std::string& script) {
    test_support::write_file(dir / "runs.sh", script);
    test_support::write_file(tree / "CTestTestfile.cmake",
                             "add_test(runs /bin/sh \"" + (dir / "runs.sh").string() + "\")\n");
  };
  const char* tmpdir = std::getenv("TMPDIR");
  const auto environment = [&](const std::string& signal_at) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "CALDERMOSS_TEST_UID=" + id,
                                    "CALDERMOSS_TEST_PASS_STATE=" + state.path().string(),
                                    std::string("TMPDIR=") + (tmpdir ? tmpdir : "/tmp")};
    if (!signal_at.empty())
      env.push_back("CALDERMOSS_TEST_PASS_SIGNAL_AT=" + signal_at);
    return env;
  };
  const std::vector<std::string> pass = {kScript.string(), "--let-through", tree.string()};
  tests_run("setsid sleep 300 </dev/null >/dev/null 2>&1 &\n: >'" + stray.string() + "'\n");

  struct Row {
    const char* step;
    const char* signal;
  };
  for (const Row row : {Row{"locked", "KILL"}, Row{"recorded", "KILL"}, Row{"opening", "KILL"},
                        Row{"opened", "KILL"}, Row{"made", "KILL"}, Row{"testing", "KILL"},
                        Row{"opening", "TERM"}, Row{"opened", "TERM"}, Row{"made", "TERM"}}) {
    SCOPED_TRACE(std::string(row.signal) + " at " + row.step);
    const auto cut = run(pass, environment(std::string(row.step) + " " + row.signal));
    const bool killed = std::string_view(row.signal) == "KILL";
    if (killed)
      EXPECT_EQ(cut.status.signal, SIGKILL) << cut.stderr_text;
    else
      EXPECT_EQ(cut.status.code, 143) << cut.stderr_text;
    if (!killed) {
      EXPECT_EQ(acl_of(dir.path()), "") << "a cancel sets the folder back";
      EXPECT_EQ(what_the_user_has(uid), std::vector<std::string>{});
    }
    const auto next = run(pass, environment(""));
    EXPECT_EQ(next.status.code, 0) << next.stderr_text;
    EXPECT_NE(next.stdout_text.find("100% tests passed"), std::string::npos) << next.stdout_text;
    const bool left = killed && std::string_view(row.step) != "locked";
    EXPECT_EQ(next.stderr_text.find("a killed pass as user " + id + " left things behind") !=
                  std::string::npos,
              left)
        << next.stderr_text;
    EXPECT_EQ(acl_of(dir.path()), "");
    EXPECT_EQ(what_the_user_has(uid), std::vector<std::string>{});
    fs::remove(stray);
  }
  {
    SCOPED_TRACE("two passes as one id at once");
    tests_run(": >'" + stray.string() + "'\nexec sleep 300\n");
    process::LaunchOptions options;
    options.executable = kScript;
    options.argv = pass;
    options.environment = environment("");
    options.out = process::Stdio::pipe();
    options.err = process::Stdio::pipe();
    auto first = process::Child::spawn(std::move(options));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(
        test_support::eventually([&] { return fs::exists(stray); }, std::chrono::seconds(60)));
    const auto second = run(pass, environment(""));
    EXPECT_EQ(second.status.code, 1);
    EXPECT_NE(second.stderr_text.find("another pass runs as user " + id), std::string::npos)
        << second.stderr_text;
    EXPECT_TRUE(fs::exists(stray)) << "the first pass's test runs on";
    EXPECT_NE(acl_of(dir.path()), "") << "the first pass's folder stays open to its user";
    ::kill(first->pid(), SIGTERM);
    const auto status = first->wait(
        async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(120)));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 143);
    EXPECT_EQ(acl_of(dir.path()), "");
    EXPECT_EQ(what_the_user_has(uid), std::vector<std::string>{});
  }
  fs::remove(stray);
}

// The whole ACL of a folder, its mask and default entries included.
std::string whole_acl_of(const fs::path& folder) {
  return run({"/usr/bin/getfacl", "-cpn", "--", folder.string()}, {"PATH=/usr/bin:/bin"})
      .stdout_text;
}

// A pass running in the background, ended by TERM (its cancel) if the row ends before it does.
struct BackgroundPass {
  process::Child child;
  ~BackgroundPass() {
    if (!child.status()) {
      ::kill(child.pid(), SIGTERM);
      (void)child.wait(
          async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(120)));
    }
  }
  std::optional<process::ExitStatus> wait() {
    auto ended = child.wait(
        async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(120)));
    if (!ended)
      return std::nullopt;
    return *ended;
  }
};

// Two passes of two ids over one closed folder of root's, overlapping: each adds and takes out
// only its own entry, so the one that ends first leaves the other's way open and the other its
// tests, and once both ended the folder's ACL is as it was, with no user let through. A folder
// with an ACL of its own keeps its mask while they run: no entry under it gains anything.
TEST(TestAsOrdinaryUser, TwoPassesOfTwoIdsOverOneClosedFolderOpenOnlyTheirOwnWay) {
  const uid_t first = 100000 + std::random_device()() % 900000;
  const uid_t second = first + 1;
  if (const auto lacking = lacks_what_letting_through_needs({first, second}); !lacking.empty())
    GTEST_SKIP() << lacking;
  const test_support::ReachableTemporaryRoot reachable;
  const test_support::TempDir state;
  const char* tmpdir = std::getenv("TMPDIR");
  struct Shape {
    const char* what;
    const char* acl;  // set on the closed folder first; none where empty
  };
  for (const Shape shape :
       {Shape{"a folder with its mode alone", ""},
        Shape{"a folder whose ACL lets a group less than its entry says", "g:4790:rwx,m::r-x"}}) {
    SCOPED_TRACE(shape.what);
    const test_support::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all);
    if (*shape.acl != 0) {
      ASSERT_TRUE(run({"/usr/bin/setfacl", "-m", shape.acl, "--", dir.path().string()},
                      {"PATH=/usr/bin:/bin"})
                      .status.success());
    }
    const fs::path tree = dir / "checkout";
    const fs::path gate = dir / "gate";
    fs::create_directory(tree);
    fs::create_directory(gate);
    fs::permissions(gate, fs::perms::all);
    // The first pass's test waits until the second's runs; the second's waits until the first
    // pass has ended, then its next test runs in the tree.
    test_support::write_file(
        dir / "runs.sh",
        "cd '" + gate.string() +
            "' || exit 1\n"
            "if [ \"$(id -u)\" = " +
            std::to_string(first) +
            " ]; then : >first; until=second; else : >second; until=first-ended; fi\n"
            "for _ in $(seq 1200); do [ -e \"$until\" ] && exit 0; sleep 0.1; done\n"
            "exit 1\n");
    test_support::write_file(tree / "CTestTestfile.cmake", "add_test(waits /bin/sh \"" +
                                                               (dir / "runs.sh").string() +
                                                               "\")\nadd_test(after /bin/true)\n");
    const std::string before = whole_acl_of(dir.path());
    const auto start = [&](uid_t uid) {
      process::LaunchOptions options;
      options.executable = kScript;
      options.argv = {kScript.string(), "--let-through", tree.string()};
      options.environment = {"PATH=/usr/bin:/bin", "CALDERMOSS_TEST_UID=" + std::to_string(uid),
                             "CALDERMOSS_TEST_PASS_STATE=" + state.path().string(), "JOBS=1",
                             std::string("TMPDIR=") + (tmpdir ? tmpdir : "/tmp")};
      options.out = process::Stdio::pipe();
      options.err = process::Stdio::pipe();
      auto child = process::Child::spawn(std::move(options));
      if (!child)
        throw std::runtime_error(child.error().message);
      return std::unique_ptr<BackgroundPass>(new BackgroundPass{std::move(*child)});
    };
    const auto in_gate = [&](const char* name) {
      return test_support::eventually([&] { return fs::exists(gate / name); },
                                      std::chrono::seconds(90));
    };
    auto one = start(first);
    ASSERT_TRUE(in_gate("first")) << "the first pass's test never ran";
    if (*shape.acl != 0) {
      EXPECT_NE(whole_acl_of(dir.path()).find("\nmask::r-x\n"), std::string::npos)
          << whole_acl_of(dir.path());
    }
    auto two = start(second);
    const auto one_ended = one->wait();
    ASSERT_TRUE(one_ended);
    EXPECT_EQ(one_ended->code, 0);
    test_support::write_file(gate / "first-ended", "");
    const auto two_ended = two->wait();
    ASSERT_TRUE(two_ended);
    EXPECT_EQ(two_ended->code, 0) << "its test after the first pass ended did not run";
    EXPECT_EQ(whole_acl_of(dir.path()), before);
    EXPECT_EQ(what_the_user_has(first), std::vector<std::string>{});
    EXPECT_EQ(what_the_user_has(second), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace caldermoss
