/*
 * Starts a build tree's `app` inside a private set of directories, times it until its bridge
 * reports health, and reads CPU time and thread names from the kernel. app_until_healthy connects
 * to the socket that Sandbox::app_env names, sends one question and reads lines through LineReader
 * until says_healthy accepts one. On failure it stops the child itself; on success the caller owns
 * a running child and ends it with stop_app. Since children_cpu_ms counts a child only once it is
 * reaped, a launch's CPU is the difference taken after stop_app.
 */
#include "app_start.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "process/process.hpp"
#include "unique_fd/unique_fd.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::bench_support {
namespace {

namespace fs = std::filesystem;
using unique_fd::UniqueFd;

// One bound for a whole launch: time spent connecting is taken from the time left for the healthy
// line.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kExitLimit = std::chrono::seconds(30);

// The bridge as soon as it accepts; nothing when the application ended or the bound passed.
std::optional<UniqueFd> connect_bridge(const fs::path& socket, process::Child& app,
                                       Clock::time_point deadline) {
  // Connecting fails until the application listens on its socket, so a failure just means another
  // try.
  while (Clock::now() < deadline) {
    if (auto connected = platform::detail::connect_unix(socket); connected && *connected)
      return std::move(**connected);
    // An application that has already exited ends the wait at once instead of using up the bound.
    if (auto ended = app.try_reap(); ended && *ended)
      return std::nullopt;
    // Kept short because the pause can add its own length to the measured start-up time.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return std::nullopt;
}

// The one health question asked after connecting: every status event after the connect reaches
// the bridge, and the answer covers a change made before it.
constexpr std::string_view kHealthQuestion = "{\"id\":1,\"cmd\":\"get_sidecar_health\"}\n";

// A healthy status event, or a healthy answer to the health question.
bool says_healthy(const std::string& line) {
  // A cheap test that spares parsing most other lines. It also lets "unhealthy" through, so the
  // parsed status decides.
  if (line.find("healthy") == std::string::npos)
    return false;
  // With exceptions off, a malformed line gives a discarded value, which is not an object and is
  // refused below.
  const auto value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object())
    return false;
  const auto healthy = [&](const char* member) {
    return value.contains(member) && value[member].is_object() &&
           value[member].value("status", "") == "healthy";
  };
  if (value.value("event", "") == "caldermoss://sidecar-status")
    return healthy("payload");
  // The id must match the 1 sent in kHealthQuestion.
  return value.contains("id") && value["id"] == 1 && value.value("ok", false) && healthy("result");
}

}  // namespace

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

namespace {

// The CPU clock of a process, all its threads (those that ended too), in milliseconds.
std::optional<double> cpu_clock_ms(pid_t pid) {
  clockid_t clock{};
  timespec taken{};
  // Both calls return 0 on success, though the first reports failure as a positive error number,
  // so the test is against 0 and not for a negative value.
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &taken) != 0)
    return std::nullopt;
  return static_cast<double>(taken.tv_sec) * 1e3 + static_cast<double>(taken.tv_nsec) / 1e6;
}

// What a process's reaped children took, in clock ticks from its stat: coarse, and 0 where it
// reaped none.
std::optional<double> reaped_children_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text))
    return std::nullopt;
  // The name may hold spaces and parentheses: the fields count from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string skipped;
  // State is field 3; cutime and cstime are 16 and 17.
  for (int at = 3; at < 16 && fields >> skipped; ++at) {
  }
  // Fields 3 to 15 have been consumed, so the next two numbers are 16 and 17.
  long long user = 0;
  long long system = 0;
  if (!(fields >> user >> system))
    return std::nullopt;
  // Ticks to milliseconds: at 100 ticks a second, 7 ticks are 70 ms.
  return static_cast<double>(user + system) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

std::optional<double> process_tree_cpu_ms(pid_t pid) {
  auto own = cpu_clock_ms(pid);
  const auto reaped = reaped_children_ms(pid);
  if (!own || !reaped)
    return std::nullopt;
  double total = *own + *reaped;
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  for (pid_t child = 0; children >> child;) {
    // A child that can no longer be read is left out of the sum; only an unreadable `pid` itself
    // gives nothing.
    if (const auto below = process_tree_cpu_ms(child))
      total += *below;
  }
  return total;
}

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0)
    return fallback;
  // Text that does not begin with a number gives 0, not the fallback.
  return std::strtoull(text, nullptr, 10);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  // For 1, 2, 4, 9 this is (2 + 4) / 2 = 3; for three values it is the one at index 1.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  // With `ec`, a process that is already gone gives an empty range, and so an empty string,
  // instead of an exception.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  // Sorting put equal names side by side, so each pass takes one run, i up to j: app, app, watch
  // becomes "app x2, watch".
  for (std::size_t i = 0; i < names.size();) {
    std::size_t j = i;
    while (j < names.size() && names[j] == names[i])
      ++j;
    if (!out.empty())
      out += ", ";
    out += names[i];
    if (j - i > 1)
      out += " x" + std::to_string(j - i);
    i = j;
  }
  return out;
}

Sandbox::Sandbox() {
  for (const char* name : {"home", "data", "config", "cache", "state", "runtime"})
    fs::create_directories(dir.path() / name);
  // The XDG specification requires the runtime directory to be accessible to its owner only.
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
}

std::vector<std::string> Sandbox::app_env() const {
  const auto& root = dir.path();
  std::vector<std::string> env{
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
      "PATH=/usr/bin:/bin",
      "CALDERMOSS_HEADLESS_BRIDGE=" + socket().string(),
  };
  // A sanitizer tree's app runs with the caller's options (its leak check at the end among them).
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env.push_back(std::string("ASAN_OPTIONS=") + asan);
  return env;
}

std::optional<std::string> LineReader::next(Clock::time_point deadline) {
  for (;;) {
    // The buffer comes first: one read may bring several lines, and those already held are
    // returned even after the deadline.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    // Going round again recomputes the time left, so signals do not stretch the bound.
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    // At end of stream, an unfinished last line stays in the buffer and is not returned.
    if (n <= 0)
      return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void stop_app(test_support::PipedChild& child) {
  // The wait both bounds the shutdown and reaps the child; the kill is only for one that has no
  // status by then.
  child.process.signal_group(SIGTERM);
  (void)child.process.wait(
      async_runtime::Deadline::after(async_runtime::steady_clock(), kExitLimit));
  if (!child.process.status())
    child.process.kill();
}

std::optional<AppRun> app_until_healthy(const fs::path& bin, const Sandbox& box, std::string& why) {
  // Launches share a sandbox, so a socket file left by the previous one must go first; a missing
  // file is no error.
  fs::remove(box.socket());
  // Taken before the spawn, so creating the process is part of the figure.
  const auto start = Clock::now();
  test_support::PipedChild child = test_support::spawn_piped(bin / "app", {}, box.app_env(), 2);
  auto bridge = connect_bridge(box.socket(), child.process, start + kStartLimit);
  if (!bridge) {
    why = "the window bridge never accepted";
    stop_app(child);
    return std::nullopt;
  }
  if (!platform::detail::write_all(bridge->get(), kHealthQuestion)) {
    why = "the window bridge closed";
    stop_app(child);
    return std::nullopt;
  }
  // The reader only borrows the descriptor; `bridge` has to outlive it.
  LineReader lines(bridge->get());
  while (auto line = lines.next(start + kStartLimit)) {
    if (says_healthy(*line))
      return AppRun{std::move(child), ms_since(start)};
  }
  why = "neither a healthy status event nor a healthy answer";
  stop_app(child);
  return std::nullopt;
}

}  // namespace caldermoss::bench_support
