// A loopback round trip to the development agent service through the shared client, against bare
// libcurl with one handle that keeps its connection (the floor the client is held to) and against
// bare libcurl opening a fresh connection every time (what pooling saves).
//
// Each case reports wall time per call (real time) and the whole process's CPU time per call
// (`process_cpu`), which counts libcurl's work and any thread the client wakes, not only the
// calling thread. Run a release build: build/release/bin/loopback_client_bench.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <time.h>

#include <memory>
#include <string>

#include "sidecar/loopback_client/loopback_client.hpp"
#include "test_support/test_support.hpp"

namespace {

constexpr const char* kToken = "BenchToken0123456789abcdefghijklmnopqrstuvwxyzAB";

caldermoss::test_support::DevSidecar& sidecar() {
  static caldermoss::test_support::DevSidecar instance(CALDERMOSS_BIN_DIR,
                                                       {{"CALDERMOSS_SIDECAR_TOKEN", kToken}});
  return instance;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Measures the process's CPU time across the timed loop of one case.
class ProcessCpu {
 public:
  explicit ProcessCpu(benchmark::State& state) : state_(state), start_(process_cpu_seconds()) {}
  ~ProcessCpu() {
    state_.counters["process_cpu"] =
        benchmark::Counter(process_cpu_seconds() - start_, benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  double start_;
};

void SharedClientRoundTrip(benchmark::State& state) {
  const caldermoss::sidecar::loopback_client::SidecarConnection connection{
      "127.0.0.1", caldermoss::secret::SecretString::copy_of(kToken), sidecar().port()};
  ProcessCpu cpu(state);
  for (auto _ : state) {
    auto request = caldermoss::sidecar::loopback_client::loopback_request(
        connection, caldermoss::sidecar::loopback_client::Method::get, "/health");
    auto reply = request->send();
    if (!reply || reply->status != 200)
      state.SkipWithError("request failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(SharedClientRoundTrip)->UseRealTime();

size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct BareRequest {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string body;

  BareRequest(const std::string& url, bool fresh_connection) {
    headers = curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + kToken).c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, fresh_connection ? 1L : 0L);
  }
  ~BareRequest() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
  bool perform() {
    body.clear();
    long status = 0;
    return curl_easy_perform(easy) == CURLE_OK &&
           curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }
};

std::string health_url() {
  return "http://127.0.0.1:" + std::to_string(sidecar().port()) + "/health";
}

void BareCurlReusedConnection(benchmark::State& state) {
  BareRequest request(health_url(), false);
  ProcessCpu cpu(state);
  for (auto _ : state) {
    if (!request.perform())
      state.SkipWithError("request failed");
    benchmark::DoNotOptimize(request.body);
  }
}
BENCHMARK(BareCurlReusedConnection)->UseRealTime();

void BareCurlFreshConnection(benchmark::State& state) {
  const std::string url = health_url();
  ProcessCpu cpu(state);
  for (auto _ : state) {
    BareRequest request(url, true);
    if (!request.perform())
      state.SkipWithError("request failed");
    benchmark::DoNotOptimize(request.body);
  }
}
BENCHMARK(BareCurlFreshConnection)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
