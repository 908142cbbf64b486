// What the start's look for hidden helpers costs beside many processes of another user, against
// the same look beside none of them. Both rows run in one process, one after the other, so the
// machine is the same for both. The crowd is made of children that change to a user without an
// account; where this process may not change its children's user, only the first row runs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/abandoned_temporaries/abandoned_temporaries.hpp"

namespace {

using namespace caldermoss;
constexpr int kCrowd = 4000;

// A user id with no account, to stand for another user.
uid_t unused_user() {
  uid_t uid = 4242;
  while (::getpwuid(uid) != nullptr)
    ++uid;
  return uid;
}

// Children of another user that wait until they are ended; all of them are ended (and reaped)
// when this goes, and each ends by itself should this process die first.
class Crowd {
 public:
  Crowd(Crowd&& other) noexcept : pids_(std::exchange(other.pids_, {})) {}
  Crowd& operator=(Crowd&&) = delete;
  ~Crowd() {
    for (const pid_t pid : pids_)
      ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_)
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  }

  // `count` children as `user`, each of which has said that it changed user; nothing otherwise.
  static std::optional<Crowd> start(int count, uid_t user) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
      return std::nullopt;
    Crowd crowd;
    const pid_t parent = ::getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ready[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
            ::setresuid(user, user, user) != 0)
          ::_exit(1);
        // A change of user clears the parent-death signal.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
          ::_exit(1);
        const char one = 1;
        if (::write(ready[1], &one, 1) != 1)
          ::_exit(1);
        ::close(ready[1]);
        for (;;)
          ::pause();
      }
      if (pid < 0)
        break;
      crowd.pids_.push_back(pid);
    }
    ::close(ready[1]);
    // A child that could not change user ends without its byte: the pipe closes short.
    int said = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (said < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{ready[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
        break;
      char bytes[512];
      const ssize_t n = ::read(ready[0], bytes, sizeof bytes);
      if (n <= 0)
        break;
      said += static_cast<int>(n);
    }
    ::close(ready[0]);
    if (said != count)
      return std::nullopt;
    return std::optional<Crowd>(std::move(crowd));
  }

 private:
  Crowd() = default;
  std::vector<pid_t> pids_;
};

const uid_t kOtherUser = unused_user();
// Made on the row's first call and kept for its later ones; ended once every row has run.
std::optional<Crowd> crowd;

void look(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(abandoned_temporaries::held_off());
}

void look_beside_crowd(benchmark::State& state) {
  if (!crowd) {
    if (auto made = Crowd::start(kCrowd, kOtherUser))
      crowd.emplace(std::move(*made));
  }
  if (!crowd) {
    state.SkipWithError("the processes of another user could not be started");
    return;
  }
  look(state);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  const std::string beside = "look/beside_" + std::to_string(kCrowd) + "_of_another_user";
  benchmark::RegisterBenchmark("look/beside_none", look)->Unit(benchmark::kMillisecond);
  // Found by trying: a child that may not change user says nothing.
  if (Crowd::start(1, kOtherUser))
    benchmark::RegisterBenchmark(beside.c_str(), look_beside_crowd)->Unit(benchmark::kMillisecond);
  else
    std::fprintf(stderr, "%s skipped: its children may not change to another user (root may)\n",
                 beside.c_str());
  benchmark::RunSpecifiedBenchmarks();
  crowd.reset();
  benchmark::Shutdown();
  return 0;
}
