// A loopback round trip to the development agent service through the shared client (pooled
// connections) against a bare libcurl request that opens a fresh connection every time.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "sidecar/loopback_client/loopback_client.hpp"
#include "test_support/test_support.hpp"

namespace {

namespace lc = caldermoss::sidecar::loopback_client;
constexpr const char* kToken = "BenchToken0123456789abcdefghijklmnopqrstuvwxyzAB";

caldermoss::test_support::DevSidecar& sidecar() {
  static caldermoss::test_support::DevSidecar instance(CALDERMOSS_BIN_DIR,
                                                       {{"CALDERMOSS_SIDECAR_TOKEN", kToken}});
  return instance;
}

void SharedClientRoundTrip(benchmark::State& state) {
  const lc::SidecarConnection connection{
      "127.0.0.1", caldermoss::secret::SecretString::copy_of(kToken), sidecar().port()};
  for (auto _ : state) {
    auto request = lc::loopback_request(connection, lc::Method::get, "/health");
    auto reply = request->send();
    if (!reply || reply->status != 200)
      state.SkipWithError("request failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(SharedClientRoundTrip);

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

void BareCurlFreshConnection(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:" + std::to_string(sidecar().port()) + "/health";
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    if (curl_easy_perform(easy) != CURLE_OK)
      state.SkipWithError("request failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
}
BENCHMARK(BareCurlFreshConnection);

}  // namespace

BENCHMARK_MAIN();
