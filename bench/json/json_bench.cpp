// The strict reader against nlohmann::ordered_json::parse on the same bytes: a ~50 MB document of
// records (objects, arrays, escaped strings, integers, floats), one chain nested many levels deep,
// and many small trees that each reach the default depth limit. Each reports wall time per parse
// and, as `cpu_ms`, the process's CPU time per parse over all threads. Dropping the parsed value is
// outside the measured time.
//
// Then the writer of free-form values: one object of many members in no order, written with its
// members sorted, at two sizes so that the growth shows.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "json/strict_json.hpp"

namespace {

namespace json = caldermoss::json;

constexpr std::size_t kLargeBytes = 50u * 1000u * 1000u;
constexpr std::size_t kDeepLevels = 20000;

// A fixed sequence, so every run parses the same bytes.
struct Sequence {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

std::string make_large() {
  static const char* const kWords[] = {
      "alpha",          "line\\nbreak", "tab\\there",        "quote \\\"q\\\"",
      "caf\\u00e9",     "path\\/to",    "\xE2\x82\xAC euro", "plain words with spaces",
      "\\ud83d\\ude00", "back\\\\slash"};
  Sequence seq;
  std::string out = "{\"schemaVersion\":3,\"records\":[";
  out.reserve(kLargeBytes + 4096);
  for (std::size_t i = 0; out.size() < kLargeBytes; ++i) {
    if (i != 0)
      out += ',';
    const std::uint64_t r = seq.next();
    out += "{\"id\":" + std::to_string(r >> 12);
    out += ",\"name\":\"" + std::string(kWords[r % 10]) + ' ' + std::to_string(i) + '"';
    out += ",\"offset\":-" + std::to_string(r % 100000);
    out += ",\"score\":" + std::to_string(static_cast<double>(r % 1000000) / 1000.0);
    out += ",\"ratio\":" + std::to_string(static_cast<double>(r % 997)) + "e-3";
    out += ",\"ready\":" + std::string(r % 2 ? "true" : "false");
    out += ",\"label\":null";
    out += ",\"tags\":[\"" + std::string(kWords[(r >> 8) % 10]) + "\",\"" +
           std::string(kWords[(r >> 16) % 10]) + "\"]";
    out += ",\"sizes\":[" + std::to_string(r % 4096) + ',' + std::to_string((r >> 20) % 65536) +
           ',' + std::to_string(r >> 1) + ']';
    out += ",\"owner\":{\"kind\":\"user\",\"uid\":" + std::to_string(r % 60000) +
           ",\"home\":\"/home/u" + std::to_string(r % 977) + "\"}}";
  }
  out += "]}";
  return out;
}

std::string make_deep() {
  std::string out;
  std::string closing;
  for (std::size_t i = 0; i < kDeepLevels / 2; ++i) {
    out += "{\"level\":[";
    closing += "]}";
  }
  return out + "1" + closing;
}

// Trees that reach the default depth limit, with a few members on every level.
std::string make_limit_deep() {
  std::string out = "[";
  for (std::size_t tree = 0; tree < 2000; ++tree) {
    if (tree != 0)
      out += ',';
    std::string closing;
    for (std::size_t level = 1; level + 1 < json::kDefaultMaxDepth; level += 2) {
      out += "{\"name\":\"n" + std::to_string(level) + "\",\"size\":" + std::to_string(tree) +
             ",\"children\":[";
      closing += "]}";
    }
    out += "true" + closing;
  }
  return out + "]";
}

const std::string& large() {
  static const std::string text = make_large();
  return text;
}

const std::string& deep() {
  static const std::string text = make_deep();
  return text;
}

const std::string& limit_deep() {
  static const std::string text = make_limit_deep();
  return text;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class Input, class Parse>
void measure(benchmark::State& state, const Input& input, std::size_t bytes, Parse parse) {
  double cpu = 0;
  for (auto _ : state) {
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    auto value = parse(input);
    const double cpu_end = process_cpu_seconds();
    const auto wall_end = std::chrono::steady_clock::now();
    if (!value) {
      state.SkipWithError("the document was refused");
      break;
    }
    benchmark::DoNotOptimize(value);
    state.SetIterationTime(std::chrono::duration<double>(wall_end - wall_start).count());
    cpu += cpu_end - cpu_start;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

template <class Parse>
void measure(benchmark::State& state, const std::string& text, Parse parse) {
  measure(state, text, text.size(), parse);
}

// One object of `count` members whose names come in a scrambled order, each with a small value.
json::Value make_wide(std::size_t count) {
  Sequence seq;
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0)
      text += ',';
    text += "\"k" + std::to_string(seq.next() % 1000000007u) + '-' + std::to_string(i) +
            "\":" + std::to_string(i);
  }
  text += '}';
  auto value = json::parse(text, {.max_bytes = text.size()});
  return value ? std::move(*value) : json::Value();
}

std::optional<nlohmann::ordered_json> nlohmann_parse(const std::string& text) {
  return nlohmann::ordered_json::parse(text);
}

auto strict_parse(std::size_t max_depth) {
  return [max_depth](const std::string& text) {
    return json::parse(text, {.max_bytes = text.size(), .max_depth = max_depth});
  };
}

void NlohmannLarge(benchmark::State& state) {
  measure(state, large(), nlohmann_parse);
}
void StrictLarge(benchmark::State& state) {
  measure(state, large(), strict_parse(json::kDefaultMaxDepth));
}
void NlohmannAtDepthLimit(benchmark::State& state) {
  measure(state, limit_deep(), nlohmann_parse);
}
void StrictAtDepthLimit(benchmark::State& state) {
  measure(state, limit_deep(), strict_parse(json::kDefaultMaxDepth));
}
void NlohmannDeep(benchmark::State& state) {
  measure(state, deep(), nlohmann_parse);
}
void StrictDeep(benchmark::State& state) {
  measure(state, deep(), strict_parse(kDeepLevels));
}

void SortedWide(benchmark::State& state) {
  const json::Value wide = make_wide(static_cast<std::size_t>(state.range(0)));
  const std::size_t bytes = json::write(wide).value_or("").size();
  measure(state, wide, bytes,
          [](const json::Value& value) { return json::write(json::record::sorted(value)); });
}

// The warm-up lets the allocator settle, so neither side pays for fresh pages the other reuses.
BENCHMARK(NlohmannLarge)->UseManualTime()->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0);
BENCHMARK(StrictLarge)->UseManualTime()->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0);
BENCHMARK(NlohmannAtDepthLimit)->UseManualTime()->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);
BENCHMARK(StrictAtDepthLimit)->UseManualTime()->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);
BENCHMARK(NlohmannDeep)->UseManualTime()->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2);
BENCHMARK(StrictDeep)->UseManualTime()->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2);
BENCHMARK(SortedWide)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
