#pragma once

// A start of the real `app` of a build tree: its own HOME and XDG folders, its window bridge, and
// the moment its agent service is first healthy; then its quit as the desktop asks for one.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/test_support.hpp"

namespace caldermoss::bench_support {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kIdentifier = "com.tallowbrink.caldermoss.forvale";

double ms_since(Clock::time_point start);

// CPU of the children reaped so far, this process's own excluded: a reaped child's figure holds
// what its own reaped children took, as wait4 reports it.
double children_cpu_ms();

// CPU that the live process `pid` and the processes below it took so far, every thread counted
// (what it reaped only to the clock tick); nothing when it cannot be read. Taken before a process
// is ended and subtracted from the children_cpu_ms() gained by reaping it, it leaves what the
// ending cost on every thread and process it had.
std::optional<double> process_tree_cpu_ms(pid_t pid);

// HOME, the XDG directories and the bridge socket of one application.
struct Sandbox {
  test_support::TempDir dir;

  Sandbox();
  std::filesystem::path socket() const { return dir.path() / "bridge.sock"; }
  std::filesystem::path data_dir() const { return dir.path() / "data" / std::string(kIdentifier); }
  std::vector<std::string> app_env() const;
};

struct AppRun {
  test_support::PipedChild child;
  double healthy_ms = 0;
};

// Spawn to the first healthy status event on the window bridge, or the healthy answer to the one
// health question asked on connecting; the application is left running. Nothing, and `why`, when
// it did not get there within 30 s.
std::optional<AppRun> app_until_healthy(const std::filesystem::path& bin, const Sandbox& box,
                                        std::string& why);

// Ends the application as the desktop would (TERM, the coordinated shutdown), within a bound.
void stop_app(test_support::PipedChild& child);

// A count from the environment variable `name`, or `fallback` when it is unset or empty.
std::size_t env_number(const char* name, std::size_t fallback);

// The middle value (the mean of the two middle ones for an even count); `v` must not be empty.
double median(std::vector<double> v);

// The names of a process's threads as /proc gives them, sorted, a repeated name once with its
// count ("app x5, claim watch").
std::string thread_names(pid_t pid);

// Lines from a descriptor, each within what is left of a bound.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next(Clock::time_point deadline);

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace caldermoss::bench_support
