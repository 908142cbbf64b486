#include "test_support/process_limit.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "process_table/process_table.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::test_support {
namespace {

// Ids no row names as a fixed user (4242, the ordinary-user pass's 4343) and few systems give out.
constexpr uid_t kFirstOwnUser = 4250;
constexpr uid_t kOwnUsers = 50;
// Where the hold of each of them lives: a second id per id (4350-4399), which nothing runs as but
// the holds themselves.
constexpr uid_t kFirstMark = kFirstOwnUser + 100;

// The ids (real, effective, saved, file system) of process or task status `path`; empty once
// it is gone.
std::vector<uid_t> ids_in(const std::filesystem::path& status) {
  const std::string text = read_process_file(status);
  const auto at = text.find("\nUid:");
  if (at == std::string::npos)
    return {};
  std::istringstream line(text.substr(at + 5, text.find('\n', at + 1) - at - 5));
  std::vector<uid_t> ids;
  for (uid_t id = 0; line >> id;)
    ids.push_back(id);
  return ids;
}

template <typename Each>
void each_entry_of(const std::filesystem::path& folder, Each each) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      each(it->path());
  }
}

bool runs_as(uid_t user) {
  bool found = false;
  each_entry_of("/proc", [&](const std::filesystem::path& process) {
    for (const uid_t id : ids_in(process / "status"))
      found = found || id == user;
  });
  return found;
}

// What a would-be sole process found.
struct Answer {
  char what = 0;  // 'Y' alone, 'N' not alone, 'S' could not become the user
  int error = 0;
};

// Forks a process that becomes `user` and asks the kernel whether it is the id's only process: a
// fork of its own under a process limit of 2 succeeds only then. The limit is set before the
// change of user, which drops the right to raise it again. With `stay`, a process found alone
// lives on until it is killed or the process that began it ends: its parent's pidfd, not the
// parent-death signal, which a change of user clears and which comes when the forking thread
// ends rather than the process. The child makes system calls only: the test may have threads.
std::expected<std::pair<Answer, pid_t>, std::string> fork_sole(uid_t user, bool stay) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0)
    return std::unexpected(std::string("no pipe: ") + std::strerror(errno));
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    return std::unexpected(std::string("no child: ") + std::strerror(error));
  }
  if (child == 0) {
    // Only the answer's end stays: a copy of one of the test's descriptors (a lock, a pipe's
    // writing end, the runner's output) would hold it for the holder's whole life.
    if (ready[1] != 3 && ::dup3(ready[1], 3, O_CLOEXEC) != 3)
      ::_exit(1);
    (void)::close_range(4, ~0U, 0);
    for (int fd = 0; fd < 3; ++fd)
      ::close(fd);
    if (::open("/dev/null", O_RDWR | O_CLOEXEC) != 0 || ::dup(0) != 1 || ::dup(0) != 2)
      ::_exit(1);
    const auto say = [](Answer answer) { (void)!::write(3, &answer, sizeof answer); };
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    if (watch < 0 || ::getppid() != parent)
      ::_exit(1);
    const rlimit two{2, 2};
    if (::setrlimit(RLIMIT_NPROC, &two) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
      say({'S', errno});
      ::_exit(0);
    }
    // A bare clone: no fork handlers of the test's libraries run in a child of a child.
    const long probe = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (probe == 0)
      ::_exit(0);
    const int error = errno;
    if (probe > 0)
      (void)::waitpid(static_cast<pid_t>(probe), nullptr, 0);
    say(probe > 0 ? Answer{'Y', 0} : Answer{'N', error});
    if (probe > 0 && stay) {
      ::close(3);
      pollfd gone{watch, POLLIN, 0};
      while (::poll(&gone, 1, -1) != 1) {
      }
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  Answer answer;
  pollfd readable{ready[0], POLLIN, 0};
  const bool said = ::poll(&readable, 1, 30'000) == 1 &&
                    ::read(ready[0], &answer, sizeof answer) == sizeof answer;
  ::close(ready[0]);
  if (!said) {
    ::kill(child, SIGKILL);  // ours and not yet reaped
    ::waitpid(child, nullptr, 0);
    return std::unexpected("a process to hold uid " + std::to_string(user) + " said nothing");
  }
  if (answer.what != 'Y' || !stay) {
    ::waitpid(child, nullptr, 0);
    return std::pair{answer, pid_t{0}};
  }
  return std::pair{answer, child};
}

std::string cannot_become(uid_t user, int error) {
  return "needs to become another user to hold a user id of its own (becoming uid " +
         std::to_string(user) + " was refused: " + std::strerror(error) + ")";
}

}  // namespace

std::expected<std::optional<SoleProcess>, std::string> SoleProcess::begin(uid_t user) {
  auto forked = fork_sole(user, true);
  if (!forked)
    return std::unexpected(forked.error());
  const auto [answer, pid] = *forked;
  if (answer.what == 'S')
    return std::unexpected(cannot_become(user, answer.error));
  if (answer.what != 'Y')
    return std::nullopt;
  auto pidfd = process_table::open_pidfd(pid);
  if (!pidfd) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected("no pidfd for the process holding uid " + std::to_string(user));
  }
  return std::optional<SoleProcess>(SoleProcess(pid, std::move(*pidfd)));
}

