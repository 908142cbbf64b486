// One copy of the real `app` per data folder, whatever session starts it: a later start reaches
// the copy through the folder's claim, or ends at once saying that it runs and does not answer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "digest/digest.hpp"
#include "maintenance/files/messages.hpp"
#include "shell/abandoned_temporaries/abandoned_temporaries.hpp"
#include "slow_quit.hpp"
#include "test_support/fuse_mount.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"
#include "unix_socket/instance_claim.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::app_harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDoesNotAnswer =
    "A copy of Caldermoss already runs on this data folder and does not answer.";
// A start that meets a copy it cannot reach tries once, and one stopped while it waits for a
// copy ending stops: well inside this.
constexpr auto kAtOnce = 10s;

// The sandbox's variables with XDG_RUNTIME_DIR replaced (or left out with an empty `runtime`).
std::vector<std::string> with_runtime(const Sandbox& box, const std::string& runtime,
                                      bool with_bridge = false) {
  std::vector<std::string> env;
  for (auto& entry : box.env(with_bridge)) {
    if (entry.starts_with("XDG_RUNTIME_DIR="))
      continue;
    env.push_back(entry);
  }
  if (!runtime.empty())
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
  return env;
}

// How a child ended, and how long after the wait began.
struct Ended {
  std::optional<int> status;
  std::chrono::milliseconds took{};
};
Ended wait_timed(Child& child, std::chrono::milliseconds limit) {
  const auto from = std::chrono::steady_clock::now();
  auto status = child.wait(limit);
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - from)};
}

// Waits for a start to end, and says how it ended and how long it took.
Ended said_end(Child& start, std::string_view what,
               std::chrono::milliseconds limit = kExitTimeout) {
  const auto ended = wait_timed(start, limit);
  std::cerr << what << ": status " << ended.status.value_or(-1) << " in " << ended.took.count()
            << " ms\n";
  return ended;
}

using AgentService = AgentServiceTest;

void expect_the_line(Child& child) {
  EXPECT_EQ(child.stderr_text(), std::string(kDoesNotAnswer) + "\n");
}

// A second start with another session's runtime folder, none, or one that is gone or not the
// user's, hands its launch over to the copy on the same data folder and ends with 0.
struct OtherSession {
  const char* name;
  // The second start's runtime folder, made below the sandbox's root; nullptr: unset.
  const char* runtime;
  bool made = false;
  bool another_users = false;
};
void PrintTo(const OtherSession& row, std::ostream* out) {
  *out << row.name;
}

class SecondStartFromAnotherSession : public AgentServiceTest,
                                      public ::testing::WithParamInterface<OtherSession> {};

TEST_P(SecondStartFromAnotherSession, HandsOverAndTheFirstRunsOn) {
  const auto& row = GetParam();
  if (const auto lacking = test_support::lacks_another_user(4242);
      row.another_users && !lacking.empty())
    GTEST_SKIP() << lacking;
  Sandbox box;
  Child first({}, box.env());
  auto bridge = Bridge::connect(box.socket(), first);
  ASSERT_TRUE(bridge.has_value()) << first.stderr_text();

  std::string runtime;
  if (row.runtime) {
    runtime = (box.root() / row.runtime).string();
    if (row.made) {
      fs::create_directories(runtime);
      fs::permissions(runtime, fs::perms::owner_all);
      if (row.another_users) {
        ASSERT_EQ(::chown(runtime.c_str(), 4242, 4242), 0);
      }
    }
  }
  Child second({}, with_runtime(box, runtime));
  const auto ended = said_end(second, row.name);
  ASSERT_TRUE(ended.status.has_value());
  EXPECT_EQ(*ended.status, 0) << second.stderr_text();
  EXPECT_FALSE(first.wait(0ms).has_value()) << "the first one runs on";
  // A service the second start left behind would now be this process's.
  EXPECT_EQ(agent_services_of(::getpid()).size(), 0u);
  stop_cleanly(first);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, SecondStartFromAnotherSession,
    ::testing::Values(OtherSession{"Another", "runtime-2", true}, OtherSession{"Unset", nullptr},
                      OtherSession{"Missing", "gone"},
                      OtherSession{"AnotherUsers", "runtime-4242", true, true}),
    [](const auto& row) { return std::string(row.param.name); });

// A second start on the data folder from another time namespace than the copy's, one whose boot
// clock is a day ahead of the machine's (where every start /proc gives is a day later), knows the
// copy by the start its claim records, and hands its launch over; as the test's user, and as an
// ordinary user, who makes such a namespace in a user namespace of its own.
struct OtherClock {
  bool first_ahead;
  bool as_user;
};
void PrintTo(const OtherClock& row, std::ostream* out) {
  *out << (row.first_ahead ? "the first start's clock ahead" : "the second start's clock ahead")
       << (row.as_user ? ", as an ordinary user" : ", as the test's user");
}

class SecondStartOnAnotherClock : public AgentServiceTest,
                                  public ::testing::WithParamInterface<OtherClock> {};

TEST_P(SecondStartOnAnotherClock, HandsOverAndTheFirstRunsOn) {
  const auto& row = GetParam();
  const std::optional<uid_t> as = row.as_user ? std::optional<uid_t>(4242) : std::nullopt;
  if (as) {
    if (const auto lacking = test_support::lacks_another_user(*as); !lacking.empty())
      GTEST_SKIP() << lacking;
  }
  // Without a user to become, the test's own: an ordinary one makes the namespace in a user
  // namespace of its own.
  const bool own_users = !as && !test_support::lacks_time_namespace().empty();
  if (const auto lacking = test_support::lacks_time_namespace(own_users ? ::getuid() : as);
      !lacking.empty())
    GTEST_SKIP() << lacking;
  const test_support::ReachableTemporaryRoot reachable;
  std::optional<AppUser> user;
  if (as)
    user.emplace(*as);
  Sandbox box;
  if (user) {
    ASSERT_TRUE(user->give(box.root()));
  }
  const auto start = [&](bool ahead, const std::vector<std::string>& env) {
    if (!ahead) {
      return user ? std::make_unique<Child>(*user, std::vector<std::string>{}, env)
                  : std::make_unique<Child>(std::vector<std::string>{}, env);
    }
    std::vector<std::string> args;
    if (user) {
      const std::string id = std::to_string(user->id());
      args = {"--reuid=" + id, "--regid=" + id, "--clear-groups"};
      for (auto& arg : test_support::parent_death_arguments("KILL"))
        args.push_back(std::move(arg));
      args.insert(args.end(), {"--", "/usr/bin/unshare", "--user", "--map-root-user"});
    } else if (own_users) {
      args = {"--user", "--map-root-user"};
    }
    args.insert(args.end(), {"--time", "--boottime", "86400", "--", app_binary().string()});
    return std::make_unique<Child>(fs::path(user ? "/usr/bin/setpriv" : "/usr/bin/unshare"),
                                   std::move(args), env);
  };
  auto first = start(row.first_ahead, box.env());
  auto bridge =
      Bridge::connect(box.socket(), *first, user ? std::optional<uid_t>(user->id()) : std::nullopt);
  ASSERT_TRUE(bridge.has_value()) << first->stderr_text();

  auto second = start(!row.first_ahead, box.env(false));
  const auto ended = said_end(*second, row.first_ahead ? "the second start, on the machine's clock"
                                                       : "the second start, a day ahead");
  ASSERT_TRUE(ended.status.has_value());
  EXPECT_EQ(*ended.status, 0) << second->stderr_text();
  EXPECT_EQ(second->stderr_text(), "");
  EXPECT_FALSE(first->wait(0ms).has_value()) << "the first one runs on";
  stop_cleanly(*first);
}

