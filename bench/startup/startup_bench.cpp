// Start-up and idle footprint of the release `app` with the development agent service.
//
// Start-up: each run starts the development agent service alone, from spawn to its start-up
// completed line, and then the whole application of each tree measured, from spawn to the first
// healthy `caldermoss://sidecar-status` event on its window bridge, or the healthy answer to the
// one health question asked on connecting, whichever comes first; they alternate, so that a
// machine that slows down or speeds up shows in all. Each tree's launches reuse one data
// directory, as a user's launches do (a first launch makes it, and installs the runtime where
// the tree packages one). The CPU of each is the whole process tree's, from start to exit; its
// spread over the launches is printed beside the medians.
//
// A tree that packages a runtime (as every installation does) runs its set-up on each start; a
// tree that packages none fails its set-up at once. The first is what users meet, so the figure
// to meet is its ratio; a second tree, when given, is measured beside it.
//
// Idle: one more application of each tree is left alone once it is healthy, long enough for
// workers that wait for work to retire, then its resident memory, threads and CPU share are read
// from /proc.
//
//   build/release-tests/bin/startup_bench      8 runs, 15 s of idling
//   STARTUP_BENCH_RUNS=20 STARTUP_BENCH_IDLE_S=30 build/release-tests/bin/startup_bench
//   STARTUP_BENCH_BIN=/tmp/older/bin build/release/bin/startup_bench   another build's app and
//                                                                       agent service
//   STARTUP_BENCH_ALSO_BIN=build/release/bin build/release-tests/bin/startup_bench
//                                                          a tree without a runtime beside it

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_start.hpp"
#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using caldermoss::bench_support::app_until_healthy;
using caldermoss::bench_support::children_cpu_ms;
using caldermoss::bench_support::Clock;
using caldermoss::bench_support::env_number;
using caldermoss::bench_support::LineReader;
using caldermoss::bench_support::median;
using caldermoss::bench_support::ms_since;
using caldermoss::bench_support::Sandbox;
using caldermoss::bench_support::stop_app;
using caldermoss::bench_support::thread_names;
using caldermoss::test_support::PipedChild;

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kExitLimit = std::chrono::seconds(30);
constexpr std::string_view kToken = "BenchToken0123456789abcdefghijklmnopqrstuvwxyzAB";

// What the application hands the agent service about storage, so that both start alike.
std::vector<std::string> agent_env(const Sandbox& box) {
  const auto data = box.data_dir();
  fs::create_directories(data / "objects");
  return {
      "HOME=" + (box.dir.path() / "home").string(),
      "PATH=/usr/bin:/bin",
      "CALDERMOSS_SIDECAR_TOKEN=" + std::string(kToken),
      "CALDERMOSS_SIDECAR_VERSION=0.9.0",
      "CALDERMOSS_APP_DATA_DIR=" + data.string(),
      "CALDERMOSS_SQLITE_PATH=" + (data / "caldermoss.db").string(),
      "CALDERMOSS_OBJECT_STORE_DIR=" + (data / "objects").string(),
  };
}

// One build tree's application, with the data directory its launches share.
struct Tree {
  fs::path bin;
  bool runtime = false;
  Sandbox box;

  explicit Tree(fs::path dir) : bin(std::move(dir)) {
    std::error_code ec;
    runtime = fs::exists(bin / ".." / "share" / "caldermoss" / "runtime-bundles" / "embedded" /
                             "runtime.manifest.json",
                         ec);
  }
  const char* label() const { return runtime ? "with runtime" : "no runtime"; }
};

struct Timed {
  double ms = 0;
  double cpu_ms = 0;
};

// The agent service alone: spawn to its start-up completed line, then the stop line.
std::optional<Timed> agent_alone(const fs::path& bin, const Sandbox& box) {
  const double cpu_before = children_cpu_ms();
  const auto start = Clock::now();
  PipedChild child =
      caldermoss::test_support::spawn_piped(bin / "caldermoss-sidecar", {}, agent_env(box), 1);
  LineReader lines(child.output.get());
  std::optional<double> took;
  while (auto line = lines.next(start + kStartLimit)) {
    if (line->find("\"sidecar.startup_completed\"") != std::string::npos) {
      took = ms_since(start);
      break;
    }
  }
  const std::string_view stop = "{\"type\":\"sidecar.shutdown\",\"version\":1}\n";
  (void)caldermoss::process::write_without_sigpipe(child.input.get(), stop);
  (void)child.process.wait(caldermoss::async_runtime::Deadline::after(
      caldermoss::async_runtime::steady_clock(), kExitLimit));
  if (!child.process.status())
    child.process.kill();
  if (!took)
    return std::nullopt;
  return Timed{*took, children_cpu_ms() - cpu_before};
}

// The value below which a share `q` of `v` lies, interpolated between neighbours.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, v.size() - 1);
  return v[below] + (v[above] - v[below]) * (at - static_cast<double>(below));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A field of /proc/<pid>/status, such as "VmRSS" (kB) or "Threads".
long status_field(pid_t pid, std::string_view name) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// User and system time of the process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos)
    return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14)
      utime = std::strtol(field.c_str(), nullptr, 10);
    if (i == 15)
      stime = std::strtol(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

}  // namespace

