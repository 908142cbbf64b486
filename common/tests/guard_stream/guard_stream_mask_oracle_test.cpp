// No value leaves a guarded stream. Generated values are printed by generated lines the ways
// scripts and agents print them (as raw text, between quotation marks as they stand, escaped,
// as member names, inside strings that hold JSON) and pushed whole, in random pieces, or split at
// every byte. The test knows only what must never come out: a value, or a value as a JSON string
// writes it, in any chunk of JSON lines or anywhere in the text of a text stream. A line that
// carries no value must come out as it does with no values at all.

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "guard_stream_mask/guard_stream_mask.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::guard_stream_mask {
namespace {

constexpr std::size_t kLines = 100000;
// Measured as the processor time this test spends, so that a machine busy with other tests does
// not fail a masker that keeps up.
constexpr auto kTimeBound = std::chrono::seconds(30);

std::chrono::nanoseconds cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The value as a JSON string spells it, without the quotation marks.
std::string escaped(std::string_view v) {
  const auto written = json::write(json::Value(std::string(v)));
  EXPECT_TRUE(written);
  return written ? written->substr(1, written->size() - 2) : std::string();
}

// What a JSON string body reads as, for the plain escapes the generator writes; none when the
// text is not such a body.
std::optional<std::string> as_body(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (v[i] == '"' || b < 0x20)
      return std::nullopt;
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i == v.size())
      return std::nullopt;
    switch (v[i]) {
      case '"':
      case '\\':
      case '/':
        out += v[i];
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      default:
        return std::nullopt;  // \u and the rest: not needed to tell lines apart
    }
  }
  return out;
}

