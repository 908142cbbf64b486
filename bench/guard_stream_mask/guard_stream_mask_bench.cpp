// Masks a 1 GB stream of mixed JSON lines holding 50 project values, fed in pipe-sized pieces as
// the guard child reads them (64 KiB, and the 8 KiB of one read), and a smaller one with a value
// in every line, fed a line at a time, side by side with a plain copy of the same pieces. The
// mask rests where the reader would wait: after each piece, and every 8 KiB of lines, since a
// reader that finds a line at a time waits only for a writer slower than the mask. The stream is
// masked both as JSON lines (member by member) and as text (byte by byte); the JSON lines once more
// by the full walk alone, for comparison. Each reports wall time and, as `cpu_ms`, the process's
// CPU time per pass; the masker must keep up with 500 MB/s on one core. `redacted` counts the
// values hidden (in a pass of its own, untimed), so a pass that masked nothing shows; `lines` the
// lines of the stream.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "guard_stream_mask/guard_stream_mask.hpp"

namespace {

namespace mask = caldermoss::guard_stream_mask;
using caldermoss::source_stream_process::OutputMode;
using caldermoss::source_stream_process::ProjectEnvironment;

// A smaller stream for a profiler: GUARD_STREAM_MASK_BENCH_MB=10 callgrind ...
std::size_t stream_bytes() {
  if (const char* mb = std::getenv("GUARD_STREAM_MASK_BENCH_MB"); mb != nullptr && *mb != 0)
    return std::strtoull(mb, nullptr, 10) * 1000u * 1000u;
  return 1000u * 1000u * 1000u;
}
constexpr std::size_t kPiece = 64u * 1024u;
constexpr std::size_t kRead = 8u * 1024u;
constexpr std::size_t kValues = 50;

struct Sequence {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Values shaped like keys and tokens, 16 to 40 characters.
std::vector<std::string> make_values() {
  Sequence seq;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kValues; ++i) {
    std::string value = "sk-" + std::to_string(i) + "-";
    const std::size_t length = 16 + seq.next() % 25;
    while (value.size() < length)
      value.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[seq.next() % 36]);
    out.push_back(std::move(value));
  }
  return out;
}

const std::vector<std::string>& values() {
  static const std::vector<std::string> list = make_values();
  return list;
}

// Mostly ordinary agent output: messages, tool calls, nested data and numbers; one line in
// sixteen carries a value, in data, a name or a control field (every line, with `every_line`).
std::string make_stream(std::size_t bytes, bool every_line) {
  static const char* const kWords[] = {
      "reading the repository", "tests passed",    "café ☕",
      "line\\nbreak",           "quote \\\"q\\\"", "path\\/to/file.ts"};
  Sequence seq;
  std::string out;
  out.reserve(bytes + 4096);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    const std::uint64_t r = seq.next();
    const std::string word = kWords[r % 6];
    std::string value;
    if (every_line || r % 16 == 0)
      value = values()[(r >> 8) % kValues];
    switch ((r >> 4) % 4) {
      case 0:
        out += R"({"type":"item.completed","item":{"id":"item_)" + std::to_string(i) +
               R"(","type":"agent_message","text":")" + word + " " + value + R"("}})";
        break;
      case 1:
        out += R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":")" +
               (value.empty() ? std::string("Bash") : value) +
               R"(","input":{"command":"npm test","timeout":)" + std::to_string(r % 600000) +
               "}}]}}";
        break;
      case 2:
        out += R"({"id":)" + std::to_string(r >> 20) + R"(,"method":"item/updated","params":{")" +
               (value.empty() ? std::string("delta") : value) + R"(":")" + word +
               R"(","sizes":[1,2,3,)" + std::to_string(r % 4096) + "]}}";
        break;
      default:
        out += R"({"type":"result","subtype":"success","usage":{"input_tokens":)" +
               std::to_string(r % 100000) + R"(,"output_tokens":)" + std::to_string(r % 5000) +
               R"(},"result":")" + word + value + R"("})";
        break;
    }
    out += '\n';
  }
  return out;
}

const std::string& stream() {
  static const std::string text = make_stream(stream_bytes(), false);
  return text;
}

// A tenth of the size, a value in every line: an agent that writes one event per write is
// pushed a line at a time.
const std::string& stream_of_values() {
  static const std::string text = make_stream(stream_bytes() / 10, true);
  return text;
}