int main() {
  const char* other_bin = std::getenv("STARTUP_BENCH_BIN");
  const fs::path bin = other_bin != nullptr && *other_bin != 0 ? other_bin : CALDERMOSS_BIN_DIR;
  const char* also_bin = std::getenv("STARTUP_BENCH_ALSO_BIN");
  const std::size_t runs = std::max<std::size_t>(1, env_number("STARTUP_BENCH_RUNS", 8));
  const std::size_t idle_s = env_number("STARTUP_BENCH_IDLE_S", 15);
  // The tree with a runtime first: its figure is the one to meet.
  std::vector<std::unique_ptr<Tree>> trees;
  trees.push_back(std::make_unique<Tree>(bin));
  if (also_bin != nullptr && *also_bin != 0)
    trees.push_back(std::make_unique<Tree>(also_bin));
  std::stable_partition(trees.begin(), trees.end(), [](const auto& t) { return t->runtime; });
  // The agent service alone, in a data directory of its own.
  const Sandbox agent_box;

  try {
    // The first launch makes the data directory; it is not one of the runs.
    std::string why;
    for (const auto& tree : trees) {
      if (auto first = app_until_healthy(tree->bin, tree->box, why)) {
        stop_app(first->child);
      } else {
        std::fprintf(stderr, "startup_bench: the first launch (%s) failed: %s\n", tree->label(),
                     why.c_str());
        return 1;
      }
    }

    std::printf("start-up, %zu runs, interleaved (ms; cpu: the process tree, start to exit)\n",
                runs);
    for (std::size_t t = 0; t < trees.size(); ++t)
      std::printf("tree %zu: %s, %s\n", t + 1, trees[t]->label(), trees[t]->bin.c_str());
    std::printf("%4s %14s %10s", "run", "agent_alone", "cpu");
    for (std::size_t t = 0; t < trees.size(); ++t)
      std::printf(" %14s%zu %10s %7s", "app_healthy_", t + 1, "cpu", "ratio");
    std::printf("\n");
    std::vector<double> alone;
    std::vector<double> alone_cpu;
    std::vector<std::vector<double>> healthy(trees.size());
    std::vector<std::vector<double>> app_cpu(trees.size());
    for (std::size_t run = 1; run <= runs; ++run) {
      auto agent = agent_alone(trees.front()->bin, agent_box);
      if (!agent) {
        std::fprintf(stderr, "startup_bench: the agent service never completed its start-up\n");
        return 1;
      }
      alone.push_back(agent->ms);
      alone_cpu.push_back(agent->cpu_ms);
      std::printf("%4zu %14.2f %10.2f", run, agent->ms, agent->cpu_ms);
      for (std::size_t t = 0; t < trees.size(); ++t) {
        const double cpu_before = children_cpu_ms();
        auto app = app_until_healthy(trees[t]->bin, trees[t]->box, why);
        if (!app) {
          std::fprintf(stderr, "\nstartup_bench: run %zu (%s): %s\n", run, trees[t]->label(),
                       why.c_str());
          return 1;
        }
        stop_app(app->child);
        const double cpu = children_cpu_ms() - cpu_before;
        std::printf(" %15.2f %10.2f %7.2f", app->healthy_ms, cpu, app->healthy_ms / agent->ms);
        healthy[t].push_back(app->healthy_ms);
        app_cpu[t].push_back(cpu);
      }
      std::printf("\n");
    }
    std::printf("%4s %14.2f %10.2f", "med", median(alone), median(alone_cpu));
    for (std::size_t t = 0; t < trees.size(); ++t)
      std::printf(" %15.2f %10.2f %7.2f", median(healthy[t]), median(app_cpu[t]),
                  median(healthy[t]) / median(alone));
    std::printf("\n");
    const double best_alone = *std::min_element(alone.begin(), alone.end());
    std::printf("%4s %14.2f %10s", "best", best_alone, "");
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const double best = *std::min_element(healthy[t].begin(), healthy[t].end());
      std::printf(" %15.2f %10s %7.2f", best, "", best / best_alone);
    }
    std::printf("\n");
    // A median hides launches that do work the others skip: the spread shows two kinds of launch.
    for (std::size_t t = 0; t < trees.size(); ++t) {
      std::printf("cpu %zu: min %.2f, quartiles %.2f %.2f %.2f, max %.2f (ms per launch)\n", t + 1,
                  quantile(app_cpu[t], 0), quantile(app_cpu[t], 0.25), quantile(app_cpu[t], 0.5),
                  quantile(app_cpu[t], 0.75), quantile(app_cpu[t], 1));
    }

    for (std::size_t t = 0; idle_s > 0 && t < trees.size(); ++t) {
      auto app = app_until_healthy(trees[t]->bin, trees[t]->box, why);
      if (!app) {
        std::fprintf(stderr, "startup_bench: idle (%s): %s\n", trees[t]->label(), why.c_str());
        return 1;
      }
      const pid_t pid = app->child.process.pid();
      std::this_thread::sleep_for(std::chrono::seconds(idle_s));
      const long ticks_before = cpu_ticks(pid);
      const auto window_start = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(5));
      const long ticks = cpu_ticks(pid) - ticks_before;
      const double window_s = ms_since(window_start) / 1e3;
      const double cpu_percent = 100.0 * static_cast<double>(ticks) /
                                 static_cast<double>(::sysconf(_SC_CLK_TCK)) / window_s;
      std::printf("\nidle %zu, %zu s after healthy: %.1f MB resident, %ld threads, %.2f%% CPU\n",
                  t + 1, idle_s, static_cast<double>(status_field(pid, "VmRSS")) / 1024.0,
                  status_field(pid, "Threads"), cpu_percent);
      std::printf("threads: %s\n", thread_names(pid).c_str());
      stop_app(app->child);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
