// The real `app` run by a user at or near their process limit (`ulimit -u`): a thread or a
// process it cannot make ends the start with one line, or is refused to what needed it while the
// app keeps serving, and a quit still ends by its bound. Never an abort. At its descriptor limit
// (`ulimit -n`) likewise: a connection it cannot take is refused with the reason.

#include "test_support/process_limit.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::app_harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 4242;
constexpr std::string_view kProcessLimitLine =
    "Caldermoss couldn\u2019t start: the user's process limit was reached. Close some programs, "
    "then try again.";
// What a connection the app has no thread for is told before it is closed.
constexpr std::string_view kRefusedLine =
    R"({"id":null,"ok":false,"error":"the user's process limit was reached"})";
constexpr std::string_view kContextThreadLine =
    "unable to create thread with 8MiB stack: Resource temporarily unavailable";
// The quit's overall deadline, shortened for the test; the final bound adds the confirming
// import shutdown (15 s), the revocation of import environments (15 s) and a grace (5 s).
constexpr std::string_view kExitDeadline = "CALDERMOSS_TEST_EXIT_DEADLINE_MS=3000";
constexpr auto kFinalBound = 3s + 15s + 15s + 5s;
// Generous for a slow runner, still far inside the 60-100 s a quit used to hang.
constexpr auto kQuitLimit = kFinalBound + 15s;

std::string last_line(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  if (end == std::string::npos)
    return "";
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// For an app whose limit is lowered once it runs: the leak checker's own thread could not be made
// at its end either, and what is under test here is the limit, not leaks.
std::vector<std::string> env_for(const Sandbox& box) {
  auto env = box.env(true, {std::string(kExitDeadline)});
  bool asan = false;
  for (auto& entry : env) {
    if (entry.starts_with("ASAN_OPTIONS=")) {
      entry += ":detect_leaks=0";
      asan = true;
    }
  }
  if (!asan)
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  return env;
}

// One call on a connection of its own, as `user`: the answer's line, the line that refused the
// connection, "" when it was closed with neither, nothing when none of these came within the
// answer bound.
std::optional<std::string> one_call(const fs::path& socket, std::string_view line,
                                    uid_t user = kUser) {
  unique_fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  {
    const ActingAs as(user);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return "";
  }
  // A refusal may be written and the connection closed before the call is sent: the send then
  // fails, and the refusal is still there to read.
  (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
  std::string got;
  const auto until = Clock::now() + kAnswerTimeout;
  while (Clock::now() < until) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    char buf[4096];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0)
      return "";
    got.append(buf, static_cast<std::size_t>(n));
    // Event lines come first; the answer is the line with the call's id.
    for (std::size_t at = 0, end; (end = got.find('\n', at)) != std::string::npos; at = end + 1) {
      const auto one = got.substr(at, end - at);
      if (one.starts_with("{\"id\":7,") || one.starts_with("{\"id\":null,"))
        return one;
    }
  }
  return std::nullopt;
}

class StartedAtTheProcessLimit : public AgentServiceTest,
                                 public ::testing::WithParamInterface<int> {};

