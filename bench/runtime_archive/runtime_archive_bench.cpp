// Installing a runtime bundle: our extraction (with the archive's digest proven) followed by the
// installed-tree check that hashes every file, against `tar -x` followed by `sha256sum` of every
// file, on one generated bundle of a little over 200 MB in a few thousand files.
//
// Besides wall time each case reports `process_cpu_s` per run: the CPU time of this process and,
// for the tar baseline, of the children it waited for (RUSAGE_CHILDREN). The benchmark's own CPU
// column counts only the calling thread and would hide what tar, zstd and sha256sum spend.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "process/process.hpp"
#include "runtime/archive/archive.hpp"
#include "runtime/manifest/integrity/integrity.hpp"
#include "test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace caldermoss;
using runtime::contracts::RuntimeBundleManifest;

// Times two ways of installing one generated bundle and checking it. The first call to bundle()
// writes 3000 files (50 × 60) of 71,680 bytes, 215,040,000 bytes in all, packs them with tar and
// fills a manifest from the same bytes; both cases then share that archive for the life of the
// process. Each run deletes its destination with the clock paused, then extracts and checks,
// sampling CPU time right around the measured work. report() turns the sum into a per-run counter.
constexpr int kDirectories = 50;
constexpr int kFilesPerDirectory = 60;
constexpr std::size_t kFileBytes = 70 * 1024;

// Adds user and system time for one getrusage scope, so callers take the difference of two
// samples. RUSAGE_CHILDREN grows when a child is waited for, so a sample taken while a child still
// runs misses that child's time.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Half noise, half repeated text in every 4 KiB, so the archive compresses about as a runtime does.
std::string file_bytes(std::uint64_t seed) {
  std::string out(kFileBytes, '\0');
  // Adding 1 gives seed 0 a start of 1. Xorshift can't leave zero, so a zero start would fill the
  // noise half with zero bytes.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  const std::string text = "def handler(request):\n    return render(request, context)\n";
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A file is 35 blocks of 2048 bytes; even ones are noise and odd ones text, so 18 hold noise
    // and 17 text.
    if ((i / 2048) % 2 == 0) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out[i] = static_cast<char>(x & 0xff);
    } else {
      out[i] = text[i % text.size()];
    }
  }
  return out;
}

void run_or_throw(std::vector<std::string> argv, std::string* stdout_text = nullptr) {
  process::LaunchOptions options;
  // argv[0] is looked up before the next line moves argv away.
  options.executable = *process::find_program(argv[0], "/usr/bin:/bin");
  options.argv = std::move(argv);
  options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  if (stdout_text)
    options.out = process::Stdio::pipe();
  process::RunLimits limits;
  limits.output_cap = 16u << 20;
  limits.time_limit = std::chrono::seconds(600);
  auto result = process::run(std::move(options), limits);
  if (!result || result->status.code != 0)
    throw std::runtime_error("a baseline command failed");
  if (stdout_text)
    *stdout_text = std::move(result->stdout_text);
}

struct Bundle {
  test_support::TempDir dir;
  fs::path archive;
  RuntimeBundleManifest manifest;
  std::vector<std::string> paths;  // relative, as listed
  std::uint64_t installed_bytes = 0;

  Bundle() {
    fs::path source = dir / "source";
    runtime::contracts::RuntimeComponent component;
    component.id = "artifact-python";
    component.root = "rt";
    for (int d = 0; d < kDirectories; ++d) {
      std::string sub = "rt/lib/pkg" + std::to_string(d);
      fs::create_directories(source / sub);
      for (int f = 0; f < kFilesPerDirectory; ++f) {
        std::string path = sub + "/module" + std::to_string(f) + ".py";
        // The seed is unique per file (directory 1, file 0 gives 60), so no two files share their
        // noise and zstd can't shrink it by pointing at another file.
        std::string bytes = file_bytes(static_cast<std::uint64_t>(d * kFilesPerDirectory + f));
        test_support::write_file(source / path, bytes);
        component.files.push_back(
            {"regular", path, *digest::sha256_hex(bytes), bytes.size(), false, std::nullopt});
        paths.push_back(path);
        installed_bytes += bytes.size();
      }
    }
    archive = dir / "bundle.tar.zst";
    // -C makes the member names start at rt/, matching the paths listed in the manifest.
    run_or_throw({"tar", "--zstd", "-C", source.string(), "-cf", archive.string(), "rt"});
    fs::remove_all(source);

    std::ifstream in(archive, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Digest and compressed size come from the finished archive, so this has to follow the tar
    // run.
    manifest.archive = {"bundle.tar.zst", *digest::sha256_hex(bytes), bytes.size(),
                        installed_bytes};
    manifest.components.push_back(std::move(component));
  }
};

Bundle& bundle() {
  static Bundle b;
  return b;
}

void report(benchmark::State& state, double cpu) {
  // kAvgIterations divides the total by the run count: 10 CPU seconds over 5 runs show as 2.
  state.counters["process_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["installed_MB"] = static_cast<double>(bundle().installed_bytes) / 1e6;
  state.counters["archive_MB"] =
      static_cast<double>(bundle().manifest.archive.compressed_bytes) / 1e6;
}

void BM_ExtractAndVerify(benchmark::State& state) {
  auto& b = bundle();
  fs::path dest = b.dir / "ours";
  const std::stop_token cancelled;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
    double start = cpu_seconds(RUSAGE_SELF);
    auto extracted = runtime::archive::extract_runtime_archive_until(b.archive, dest, b.manifest,
                                                                     cancelled, std::nullopt);
    auto verified = runtime::integrity::verify_installed(dest, b.manifest, cancelled,
                                                         async_runtime::Deadline::never());
    cpu += cpu_seconds(RUSAGE_SELF) - start;
    if (!extracted || !verified)
      state.SkipWithError("extraction or verification failed");
  }
  report(state, cpu);
}

void BM_TarThenSha256sum(benchmark::State& state) {
  auto& b = bundle();
  fs::path dest = b.dir / "tar";
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    // tar -C fails unless the directory exists, so it is made anew after the removal, still off
    // the clock.
    fs::create_directories(dest);
    std::vector<std::string> argv = {"sha256sum", "--"};
    for (const auto& path : b.paths)
      argv.push_back((dest / path).string());
    state.ResumeTiming();
    double start = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    run_or_throw({"tar", "--zstd", "-x", "-f", b.archive.string(), "-C", dest.string()});
    std::string sums;
    run_or_throw(std::move(argv), &sums);
    cpu += cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - start;
    benchmark::DoNotOptimize(sums);
  }
  report(state, cpu);
}

// Wall time decides, since the baseline's work runs in child processes; the fixed count of 5 stops
// the library from choosing its own.
BENCHMARK(BM_ExtractAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TarThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
