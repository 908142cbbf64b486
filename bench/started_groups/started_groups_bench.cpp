// The cost a job's holder adds to each of the job's later commands before it starts: the mark
// given to it, and the job's cgroup opened for it where the run contains jobs in cgroups. The
// process start itself is left out; it is the same either way. Run it beside many mounts (a
// private mount namespace with a thousand tmpfs mounts) to see that the mount table is not read
// again per command.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "process/process.hpp"
#include "shared/started_groups/started_groups.hpp"

namespace {

namespace fs = std::filesystem;
using namespace caldermoss;

void later_command(benchmark::State& state) {
  const fs::path job =
      fs::temp_directory_path() / ("started-groups-bench-" + std::to_string(::getpid()));
  fs::create_directories(job);
  const fs::path records = job / started_groups::kDirectory;
  auto hooks = started_groups::recorder(records);
  {
    // The first command makes the mark and the cgroup; the later ones only find them.
    process::LaunchOptions first;
    if (!hooks.before_spawn(first)) {
      state.SkipWithError("the first command could not be prepared");
      return;
    }
  }
  for (auto _ : state) {
    process::LaunchOptions options;
    auto prepared = hooks.before_spawn(options);
    benchmark::DoNotOptimize(prepared);
    if (!prepared) {
      state.SkipWithError("a later command could not be prepared");
      break;
    }
  }
  (void)started_groups::end_all(records, std::chrono::seconds(5));
  std::error_code ec;
  fs::remove_all(job, ec);
}
BENCHMARK(later_command)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
