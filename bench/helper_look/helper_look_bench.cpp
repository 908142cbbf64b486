// What the start's look for hidden helpers costs beside many processes of another user, against
// the same look beside none of them. Both rows run in one process, one after the other, so the
// machine is the same for both. The crowd is made of children that change to a user without an
// account; where this process may not change its children's user, or a process cap stops the
// crowd, only the row beside none runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>

#include "crowd.hpp"
#include "shell/abandoned_temporaries/abandoned_temporaries.hpp"

namespace {

using namespace caldermoss;
constexpr int kCrowd = 4000;

bench_support::SharedCrowd* crowd = nullptr;

void look(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(abandoned_temporaries::held_off());
}

void look_beside_none(benchmark::State& state) {
  crowd->end();
  look(state);
}

void look_beside_crowd(benchmark::State& state) {
  if (!crowd->ensure()) {
    state.SkipWithError("the processes of another user could not be started again");
    return;
  }
  look(state);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  bench_support::SharedCrowd shared(kCrowd);
  crowd = &shared;
  const std::string beside = "look/beside_" + std::to_string(kCrowd) + "_of_another_user";
  if (shared.made())
    benchmark::RegisterBenchmark(beside.c_str(), look_beside_crowd)->Unit(benchmark::kMillisecond);
  else
    std::fprintf(stderr, "%s skipped: %s\n", beside.c_str(), shared.why().c_str());
  benchmark::RegisterBenchmark("look/beside_none", look_beside_none)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  shared.end();
  benchmark::Shutdown();
  return 0;
}