INSTANTIATE_TEST_SUITE_P(Clocks, SecondStartOnAnotherClock,
                         ::testing::Values(OtherClock{true, false}, OtherClock{false, false},
                                           OtherClock{true, true}, OtherClock{false, true}),
                         [](const auto& row) {
                           return std::string(row.param.first_ahead ? "TheFirstAhead"
                                                                    : "TheSecondAhead") +
                                  (row.param.as_user ? "AsAnOrdinaryUser" : "AsTheTestsUser");
                         });

// A first start whose runtime folder is gone (a multiplexer that outlived its login), is another
// user's, or is too deep for a socket's path to fit listens in a private folder of its own
// instead, and a later start from the sandbox's session still reaches it.
TEST_F(AgentService, AFirstStartWithoutAUsableRuntimeFolderComesUpAndIsReached) {
  const std::string lacking = test_support::lacks_another_user(4242);
  for (const std::string kind : {"gone", "another user's", "too deep"}) {
    if (kind == "another user's" && !lacking.empty())
      continue;
    SCOPED_TRACE(kind);
    Sandbox box;
    fs::path runtime = box.root() / "gone";
    if (kind == "another user's") {
      runtime = box.root() / "runtime-4242";
      fs::create_directories(runtime);
      fs::permissions(runtime, fs::perms::owner_all);
      ASSERT_EQ(::chown(runtime.c_str(), 4242, 4242), 0);
    } else if (kind == "too deep") {
      runtime = box.root() / std::string(100, 'd');
      fs::create_directories(runtime);
      fs::permissions(runtime, fs::perms::owner_all);
    }
    Child first({}, with_runtime(box, runtime.string(), true));
    auto bridge = Bridge::connect(box.socket(), first);
    ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
    const auto socket = box.instance_socket();
    EXPECT_FALSE(socket.empty());
    EXPECT_NE(socket.parent_path(), runtime);
    Child second({}, box.env(false));
    const auto ended = wait_timed(second, kExitTimeout);
    std::cerr << kind << ": second start status " << ended.status.value_or(-1) << " in "
              << ended.took.count() << " ms\n";
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_EQ(*ended.status, 0) << second.stderr_text();
    EXPECT_FALSE(first.wait(0ms).has_value());
    stop_cleanly(first);
  }
  if (!lacking.empty())
    GTEST_SKIP() << "the row of another user's runtime folder " << lacking;
}

// The copy's socket removed under it (as a user manager clears the runtime folder at the last
// logout), or the copy stopped (Ctrl-Z): a later start offers its launch once, then ends at once
// with the line and a failing status, and the copy runs on.
TEST_F(AgentService, AStartThatCannotReachTheCopyEndsAtOnceAndTheCopyRunsOn) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "socket removed");
    Sandbox box;
    Child first({}, box.env());
    auto bridge = Bridge::connect(box.socket(), first);
    ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
    const auto socket = box.instance_socket();
    ASSERT_FALSE(socket.empty());
    if (stopped) {
      ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
      ASSERT_TRUE(
          test_support::eventually([&] { return test_support::process_stopped(first.pid()); }));
    } else {
      ASSERT_TRUE(fs::remove(socket));
    }

    Child second({}, box.env(false));
    const auto ended = said_end(second, (stopped ? "stopped" : "removed"));
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_NE(*ended.status, 0);
    EXPECT_LT(ended.took, kAtOnce);
    expect_the_line(second);
    EXPECT_EQ(agent_services_of(::getpid()).size(), 0u);
    if (stopped) {
      ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    }
    EXPECT_FALSE(first.wait(0ms).has_value()) << "the first one runs on";
    EXPECT_EQ(bridge->call("get_sidecar_health")["ok"], true);
    stop_cleanly(first);
  }
}

// A holder the test stands in for: the claim taken, and what it says written into it.
struct StandInHolder {
  explicit StandInHolder(const Sandbox& box, const std::string& record) {
    fs::create_directories(box.data_dir());
    fs::permissions(box.data_dir(), fs::perms::owner_all);
    auto opened = platform::detail::open_instance_claim(box.data_dir());
    if (!opened) {
      ADD_FAILURE() << "no claim to stand in with: " << opened.error().message;
      return;
    }
    fd = std::move(*opened);
    EXPECT_TRUE(platform::detail::take_instance_claim(fd.get()).value_or(false));
    EXPECT_TRUE(platform::detail::write_instance_claim(fd.get(), record));
  }
  unique_fd::UniqueFd fd;
};

std::string this_host() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The first line of a small system file, as the app reads its machine's and boot's ids.
std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// This machine's id and this boot's, read where the app reads them; empty where there is none.
struct ThisBoot {
  std::string machine;
  std::string boot;
};
ThisBoot this_boot() {
  ThisBoot ids{first_line("/etc/machine-id"), first_line("/proc/sys/kernel/random/boot_id")};
  if (ids.machine.empty())
    ids.machine = first_line("/var/lib/dbus/machine-id");
  return ids;
}
nlohmann::json record_of(const std::string& host, const std::string& machine,
                         const std::string& boot, const fs::path& socket) {
  nlohmann::json record = {{"host", host}};
  if (!machine.empty())
    record["machine"] = machine;
  if (!boot.empty())
    record["boot"] = boot;
  if (!socket.empty())
    record["socket"] = socket.string();
  return record;
}

// A copy on another machine that shares the home (by an earlier version's host name, or by its
// machine id whatever the host name), or one whose socket is gone: nothing to reach, and the start
// ends at once without touching the folder. A record of this machine's earlier boot is no copy's
// that runs: its holder is some other program, said as such. The other machine's socket has a
// listener here, which only a start that skipped the check would reach.
TEST(AppClaim, AHolderThatCannotBeReachedEndsTheStartAtOnce) {
  const auto [machine, boot] = this_boot();
  if (boot.empty())
    GTEST_SKIP() << "this machine has no boot id to read";
  struct Row {
    const char* name;
    std::string host;
    std::string machine;
    std::string boot;
    bool listened;
    bool no_copy = false;  // the holder is told for a program that is no copy
  };
  const std::string other(32, '0');
  // Without a machine id here, a boot is all a record is known by: another machine's comes with
  // its own, and one of an earlier boot cannot be told from it.
  const bool known = !machine.empty();
  for (const Row& row :
       {Row{"another machine", "elsewhere.example", "", "", true},
        Row{"another machine of the same name", this_host(), other, known ? boot : other, true},
        Row{"an earlier boot", this_host(), machine, other, true, known},
        Row{"socket gone", this_host(), "", "", false}}) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    // A name below the sandbox, which nothing else takes.
    const fs::path socket = box.root() / "holder.instance";
    unique_fd::UniqueFd listener;
    if (row.listened) {
      auto listening = platform::detail::listen_private(socket);
      ASSERT_TRUE(listening) << listening.error().message;
      listener = std::move(*listening);
    }
    StandInHolder holder(box, record_of(row.host, row.machine, row.boot, socket).dump());
    Child start({}, box.env(false));
    const auto ended = said_end(start, row.name);
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_EQ(*ended.status, 1);
    EXPECT_LT(ended.took, kAtOnce);
    if (row.no_copy) {
      EXPECT_EQ(start.stderr_text(),
                "Caldermoss can\u2019t start: another program holds " +
                    (fs::canonical(box.data_dir()) / ".instance").string() +
                    " and is not Caldermoss. Close that program (a backup or sync tool, say), "
                    "then open Caldermoss again.\n");
    } else {
      expect_the_line(start);
    }
    if (listener) {
      pollfd connected{listener.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&connected, 1, 0), 0) << "the start connected to another machine's socket";
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(box.data_dir()))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{".instance"}) << "the start touched the data folder";
  }
}

