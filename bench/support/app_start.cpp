#include "app_start.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "process/process.hpp"
#include "unique_fd/unique_fd.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::bench_support {
namespace {

namespace fs = std::filesystem;
using unique_fd::UniqueFd;

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kExitLimit = std::chrono::seconds(30);

// The bridge as soon as it accepts; nothing when the application ended or the bound passed.
std::optional<UniqueFd> connect_bridge(const fs::path& socket, process::Child& app,
                                       Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (auto connected = platform::detail::connect_unix(socket); connected && *connected)
      return std::move(**connected);
    if (auto ended = app.try_reap(); ended && *ended)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return std::nullopt;
}

// The one health question asked after connecting: every status event after the connect reaches
// the bridge, and the answer covers a change made before it.
constexpr std::string_view kHealthQuestion = "{\"id\":1,\"cmd\":\"get_sidecar_health\"}\n";

// A healthy status event, or a healthy answer to the health question.
bool says_healthy(const std::string& line) {
  if (line.find("healthy") == std::string::npos)
    return false;
  const auto value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object())
    return false;
  const auto healthy = [&](const char* member) {
    return value.contains(member) && value[member].is_object() &&
           value[member].value("status", "") == "healthy";
  };
  if (value.value("event", "") == "caldermoss://sidecar-status")
    return healthy("payload");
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

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0)
    return fallback;
  return std::strtoull(text, nullptr, 10);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string out;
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
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void stop_app(test_support::PipedChild& child) {
  child.process.signal_group(SIGTERM);
  (void)child.process.wait(
      async_runtime::Deadline::after(async_runtime::steady_clock(), kExitLimit));
  if (!child.process.status())
    child.process.kill();
}

std::optional<AppRun> app_until_healthy(const fs::path& bin, const Sandbox& box, std::string& why) {
  fs::remove(box.socket());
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