// Room for `GetParam()` more processes and threads than the app's own, for a user of the row's
// own: another row's processes of a shared user would take some of it.
TEST_P(StartedAtTheProcessLimit, EndsItsStartWithALineOrServesAndQuitsByItsBound) {
  const auto own = test_support::OwnUser::take();
  if (!own)
    GTEST_SKIP() << own.error();
  if (const auto lacking = test_support::lacks_another_user(own->id()); !lacking.empty())
    GTEST_SKIP() << lacking;
  const AppUser user(own->id());
  const test_support::ReachableTemporaryRoot reachable;
  Sandbox box;
  ASSERT_TRUE(user.give(box.root()));
  const std::uint64_t limit =
      test_support::limit_leaving(user.id(), 1 + static_cast<std::uint64_t>(GetParam()));
  Child app(user, {}, box.env(true, {std::string(kExitDeadline)}), limit);
  auto bridge = Bridge::connect(box.socket(), app, user.id());

  if (!bridge) {
    // The start could not make what it needs.
    const auto status =
        app.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kExitTimeout));
    ASSERT_TRUE(status.has_value()) << "a start that never came up did not end";
    const std::string said = app.stderr_text();
    std::cerr << "room " << GetParam() << ": status " << *status
              << " at the start: " << last_line(said) << "\n";
    EXPECT_NE(*status, 128 + SIGABRT) << said;
    // The context's own thread keeps its status and line; every other step says the limit.
    if (*status == 101) {
      EXPECT_EQ(last_line(said), kContextThreadLine) << said;
      return;
    }
    EXPECT_EQ(*status, 1) << said;
    EXPECT_EQ(last_line(said), kProcessLimitLine) << said;
    return;
  }
  // Up: a call is answered (its command's own result or error), or its connection refused with
  // the reason when no thread could be made for it, and the app goes on either way.
  const auto answer = one_call(box.socket(),
                               R"({"id":7,"cmd":"get_sidecar_health","args":{}})"
                               "\n",
                               user.id());
  ASSERT_TRUE(answer.has_value()) << "a call was neither answered nor refused";
  std::cerr << "room " << GetParam() << ": the call " << *answer << "\n";
  if (!answer->starts_with(R"({"id":7,)")) {
    EXPECT_EQ(*answer, kRefusedLine) << "refused without its reason";
  }
  EXPECT_FALSE(app.wait(0ms).has_value()) << "the app ended after a call";

  const auto quit = quit_by_signal(app, false, kQuitLimit);
  const std::string said = app.stderr_text();
  std::cerr << "room " << GetParam() << ": status " << quit.status.value_or(-1) << ", quit in "
            << quit.took.count() << " ms; " << last_line(said) << "\n";
  ASSERT_TRUE(quit.status.has_value()) << "the quit did not end by its bound\n" << said;
  EXPECT_NE(*quit.status, 128 + SIGABRT) << said;
  EXPECT_TRUE(*quit.status == 0 || *quit.status == 1) << said;
}

class RunningWhenTheProcessLimitIsReached : public AgentServiceTest {};