bool holds(std::string_view text, std::string_view part) {
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

// The chunk with the mask's own text taken out; the first forbidden text left in it, if any.
std::optional<std::string> leak(std::string_view out, const std::vector<std::string>& forbidden) {
  static constexpr std::string_view kRedactedText = "[redacted secret]";
  std::string seen;
  if (holds(out, kRedactedText)) {
    for (auto at = out.find(kRedactedText); at != std::string_view::npos;
         at = out.find(kRedactedText)) {
      seen.append(out.substr(0, at));
      seen.push_back('\0');
      out.remove_prefix(at + kRedactedText.size());
    }
    seen.append(out);
    out = seen;
  }
  for (const auto& f : forbidden) {
    if (holds(out, f))
      return f;
  }
  return std::nullopt;
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  template <std::size_t N>
  std::string_view one(const char* const (&list)[N]) {
    return list[pick(N)];
  }

  // One to four values, some of them overlapping the others.
  std::vector<std::string> values() {
    std::vector<std::string> out;
    decoys_.clear();
    const auto n = 1 + pick(4);
    while (out.size() < n) {
      std::string v = out.empty() || pick(3) != 0 ? value() : overlapping(out[pick(out.size())]);
      if (pick(6) == 0) {
        // A text that lines print, not a value, whose written form holds the value from inside
        // one of its escapes on.
        std::string decoy = std::string(pick(2) ? "\n" : "\x01") + v;
        const auto written = escaped(decoy);
        v = written.substr(1);
        decoys_.push_back(std::move(decoy));
      }
      if (v.size() >= 3 && v.find('\0') == std::string::npos &&
          v.find("[redacted secret]") == std::string::npos)
        out.push_back(std::move(v));
    }
    return out;
  }

  // A line as a program prints it; `carried` tells whether a value was put in it.
  std::string line(const std::vector<std::string>& values, bool& carried) {
    values_ = &values;
    carried_ = false;
    std::string out;
    switch (pick(6)) {
      case 0:
        out = R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":)" +
              string_slot() + "}]}}";
        break;
      case 1:
        out = R"({"id":)" + string_slot() + R"(,"method":"item/updated","params":{"delta":)" +
              string_slot() + "}}";
        break;
      case 2:
        out = R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":)" +
              string_slot() + "}}";
        break;
      case 3:
        out = "{" + name_slot() + ":" + json(0) + "," + name_slot() + ":" + json(0) + "}";
        break;
      case 4:
        out = "[" + json(0) + "," + raw_slot() + "]";
        break;
      default:
        out = json(0);
        break;
    }
    carried = carried_;
    return out;
  }

 private:
  std::string value() {
    static const char* const kAscii[] = {"sk", "live", "9f3a", "TOKEN", "pa",  "ss",  "x",
                                         "-",  "_",    "key",  "0",     "a b", "Zq7", "abc"};
    static const char* const kWide[] = {"\xc3\xa9", "\xe2\x98\x95", "\xf0\x9f\x98\x80", "\xc3\x9f"};
    static const char* const kControl[] = {"\t", "\n", "\r", "\x01", "\x1f", "\x7f"};
    static const char* const kUnicode[] = {"\\u0041", "\\u00e9", "\\ud83d\\ude00", "\\u001b[0m",
                                           "\\u0022"};
    static const char* const kPunctuation[] = {"\",\"", ",",   ":",   "{",    "}",   "[",
                                               "]",     "1,2", "\":", "true", "null"};
    const auto kind = pick(10);
    std::string out;
    const auto parts = 1 + pick(5);
    for (std::size_t i = 0; i < parts; ++i) {
      switch (i == 0 ? 0 : kind) {
        case 1:
          out += one(kWide);
          break;
        case 2:
          out += pick(2) ? "\\" : "\\\\";
          break;
        case 3:
          out += '"';
          break;
        case 4:
          out += one(kControl);
          break;
        case 5:
          out += one(kUnicode);
          break;
        case 6:
          // Already the body of a JSON string: a key pasted with its line breaks as \n.
          out +=
              escaped(std::string(one(kAscii)) + (pick(2) ? "\n" : "\"") + std::string(one(kWide)));
          break;
        case 7:
          out += one(kPunctuation);
          break;
        case 8:
          out += std::to_string(pick(100000));
          break;
        default:
          break;
      }
      out += one(kAscii);
    }
    if (kind == 9)
      out = std::string(one(kPunctuation)) + out;
    return out;
  }

  std::string overlapping(const std::string& v) {
    // Values are text: cut between characters.
    auto cut = 1 + pick(v.size() - 1);
    while (cut > 1 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80)
      --cut;
    switch (pick(4)) {
      case 0:
        return v.substr(0, cut) + "zz";  // shares its start
      case 1:
        return "yy" + v.substr(cut);  // shares its end
      case 2:
        return v.substr(cut) + v.substr(0, cut);
      default:
        return v + v.substr(0, cut);  // holds the other whole
    }
  }

  const std::string& some_value() {
    carried_ = true;
    return (*values_)[pick(values_->size())];
  }

  // The text of a string as a program would spell it: filler, or a value in one of its forms.
  std::string body(bool name = false) {
    static const char* const kFiller[] = {"reading the repository",
                                          "tests passed",
                                          "caf\xc3\xa9",
                                          "line\\nbreak",
                                          "quote \\\"q\\\"",
                                          "path\\/to",
                                          "\\u00e9\\u2615",
                                          "tab\\there",
                                          "",
                                          "x"};
    if (!decoys_.empty() && pick(6) == 0) {
      carried_ = true;
      return escaped(decoys_[pick(decoys_.size())]);
    }
    if (pick(3) != 0)
      return std::string(one(kFiller));
    const std::string& v = some_value();
    std::string form;
    switch (pick(name ? 3 : 5)) {
      case 0:
        form = v;  // put between quotation marks as it stands
        break;
      case 1:
      case 2:
        form = escaped(v);
        break;
      case 3:
        // In a string that holds JSON, escaped twice.
        return escaped(R"({"k":")" + escaped(v) + R"("})");
      default:
        form = escaped(v);
        break;
    }
    if (pick(2) == 0)
      return "my " + form + " here";
    return form;
  }

  std::string string_slot() { return "\"" + body() + "\""; }
  std::string name_slot() { return "\"" + body(true) + "\""; }

  // A value printed as a bare token, or filler.
  std::string raw_slot() {
    if (pick(4) == 0)
      return some_value();
    return json(1);
  }

  std::string json(int depth) {
    const auto r = pick(depth > 2 ? 4 : 7);
    switch (r) {
      case 0:
      case 1:
        return string_slot();
      case 2:
        return std::to_string(static_cast<long>(pick(100000)) - 500);
      case 3:
        return pick(2) ? "true" : "null";
      case 4:
        return "{" + name_slot() + ":" + json(depth + 1) + "}";
      case 5:
        return "[" + json(depth + 1) + "," + json(depth + 1) + "]";
      default:
        return "\"" + escaped(R"({"n":)" + json(depth + 1) + "}") + "\"";
    }
  }

  std::mt19937_64 rng_;
  const std::vector<std::string>* values_ = nullptr;
  std::vector<std::string> decoys_;
  bool carried_ = false;
};

ProjectEnvironment environment(const std::vector<std::string>& values) {
  ProjectEnvironment out;
  for (std::size_t i = 0; i < values.size(); ++i)
    out.emplace("VALUE_" + std::to_string(i), secret::SecretString::copy_of(values[i]));
  return out;
}

// The chunks of one push end to end, or none and the fault.
struct Pushed {
  std::vector<std::string> chunks;
  bool refused = false;
};

Pushed push(std::optional<StreamMask>& mask, std::string_view bytes, bool final) {
  auto out = mask->push(bytes, final);
  if (!out)
    return {{}, true};
  return {std::move(*out), false};
}

// One stream's maskers, made again after a refusal ends a stream.
struct Maskers {
  ProjectEnvironment env;
  std::optional<StreamMask> direct;
  std::optional<StreamMask> tree;
  std::optional<StreamMask> text;
  std::optional<StreamMask> plain;  // no values: what a line comes out as today
  void start(std::optional<StreamMask>& mask, OutputMode mode, LineReading reading,
             bool with_values = true) {
    if (with_values)
      mask.emplace(env, mode, std::nullopt, reading);
    else
      mask.emplace(ProjectEnvironment{}, mode, std::nullopt, reading);
  }
  explicit Maskers(const std::vector<std::string>& values) : env(environment(values)) {
    start(direct, OutputMode::json_lines, LineReading::direct);
    start(tree, OutputMode::json_lines, LineReading::tree);
    start(text, OutputMode::text, LineReading::direct);
    start(plain, OutputMode::json_lines, LineReading::direct, false);
  }
};

TEST(StreamMaskOracle, NoValueLeavesTheStream) {
  // The cases that were found leaking, then generated ones.
  const std::string key =
      R"(-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n)";
  const std::pair<std::string, std::string> fixed[] = {
      {R"(pa\"ss)", R"({"token":"pa\"ss"})"},
      {key, R"({"key":")" + key + R"("})"},
      {R"(pa"ss)", R"({"text":"my pa\"ss here"})"},
      {R"(pa\"ss)", R"({"text":"my pa\\\"ss here"})"},
      {"nabc", R"({"text":"\nabc"})"},
      {R"(x","b)", R"({"a":"x","b":1})"},
  };
  const auto started = cpu_time();
  Generator gen(20261229);
  std::size_t lines = 0;
  std::size_t carrying = 0;
  std::size_t refused = 0;
  std::size_t unchanged = 0;
  for (std::size_t batch = 0; lines < kLines; ++batch) {
    ASSERT_LT(cpu_time() - started, kTimeBound) << "only " << lines << " lines within the bound";
    std::vector<std::string> values;
    std::vector<std::string> batch_lines;
    std::vector<bool> carried;
    if (batch < std::size(fixed)) {
      values = {fixed[batch].first};
      batch_lines = {fixed[batch].second};
      carried = {true};
    } else {
      values = gen.values();
      for (int i = 0; i < 1000; ++i) {
        bool c = false;
        batch_lines.push_back(gen.line(values, c));
        carried.push_back(c);
      }
    }
    std::vector<std::string> forbidden;
    std::vector<std::string> forms;  // every way a value could be read out of a line
    for (const auto& v : values) {
      forbidden.push_back(v);
      forbidden.push_back(escaped(v));
      forms.push_back(v);
      forms.push_back(escaped(v));
      forms.push_back(escaped(escaped(v)));
      if (auto b = as_body(v)) {
        forms.push_back(*b);
        forms.push_back(escaped(*b));
      }
    }
    Maskers m(values);
    auto check = [&](const Pushed& p, std::string_view what, std::string_view line) {
      for (const auto& chunk : p.chunks) {
        const auto found = leak(chunk, forbidden);
        ASSERT_FALSE(found) << what << " let out " << testing::PrintToString(*found) << " in "
                            << testing::PrintToString(chunk) << " from "
                            << testing::PrintToString(std::string(line));
      }
    };
    std::string text_in;
    std::string text_out;
    for (std::size_t i = 0; i < batch_lines.size(); ++i, ++lines) {
      const std::string line = batch_lines[i] + "\n";
      const auto direct = push(m.direct, line, false);
      ASSERT_NO_FATAL_FAILURE(check(direct, "direct", line));
      // The full walk, many times slower, takes one line in 32 that the direct reader took.
      const bool walk = lines % 32 == 0 && !direct.refused;
      const auto tree = walk ? push(m.tree, line, false) : Pushed{};
      ASSERT_NO_FATAL_FAILURE(check(tree, "tree", line));
      // A line that carries no value, as it comes out with no values at all.
      const auto plain = carried[i] ? Pushed{} : push(m.plain, line, false);
      const bool none =
          !carried[i] && !leak(line, forms) && (plain.refused || !leak(plain.chunks.at(0), forms));
      if (none) {
        ++unchanged;
        ASSERT_EQ(direct.refused, plain.refused) << line;
        ASSERT_EQ(direct.chunks, plain.chunks) << line;
        if (walk) {
          ASSERT_EQ(tree.chunks, plain.chunks) << line;
        }
      }
      carrying += carried[i] ? 1u : 0u;
      refused += direct.refused ? 1u : 0u;
      // The direct reader keeps nothing of a whole line it refused and goes on with the next.
      if (tree.refused)
        m.start(m.tree, OutputMode::json_lines, LineReading::tree);

      // Some short lines split at every byte, others at one random byte; one masker serves
      // every split of a line it took whole.
      if (!direct.refused && gen.pick(2) == 0) {
        const bool every = line.size() <= 64 && gen.pick(32) == 0;
        const std::size_t from = every ? 1 : 1 + gen.pick(line.size() - 1);
        const std::size_t to = every ? line.size() : from + 1;
        for (std::size_t k = from; k < to; ++k) {
          const auto head = push(m.direct, std::string_view(line).substr(0, k), false);
          ASSERT_NO_FATAL_FAILURE(check(head, "direct, split", line));
          const auto rest = push(m.direct, std::string_view(line).substr(k), false);
          ASSERT_NO_FATAL_FAILURE(check(rest, "direct, split", line));
          ASSERT_FALSE(head.refused || rest.refused) << "split at " << k << ": " << line;
        }
      }

      // The same bytes as text, in pieces: the text as it comes out must not hold a value,
      // across its chunks included.
      text_in += line;
      for (std::size_t at = 0; at < line.size();) {
        const auto n = 1 + gen.pick(128);
        const auto t = push(m.text, std::string_view(line).substr(at, n), false);
        ASSERT_FALSE(t.refused) << line;
        for (const auto& chunk : t.chunks)
          text_out += chunk;
        at += n;
      }
    }
    const auto last = push(m.text, {}, true);
    ASSERT_FALSE(last.refused);
    for (const auto& chunk : last.chunks)
      text_out += chunk;
    const auto found = leak(text_out, forbidden);
    ASSERT_FALSE(found) << "text let out " << testing::PrintToString(*found);
    if (!leak(text_in, forms)) {
      ASSERT_EQ(text_out, text_in);
    }
  }
  // The generated lines must have had both kinds, and the masker both answers.
  EXPECT_GT(carrying, kLines / 4);
  EXPECT_GT(unchanged, kLines / 10);
  EXPECT_GT(refused, kLines / 100);
  EXPECT_LT(refused, kLines / 2);
}

}  // namespace
}  // namespace caldermoss::guard_stream_mask
