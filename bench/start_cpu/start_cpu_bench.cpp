// The processor time of a whole start of `app` (the application and the children it reaps, its
// agent service included: the start pays for them), from spawn to its first healthy agent
// service and its quit, beside thousands of sleeping processes of another user, against the same
// start beside none. Each start finds an abandoned temporary file in the data folder, as after a
// killed write, and its sweep must learn that nobody holds it before it removes it: where the
// data folder's file system leases are this kernel's own, it asks the kernel for that one file,
// which costs nothing per process on the machine; elsewhere (a share, no leases) it reads
// the open files of every process /proc shows, which grows with the crowd. Each row's label
// names the path its starts took, found as the sweep finds it; a start that keeps the file did
// not decide, and fails its row. Both rows share one data folder and run in one process, the
// crowd's first; the ratio is a counter of the row that runs second. Where this process may not
// change its children's user (root may), or a process cap stops the crowd, only the start beside
// none runs.
//
//   build/release-tests/bin/start_cpu_bench                        12 starts a row
//   START_CPU_BENCH_STARTS=40 build/release-tests/bin/start_cpu_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app_start.hpp"
#include "crowd.hpp"
#include "test_support/premise.hpp"

namespace {

namespace fs = std::filesystem;
using namespace caldermoss;
using bench_support::Clock;

constexpr int kCrowd = 4000;
// What a write killed half-way in the runtime store's records leaves.
const fs::path kAbandoned = "managed-runtime/.runtime-state-AbCdEfGhIj.tmp";

bench_support::SharedCrowd* crowd = nullptr;
bench_support::Sandbox* box = nullptr;
// The way the sweep learns who holds the abandoned file, as it finds it in its folder.
std::string sweep_path;

struct Figure {
  double cpu_ms = 0;  // per start; 0 until the row ran
};
Figure beside_none;
Figure beside_crowd;

std::int64_t starts_per_row() {
  const char* text = std::getenv("START_CPU_BENCH_STARTS");
  const long long n = text != nullptr && *text != 0 ? std::atoll(text) : 12;
  return n > 0 ? n : 1;
}

// The temporary file, older than the start that is to find it.
bool plant_abandoned(std::string& why) {
  const fs::path file = box->data_dir() / kAbandoned;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream(file) << "{\"partial\":";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec || !fs::is_regular_file(file)) {
    why = "the abandoned temporary could not be made";
    return false;
  }
  if (!test_support::file_times_move_on()) {
    why = "the file clock did not move on";
    return false;
  }
  return true;
}

struct Start {
  double cpu_ms = 0;
  double wall_ms = 0;
  double healthy_ms = 0;
};

std::optional<Start> one_start(std::string& why) {
  if (!plant_abandoned(why))
    return std::nullopt;
  const double cpu_before = bench_support::children_cpu_ms();
  const auto began = Clock::now();
  auto app = bench_support::app_until_healthy(CALDERMOSS_BIN_DIR, *box, why);
  if (!app)
    return std::nullopt;
  bench_support::stop_app(app->child);
  Start start{bench_support::children_cpu_ms() - cpu_before, bench_support::ms_since(began),
              app->healthy_ms};
  if (fs::exists(fs::symlink_status(box->data_dir() / kAbandoned))) {
    why =
        "the start kept the abandoned temporary: its sweep did not decide it (" + sweep_path + ")";
    return std::nullopt;
  }
  return start;
}

void starts(benchmark::State& state, Figure& mine) {
  state.SetLabel(sweep_path);
  std::string why;
  // One start first, not measured, so that neither row pays for a colder cache alone.
  if (!one_start(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  double cpu = 0;
  double healthy = 0;
  for (auto _ : state) {
    const auto start = one_start(why);
    if (!start) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(start->wall_ms / 1e3);
    cpu += start->cpu_ms;
    healthy += start->healthy_ms;
  }
  if (state.iterations() == 0)
    return;
  const auto n = static_cast<double>(state.iterations());
  mine.cpu_ms = cpu / n;
  state.counters["cpu_ms"] = mine.cpu_ms;
  state.counters["healthy_ms"] = healthy / n;
  if (beside_none.cpu_ms > 0 && beside_crowd.cpu_ms > 0)
    state.counters["crowd_over_none"] = beside_crowd.cpu_ms / beside_none.cpu_ms;
}

void start_beside_none(benchmark::State& state) {
  crowd->end();
  starts(state, beside_none);
}

void start_beside_crowd(benchmark::State& state) {
  if (!crowd->ensure()) {
    state.SkipWithError("the processes of another user could not be started again");
    return;
  }
  starts(state, beside_crowd);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  bench_support::Sandbox sandbox;
  box = &sandbox;
  // The first start makes the data folder (and installs the runtime the tree packages).
  {
    std::string why;
    auto first = bench_support::app_until_healthy(CALDERMOSS_BIN_DIR, sandbox, why);
    if (!first) {
      std::fprintf(stderr, "start_cpu_bench: the first start failed: %s\n", why.c_str());
      return 1;
    }
    bench_support::stop_app(first->child);
  }
  {
    const fs::path folder = sandbox.data_dir() / kAbandoned.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string lacking = test_support::lacks_local_leases(folder);
    sweep_path = lacking.empty() ? "sweep: the kernel's lease"
                                 : "sweep: /proc, every process (" + lacking + ")";
    std::fprintf(stderr, "start_cpu_bench: %s\n", sweep_path.c_str());
  }
  bench_support::SharedCrowd shared(kCrowd);
  crowd = &shared;
  const std::int64_t n = starts_per_row();
  const std::string beside = "start/beside_" + std::to_string(kCrowd) + "_of_another_user";
  if (shared.made())
    benchmark::RegisterBenchmark(beside.c_str(), start_beside_crowd)
        ->Iterations(n)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  else
    std::fprintf(stderr, "%s skipped: %s\n", beside.c_str(), shared.why().c_str());
  benchmark::RegisterBenchmark("start/beside_none", start_beside_none)
      ->Iterations(n)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  shared.end();
  benchmark::Shutdown();
  return 0;
}