// The app is up when its user reaches the limit: it still serves one more connection on threads
// it made ahead, a connection it has no thread for is refused with the reason, a call on a
// connection it serves is answered (its result, or the limit), and it keeps running; once
// threads are free again, the next connection is served and the app quits as asked.
TEST_F(RunningWhenTheProcessLimitIsReached, RefusesWhatNeedsAThreadAndServesAgainOnceThereIsRoom) {
  if (const auto lacking = test_support::lacks_another_user(kUser); !lacking.empty())
    GTEST_SKIP() << lacking;
  const AppUser user(kUser);
  const test_support::ReachableTemporaryRoot reachable;
  Sandbox box;
  ASSERT_TRUE(user.give(box.root()));
  Child app(user, {}, env_for(box));
  auto bridge = Bridge::connect(box.socket(), app, kUser);
  ASSERT_TRUE(bridge) << app.stderr_text();
  ASSERT_EQ(bridge->wait_healthy(0)["status"], "healthy");

  // Set by the user, as a shell's `prlimit` would: its soft limit alone, which it may raise again.
  const auto soft_limit = [&](const std::string& soft) {
    return user.succeeds("prlimit --pid " + std::to_string(app.pid()) + " --nproc=" + soft + ":");
  };
  const std::string before = test_support::soft_process_limit(app.pid());
  ASSERT_FALSE(before.empty());
  // No room whatever else the user runs: the app alone has more threads than this.
  ASSERT_TRUE(soft_limit("1"));
  const auto served = bridge->call("get_sidecar_health");
  std::cerr << "at the limit, a served connection: "
            << (served["ok"] == true ? "answered" : served.dump()) << "\n";
  EXPECT_TRUE(served["ok"] == true || served["error"] == "the user's process limit was reached")
      << served.dump();
  constexpr std::string_view kCall = R"({"id":7,"cmd":"get_sidecar_health","args":{}})"
                                     "\n";
  const auto spare = one_call(box.socket(), kCall);
  ASSERT_TRUE(spare.has_value()) << "a call was neither answered nor refused";
  EXPECT_TRUE(spare->starts_with(R"({"id":7,"ok":true,)") ||
              *spare == R"({"id":7,"ok":false,"error":"the user's process limit was reached"})")
      << "not served at the limit: " << *spare;
  const auto refused = one_call(box.socket(), kCall);
  ASSERT_TRUE(refused.has_value()) << "a call was neither answered nor refused";
  EXPECT_EQ(*refused, kRefusedLine);
  EXPECT_FALSE(app.wait(0ms).has_value()) << "the app ended at the limit";

  ASSERT_TRUE(soft_limit(before));
  const auto again = one_call(box.socket(), kCall);
  ASSERT_TRUE(again.has_value()) << "a call was neither answered nor refused";
  EXPECT_TRUE(again->starts_with(R"({"id":7,"ok":true,)")) << *again;

  const auto quit = quit_by_signal(app, false, kQuitLimit);
  const std::string said = app.stderr_text();
  std::cerr << "quit in " << quit.took.count() << " ms\n";
  ASSERT_TRUE(quit.status.has_value()) << "the quit did not end by its bound\n" << said;
  EXPECT_EQ(*quit.status, 0) << said;
}

class HealthAtTheProcessLimit : public AgentServiceTest,
                                public ::testing::WithParamInterface<bool> {};

// Windows held open when the user reaches the limit, and the app's workers gone idle: health is
// still asked of the agent service, on the thread that asks. Where the service answers, it is
// healthy; where it does not, the watch that would ask again gets no thread, and that is said
// as the limit, never as a service that does not respond.
TEST_P(HealthAtTheProcessLimit, IsAskedOfTheAgentServiceWithWindowsOpen) {
  const bool answers = GetParam();
  constexpr std::string_view kNoWatchLine =
      "Caldermoss could not check on local services: the user's process limit was reached. Close "
      "some programs, then retry.";
  const auto own = test_support::OwnUser::take();
  if (!own)
    GTEST_SKIP() << own.error();
  if (const auto lacking = test_support::lacks_another_user(own->id()); !lacking.empty())
    GTEST_SKIP() << lacking;
  const AppUser user(own->id());
  const test_support::ReachableTemporaryRoot reachable;
  Sandbox box;
  const fs::path routes = box.root() / "routes.json";
  write_file_atomically(routes, "[]");
  ASSERT_TRUE(user.give(box.root()));
  auto env = env_for(box);
  env.push_back("DEV_SIDECAR_ROUTES=" + routes.string());
  Child app(user, {}, env);
  auto bridge = Bridge::connect(box.socket(), app, user.id());
  ASSERT_TRUE(bridge) << app.stderr_text();
  ASSERT_EQ(bridge->wait_healthy(0)["status"], "healthy");
  // A second window, as a user with two open has.
  auto second = Bridge::connect(box.socket(), app, user.id());
  ASSERT_TRUE(second) << app.stderr_text();
  ASSERT_EQ(second->call("get_sidecar_health")["ok"], true);
  if (!answers) {
    write_file_atomically(routes, R"([{"method":"GET","path":"/health","drop":true}])");
    ASSERT_TRUE(user.give(box.root()));
  }

  const std::string before = test_support::soft_process_limit(app.pid());
  ASSERT_FALSE(before.empty());
  const auto soft_limit = [&](const std::string& soft) {
    return user.succeeds("prlimit --pid " + std::to_string(app.pid()) + " --nproc=" + soft + ":");
  };
  // The app's idle workers retire after 10 s; one call then leaves one worker idle, which the
  // next call takes, so that its probe needs a thread of its own.
  std::this_thread::sleep_for(12s);
  ASSERT_EQ(bridge->call("get_runtime_setup_status")["ok"], true);
  ASSERT_TRUE(soft_limit("1"));
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    const auto answer = (i % 2 == 0 ? *bridge : *second).call("get_sidecar_health");
    std::cerr << "health at the limit: " << answer.dump() << "\n";
    if (answer["ok"] != true) {
      EXPECT_EQ(answer["error"], "the user's process limit was reached") << answer.dump();
      continue;
    }
    ++answered;
    const auto& health = answer["result"];
    if (answers) {
      EXPECT_EQ(health["status"], "healthy") << health.dump();
    } else {
      EXPECT_EQ(health["status"], "recovering") << health.dump();
      EXPECT_EQ(health["lastError"], kNoWatchLine) << health.dump();
      EXPECT_EQ(health["lastErrorCode"], "process_limit") << health.dump();
    }
  }
  EXPECT_GT(answered, 0) << "the premise: a call takes the worker left idle";

  ASSERT_TRUE(soft_limit(before));
  const auto quit = quit_by_signal(app, false, kQuitLimit);
  ASSERT_TRUE(quit.status.has_value()) << "the quit did not end by its bound\n"
                                       << app.stderr_text();
  EXPECT_EQ(*quit.status, 0) << app.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Service, HealthAtTheProcessLimit, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "Answers" : "DoesNotAnswer"; });