// A copy of this machine and boot is reached by its socket whatever the host name is now (a name
// from DHCP, a rename): the start hands its launch over and ends with 0.
TEST(AppClaim, ACopyOfThisBootIsReachedWhateverTheHostName) {
  const auto [machine, boot] = this_boot();
  if (boot.empty())
    GTEST_SKIP() << "this machine has no boot id to read";
  Sandbox box;
  const fs::path socket = box.root() / "holder.instance";
  auto listening = platform::detail::listen_private(socket);
  ASSERT_TRUE(listening) << listening.error().message;
  StandInHolder holder(box, record_of("renamed.example", machine, boot, socket).dump());
  // Takes one launch as a running copy does.
  std::jthread taker([fd = listening->get()] {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1)
      return;
    const unique_fd::UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    char buf[4096];
    if (peer && ::recv(peer.get(), buf, sizeof buf, 0) > 0)
      (void)::send(peer.get(), "ok\n", 3, MSG_NOSIGNAL);
  });
  Child start({}, box.env(false));
  const auto ended = said_end(start, "renamed host");
  ASSERT_TRUE(ended.status.has_value());
  EXPECT_EQ(*ended.status, 0) << start.stderr_text();
}

// A claim held by a program that is no copy (a backup tool's POSIX lock, with nothing written):
// the start ends within a few seconds, naming the file and the holder.
TEST(AppClaim, AClaimHeldWithoutARecordIsNotACopy) {
  Sandbox box;
  fs::create_directories(box.data_dir());
  fs::permissions(box.data_dir(), fs::perms::owner_all);
  const fs::path claim = fs::canonical(box.data_dir()) / ".instance";
  test_support::write_file(claim, "");
  fs::permissions(claim, fs::perms::owner_read | fs::perms::owner_write);
  const test_support::OtherProcessLock holder(claim, test_support::OtherProcessLock::Kind::posix);

  Child start({}, box.env(false));
  const auto ended = said_end(start, "a foreign lock", 30s);
  ASSERT_TRUE(ended.status.has_value());
  EXPECT_EQ(*ended.status, 1);
  EXPECT_LT(ended.took, kAtOnce);
  EXPECT_EQ(start.stderr_text(),
            "Caldermoss can\u2019t start: another program (process " +
                std::to_string(holder.pid()) + ") holds " + claim.string() +
                " and is not Caldermoss. Close that program (a backup or sync tool, say), then "
                "open Caldermoss again.\n");
}

// A copy that holds the claim and is still starting (its record written, no socket yet) is waited
// for with a line that says so, and the start comes up once that copy lets go.
TEST(AppClaim, ACopyStillStartingIsWaitedFor) {
  const auto [machine, boot] = this_boot();
  if (boot.empty())
    GTEST_SKIP() << "this machine has no boot id to read";
  Sandbox box;
  auto record = record_of(this_host(), machine, boot, {});
  record["pid"] = ::getpid();
  std::optional<StandInHolder> holder;
  holder.emplace(box, record.dump());
  Child start({}, box.env());
  ASSERT_TRUE(test_support::eventually([&] {
    return start.stderr_text().find(
               "A copy of Caldermoss is still starting on this data folder; "
               "this start waits for it.") != std::string::npos ||
           start.wait(0ms).has_value();
  }));
  ASSERT_FALSE(start.wait(0ms).has_value()) << "it did not wait: " << start.stderr_text();
  holder.reset();
  auto bridge = Bridge::connect(box.socket(), start);
  ASSERT_TRUE(bridge.has_value()) << start.stderr_text();
  stop_cleanly(start);
}

// A copy that stays "starting" (its record written, never a socket) is waited for up to the bound,
// then the start ends with status 1 and a line, not beside it: here with the bound shortened.
TEST(AppClaim, AWaitForACopyStillStartingEndsAtItsBound) {
  Sandbox box;
  const auto [machine, boot] = this_boot();
  if (boot.empty())
    GTEST_SKIP() << "this machine has no boot id to read";
  auto record = record_of(this_host(), machine, boot, {});
  record["pid"] = ::getpid();
  StandInHolder holder(box, record.dump());
  constexpr auto kBound = 2s;
  auto env = box.env(false);
  env.push_back("CALDERMOSS_TEST_CLAIM_WAIT_MS=" + std::to_string(kBound / 1ms));
  Child start({}, env);
  const auto ended = said_end(start, "the bound", kBound + kAtOnce);
  ASSERT_TRUE(ended.status.has_value()) << "it waited past its bound";
  EXPECT_EQ(*ended.status, 1);
  EXPECT_GE(ended.took, kBound);
  EXPECT_EQ(start.stderr_text(),
            "A copy of Caldermoss is still starting on this data folder; this start waits for "
            "it.\nA copy of Caldermoss has been starting or ending on this data folder for 2 s; "
            "this start ends rather than run beside it. Open Caldermoss again once that copy has "
            "ended.\n");
}

// A file system that refuses locks (ENOLCK from an NFS home whose lock service is gone, EINVAL
// where locks are not supported): the start ends with status 1 and a line that names the data
// folder and the cause, before it has done anything else there.
TEST(AppClaim, AFileSystemThatRefusesLocksIsSaid) {
  for (const int error : {ENOLCK, EINVAL}) {
    SCOPED_TRACE(std::strerror(error));
    Sandbox box;
    fs::create_directories(box.data_dir());
    fs::permissions(box.data_dir(), fs::perms::owner_all);
    Child start(fs::path(CALDERMOSS_BIN_DIR) / "lock_refusing_launcher",
                {std::to_string(error), "--", app_binary().string()}, box.env(false));
    const auto ended = said_end(start, std::strerror(error));
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_EQ(*ended.status, 1);
    EXPECT_EQ(start.stderr_text(),
              "Caldermoss can\u2019t lock files in " + fs::canonical(box.data_dir()).string() +
                  ": the disk or network share that holds it does not allow locks now. Check "
                  "that it is reachable, then open Caldermoss again.\n");
  }
}

// A copy that holds the claim but has stopped taking launches (its loop ended, its listener
// refuses) is waited for; SIGTERM or SIGINT ends that wait at once.
TEST(AppClaim, AStartWaitingForACopyEndingEndsAtOnceOnASignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Sandbox box;
    // A socket that is there, but that nobody listens on.
    const fs::path socket = box.root() / "ending.instance";
    {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
    }
    StandInHolder holder(box,
                         nlohmann::json{{"host", this_host()}, {"socket", socket.string()}}.dump());
    Child start({}, box.env(false));
    // The premise: it waits for the copy, not yet interrupted.
    ASSERT_TRUE(test_support::eventually([&] {
      return start.stderr_text().find("this start waits for it") != std::string::npos ||
             start.wait(0ms).has_value();
    }));
    ASSERT_FALSE(start.wait(0ms).has_value()) << "it did not wait: " << start.stderr_text();
    ASSERT_EQ(::kill(start.pid(), signal), 0);
    const auto ended = said_end(start, "signal " + std::to_string(signal));
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_EQ(*ended.status, 1);
    EXPECT_LT(ended.took, kAtOnce);
  }
}

