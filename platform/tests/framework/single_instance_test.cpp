#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "process_table/process_table.hpp"
#include "test_support.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"
#include "unix_socket/claim_record.hpp"
#include "unix_socket/instance_claim.hpp"
#include "unix_socket/unix_socket.hpp"

extern char** environ;

namespace caldermoss::platform {
namespace {

using nlohmann::json;

const std::string kHelper = std::string(CALDERMOSS_BIN_DIR) + "/framework_instance_helper";

constexpr auto kDeadline = std::chrono::seconds(20);

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string buffer;

  // The next line it prints; empty when its output ends or nothing comes in time.
  std::string line() {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (true) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string s = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return s;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{out, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return "";
      char chunk[4096];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0)
        return "";
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Whether its standard output has already been closed, as it is once the process is gone:
  // nothing is waited for.
  bool output_closed() {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
      return false;
    char chunk[4096];
    ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n > 0)
      buffer.append(chunk, static_cast<std::size_t>(n));
    return n == 0;
  }
  // Everything it wrote to standard error; call once it has ended.
  std::string said() {
    std::string text;
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (err >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{err, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        break;
      char chunk[4096];
      ssize_t n = ::read(err, chunk, sizeof chunk);
      if (n <= 0)
        break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Its exit status; -1 when it did not end in time (it is killed then).
  int wait() {
    int status = 0;
    bool ended = test_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                          kDeadline);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
    if (out >= 0)
      ::close(out);
    out = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
    if (err >= 0)
      ::close(err);
  }
};

// Starts the helper with its own XDG_RUNTIME_DIR (and the variables `env`), stdout and stderr on
// pipes.
std::unique_ptr<Child> spawn_helper(const std::filesystem::path& runtime,
                                    std::vector<std::string> extra,
                                    const std::vector<std::string>& env = {}) {
  int fds[2];
  int errs[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errs, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errs[1], 2);
  std::vector<std::string> args = {kHelper, "com.example.caldermoss.instance"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = {"XDG_RUNTIME_DIR=" + runtime.string(),
                                    "XDG_DATA_HOME=" + (runtime / "data").string(),
                                    "PATH=/usr/bin:/bin"};
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env_s.push_back(std::string("ASAN_OPTIONS=") + asan);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  auto child = std::make_unique<Child>();
  EXPECT_EQ(::posix_spawn(&child->pid, kHelper.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  ::close(errs[1]);
  child->out = fds[0];
  child->err = errs[0];
  return child;
}

// Where the copy on the data folder of `runtime`'s launches listens, as its claim says.
std::filesystem::path socket_of(const std::filesystem::path& runtime) {
  const auto claim = runtime / "data" / "com.example.caldermoss.instance" / ".instance";
  std::string text;
  test_support::eventually(
      [&] {
        text = test_support::read_file(claim);
        return !text.empty();
      },
      kDeadline);
  return json::parse(text).value("socket", "");
}

TEST(PlatformSingleInstance, SecondLaunchHandsOverAndEnds) {
  const test_support::TempDir runtime = test_support::short_temp_dir();
  // A copy killed outright leaves its socket behind; the next one replaces it.
  const auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(runtime.path()),
                         std::filesystem::directory_iterator());
  };
  auto killed = spawn_helper(runtime.path(), {});
  ASSERT_EQ(killed->line(), "ready");
  // Once its socket and the data folder alone are left.
  ASSERT_TRUE(test_support::eventually([&] { return entries() == 2; }, kDeadline));
  ::kill(killed->pid, SIGKILL);
  killed->wait();

  auto first = spawn_helper(runtime.path(), {});
  ASSERT_EQ(first->line(), "ready");
  const auto socket = socket_of(runtime.path());
  EXPECT_EQ(socket.parent_path(), runtime.path());
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The private directory the socket was made in is removed beside the serving: the socket and
  // the data folder are left.
  EXPECT_TRUE(test_support::eventually([&] { return entries() == 2; }, kDeadline));

  auto second = spawn_helper(runtime.path(), {"--caldermoss-save-for-uninstall", "tok"});
  EXPECT_EQ(second->wait(), 0);  // handed over, ended with 0 and printed nothing
  auto got = json::parse(first->line());
  EXPECT_EQ(got["args"], json::array({kHelper, "com.example.caldermoss.instance",
                                      "--caldermoss-save-for-uninstall", "tok"}));
  EXPECT_FALSE(got["cwd"].get<std::string>().empty());
  EXPECT_EQ(first->wait(), 0);
  // Nothing on the way out touches a file: the next start finds the socket and replaces it.
  EXPECT_TRUE(std::filesystem::exists(socket));
}

// Writes one line to the socket and returns everything the listener sends back before it closes.
std::string exchange(const std::filesystem::path& socket, std::string_view line) {
  int fd = testing::connect_to(socket);
  if (fd < 0)
    return "no connection";
  std::string reply;
  std::string text = std::string(line) + "\n";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  char chunk[256];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0)
      reply += "<no end in time>";
    if (n <= 0)
      break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST(PlatformSingleInstance, OtherUsersAreIgnored) {
  if (const auto lacking = test_support::lacks_another_user(65534); !lacking.empty())
    GTEST_SKIP() << lacking;
  // The other user reaches the socket only through folders it may pass.
  const test_support::ReachableTemporaryRoot reachable;
  test_support::TempDir runtime;
  auto first = spawn_helper(runtime.path(), {});
  ASSERT_EQ(first->line(), "ready");
  auto socket = socket_of(runtime.path());
  ::chmod(runtime.path().c_str(), 0755);
  ::chmod(socket.c_str(), 0777);  // let the other user reach the socket itself

  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(3);
    // Written straight to the socket: a launch handed over would stop at its own check of the
    // listener's user, and the listener's check of its client would go unseen.
    ::_exit(exchange(socket, R"({"args":["intruder"],"cwd":"/"})") == "ok\n" ? 0 : 1);
  }
  int status = 0;
  if (!test_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                kDeadline)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // refused, not taken

  auto r = hand_over_to_running_instance(socket, {"owner"}, "/work");
  ASSERT_TRUE(r && *r);
  auto got = json::parse(first->line());
  EXPECT_EQ(got["args"], json::array({"owner"}));  // the intruder's launch never arrived
  EXPECT_EQ(first->wait(), 0);
}

TEST(PlatformSingleInstance, OnlyAWellFormedLaunchIsTaken) {
  test_support::TempDir runtime;
  auto first = spawn_helper(runtime.path(), {});
  ASSERT_EQ(first->line(), "ready");
  const auto socket = socket_of(runtime.path());

  const char* refused[] = {
      R"({"args":["app"],"cwd":"/a","cwd":"/b"})",  // a member twice
      R"({"args":["app"],"cwd":"/","tty":true})",   // a member nobody reads
      R"({"args":["app",1],"cwd":"/"})",
      R"({"args":"app","cwd":"/"})",
      R"({"args":["app"]})",
      R"({"args":["app"],"cwd":"/"} {})",
      R"(["app"])",
      "not json",
  };
  for (const char* line : refused)
    EXPECT_EQ(exchange(socket, line), "") << line;

  // None of them reached the instance: the first launch it prints is this one.
  EXPECT_EQ(exchange(socket, R"({"args":["app","--x"],"cwd":"/work"})"), "ok\n");
  auto got = json::parse(first->line());
  EXPECT_EQ(got["args"], json::array({"app", "--x"}));
  EXPECT_EQ(got["cwd"], "/work");
  EXPECT_EQ(first->wait(), 0);
}

// A copy whose loop has returned takes no launch, but still runs until its services have ended.
struct EndingCopy {
  explicit EndingCopy(const std::filesystem::path& runtime, std::chrono::milliseconds end) {
    copy = spawn_helper(runtime, {}, {"INSTANCE_HELPER_END_MS=" + std::to_string(end.count())});
    EXPECT_EQ(copy->line(), "ready");
    EXPECT_EQ(exchange(socket_of(runtime), R"({"args":["app"],"cwd":"/"})"), "ok\n");
    EXPECT_EQ(json::parse(copy->line())["args"], json::array({"app"}));
    EXPECT_EQ(copy->line(), "ended");
  }
  std::unique_ptr<Child> copy;
};

TEST(PlatformSingleInstance, ALaunchWhileACopyEndsStartsOnlyOnceThatCopyIsGone) {
  test_support::TempDir runtime;
  EndingCopy ending(runtime.path(), std::chrono::seconds(2));
  ASSERT_FALSE(HasFailure());

  auto later = spawn_helper(runtime.path(), {});
  ASSERT_EQ(later->line(), "ready");
  EXPECT_TRUE(ending.copy->output_closed()) << "the later launch ran beside a copy still ending";
  EXPECT_EQ(ending.copy->wait(), 0);

  // The later one is the instance now: the next launch goes to it.
  auto next = spawn_helper(runtime.path(), {"--next"});
  EXPECT_EQ(next->wait(), 0);
  EXPECT_EQ(json::parse(later->line())["args"],
            json::array({kHelper, "com.example.caldermoss.instance", "--next"}));
  EXPECT_EQ(later->wait(), 0);
}

TEST(PlatformSingleInstance, ALaunchGivesUpPastItsWaitRatherThanRunBesideACopyStillEnding) {
  test_support::TempDir runtime;
  EndingCopy ending(runtime.path(), std::chrono::seconds(4));
  ASSERT_FALSE(HasFailure());

  auto later = spawn_helper(runtime.path(), {}, {"INSTANCE_HELPER_WAIT_MS=1000"});
  EXPECT_EQ(later->line(), "");  // never ready
  EXPECT_EQ(later->wait(), 1);
  EXPECT_EQ(later->said(),
            "A copy of Caldermoss is ending on this data folder; this start waits for it to end.\n"
            "the single-instance plugin could not start: A copy of Caldermoss has been starting "
            "or ending on this data folder for 1 s; this start ends rather than run beside it. "
            "Open Caldermoss again once that copy has ended.\n");
  EXPECT_FALSE(ending.copy->output_closed()) << "the copy ended before the wait had passed";
  EXPECT_EQ(ending.copy->wait(), 0);
}

// Two launches wait for a copy that ends; the first to take the claim comes up, and the other's
// launch goes to it: that start says so, so that nothing it said promises a copy of its own.
TEST(PlatformSingleInstance, ALaunchWaitingForACopyEndingThatGoesToAnotherStartsCopySaysSo) {
  test_support::TempDir runtime;
  EndingCopy ending(runtime.path(), std::chrono::seconds(2));
  ASSERT_FALSE(HasFailure());

  auto one = spawn_helper(runtime.path(), {"--one"});
  auto two = spawn_helper(runtime.path(), {"--two"});
  // The one that comes up says "ready"; the other's output ends with its process.
  const bool one_up = one->line() == "ready";
  const bool two_up = two->line() == "ready";
  ASSERT_NE(one_up, two_up) << "not exactly one came up";
  auto& up = one_up ? one : two;
  auto& handed = one_up ? two : one;
  EXPECT_EQ(handed->wait(), 0);
  // Between the two, the copy that came up may have been seen still starting.
  const std::string waits =
      "A copy of Caldermoss is ending on this data folder; this start waits for it to end.\n";
  const std::string starting =
      "A copy of Caldermoss is still starting on this data folder; this start waits for it.\n";
  const std::string went =
      "Another copy of Caldermoss came up on this data folder first; this start handed its launch "
      "to it.\n";
  const std::string said = handed->said();
  EXPECT_TRUE(said == waits + went || said == waits + starting + went) << said;
  EXPECT_EQ(json::parse(up->line())["args"].back(), one_up ? "--two" : "--one");
  EXPECT_EQ(up->wait(), 0);
  EXPECT_EQ(ending.copy->wait(), 0);
}

// Answers every launch at `socket` with `reply`, as a copy does that is quitting ("ending") or
// running ("ok"), counting them.
class StandInListener {
 public:
  StandInListener(const std::filesystem::path& socket, std::string reply) {
    auto listening = detail::listen_private(socket);
    EXPECT_TRUE(listening) << listening.error().message;
    if (!listening)
      return;
    thread_ = std::jthread(
        [fd = std::move(*listening), reply = std::move(reply), this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            pollfd ready{fd.get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1)
              continue;
            const int peer = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
            char chunk[4096];
            if (peer >= 0 && ::recv(peer, chunk, sizeof chunk, 0) > 0) {
              ++launches;
              (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            if (peer >= 0)
              ::close(peer);
          }
        });
  }
  std::atomic<int> launches{0};

 private:
  std::jthread thread_;
};

// A request (a launch that only hands itself over) that waited for a quitting copy's end is that
// copy's alone: a copy that holds the claim once it has ended (a start that waited on the same
// quit) is handed nothing, and the request ends having taken nothing.
TEST(PlatformSingleInstance, ARequestThatWaitedForACopysEndIsHandedToNoCopyThatCameUpSince) {
  test_support::TempDir runtime;
  const auto data = runtime.path() / "data" / "com.example.caldermoss.instance";
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  auto claim = detail::open_instance_claim(data);
  ASSERT_TRUE(claim) << claim.error().message;
  ASSERT_TRUE(detail::take_instance_claim(claim->get()).value_or(false));

  // The quitting copy: another process, whose listener says it is ending.
  auto quitting = spawn_helper(runtime.path() / "elsewhere", {"--not-run"});
  ASSERT_GT(quitting->pid, 0);
  std::optional<process_table::Stat> its;
  ASSERT_TRUE(test_support::eventually([&] {
    its = process_table::read(quitting->pid);
    return its.has_value();
  }));
  ::kill(quitting->pid, SIGSTOP);
  StandInListener ending(runtime.path() / "quitting.instance", "ending\n");
  auto record = json::parse(detail::claim_text((runtime.path() / "quitting.instance").string()));
  record["pid"] = quitting->pid;
  record["started"] = its->start_time;
  ASSERT_TRUE(detail::write_instance_claim(claim->get(), record.dump() + "\n"));

  auto request = spawn_helper(runtime.path(), {"--request"}, {"INSTANCE_HELPER_HAND_OVER_ONLY=1"});
  ASSERT_TRUE(test_support::eventually([&] { return ending.launches.load() > 0; }, kDeadline));
  // That copy has ended, and another has taken the claim and listens.
  StandInListener up(runtime.path() / "up.instance", "ok\n");
  ASSERT_TRUE(detail::write_instance_claim(
      claim->get(), detail::claim_text((runtime.path() / "up.instance").string())));

  EXPECT_EQ(request->wait(), 1);
  EXPECT_EQ(request->said(),
            "A copy of Caldermoss is already quitting on this data folder; this request waits for "
            "it to end.\nthe single-instance plugin could not start: no running copy took the "
            "launch\n");
  EXPECT_EQ(up.launches.load(), 0) << "the request went to the copy that came up";
  ::kill(quitting->pid, SIGKILL);
}

// A launch that waits in the listener's queue while the copy's loop ends (the listener still busy
// with a client that has said nothing) is told that the copy is ending, so that its start waits
// and comes up, rather than left to take the copy for one that does not answer.
TEST(PlatformSingleInstance, ALaunchQueuedAsTheLoopEndsIsToldTheCopyIsEnding) {
  test_support::TempDir runtime;
  auto copy = spawn_helper(runtime.path(), {}, {"INSTANCE_HELPER_END_MS=2000"});
  ASSERT_EQ(copy->line(), "ready");
  const auto socket = socket_of(runtime.path());
  const int silent = testing::connect_to(socket);
  ASSERT_GE(silent, 0);
  const int queued = testing::connect_to(socket);
  ASSERT_GE(queued, 0);
  const std::string launch = R"({"args":["queued"],"cwd":"/"})"
                             "\n";
  ASSERT_EQ(::send(queued, launch.data(), launch.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(launch.size()));
  ASSERT_EQ(::kill(copy->pid, SIGTERM), 0);
  EXPECT_EQ(copy->line(), "ended");  // the launch was not run

  std::string reply;
  char chunk[256];
  ssize_t n = 0;
  while ((n = ::recv(queued, chunk, sizeof chunk, 0)) > 0)
    reply.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(reply, "ending\n");
  ::close(queued);
  ::close(silent);
  EXPECT_EQ(copy->wait(), 0);
}

// A socket nobody listens on is a copy that takes no launch now; a socket that is gone cannot be
// the holder's any more.
TEST(PlatformSingleInstance, NobodyListening) {
  const test_support::TempDir dir = test_support::short_temp_dir();
  EXPECT_FALSE(hand_over_to_running_instance(dir.path() / "none.sock", {"a"}, "/"));
  testing::make_stale_socket(dir.path() / "stale.sock");
  auto r = hand_over_to_running_instance(dir.path() / "stale.sock", {"a"}, "/");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace caldermoss::platform