// Processes of `user` that only wait, each taking one place under its limit until ended, as the
// programs a user closes to make room.
class Holders {
 public:
  Holders(uid_t user, int count) {
    const pid_t row = ::getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Ended with the row however it ends: the uid change clears the parent-death signal, so
        // it is set after it, and a row already gone by then is seen by the parent it left.
        if (::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0 &&
            ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == row)
          ::pause();
        ::_exit(1);
      }
      if (pid > 0)
        pids_.push_back(pid);
    }
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;
  ~Holders() { end(); }

  std::size_t size() const { return pids_.size(); }
  // Every one of them runs as the user, so it counts against the user's limit.
  bool counted(uid_t user) const {
    return std::ranges::all_of(pids_, [&](pid_t pid) {
      struct stat st {};
      return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == user;
    });
  }
  void end() {
    for (const pid_t pid : pids_) {
      (void)::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

// The room an app is started with, and whether it runs in a pid namespace of its own, where the
// user's processes outside it, which it cannot see, take that room.
struct AgentServiceRoom {
  int room = 0;
  bool own_namespace = false;
};

// Its padding is not to be printed: a test's name is the same in every listing.
void PrintTo(const AgentServiceRoom& row, std::ostream* out) {
  *out << row.room << (row.own_namespace ? " in a pid namespace of its own" : "");
}

class AgentServiceAtTheProcessLimit : public AgentServiceTest,
                                      public ::testing::WithParamInterface<AgentServiceRoom> {};

// Room for the app, not for its agent service, which ends at each launch: health and the
// runtime's set-up say the limit from its first end, standard error has the line once however
// often it is launched, and once the user has room again it is launched and comes up.
TEST_P(AgentServiceAtTheProcessLimit, IsSaidOnceAndComesUpOnceThereIsRoom) {
  // A user of the row's own: another row's processes of a shared user would take the room.
  const auto own = test_support::OwnUser::take();
  if (!own)
    GTEST_SKIP() << own.error();
  if (const auto lacking = test_support::lacks_another_user(own->id()); !lacking.empty())
    GTEST_SKIP() << lacking;
  if (GetParam().own_namespace) {
    if (const auto lacking = test_support::lacks_own_pid_namespace(); !lacking.empty())
      GTEST_SKIP() << lacking;
  }
  constexpr std::string_view kServiceLine =
      "Caldermoss could not launch local services: the user's process limit was reached. Close "
      "some programs; they start again once there is room.";
  const AppUser user(own->id());
  const test_support::ReachableTemporaryRoot reachable;
  Sandbox box;
  ASSERT_TRUE(user.give(box.root()));
  constexpr int kHeld = 64;
  Holders holders(user.id(), kHeld);
  ASSERT_EQ(holders.size(), static_cast<std::size_t>(kHeld));
  ASSERT_TRUE(test_support::eventually([&] { return holders.counted(user.id()); }));
  const std::uint64_t limit =
      test_support::limit_leaving(user.id(), 1 + static_cast<std::uint64_t>(GetParam().room));
  const std::string room = std::to_string(limit);
  std::optional<Child> started;
  if (GetParam().own_namespace) {
    started.emplace(
        InPidNamespace{false, &user}, "/usr/bin/prlimit",
        std::vector<std::string>{"--nproc=" + room + ":" + room, "--", app_binary().string()},
        env_for(box));
  } else {
    started.emplace(user, std::vector<std::string>{}, env_for(box), limit);
  }
  Child& app = *started;
  auto bridge = Bridge::connect(box.socket(), app, user.id());
  ASSERT_TRUE(bridge) << "the premise: the app comes up at this room\n" << app.stderr_text();

  // Every error health gave before it was healthy: from the first end, the limit's alone. A probe
  // that meets the dying service's closed socket before its end is seen says it reconnects, which
  // is true and names no cause; any other line would.
  std::vector<std::string> said_in_health;
  // Asked every 200 ms until `done` holds of the answer's result or 60 s pass; a call the app
  // had no thread for is asked again.
  const auto poll = [&](std::string_view cmd,
                        const std::function<bool(const nlohmann::json&)>& done) {
    nlohmann::json last;
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      const auto answer = bridge->call(cmd);
      if (answer["ok"] == true) {
        last = answer["result"];
        if (cmd == "get_sidecar_health" && last["lastError"].is_string()) {
          const auto error = last["lastError"].get<std::string>();
          if (error != "Caldermoss is reconnecting automatically." &&
              std::ranges::find(said_in_health, error) == said_in_health.end())
            said_in_health.push_back(error);
        }
        if (done(last))
          return last;
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << cmd << " never held; last " << last.dump();
    return last;
  };
  const auto health = poll("get_sidecar_health", [](const nlohmann::json& h) {
    return h["lastErrorCode"] == "process_limit" || h["status"] == "healthy";
  });
  if (health["status"] == "healthy")
    GTEST_SKIP() << "the premise: the agent service starts at this room";
  EXPECT_EQ(health["status"], "recovering") << health.dump();
  EXPECT_EQ(health["lastError"], kServiceLine);
  EXPECT_EQ(said_in_health, std::vector<std::string>{std::string(kServiceLine)});
  const auto setup = poll("get_runtime_setup_status",
                          [](const nlohmann::json& s) { return s["status"] == "failed"; });
  EXPECT_EQ(setup["errorCode"], "RUNTIME_SIDECAR_PROCESS_LIMIT") << setup.dump();

  // Room again: the user closed some programs.
  holders.end();
  EXPECT_EQ(poll("get_sidecar_health",
                 [](const nlohmann::json& h) { return h["status"] == "healthy"; })["status"],
            "healthy");

  std::optional<int> status;
  if (GetParam().own_namespace) {
    // Signalled where it runs: unshare, its parent, holds a TERM pending while it waits.
    const auto inside = processes_of(app.pid(), app_binary());
    ASSERT_EQ(inside.size(), 1u);
    ASSERT_EQ(::kill(inside.front(), SIGTERM), 0);
    status = app.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kQuitLimit));
  } else {
    status = quit_by_signal(app, false, kQuitLimit).status;
  }
  const std::string said = app.stderr_text();
  ASSERT_TRUE(status.has_value()) << "the quit did not end by its bound\n" << said;
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = said.find(kServiceLine, at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << said;
}

// The CPU time `pid` has used, all its threads together.
std::chrono::milliseconds cpu_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos)
    return {};
  // From the state (the third field) on: user time is the 14th field, system time the 15th.
  std::istringstream fields(stat.substr(after_name + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i)
    fields >> skip;
  long long user = 0;
  long long system = 0;
  fields >> user >> system;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((user + system) * 1000 / (ticks > 0 ? ticks : 100));
}

// Nothing where they cannot be read: an app that keeps itself from tracing hides them from its
// own user.
std::optional<std::size_t> open_descriptors_of(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; it != end;
       it.increment(ec)) {
    if (ec)
      return std::nullopt;
    ++n;
  }
  if (ec)
    return std::nullopt;
  return n;
}

