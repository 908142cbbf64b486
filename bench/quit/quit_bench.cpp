// The quit of an idle `app`: from SIGTERM, as the desktop sends it, to the process reaped.
//
// Each launch runs until its agent service is first healthy and is then left alone a moment, so
// that what its start began has ended; the quit is timed from the signal to the end of the
// process, the kernel's part of that end included (what it frees, what it closes). With two
// trees, their launches alternate, so that a machine that slows down or speeds up shows in both;
// the first tree is the one the other is compared with. Each tree's launches reuse one data
// directory, as a user's launches do; the first launch makes it and is not one of the rounds.
// Beside the time, the CPU the quit took on every thread of the app and of what it ran (its agent
// service): work moved off the way out to another thread shows there, not in the time.
//
// Idle: one more launch of each tree is left alone long enough for workers that wait for work to
// retire, and its threads are listed by name.
//
// Nothing is built here: a tree is a bin folder with `app` and the agent service beside it. A
// sanitizer tree's app gets this program's ASAN_OPTIONS; its leak check at the end is part of its
// quit, as in every test that starts it.
//
//   build/release/bin/quit_bench                       16 rounds of this tree's app
//   QUIT_BENCH_BIN=/tmp/old/build/ci/bin QUIT_BENCH_ALSO_BIN=build/ci/bin
//   build/release/bin/quit_bench QUIT_BENCH_RUNS=32 QUIT_BENCH_IDLE_S=30 QUIT_BENCH_SETTLE_MS=1000
//   build/release/bin/quit_bench

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
using caldermoss::bench_support::median;
using caldermoss::bench_support::ms_since;
using caldermoss::bench_support::process_tree_cpu_ms;
using caldermoss::bench_support::Sandbox;
using caldermoss::bench_support::stop_app;
using caldermoss::bench_support::thread_names;

constexpr auto kExitLimit = std::chrono::seconds(30);

struct Tree {
  fs::path bin;
  Sandbox box;
  std::vector<double> quits;
  std::vector<double> cpu;

  explicit Tree(fs::path dir) : bin(std::move(dir)) {}
};

struct Quit {
  double took_ms = 0;  // from the signal to the end
  double cpu_ms = 0;   // on every thread and process of the app meanwhile
};

// One launch of the tree, healthy and settled, then its quit, or nothing (and `why`) when it did
// not start or did not end with 0.
std::optional<Quit> one_quit(Tree& tree, std::chrono::milliseconds settle, std::string& why) {
  auto app = app_until_healthy(tree.bin, tree.box, why);
  if (!app)
    return std::nullopt;
  std::this_thread::sleep_for(settle);
  auto& child = app->child.process;
  // The child is ours and not yet reaped: its id is no one else's.
  const auto before = process_tree_cpu_ms(child.pid());
  const double reaped_before = children_cpu_ms();
  if (!before) {
    why = "its CPU could not be read";
    child.kill();
    return std::nullopt;
  }
  const auto start = Clock::now();
  ::kill(child.pid(), SIGTERM);
  const auto ended = child.wait(caldermoss::async_runtime::Deadline::after(
      caldermoss::async_runtime::steady_clock(), kExitLimit));
  const double took = ms_since(start);
  if (!ended) {
    why = "it did not end within 30 s of SIGTERM";
    child.kill();
    return std::nullopt;
  }
  if (!ended->code || *ended->code != 0) {
    why = "it ended with " + (ended->code ? "status " + std::to_string(*ended->code)
                                          : "signal " + std::to_string(ended->signal.value_or(0)));
    return std::nullopt;
  }
  return Quit{took, children_cpu_ms() - reaped_before - *before};
}

}  // namespace

int main() {
  const char* first_bin = std::getenv("QUIT_BENCH_BIN");
  const char* also_bin = std::getenv("QUIT_BENCH_ALSO_BIN");
  const std::size_t runs = std::max<std::size_t>(1, env_number("QUIT_BENCH_RUNS", 16));
  const std::size_t idle_s = env_number("QUIT_BENCH_IDLE_S", 20);
  const auto settle = std::chrono::milliseconds(env_number("QUIT_BENCH_SETTLE_MS", 500));
  std::vector<std::unique_ptr<Tree>> trees;
  trees.push_back(std::make_unique<Tree>(
      first_bin != nullptr && *first_bin != 0 ? first_bin : CALDERMOSS_BIN_DIR));
  if (also_bin != nullptr && *also_bin != 0)
    trees.push_back(std::make_unique<Tree>(also_bin));

  try {
    std::string why;
    for (auto& tree : trees) {
      if (!one_quit(*tree, settle, why)) {
        std::fprintf(stderr, "quit_bench: the first launch of %s: %s\n", tree->bin.c_str(),
                     why.c_str());
        return 1;
      }
    }
    std::printf(
        "quit of an idle app, SIGTERM to its end and its CPU, %zu rounds, interleaved (ms)\n",
        runs);
    for (std::size_t t = 0; t < trees.size(); ++t)
      std::printf("tree %zu: %s\n", t + 1, trees[t]->bin.c_str());
    std::printf("%5s", "round");
    for (std::size_t t = 0; t < trees.size(); ++t)
      std::printf(" %9s%zu %9s%zu", "quit_", t + 1, "cpu_", t + 1);
    std::printf("\n");
    for (std::size_t run = 1; run <= runs; ++run) {
      std::printf("%5zu", run);
      for (auto& tree : trees) {
        const auto took = one_quit(*tree, settle, why);
        if (!took) {
          std::fprintf(stderr, "\nquit_bench: round %zu of %s: %s\n", run, tree->bin.c_str(),
                       why.c_str());
          return 1;
        }
        tree->quits.push_back(took->took_ms);
        tree->cpu.push_back(took->cpu_ms);
        std::printf(" %10.2f %10.2f", took->took_ms, took->cpu_ms);
      }
      std::printf("\n");
    }
    const double reference = median(trees.front()->quits);
    const double cpu_reference = median(trees.front()->cpu);
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const auto& q = trees[t]->quits;
      const double mean = std::accumulate(q.begin(), q.end(), 0.0) / static_cast<double>(q.size());
      std::printf("tree %zu: median %.2f, mean %.2f, min %.2f, max %.2f, median %.2fx of tree 1\n",
                  t + 1, median(q), mean, *std::min_element(q.begin(), q.end()),
                  *std::max_element(q.begin(), q.end()), median(q) / reference);
      const auto& c = trees[t]->cpu;
      std::printf("tree %zu: CPU median %.2f, mean %.2f, median %.2fx of tree 1\n", t + 1,
                  median(c),
                  std::accumulate(c.begin(), c.end(), 0.0) / static_cast<double>(c.size()),
                  median(c) / std::max(cpu_reference, 0.01));
    }

    for (std::size_t t = 0; idle_s > 0 && t < trees.size(); ++t) {
      auto app = app_until_healthy(trees[t]->bin, trees[t]->box, why);
      if (!app) {
        std::fprintf(stderr, "quit_bench: idle (%s): %s\n", trees[t]->bin.c_str(), why.c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::seconds(idle_s));
      std::printf("idle %zu, %zu s after healthy: %s\n", t + 1, idle_s,
                  thread_names(app->child.process.pid()).c_str());
      stop_app(app->child);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quit_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
