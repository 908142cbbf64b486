// Downloading one update artefact of 200 MB from a local HTTPS host: ours streams it into a new
// partial file of a private stage while hashing it, promotes it and reads it back to verify it;
// the baseline is `curl -o` of the same address followed by `sha256sum` of the file. Both trust
// the host's test authority and nothing else. Ours should stay within 1.5 times the baseline.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "https_fixture/https_fixture.hpp"
#include "process/process.hpp"
#include "test_support/test_support.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"
#include "updates/installation/staging/staging.hpp"

namespace {

namespace fs = std::filesystem;
using namespace caldermoss;
using updates::catalog::ArtifactKind;

// 200 shifted left by 20 bits is 209,715,200 bytes. The same constant sizes the served body, is
// passed to both the transfer and the verification, and feeds the throughput figure, so they
// cannot drift apart.
constexpr std::size_t kArtifactBytes = 200u << 20;
constexpr std::string_view kPath = "/releases/1.4.0/linux-x86_64/runtime.tar.gz";

// Bytes that do not compress, as an archive's are.
std::string artifact_bytes() {
  std::string out(kArtifactBytes, '\0');
  // The seed must not be zero, because shifts and xors of zero stay zero and would fill the body
  // with null bytes. Being fixed, it gives the same bytes and digest on every run.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

struct Host {
  test_support::HttpsFixture https;
  test_support::TempDir dir;
  std::string sha256;
  std::string url;

  Host() {
    const std::string bytes = artifact_bytes();
    sha256 = *digest::sha256_hex(bytes);
    test_support::ScriptedReply reply;
    reply.body = bytes;
    reply.content_type = "application/octet-stream";
    https.reply("GET", std::string(kPath), std::move(reply));
    url = https.base_url() + std::string(kPath);
  }
};

// Built on the first call and then shared by both benchmarks. Each calls it before its loop, so
// generating and hashing the body is never timed.
Host& host() {
  static Host h;
  return h;
}

void run_or_throw(std::vector<std::string> argv, std::string* stdout_text = nullptr) {
  process::LaunchOptions options;
  // The lookup reads argv[0], so it has to come before argv is moved into the options.
  options.executable = *process::find_program(argv[0], "/usr/bin:/bin");
  options.argv = std::move(argv);
  options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  if (stdout_text)
    options.out = process::Stdio::pipe();
  process::RunLimits limits;
  limits.output_cap = 1u << 20;
  limits.time_limit = std::chrono::seconds(600);
  auto result = process::run(std::move(options), limits);
  if (!result || result->status.code != 0)
    throw std::runtime_error("a baseline command failed");
  if (stdout_text)
    *stdout_text = std::move(result->stdout_text);
}

void BM_StageAndVerify(benchmark::State& state) {
  auto& h = host();
  updates::staging::TransferOptions options;
  options.http.extra_ca_file = h.https.ca_file();
  // A default-constructed token has no stop state, so it can never report a stop request.
  const std::stop_token cancelled;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The counter gives each round its own directory, so no round meets files staged by an earlier
    // one.
    const fs::path data = h.dir / ("data-" + std::to_string(round++));
    fs::create_directories(data);
    // The mode create_directories leaves depends on the umask; this sets it to exactly 0700.
    fs::permissions(data, fs::perms::owner_all);
    state.ResumeTiming();
    auto stage = updates::staging_paths::OwnedStage::directory(data, std::string(64, '1'), true);
    if (!stage) {
      state.SkipWithError("the stage could not be made");
      break;
    }
    auto partial = stage->create_partial(ArtifactKind::runtime_archive);
    // A failed partial passes its error into `moved`, so the one check below covers both steps.
    // Its short circuit also keeps partial->get() from being reached without a partial.
    auto moved = partial ? updates::staging::transfer(h.url, partial->get(), kArtifactBytes,
                                                      h.sha256, cancelled, {}, options)
                         : std::unexpected(partial.error());
    if (!moved || !stage->promote(ArtifactKind::runtime_archive, partial->get())) {
      state.SkipWithError("the transfer failed");
      break;
    }
    // Opens the promoted file by name and reads it back inside the timed section, as the
    // counterpart of the baseline's sha256sum pass.
    auto kept = stage->open_file("runtime.tar.gz", false);
    if (!kept ||
        !updates::staging::verify_content(kept->get(), kArtifactBytes, h.sha256, cancelled)) {
      state.SkipWithError("the staged file does not verify");
      break;
    }
    state.PauseTiming();
    fs::remove_all(data);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kArtifactBytes));
}

void BM_CurlThenSha256sum(benchmark::State& state) {
  auto& h = host();
  const fs::path out = h.dir / "curl.bin";
  for (auto _ : state) {
    state.PauseTiming();
    // Makes curl create the file anew each round instead of overwriting the last one. In the first
    // round there is nothing to remove, which is not an error.
    fs::remove(out);
    state.ResumeTiming();
    run_or_throw({"curl", "--silent", "--fail", "--cacert", h.https.ca_file().string(), "-o",
                  out.string(), h.url});
    std::string sums;
    run_or_throw({"sha256sum", "--", out.string()}, &sums);
    // sha256sum prints the digest before the file name, so comparing the prefix is enough.
    if (!sums.starts_with(h.sha256))
      state.SkipWithError("curl's file differs");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kArtifactBytes));
}

// Wall-clock time is needed because the baseline's work happens in child processes, whose CPU time
// is not charged to the benchmark thread.
BENCHMARK(BM_StageAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