class AtTheDescriptorLimit : public AgentServiceTest {};

// The app's open-file limit lowered under it (as `prlimit --nofile` does) to what it holds: the
// connections it then has a free number for are served, the first it has none for is told why
// and closed, and no thread spins while it waits; with the limit raised again it serves and
// quits as asked.
TEST_F(AtTheDescriptorLimit, RefusesAConnectionWithTheReasonAndSpinsNoThread) {
  constexpr std::string_view kRefusedForFiles =
      R"({"id":null,"ok":false,"error":"the app's open-file limit was reached"})";
  constexpr std::string_view kCall = R"({"id":7,"windows":true})"
                                     "\n";
  Sandbox box;
  Child app({}, env_for(box));
  auto bridge = Bridge::connect(box.socket(), app);
  ASSERT_TRUE(bridge) << app.stderr_text();
  ASSERT_EQ(bridge->wait_healthy(0)["status"], "healthy");
  if (!open_descriptors_of(app.pid()))
    GTEST_SKIP() << "the premise: reading the app's open descriptors (root reads them)";

  const auto cpu_over = [&](std::chrono::seconds span) {
    const auto before = cpu_time_of(app.pid());
    std::this_thread::sleep_for(span);
    return cpu_time_of(app.pid()) - before;
  };
  const auto idle = cpu_over(10s);

  rlimit before{};
  ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const auto open = open_descriptors_of(app.pid());
  ASSERT_TRUE(open.has_value());
  rlimit lowered = before;
  lowered.rlim_cur = *open;
  ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  // Connections held open, as windows hold theirs, fill the numbers the app had free below its
  // limit; the first it has no number for is refused.
  std::vector<unique_fd::UniqueFd> held;
  const auto connect_one = [&] {
    unique_fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, box.socket().c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return unique_fd::UniqueFd();
    (void)::send(fd.get(), kCall.data(), kCall.size(), MSG_NOSIGNAL);
    return fd;
  };
  // The first line `fd` gets within `limit` ("" when closed without one), or nothing.
  const auto first_line = [](int fd,
                             std::chrono::milliseconds limit) -> std::optional<std::string> {
    std::string got;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0)
        return got;
      got.append(buf, static_cast<std::size_t>(n));
      for (std::size_t at = 0, end; (end = got.find('\n', at)) != std::string::npos; at = end + 1) {
        const auto one = got.substr(at, end - at);
        if (one.starts_with("{\"id\":"))
          return one;
      }
    }
    return std::nullopt;
  };
  bool refused_one = false;
  for (int i = 0; i < 64 && !refused_one; ++i) {
    auto fd = connect_one();
    ASSERT_TRUE(fd);
    const auto line = first_line(fd.get(), 5s);
    ASSERT_TRUE(line.has_value()) << "connection " << i << " was neither served nor refused";
    if (line->starts_with(R"({"id":7,"ok":true,)")) {
      held.push_back(std::move(fd));
      continue;
    }
    EXPECT_EQ(*line, kRefusedForFiles);
    refused_one = true;
  }
  ASSERT_TRUE(refused_one) << "the premise: the app meets its limit within 64 connections";

  // One more while the limit holds: the app spends no more than it does idle while it waits,
  // then it has its reason. The slack covers the clock's ticks, far below a spinning thread's
  // 4-12 s.
  auto pending = connect_one();
  ASSERT_TRUE(pending);
  const auto at_limit = cpu_over(10s);
  std::cerr << "CPU over 10 s: idle " << idle.count() << " ms, a connection at the limit "
            << at_limit.count() << " ms\n";
  EXPECT_LE(at_limit.count(), idle.count() * 11 / 10 + 250);
  EXPECT_EQ(first_line(pending.get(), 5s), std::optional<std::string>(kRefusedForFiles));

  // Room again: served, and the quit ends as asked.
  ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  held.clear();
  const auto again = one_call(box.socket(), kCall, ::getuid());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->starts_with(R"({"id":7,"ok":true,)")) << *again;
  const auto quit = quit_by_signal(app, false, kQuitLimit);
  ASSERT_TRUE(quit.status.has_value()) << "the quit did not end by its bound\n"
                                       << app.stderr_text();
  EXPECT_EQ(*quit.status, 0) << app.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Room, AgentServiceAtTheProcessLimit,
                         ::testing::Values(AgentServiceRoom{16}, AgentServiceRoom{20},
                                           AgentServiceRoom{20, true}),
                         [](const auto& row) {
                           return "Of" + std::to_string(row.param.room) +
                                  (row.param.own_namespace ? "InAPidNamespaceOfItsOwn" : "");
                         });

INSTANTIATE_TEST_SUITE_P(Room, StartedAtTheProcessLimit, ::testing::Values(0, 3, 10, 16, 20, 30),
                         [](const auto& row) { return "Of" + std::to_string(row.param); });

}  // namespace
}  // namespace caldermoss::app_harness