std::expected<bool, std::string> SoleProcess::none_of(uid_t user) {
  const auto forked = fork_sole(user, false);
  if (!forked)
    return std::unexpected(forked.error());
  if (forked->first.what == 'S')
    return std::unexpected(cannot_become(user, forked->first.error));
  return forked->first.what == 'Y';
}

SoleProcess& SoleProcess::operator=(SoleProcess&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

SoleProcess::~SoleProcess() {
  end();
}

void SoleProcess::end() {
  if (pid_ <= 0)
    return;
  (void)process_table::send_signal(pidfd_, SIGKILL);
  // Reaped here, so that the id is free again when this returns.
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
  pidfd_.reset();
}

std::expected<OwnUser, std::string> OwnUser::take() {
  for (uid_t id = kFirstOwnUser; id < kFirstOwnUser + kOwnUsers; ++id) {
    const uid_t mark = kFirstMark + (id - kFirstOwnUser);
    if (::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr || ::getpwuid(mark) != nullptr ||
        ::getgrgid(mark) != nullptr || runs_as(mark) || runs_as(id))
      continue;
    auto hold = SoleProcess::begin(mark);
    if (!hold)
      return std::unexpected(hold.error());
    if (!*hold)
      continue;
    // Asked once the mark is held: whatever runs as the id now is no row's of ours.
    const auto free = SoleProcess::none_of(id);
    if (!free)
      return std::unexpected(free.error());
    if (*free)
      return OwnUser(id, std::move(**hold));
  }
  return std::unexpected("needs a user id of its own: each of " + std::to_string(kFirstOwnUser) +
                         "-" + std::to_string(kFirstOwnUser + kOwnUsers - 1) +
                         " has an account, runs a process or is held by another run");
}

std::uint64_t tasks_of(uid_t user) {
  std::uint64_t n = 0;
  each_entry_of("/proc", [&](const std::filesystem::path& process) {
    each_entry_of(process / "task", [&](const std::filesystem::path& task) {
      const auto ids = ids_in(task / "status");
      n += !ids.empty() && ids.front() == user;
    });
  });
  return n;
}

std::uint64_t limit_leaving(uid_t user, std::uint64_t room) {
  return tasks_of(user) + room;
}

ChildReport as_a_user_at_its_process_limit(
    const std::function<std::string(const std::function<void()>&)>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return {"", "no pipe"};
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {"", "no child"};
  }
  if (child == 0) {
    ::close(out[0]);
    ::alarm(60);  // whatever happens, it does not outlive the test
    std::string said;
    if (::setresgid(4242, 4242, 4242) != 0 || ::setresuid(4242, 4242, 4242) != 0) {
      said = "S needs to become another user (uid 4242) to meet a process limit";
    } else if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      // Set after the change of user, which clears it.
      said = "Fthe child could not follow the test's end";
    } else {
      const auto reach_the_limit = [] {
        const rlimit none{0, 0};
        (void)::setrlimit(RLIMIT_NPROC, &none);
      };
      // What throws here must end here: past it the child would run the rest of the tests.
      try {
        said = "F" + body(reach_the_limit);
      } catch (const std::exception& e) {
        said = std::string("Fthe row threw: ") + e.what();
      } catch (...) {
        said = "Fthe row threw";
      }
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (said.empty())
    return {"", "the child said nothing (status " + std::to_string(status) + ")"};
  if (said[0] == 'S')
    return {said.substr(1), ""};
  return {"", said.substr(1)};
}

void under_process_limit(process::LaunchOptions& options, std::uint64_t limit) {
  const std::string room = std::to_string(limit);
  const auto* program = std::get_if<std::filesystem::path>(&options.executable);
  std::vector<std::string> argv = {"prlimit", "--nproc=" + room + ":" + room, "--",
                                   program != nullptr ? program->string() : options.argv.at(0)};
  argv.insert(argv.end(), std::next(options.argv.begin()), options.argv.end());
  options.argv = std::move(argv);
  options.executable = std::filesystem::path("/usr/bin/prlimit");
  for (auto& entry : options.environment) {
    if (entry.starts_with("ASAN_OPTIONS=")) {
      entry += ":detect_leaks=0";
      return;
    }
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.environment.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                                ":detect_leaks=0");
}

std::expected<std::unique_ptr<ForkUntilRefused>, std::string> ForkUntilRefused::start(
    uid_t user, std::uint64_t limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return std::unexpected("no pipe");
  const pid_t row = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected("no fork");
  }
  if (pid == 0) {
    ::close(out[0]);
    const rlimit cap{limit, limit};
    (void)::setpgid(0, 0);
    // The uid change clears the parent-death signal: set after it, with the row's end checked.
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0 ||
        ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != row ||
        ::setrlimit(RLIMIT_NPROC, &cap) != 0)
      ::_exit(1);
    const pid_t filler = ::getpid();
    std::uint64_t held = 0;
    for (;;) {
      const pid_t one = ::fork();
      if (one == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == filler)
          ::pause();
        ::_exit(1);
      }
      if (one < 0)
        break;
      ++held;
    }
    (void)!::write(out[1], &held, sizeof held);
    ::close(out[1]);
    for (;;)
      ::pause();
  }
  ::close(out[1]);
  (void)::setpgid(pid, pid);
  auto filler = std::unique_ptr<ForkUntilRefused>(new ForkUntilRefused(pid));
  pollfd p{out[0], POLLIN, 0};
  std::uint64_t held = 0;
  const bool told = ::poll(&p, 1, 60000) == 1 && ::read(out[0], &held, sizeof held) == sizeof held;
  ::close(out[0]);
  if (!told)
    return std::unexpected("the forking program did not reach its limit");
  filler->held_ = held;
  return filler;
}

void ForkUntilRefused::end() {
  if (pid_ <= 0)
    return;
  // The program and its children make a group of their own: every one of them goes at once.
  (void)::kill(-pid_, SIGKILL);
  (void)::kill(pid_, SIGKILL);
  (void)::waitpid(pid_, nullptr, 0);
  // Until the last is reaped, by whoever adopted it, it still counts for the user.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(-pid_, 0) == 0 && std::chrono::steady_clock::now() < until) {
    // The row's process may be the one that adopted them.
    while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = 0;
}

std::string soft_process_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  constexpr std::string_view kName = "Max processes";
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with(kName)) {
      std::istringstream words(line.substr(kName.size()));
      std::string soft;
      words >> soft;
      return soft;
    }
  }
  return "";
}

}  // namespace caldermoss::test_support