// With `line_feed`, one more value holds a line feed, so that every line is looked at once more
// as the lines leave, for a value across them.
ProjectEnvironment environment(bool line_feed = false) {
  ProjectEnvironment env;
  for (std::size_t i = 0; i < kValues; ++i)
    env.emplace("PROJECT_VALUE_" + std::to_string(i),
                caldermoss::secret::SecretString::copy_of(values()[i]));
  if (line_feed)
    env.emplace("PROJECT_VALUE_LINES",
                caldermoss::secret::SecretString::copy_of("file.ts\"}}\n{\"id\":\"x"));
  return env;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::size_t count_redacted(std::string_view line) {
  std::size_t n = 0;
  for (auto at = line.find(mask::kRedacted); at != std::string_view::npos;
       at = line.find(mask::kRedacted, at + mask::kRedacted.size()))
    ++n;
  return n;
}

// One pass: every piece through `pass`, timed on the wall and the CPU. The values hidden are
// counted in one more pass, outside the timing.
template <class Pass>
void measure(benchmark::State& state, Pass pass, const std::string& text = stream()) {
  double cpu = 0;
  for (auto _ : state) {
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    auto result = pass(text, false);
    const double cpu_end = process_cpu_seconds();
    const auto wall_end = std::chrono::steady_clock::now();
    if (!result) {
      state.SkipWithError("the stream was refused");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(wall_end - wall_start).count());
    cpu += cpu_end - cpu_start;
  }
  const auto redacted = pass(text, true).value_or(0);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  // For figures per line, such as a profiler's instruction count divided by it.
  state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
  state.counters["redacted"] = static_cast<double>(redacted);
}

// The same pieces copied out and dropped, as the guard would forward them unmasked.
std::optional<std::size_t> plain_copy(const std::string& text, bool /*count*/) {
  std::string out;
  out.reserve(kPiece);
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    const auto piece = std::string_view(text).substr(at, kPiece);
    out.assign(piece.data(), piece.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  return 0;
}

// The next piece from `at`: `piece` bytes, or with `by_line` up to and with the next line feed.
std::string_view next_piece(std::string_view text, std::size_t at, std::size_t piece,
                            bool by_line) {
  if (!by_line)
    return text.substr(at, piece);
  const std::size_t end = text.find('\n', at);
  return text.substr(at, end == std::string_view::npos ? end : end + 1 - at);
}

// Where the reader waits for more output: a mask that is told so wipes there.
template <class Mask>
void rest(Mask& masker) {
  if constexpr (requires { masker.rest(); })
    masker.rest();
}

auto masked(OutputMode mode, mask::LineReading reading = mask::LineReading::direct,
            bool line_feed = false, bool by_line = false, std::size_t piece = kPiece) {
  return [mode, reading, line_feed, by_line, piece](const std::string& text,
                                                    bool count) -> std::optional<std::size_t> {
    mask::StreamMask masker(environment(line_feed), mode, std::nullopt, reading);
    // Kept from piece to piece, as the guard keeps it for its stream.
    mask::MaskedChunks lines;
    std::size_t redacted = 0;
    std::size_t read = 0;
    for (std::size_t at = 0; at < text.size();) {
      const auto next = next_piece(text, at, piece, by_line);
      at += next.size();
      if (!masker.push_into(next, at >= text.size(), lines))
        return std::nullopt;
      read += next.size();
      if (read >= kRead || !by_line) {
        rest(masker);
        read = 0;
      }
      if (count) {
        for (std::size_t i = 0; i < lines.size(); ++i)
          redacted += count_redacted(lines[i]);
      }
      benchmark::DoNotOptimize(lines.empty());
    }
    return redacted;
  };
}

void PlainCopy(benchmark::State& state) {
  measure(state, plain_copy);
}
void MaskJsonLines(benchmark::State& state) {
  measure(state, masked(OutputMode::json_lines));
}
// As one read of the pipe gives them.
void MaskJsonLinesByRead(benchmark::State& state) {
  measure(state, masked(OutputMode::json_lines, mask::LineReading::direct, false, false, kRead));
}
void MaskTextByRead(benchmark::State& state) {
  measure(state, masked(OutputMode::text, mask::LineReading::direct, false, false, kRead));
}
// The full walk of every line, which the direct reader is measured against.
void MaskJsonLinesTree(benchmark::State& state) {
  measure(state, masked(OutputMode::json_lines, mask::LineReading::tree));
}
// The same with a value that holds a line feed among the others.
void MaskJsonLinesWithALineFeed(benchmark::State& state) {
  measure(state, masked(OutputMode::json_lines, mask::LineReading::direct, true));
}
void MaskText(benchmark::State& state) {
  measure(state, masked(OutputMode::text));
}
// One line per push, a value in every line.
void MaskJsonLinesLineByLine(benchmark::State& state) {
  measure(state, masked(OutputMode::json_lines, mask::LineReading::direct, false, true),
          stream_of_values());
}
void MaskTextLineByLine(benchmark::State& state) {
  measure(state, masked(OutputMode::text, mask::LineReading::direct, false, true),
          stream_of_values());
}

BENCHMARK(PlainCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(MaskJsonLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(MaskJsonLinesWithALineFeed)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(MaskJsonLinesTree)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(MaskText)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(MaskJsonLinesByRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(MaskTextByRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(MaskJsonLinesLineByLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(MaskTextLineByLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