// A listener of another user at the place the claim names (a runtime folder others may write,
// the copy's own socket replaced) is told nothing: the start learns its user first.
TEST(AppClaim, AListenerOfAnotherUserIsToldNothing) {
  if (const auto lacking = test_support::lacks_another_user(4242); !lacking.empty())
    GTEST_SKIP() << lacking;
  const test_support::ReachableTemporaryRoot reachable;
  Sandbox box;
  // Below /tmp, so the socket's path fits whatever TMPDIR the runner has.
  const test_support::TempDir shared_dir = test_support::short_temp_dir();
  const fs::path shared = shared_dir.path();
  fs::permissions(shared, fs::perms::all);
  const fs::path socket = shared / "listener.instance";
  const fs::path heard = shared / "heard";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t test = ::getpid();
  const pid_t listener = ::fork();
  if (listener == 0) {
    ::alarm(30);  // whatever happens, it does not outlive the test
    if (::setresgid(4242, 4242, 4242) != 0 || ::setresuid(4242, 4242, 4242) != 0)
      std::_Exit(2);
    // Set after the change of user, which clears it: it ends with the test's process too.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test)
      std::_Exit(4);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
      std::_Exit(3);
    ::chmod(socket.c_str(), 0777);
    (void)::write(ready[1], "r", 1);
    const int client = ::accept(fd, nullptr, nullptr);
    timeval tv{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    std::ofstream(heard) << (n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "");
    std::_Exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  StandInHolder holder(box,
                       nlohmann::json{{"host", this_host()}, {"socket", socket.string()}}.dump());
  Child start({"--caldermoss-save-for-uninstall", std::string(32, 'a')}, box.env(false));
  const auto ended = wait_timed(start, kExitTimeout);
  ASSERT_TRUE(ended.status.has_value());
  EXPECT_EQ(*ended.status, 1);
  EXPECT_LT(ended.took, kAtOnce);
  expect_the_line(start);
  int status = 0;
  ASSERT_TRUE(test_support::eventually(
      [&] { return ::waitpid(listener, &status, WNOHANG) == listener; }, 20s));
  EXPECT_EQ(test_support::read_file(heard), "") << "the other user's listener heard the launch";
}

// What a folder holds, to the byte, the owner and the mode, so that a start that must leave it as
// it was is caught making, opening for writing or changing anything.
std::vector<std::string> folder_state(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::ostringstream line;
    line << entry.path().string() << " " << st.st_uid << " " << std::oct << st.st_mode << std::dec
         << " " << st.st_size << " " << st.st_ino << " " << st.st_mtim.tv_sec << "."
         << st.st_mtim.tv_nsec;
    out.push_back(line.str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A data folder of an ordinary user: an earlier version's, with its library lock and no claim
// yet, or one that holds neither. Root starting the app with that user's HOME is refused by
// maintenance start-up, as before the claim came first, and leaves nothing of its own there: the
// user's next start comes up.
TEST_F(AgentService, ARootStartWithTheUsersHomeLeavesTheFolderAsItWas) {
  if (const auto lacking = test_support::lacks_another_user(4242); !lacking.empty())
    GTEST_SKIP() << lacking;
  const test_support::ReachableTemporaryRoot reachable;
  AppUser user(4242);
  for (const bool with_lock : {true, false}) {
    SCOPED_TRACE(with_lock ? "an earlier version's folder" : "a folder with no lock yet");
    Sandbox box;
    fs::create_directories(box.data_dir());
    fs::permissions(box.data_dir(), fs::perms::owner_all);
    if (with_lock) {
      test_support::write_file(box.data_dir() / "library.lock", "");
      fs::permissions(box.data_dir() / "library.lock",
                      fs::perms::owner_read | fs::perms::owner_write);
    }
    ASSERT_TRUE(user.give(box.root()));
    const auto before = folder_state(box.data_dir());

    Child root_start({}, box.env(false));
    const auto ended = said_end(root_start, "root start");
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_EQ(*ended.status, 1);
    EXPECT_NE(root_start.stderr_text().find("Start Caldermoss as "), std::string::npos)
        << root_start.stderr_text();
    EXPECT_EQ(folder_state(box.data_dir()), before);

    Child as_user(user, {}, box.env());
    auto bridge = Bridge::connect(box.socket(), as_user, user.id());
    ASSERT_TRUE(bridge.has_value()) << as_user.stderr_text();
    stop_cleanly(as_user);
  }
}

// Homes that cannot hold the data folder, met by an ordinary user: the start ends with the line
// of a folder it cannot use and status 1, having made nothing.
TEST_F(AgentService, AHomeThatCannotHoldTheFolderEndsWithTheCleanupLine) {
  if (const auto lacking = test_support::lacks_another_user(4242); !lacking.empty())
    GTEST_SKIP() << lacking;
  const test_support::ReachableTemporaryRoot reachable;
  AppUser user(4242);
  struct Row {
    const char* name;
    const char* data_home;  // below the sandbox's root
  };
  for (const Row& row : {Row{"a file", "data-file"}, Row{"another user's folder", "roots"},
                         Row{"missing below another user's folder", "roots/missing/deeper"},
                         Row{"a read-only folder", "read-only"}}) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    ASSERT_TRUE(user.give(box.root()));
    test_support::write_file(box.root() / "data-file", "");
    ASSERT_EQ(::chown((box.root() / "data-file").c_str(), 4242, 4242), 0);
    fs::create_directory(box.root() / "roots");  // root's, 0755
    fs::permissions(box.root() / "roots", fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
    fs::create_directory(box.root() / "read-only");
    ASSERT_EQ(::chown((box.root() / "read-only").c_str(), 4242, 4242), 0);
    fs::permissions(box.root() / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    auto env = box.env(false);
    for (auto& entry : env) {
      if (entry.starts_with("XDG_DATA_HOME="))
        entry = "XDG_DATA_HOME=" + (box.root() / row.data_home).string();
    }
    const auto before = folder_state(box.root());
    Child start(user, {}, env);
    const auto ended = said_end(start, row.name);
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_EQ(*ended.status, 1);
    EXPECT_EQ(start.stderr_text(), std::string(maintenance::texts::kCleanup) + "\n");
    EXPECT_EQ(folder_state(box.root()), before);
  }
}

// A small tmpfs of its own at `at`, taken away with the fixture (the namespace it lives in goes
// with the run anyway).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("none", at_.c_str(), "tmpfs", 0, "size=256k,nr_inodes=64,mode=0755") == 0;
    EXPECT_TRUE(mounted_) << "mounting a tmpfs: " << std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_)
      ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // No byte more fits, and with `files` no file either.
  void fill(bool files) {
    // Never the runner's own disk.
    ASSERT_TRUE(mounted_) << "no file system of the row's own is mounted";
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
    for (int i = 0; files; ++i) {
      const int more = ::open((at_ / ("more-" + std::to_string(i))).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (more < 0) {
        ASSERT_EQ(errno, ENOSPC);
        break;
      }
      ::close(more);
    }
  }
  void make_read_only() {
    ASSERT_TRUE(mounted_) << "no file system of the row's own is mounted";
    ASSERT_EQ(::mount("none", at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A data home on a disk that is full, or on a file system mounted read-only: the start ends with
// the line of a folder it cannot use and status 1, whether the folder is not there yet, is an
// earlier version's (no claim yet: the first start after the upgrade) or held a claim before.
TEST_F(AgentService, ADataHomeOnAFullOrReadOnlyFileSystemEndsWithTheCleanupLine) {
  if (const auto lacking = test_support::lacks_mounting(); !lacking.empty())
    GTEST_SKIP() << lacking;
  const auto alone = run_alone_in_pid_namespace();
  if (!alone.skipped.empty())
    GTEST_SKIP() << alone.skipped;
  if (!alone.inside)
    return;
  enum class Folder { none, earlier_version, claimed_before };
  enum class Disk { full, full_of_files, read_only };
  struct Row {
    const char* name;
    Folder folder;
    Disk disk;
  };
  for (const Row& row :
       {Row{"a full disk, no data folder", Folder::none, Disk::full},
        Row{"a full disk, an earlier version's folder", Folder::earlier_version, Disk::full},
        Row{"a full disk, a folder claimed before", Folder::claimed_before, Disk::full},
        Row{"no room for a file, no data folder", Folder::none, Disk::full_of_files},
        Row{"no room for a file, an earlier version's folder", Folder::earlier_version,
            Disk::full_of_files},
        Row{"read-only, no data folder", Folder::none, Disk::read_only},
        Row{"read-only, an earlier version's folder", Folder::earlier_version, Disk::read_only},
        Row{"read-only, a folder claimed before", Folder::claimed_before, Disk::read_only}}) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    SmallFileSystem disk(box.root() / "data");
    const auto private_file = [](const fs::path& file) {
      test_support::write_file(file, "");
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    };
    if (row.folder != Folder::none) {
      fs::create_directories(box.data_dir());
      fs::permissions(box.data_dir(), fs::perms::owner_all);
      private_file(box.data_dir() / "library.lock");
      if (row.folder == Folder::claimed_before)
        private_file(box.data_dir() / ".instance");
    }
    if (row.disk != Disk::read_only)
      ASSERT_NO_FATAL_FAILURE(disk.fill(row.disk == Disk::full_of_files));
    else
      ASSERT_NO_FATAL_FAILURE(disk.make_read_only());
    Child start({}, box.env(false));
    const auto ended = said_end(start, row.name);
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_EQ(*ended.status, 1);
    EXPECT_EQ(start.stderr_text(), std::string(maintenance::texts::kCleanup) + "\n");
  }
}

// A claim file the app did not make (a restore or a sync tool that keeps no modes, a root start
// of an earlier version): the start ends with status 1 and the one line that names the file and
// what to do, the utility's question gets the same line, and the file is left as it was.
TEST_F(AgentService, AClaimFileThatCannotBeUsedIsSaidAndLeftAlone) {
  const std::string lacking = test_support::lacks_another_user(4242);
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool another_user = false;
  };
  const auto file_with = [](fs::perms perms) {
    return [perms](const fs::path& claim) {
      test_support::write_file(claim, "");
      fs::permissions(claim, perms);
    };
  };
  const std::vector<Row> rows = {
      {"mode 0644", file_with(fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read)},
      {"mode 0666",
       file_with(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                 fs::perms::group_write | fs::perms::others_read | fs::perms::others_write)},
      {"mode 0400", file_with(fs::perms::owner_read)},
      {"a link",
       [](const fs::path& claim) {
         test_support::write_file(claim.parent_path() / "elsewhere", "");
         fs::permissions(claim.parent_path() / "elsewhere",
                         fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink("elsewhere", claim);
       }},
      {"a FIFO", [](const fs::path& claim) { ASSERT_EQ(::mkfifo(claim.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& claim) { fs::create_directory(claim); }},
      {"another user's",
       [](const fs::path& claim) {
         test_support::write_file(claim, "");
         fs::permissions(claim, fs::perms::owner_read | fs::perms::owner_write);
         ASSERT_EQ(::lchown(claim.c_str(), 4242, 4242), 0);
       },
       true},
  };
  for (const Row& row : rows) {
    if (row.another_user && !lacking.empty())
      continue;
    SCOPED_TRACE(row.name);
    Sandbox box;
    fs::create_directories(box.data_dir());
    fs::permissions(box.data_dir(), fs::perms::owner_all);
    const fs::path claim = fs::canonical(box.data_dir()) / ".instance";
    row.make(claim);
    const auto before = folder_state(box.data_dir());
    Child start({}, box.env(false));
    const auto ended = said_end(start, row.name);
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_EQ(*ended.status, 1);
    const std::string line = platform::detail::unusable_claim_text(claim);
    EXPECT_EQ(start.stderr_text(), line + "\n");
    EXPECT_EQ(folder_state(box.data_dir()), before);
    const auto asked = platform::detail::instance_claim_held(claim.parent_path());
    ASSERT_FALSE(asked.has_value());
    EXPECT_EQ(asked.error().message, line);
  }
  if (!lacking.empty())
    GTEST_SKIP() << "the row of another user's file " << lacking;
}

// A data folder on a disk that keeps no Unix modes (exFAT or NTFS through FUSE: every file reads
// 0700 or 0755 whatever is asked, a chmod ignored or refused): no private file can be kept there.
// The start says so of the disk and where the data folder can go instead, and leaves no
// `.instance` behind, so the next start says the same rather than blame a file it made itself.
TEST_F(AgentService, OnADiskThatKeepsNoModesTheStartSaysWhereTheDataFolderCanGo) {
  struct Row {
    const char* name;
    std::vector<std::string> disk;  // how the FUSE file system shows modes
  };
  const Row rows[] = {
      {"every file 0700, a chmod ignored", {"--perms=0700", "--chmod-ignore"}},
      {"every file 0755, a chmod refused", {"--perms=0755", "--chmod-deny"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    fs::create_directory(box.root() / "disk");
    fs::create_directory(box.root() / "data");
    auto mount = test_support::FuseMount::bind(box.root() / "disk", box.root() / "data", row.disk);
    if (!mount)
      GTEST_SKIP() << mount.error();
    const fs::path data = fs::canonical(box.root() / "data") / box.data_dir().filename();
    for (const char* start : {"the first start", "the next start"}) {
      SCOPED_TRACE(start);
      Child app({}, box.env(false));
      const auto ended = said_end(app, start);
      ASSERT_TRUE(ended.status.has_value());
      EXPECT_EQ(*ended.status, 1);
      EXPECT_EQ(app.stderr_text(),
                "Caldermoss can\u2019t keep its data in " + data.string() +
                    ": the disk it is on cannot keep a file private to one user (like an exFAT or "
                    "NTFS disk, it keeps no Unix permissions). Set XDG_DATA_HOME to a folder on a "
                    "disk that keeps them, then open Caldermoss again.\n");
      EXPECT_FALSE(fs::exists(fs::symlink_status(data / ".instance")));
    }
  }
}

// `.instance` removed, renamed over (as sync tools write), replaced by a copy of itself (as rsync
// writes) or made a link under a running copy: the copy takes the claim on what is there now and
// writes its record again, and later starts from its session and from another hand over to it.
TEST_F(AgentService, AClaimFileReplacedUnderARunningCopyIsClaimedAgain) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> replace;
  };
  const auto rename_over = [](const fs::path& claim, const std::string& text) {
    const fs::path made = claim.parent_path() / "made-elsewhere";
    test_support::write_file(made, text);
    fs::permissions(made, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(made, claim);
  };
  const std::vector<Row> rows = {
      {"removed", [](const fs::path& claim) { fs::remove(claim); }},
      {"renamed over", [&](const fs::path& claim) { rename_over(claim, ""); }},
      {"copied over",
       [&](const fs::path& claim) { rename_over(claim, test_support::read_file(claim)); }},
      {"made a link",
       [](const fs::path& claim) {
         const fs::path target = claim.parent_path() / "target";
         test_support::write_file(target, "");
         fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
         // Renamed into place: a removal first would be claimed again before the link came.
         const fs::path link = claim.parent_path() / "link-made";
         fs::create_symlink("target", link);
         fs::rename(link, claim);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    Child first({}, box.env());
    auto bridge = Bridge::connect(box.socket(), first);
    ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
    const auto socket = box.instance_socket();
    ASSERT_FALSE(socket.empty());
    const fs::path claim = fs::canonical(box.data_dir()) / ".instance";

    row.replace(claim);
    const auto from = std::chrono::steady_clock::now();
    const bool again = test_support::eventually(
        [&] {
          return fs::is_regular_file(fs::symlink_status(claim)) &&
                 platform::detail::instance_claim_held(claim.parent_path()).value_or(false) &&
                 box.instance_socket() == socket;
        },
        10s);
    std::cerr << row.name << ": claimed again in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - from)
                     .count()
              << " ms\n";
    EXPECT_TRUE(again) << "the copy did not take the claim on the new file";

    for (const bool same_session : {true, false}) {
      Child later({}, same_session ? box.env(false)
                                   : with_runtime(box, (box.root() / "other-runtime").string()));
      const auto ended = said_end(
          later, std::string(row.name) + (same_session ? ", same session" : ", another session"),
          20s);
      ASSERT_TRUE(ended.status.has_value()) << "a second copy came up";
      EXPECT_EQ(*ended.status, 0) << later.stderr_text();
    }
    EXPECT_EQ(agent_services_of(::getpid()).size(), 0u);
    EXPECT_FALSE(first.wait(0ms).has_value()) << "the first one runs on";
    EXPECT_EQ(bridge->call("get_sidecar_health")["ok"], true);
    stop_cleanly(first);
  }
}

// Stops `copy` (every thread of it), so that it cannot look at its folder, and removes `claim`.
void remove_the_claim_of_a_stopped_copy(Child& copy, const fs::path& claim) {
  ASSERT_EQ(::kill(copy.pid(), SIGSTOP), 0);
  ASSERT_TRUE(test_support::eventually([&] { return test_support::process_stopped(copy.pid()); }));
  fs::remove(claim);
}

// Another copy that takes the claim in between (the first copy's file removed while it could not
// look, a second start from another session meanwhile): both copies say so, each naming the
// claim's file and the other copy, and both serve on.
TEST_F(AgentService, ACopyThatTookTheClaimInBetweenAndTheCopyThatLostItBothSaySo) {
  Sandbox box;
  Child first({}, box.env());
  auto bridge = Bridge::connect(box.socket(), first);
  ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
  ASSERT_FALSE(box.instance_socket().empty());
  const fs::path claim = fs::canonical(box.data_dir()) / ".instance";

  // Held where it cannot look, so the second start finds the claim free.
  ASSERT_NO_FATAL_FAILURE(remove_the_claim_of_a_stopped_copy(first, claim));
  const fs::path second_bridge = box.root() / "second.sock";
  const fs::path other_runtime = box.root() / "other-runtime";
  fs::create_directory(other_runtime);
  fs::permissions(other_runtime, fs::perms::owner_all);
  auto env = with_runtime(box, other_runtime.string());
  env.push_back("CALDERMOSS_HEADLESS_BRIDGE=" + second_bridge.string());
  Child second({}, env);
  auto reached = Bridge::connect(second_bridge, second);
  const bool second_holds = test_support::eventually(
      [&] { return box.instance_socket().parent_path() == other_runtime; });
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  ASSERT_TRUE(reached.has_value()) << second.stderr_text();
  ASSERT_TRUE(second_holds) << "the premise: the second copy holds the claim";

  const std::string lost = "Another copy of Caldermoss (process " + std::to_string(second.pid()) +
                           ") took this data folder's claim file " + claim.string() +
                           " while this copy ran. Quit one of them.";
  const std::string took = "Another copy of Caldermoss (process " + std::to_string(first.pid()) +
                           ") also runs on this data folder: the claim file " + claim.string() +
                           " was replaced under it, and this copy holds it now. Quit one of them.";
  // The lines about another copy a copy has written so far (its standard error is read as it
  // comes, each read taking what a few seconds bring).
  struct Heard {
    Child& child;
    std::string text;
    std::vector<std::string> lines() {
      text += child.stderr_text();
      std::vector<std::string> out;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Another copy of Caldermoss"))
          out.push_back(line);
      }
      return out;
    }
  };
  Heard from_first{first, {}};
  Heard from_second{second, {}};
  EXPECT_TRUE(test_support::eventually([&] { return !from_second.lines().empty(); }, 60s))
      << "the copy that took the claim said nothing";
  EXPECT_EQ(bridge->call("get_sidecar_health")["ok"], true) << "the first serves on";
  EXPECT_EQ(reached->call("get_sidecar_health")["ok"], true) << "the second serves on";

  // Once the second has ended, the first holds the claim again.
  stop_cleanly(second);
  EXPECT_TRUE(test_support::eventually([&] {
    return platform::detail::instance_claim_held(claim.parent_path()).value_or(false) &&
           !box.instance_socket().empty() && box.instance_socket().parent_path() != other_runtime;
  })) << "the first did not take the claim back";
  stop_cleanly(first);
  EXPECT_EQ(from_second.lines(), std::vector<std::string>{took});
  EXPECT_EQ(from_first.lines(), std::vector<std::string>{lost});
}

// The stand-in takes the claim of a running copy and lets go of it again, closing its file or not.
void lose_the_claim_to_a_stand_in_and_take_it_back(bool closed) {
  Sandbox box;
  Child first({}, box.env());
  auto bridge = Bridge::connect(box.socket(), first);
  ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
  const auto first_socket = box.instance_socket();
  ASSERT_FALSE(first_socket.empty());
  const fs::path real = fs::canonical(box.data_dir());
  const fs::path claim = real / ".instance";

  ASSERT_NO_FATAL_FAILURE(remove_the_claim_of_a_stopped_copy(first, claim));
  const auto [machine, boot] = this_boot();
  if (boot.empty())
    GTEST_SKIP() << "this machine has no boot id to read";
  auto record = record_of(this_host(), machine, boot, {});
  record["pid"] = ::getpid();
  std::optional<StandInHolder> holder;
  holder.emplace(box, record.dump());
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);

  std::string said;
  const std::string lost = "Another copy of Caldermoss (process " + std::to_string(::getpid()) +
                           ") took this data folder's claim file " + claim.string() +
                           " while this copy ran. Quit one of them.\n";
  EXPECT_TRUE(test_support::eventually(
      [&] {
        said += first.stderr_text();
        return said.find(lost) != std::string::npos;
      },
      60s))
      << said;

  // Listening under this folder's own name, as a copy of it does.
  const auto tag = digest::sha256_hex(real.native());
  ASSERT_TRUE(tag.has_value());
  const fs::path socket = box.root() / ("stand-in." + tag->substr(0, 16) + ".instance");
  auto listening = platform::detail::listen_private(socket);
  ASSERT_TRUE(listening) << listening.error().message;
  record["socket"] = socket.string();
  ASSERT_TRUE(platform::detail::write_instance_claim(holder->fd.get(), record.dump()));
  pollfd told{listening->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&told, 1, 20'000), 1) << "the running copy did not tell the holder";
  const unique_fd::UniqueFd conn(::accept4(listening->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  const timeval limit{20, 0};
  ASSERT_EQ(::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  std::string line;
  for (char c = 0; line.size() < 256 && ::read(conn.get(), &c, 1) == 1 && c != '\n';)
    line += c;
  EXPECT_EQ(line, R"({"lostClaim":true})");

  if (closed) {
    holder.reset();
  } else {
    flock unlock{};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    unlock.l_len = 1;
    ASSERT_EQ(::fcntl(holder->fd.get(), F_OFD_SETLK, &unlock), 0);
  }
  const auto from = std::chrono::steady_clock::now();
  EXPECT_TRUE(test_support::eventually([&] {
    return platform::detail::instance_claim_held(real).value_or(false) &&
           box.instance_socket() == first_socket;
  })) << "the running copy did not take the claim back";
  holder.reset();
  std::cerr << "claimed back in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - from)
                   .count()
            << " ms\n";
  EXPECT_EQ(bridge->call("get_sidecar_health")["ok"], true);
  stop_cleanly(first);
  said += first.stderr_text();
  EXPECT_EQ(said.find(lost), said.rfind(lost)) << "said more than once: " << said;
}

// The same, told from the other side by a stand-in that takes the claim and only later listens,
// as a copy still starting does: the running copy says so at once, tells the stand-in once its
// record names where it listens, and takes the claim back once the stand-in lets go: by closing
// the file, or by a lock let go with no event after it, as the kernel lets a closed file's lock
// go only after the close's event.
TEST_F(AgentService, ACopyThatLostTheClaimTellsTheHolderOnceItListensAndTakesItBackAfter) {
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "the holder closes its file" : "the holder's lock goes without an event");
    ASSERT_NO_FATAL_FAILURE(lose_the_claim_to_a_stand_in_and_take_it_back(closed));
    if (IsSkipped())
      return;
  }
}

// A program that is no copy puts a file of its own at `.instance` under a running copy and locks
// it: with a lock of its process, or with a lock of its open file on a copy of the running copy's
// own record. The copy calls it another program, as a start would, never another copy, and takes
// the claim back once it lets go.
TEST_F(AgentService, AProgramThatReplacesTheClaimAndLocksItIsCalledAnotherProgram) {
  for (const bool process_lock : {true, false}) {
    SCOPED_TRACE(process_lock ? "a lock of its process" : "a lock of its open file");
    Sandbox box;
    Child first({}, box.env());
    auto bridge = Bridge::connect(box.socket(), first);
    ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
    const auto socket = box.instance_socket();
    ASSERT_FALSE(socket.empty());
    const fs::path claim = fs::canonical(box.data_dir()) / ".instance";

    const fs::path made = claim.parent_path() / "made-elsewhere";
    test_support::write_file(made, process_lock ? "" : test_support::read_file(claim));
    fs::permissions(made, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    std::optional<test_support::OtherProcessLock> program;
    unique_fd::UniqueFd file_lock;
    if (process_lock) {
      program.emplace(made, test_support::OtherProcessLock::Kind::posix);
    } else {
      file_lock.reset(::open(made.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(platform::detail::take_instance_claim(file_lock.get()).value_or(false));
    }
    fs::rename(made, claim);

    const std::string who = process_lock
                                ? "Another program (process " + std::to_string(program->pid()) + ")"
                                : std::string("Another program");
    const std::string line = who + " took this data folder's claim file " + claim.string() +
                             " while this copy ran, and is not Caldermoss. Close that program (a "
                             "backup or sync tool, say); this copy takes the claim back once it "
                             "lets go.\n";
    std::string said;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          said += first.stderr_text();
          return said.find(line) != std::string::npos;
        },
        20s))
        << said;
    program.reset();
    file_lock.reset();
    EXPECT_TRUE(test_support::eventually([&] {
      return platform::detail::instance_claim_held(claim.parent_path()).value_or(false) &&
             box.instance_socket() == socket;
    })) << "the running copy did not take the claim back";
    EXPECT_EQ(bridge->call("get_sidecar_health")["ok"], true);
    stop_cleanly(first);
    said += first.stderr_text();
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said more than once: " << said;
    EXPECT_EQ(said.find("Another copy of Caldermoss"), std::string::npos) << said;
  }
}

// A start made while the running copy quits (its agent service slow to end) is not answered as
// taken: it waits for that copy's end and then comes up itself.
TEST_F(AgentService, AStartDuringAQuitWaitsForTheCopysEndThenComesUp) {
  Sandbox box;
  Child first({}, slow_quit_env(box));
  ASSERT_NO_FATAL_FAILURE(begin_the_slow_quit(first, box));

  const fs::path second_bridge = box.root() / "second.sock";
  auto env = box.env(false);
  env.push_back("CALDERMOSS_HEADLESS_BRIDGE=" + second_bridge.string());
  const auto from = std::chrono::steady_clock::now();
  Child second({}, env);
  // The premise: the first one still quits while the second starts.
  ASSERT_FALSE(first.wait(0ms).has_value()) << "the quit ended before the second start";
  auto reached = Bridge::connect(second_bridge, second);
  std::cerr << "the second start came up after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - from)
                   .count()
            << " ms\n";
  ASSERT_TRUE(reached.has_value()) << "it ended: " << second.stderr_text();
  EXPECT_TRUE(first.wait(0ms).has_value()) << "the second came up beside the quitting copy";
  stop_cleanly(second);
}

// The same with the quit held by an update: the copy settles its exit with the agent service for
// the update, and the agent service takes its time to settle. A start from the same session or
// another runtime folder waits for the copy's end, which is the update's way out (0), and then
// comes up.
TEST_F(AgentService, AStartDuringAQuitHeldByAnUpdateWaitsForTheCopysEndThenComesUp) {
  constexpr std::string_view kEnding =
      "A copy of Caldermoss is ending on this data folder; this start waits for it to end.\n";
  for (const bool another_runtime : {false, true}) {
    SCOPED_TRACE(another_runtime ? "another runtime folder" : "the same session");
    Sandbox box;
    const fs::path settled = box.root() / "update-settled";
    Child first({}, box.env(true, {"DEV_SIDECAR_MODE=update-ack-when:" + settled.string()}));
    auto bridge = Bridge::connect(box.socket(), first);
    ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
    wait_healthy(*bridge);
    // A runtime not ready yet holds the update's way out back.
    ASSERT_TRUE(test_support::eventually([&] {
      const auto status = bridge->call("get_runtime_setup_status");
      return status["ok"] == true && status["result"]["status"] == "ready";
    }));
    const auto quit_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    // The premise: the quit is held by the update, its frame sent and not yet acknowledged.
    ASSERT_TRUE(test_support::eventually([&] {
      const auto lines = box.stdin_lines();
      return !lines.empty() && lines.back().find("app.update.shutdown") != std::string::npos;
    })) << first.stderr_text();

    const fs::path second_bridge = box.root() / "second.sock";
    const fs::path other = box.root() / "other-runtime";
    fs::create_directories(other);
    fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
    auto env = another_runtime ? with_runtime(box, other.string()) : box.env(false);
    env.push_back("CALDERMOSS_HEADLESS_BRIDGE=" + second_bridge.string());
    Child second({}, env);
    std::string said;
    ASSERT_TRUE(test_support::eventually([&] {
      said += second.stderr_so_far();
      return said.find(kEnding) != std::string::npos || second.wait(0ms).has_value();
    }));
    ASSERT_NE(said.find(kEnding), std::string::npos)
        << "it did not wait for the quitting copy (status " << second.wait(0ms).value_or(-1)
        << "):\n"
        << said;
    ASSERT_FALSE(first.wait(0ms).has_value()) << "the quit was not held";

    test_support::write_file(settled, "");
    const auto released = std::chrono::steady_clock::now() - quit_at;
    const auto ended = wait_timed(first, kExitTimeout);
    ASSERT_TRUE(ended.status.has_value()) << first.stderr_text();
    EXPECT_EQ(*ended.status, 0) << first.stderr_text();
    // The update's way out: the agent service shut itself down for it, never told to stop.
    EXPECT_EQ(box.stdin_lines().size(), 1u);
    const auto held = std::chrono::steady_clock::now() - quit_at;
    auto reached = Bridge::connect(second_bridge, second);
    const auto up = std::chrono::steady_clock::now() - quit_at;
    ASSERT_TRUE(reached.has_value()) << "it ended: " << said << second.stderr_text();
    std::cerr << "update settled at "
              << std::chrono::duration_cast<std::chrono::milliseconds>(released).count()
              << " ms, quit held "
              << std::chrono::duration_cast<std::chrono::milliseconds>(held).count()
              << " ms, the second start up at "
              << std::chrono::duration_cast<std::chrono::milliseconds>(up).count() << " ms\n";
    wait_healthy(*reached);
    stop_cleanly(second);
  }
}

// A user without a usable runtime folder whose `/tmp/caldermoss-<uid>` another user took: each
// start reuses the one private folder of the user's below /tmp rather than leave a new one.
TEST_F(AgentService, StartsWithoutARuntimeFolderReuseOnePrivateFolderBelowTmp) {
  // A user of this run alone, so that no other run's folders below /tmp are met.
  const uid_t id = 50000 + static_cast<uid_t>(::getpid() % 10000);
  if (const auto lacking = test_support::lacks_another_user(id); !lacking.empty())
    GTEST_SKIP() << lacking;
  const test_support::ReachableTemporaryRoot reachable;
  AppUser user(id);
  const std::string prefix = "caldermoss-" + std::to_string(id);
  const fs::path taken = fs::path("/tmp") / prefix;
  const auto ours = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator("/tmp")) {
      if (entry.path().filename().string().starts_with(prefix + "."))
        found.push_back(entry.path());
    }
    return found;
  };
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    std::error_code ignored;
    for (const auto& dir : ours())
      fs::remove_all(dir, ignored);
    fs::remove_all(taken, ignored);
  }};
  fs::create_directory(taken);  // root's, in the user's name
  fs::permissions(taken, fs::perms::owner_all);
  Sandbox box;
  ASSERT_TRUE(user.give(box.root()));
  for (int start = 0; start < 2; ++start) {
    Child copy(user, {}, with_runtime(box, "", true));
    auto bridge = Bridge::connect(box.socket(), copy, user.id());
    ASSERT_TRUE(bridge.has_value()) << copy.stderr_text();
    stop_cleanly(copy);
  }
  const auto found = ours();
  std::cerr << "private folders below /tmp after two starts: " << found.size() << "\n";
  EXPECT_EQ(found.size(), 1u);
}

// `--verify-caldermoss-cleanup` without the installer's variable is an ordinary launch, for the
// claim as for maintenance start-up: it hands over before anything checks the folder, as a plain
// launch does, even where that check would refuse it (a cleanup marker left beside a running copy).
TEST_F(AgentService, TheInstallersFlagWithoutItsVariableHandsOverAsAPlainLaunch) {
  Sandbox box;
  Child first({}, box.env());
  auto bridge = Bridge::connect(box.socket(), first);
  ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
  const fs::path marker = box.data_dir() / "maintenance.pending";
  test_support::write_file(marker, "1");
  fs::permissions(marker, fs::perms::owner_read | fs::perms::owner_write);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--verify-caldermoss-cleanup"}}) {
    SCOPED_TRACE(args.empty() ? "plain" : args.front());
    Child later(args, box.env(false));
    const auto ended = wait_timed(later, kExitTimeout);
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_EQ(*ended.status, 0) << later.stderr_text();
  }
  fs::remove(marker);
  EXPECT_FALSE(first.wait(0ms).has_value()) << "the first one runs on";
  stop_cleanly(first);
}

// A second profile beside: a copy on another data folder, in the same runtime folder, comes up
// beside the first, and its start's sweep removes its own folder's abandoned temporaries, as the
// test's user and as an ordinary one (whose copies hide their open files from each other).
class ACopyOnAnotherDataFolder : public AgentServiceTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(ACopyOnAnotherDataFolder, ComesUpBesideAndSweeps) {
  const bool as_user = GetParam();
  if (const auto lacking = test_support::lacks_another_user(4242); as_user && !lacking.empty())
    GTEST_SKIP() << lacking;
  const test_support::ReachableTemporaryRoot reachable;
  std::optional<AppUser> user;
  if (as_user)
    user.emplace(4242);
  const auto start = [&](const std::vector<std::string>& env) {
    return user ? std::make_unique<Child>(*user, std::vector<std::string>{}, env)
                : std::make_unique<Child>(std::vector<std::string>{}, env);
  };
  const auto connect = [&](const Sandbox& box, Child& child) {
    return Bridge::connect(box.socket(), child,
                           user ? std::optional<uid_t>(user->id()) : std::nullopt);
  };
  Sandbox box;
  Sandbox other;
  const fs::path abandoned =
      other.data_dir() / "project-imports-native/processes/claims/job/.tmpAbC123";
  fs::create_directories(abandoned.parent_path());
  test_support::write_file(abandoned, "{\"partial\":");
  fs::permissions(abandoned, fs::perms::owner_read | fs::perms::owner_write);
  for (fs::path dir = abandoned.parent_path(); dir != other.data_dir().parent_path();
       dir = dir.parent_path())
    fs::permissions(dir, fs::perms::owner_all);
  if (user) {
    ASSERT_TRUE(user->give(box.root()));
    ASSERT_TRUE(user->give(other.root()));
  }
  ASSERT_TRUE(test_support::file_times_move_on());

  auto first = start(box.env());
  auto bridge = connect(box, *first);
  ASSERT_TRUE(bridge.has_value()) << first->stderr_text();
  // A helper of the app run by this user elsewhere on the machine (another row's guard child)
  // may hold files open out of the sweep's sight, and makes it wait, whatever folder it serves:
  // asked as the start asks it, from before the start until the file is gone.
  test_support::Sighting held([&user] {
    std::optional<ActingAs> as;
    if (user)
      as.emplace(user->id(), ActingAs::AlsoReal{});
    return abandoned_temporaries::held_off();
  });
  auto second = start(with_runtime(other, (box.root() / "runtime").string(), true));
  auto other_bridge = connect(other, *second);
  ASSERT_TRUE(other_bridge.has_value()) << second->stderr_text();
  const bool swept = test_support::eventually([&] { return !fs::exists(abandoned); }, 20s);
  if (held.stop() && !swept) {
    stop_cleanly(*second);
    stop_cleanly(*first);
    GTEST_SKIP() << "needs no hidden helper of the app's user beside the start (another row's "
                    "guard child or Docker owner ran)";
  }
  EXPECT_TRUE(swept) << "the second profile's sweep skipped";
  EXPECT_FALSE(first->wait(0ms).has_value());
  stop_cleanly(*second);
  stop_cleanly(*first);
}

INSTANTIATE_TEST_SUITE_P(Who, ACopyOnAnotherDataFolder, ::testing::Bool(), [](const auto& row) {
  return std::string(row.param ? "AsAnOrdinaryUser" : "AsTheTestsUser");
});

}  // namespace
}  // namespace caldermoss::app_harness
