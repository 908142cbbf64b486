// One copy of the real `app` per data folder, whatever session starts it: a later start reaches
// the copy through the folder's claim, or ends at once saying that it runs and does not answer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "shell/abandoned_temporaries/abandoned_temporaries.hpp"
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
  const auto ended = wait_timed(second, kExitTimeout);
  std::cerr << row.name << ": status " << ended.status.value_or(-1) << " in " << ended.took.count()
            << " ms\n";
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
    } else {
      ASSERT_TRUE(fs::remove(socket));
    }

    Child second({}, box.env(false));
    const auto ended = wait_timed(second, kExitTimeout);
    std::cerr << (stopped ? "stopped" : "removed") << ": status " << ended.status.value_or(-1)
              << " in " << ended.took.count() << " ms\n";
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

// A copy on another machine that shares the home, or one whose socket is gone: nothing to reach,
// and the start ends at once without touching the folder. The other machine's socket has a
// listener here, which only a start that skipped the host would reach.
TEST(AppClaim, AHolderThatCannotBeReachedEndsTheStartAtOnce) {
  struct Row {
    const char* name;
    std::string host;
    bool listened;
  };
  for (const Row& row : {Row{"another machine", "elsewhere.example", true},
                         Row{"socket gone", this_host(), false}}) {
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
    StandInHolder holder(box,
                         nlohmann::json{{"host", row.host}, {"socket", socket.string()}}.dump());
    Child start({}, box.env(false));
    const auto ended = wait_timed(start, kExitTimeout);
    ASSERT_TRUE(ended.status.has_value());
    EXPECT_EQ(*ended.status, 1);
    EXPECT_LT(ended.took, kAtOnce);
    expect_the_line(start);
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
    const auto ended = wait_timed(start, kExitTimeout);
    std::cerr << "signal " << signal << ": status " << ended.status.value_or(-1) << " in "
              << ended.took.count() << " ms\n";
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
  const test_support::TempDir shared_dir;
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
