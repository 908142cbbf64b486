#pragma once

// A start of the real `app` of a build tree: its own HOME and XDG folders, its window bridge, and
// the moment its agent service is first healthy; then its quit as the desktop asks for one.

#include <chrono>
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
