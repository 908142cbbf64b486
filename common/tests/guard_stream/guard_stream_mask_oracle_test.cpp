// No value leaves a guarded stream. Generated values are printed by generated lines the ways
// scripts and agents print them (as raw text, between quotation marks as they stand, escaped,
// as member names, inside strings that hold JSON, as quoted words in JSON that strings hold, read
// as a string body across lines) and pushed whole, in random pieces, or split at every byte; the
// streams go on after a line they refuse. The test knows only what must never come out: a value,
// or a value as a JSON string writes it, in any chunk of JSON lines or anywhere in the text of a
// text stream. A line that carries no value must come out as it does with no values at all. Its
// work is a fixed number of lines from a fixed seed.

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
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

// What the chunk's strings and names read as, and for those that hold JSON what that JSON's
// strings read as in turn: the first forbidden text one of them holds, if any. A value spelled
// by escapes inside a string leaves as surely as one written out.
std::optional<std::string> read_leak(const nlohmann::json& value,
                                     const std::vector<std::string>& forbidden, int depth) {
  auto text = [&](const std::string& s) -> std::optional<std::string> {
    // The text itself, whatever it holds: a value may run across the JSON's own structure.
    if (auto found = leak(s, forbidden))
      return found;
    if (!s.empty() && (s.front() == '{' || s.front() == '[' || s.front() == '"')) {
      const auto inner = nlohmann::json::parse(s, nullptr, false);
      if (!inner.is_discarded()) {
        auto found = depth < 16 ? read_leak(inner, forbidden, depth + 1) : std::nullopt;
        // A text that masking may have made JSON (the mask's text standing where a byte was
        // that kept it from being read so) was masked as text: it counts as text then.
        if (!found || s.find("[redacted secret]") == std::string::npos)
          return found;
      }
    }
    return std::nullopt;
  };
  if (value.is_string())
    return text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto found = read_leak(element, forbidden, depth))
        return found;
    }
  }
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (auto found = text(name))
        return found;
      if (auto found = read_leak(member, forbidden, depth))
        return found;
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_leak(std::string_view chunk,
                                     const std::vector<std::string>& forbidden) {
  // What a line reads as differs from what it holds as written only by its escapes, and a
  // forbidden text that the escapes hide has a backslash escaped in them.
  if (chunk.find("\\\\") == std::string_view::npos)
    return std::nullopt;
  const auto line = nlohmann::json::parse(chunk, nullptr, false);
  if (line.is_discarded())
    return std::string("a chunk that is not one JSON line");
  return read_leak(line, forbidden, 0);
}

// Each byte below 0x80 as a \u escape: a value spelled so that no byte of it shows.
std::string spelled_by_escapes(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      out += c;
      continue;
    }
    out += "\\u00";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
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
    in_escapes_.clear();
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
        in_escapes_.push_back(v);
      }
      if (v.size() >= 3 && v.find('\0') == std::string::npos &&
          v.find("[redacted secret]") == std::string::npos)
        out.push_back(std::move(v));
    }
    return out;
  }

  // The values of the last values() that begin inside an escape of a decoy's written form:
  // they stand only in text as written, not in what it reads as.
  bool in_escapes(const std::string& v) const {
    return std::find(in_escapes_.begin(), in_escapes_.end(), v) != in_escapes_.end();
  }

  // A line as a program prints it; `carried` tells whether a value was put in it.
  std::string line(const std::vector<std::string>& values, bool& carried) {
    values_ = &values;
    carried_ = false;
    std::string out;
    switch (pick(9)) {
      case 6:
        out = across_lines();
        break;
      case 7:
        out = R"({"type":"item.completed","item":{"id":"item_1","type":"command_execution",)"
              R"("command":"bash -lc cat","aggregated_output":)" +
              string_slot() + R"(,"exit_code":0,"status":"completed"}})";
        break;
      case 8:
        out = R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result",)"
              R"("tool_use_id":"toolu_01","content":)" +
              string_slot() + "}]}}";
        break;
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
    // Pieces of a value that a line feed cuts into lines that are JSON, or nearly.
    static const char* const kLinePieces[] = {"123456", "789012", "true", "null", "x\"}",
                                              "{\"y",   "1]",     "[2",   "-5",   "70"};
    const auto kind = pick(14);
    if (kind == 12) {
      // Ends in a quotation mark: printed as a quoted word, it supplies the word's end.
      std::string out(one(kAscii));
      if (pick(2))
        out += std::to_string(pick(1000));
      out += one(kAscii);
      return out + "\"";
    }
    if (kind == 13) {
      // Already the body of a JSON string whose text runs across lines: each piece as a JSON
      // string spells it, joined by backslash and n.
      std::string out;
      const auto pieces = 2 + pick(2);
      for (std::size_t i = 0; i < pieces; ++i)
        out += (i > 0 ? "\\n" : "") + escaped(one(kLinePieces));
      return out;
    }
    if (kind == 10) {
      // Lines of their own: pieces joined by line feeds, one may lead or end with one.
      std::string out = pick(8) == 0 ? "\n" : "";
      const auto pieces = 2 + pick(2);
      for (std::size_t i = 0; i < pieces; ++i)
        out += (i > 0 ? "\n" : "") + std::string(one(kLinePieces));
      if (pick(8) == 0)
        out += "\n";
      return out;
    }
    if (kind == 11) {
      // Begins with a character the writer escapes and holds a second one.
      std::string out(one(kControl));
      out += one(kAscii);
      out += pick(2) ? std::string(one(kControl)) : std::string("\"");
      if (pick(2))
        out += one(kAscii);
      return out;
    }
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
    if (pick(24) == 0)
      return escaped(quoted_word(v));
    std::string form;
    switch (pick(name ? 4 : 7)) {
      case 0:
        form = v;  // put between quotation marks as it stands
        break;
      case 1:
      case 2:
        form = escaped(v);
        break;
      case 3:
        // Its escaped spelling as the string's text.
        form = escaped(escaped(v));
        break;
      case 4:
        // In a string that holds JSON, escaped twice.
        return escaped(R"({"k":")" + escaped(v) + R"("})");
      case 5:
        // In a string that holds JSON, every character an escape.
        return escaped(R"([")" + spelled_by_escapes(v) + R"("])");
      default:
        form = escaped(v);
        break;
    }
    if (pick(2) == 0)
      return "my " + form + " here";
    return form;
  }

  // The value as a word between quotation marks (the value's own last one where it ends in
  // one), in JSON that one to three strings hold: as an inner string, a member name or an
  // array element, each level either the word or a string holding the level below.
  std::string quoted_word(const std::string& v) {
    std::string j = "\"" + v + (v.ends_with('"') ? "" : "\"");
    bool string = true;  // j is one JSON string
    const auto levels = 1 + pick(3);
    for (std::size_t i = 0; i < levels; ++i) {
      const auto shape = pick(3);
      if (!string || pick(2) == 0)
        j = "\"" + escaped(j) + "\"";
      switch (shape) {
        case 0:
          j = R"({"k":)" + j + "}";
          break;
        case 1:
          j = "{" + j + ":1}";
          break;
        default:
          j = "[1," + j + "]";
          break;
      }
      string = false;
    }
    return j;
  }

  std::string string_slot() { return "\"" + body() + "\""; }
  std::string name_slot() { return "\"" + body(true) + "\""; }

  // A value that holds a line feed, printed as it stands: its pieces make lines of their own,
  // between the start and the end of a line around it. Filler where no value holds one.
  std::string across_lines() {
    std::vector<std::string> fed;
    for (const auto& v : *values_) {
      if (v.find('\n') != std::string::npos)
        fed.push_back(v);
      // Printed decoded: a value that reads as a string body holding a line feed.
      if (auto b = as_body(v); b && b->find('\n') != std::string::npos)
        fed.push_back(*b);
    }
    if (fed.empty())
      return json(0);
    static const std::pair<const char*, const char*> kAround[] = {
        {"", ""},          {R"({"a":")", R"(":1})"}, {"[", "]"},
        {R"({"n":)", "}"}, {"[1,", ",2]"},           {"7\n", "\n8"},
    };
    carried_ = true;
    const auto& [before, after] = kAround[pick(std::size(kAround))];
    std::string v = fed[pick(fed.size())];
    if (pick(3) == 0) {
      // At one of its line feeds, a line that may begin the value again, then a refused one:
      // what went out before them still leads on to the rest.
      std::vector<std::size_t> feeds;
      for (auto at = v.find('\n'); at != std::string::npos; at = v.find('\n', at + 1))
        feeds.push_back(at);
      const auto feed = feeds[pick(feeds.size())];
      const std::string head = v.substr(0, feed);
      const auto before_piece = feed == 0 ? std::string::npos : head.rfind('\n');
      const std::string piece =
          before_piece == std::string::npos ? head : head.substr(before_piece + 1);
      static const char* const kAgain[] = {"", "7", "1"};
      v = head + "\n" + std::string(one(kAgain)) + piece + "\n{\n" + v.substr(feed + 1);
    }
    return before + v + after;
  }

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
  std::vector<std::string> in_escapes_;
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

// Lines pushed whole, or a line a push: then the stream goes on after a line it refused.
Pushed push_lines(std::optional<StreamMask>& mask, std::string_view bytes, bool each) {
  if (!each)
    return push(mask, bytes, false);
  Pushed all;
  while (!bytes.empty()) {
    const auto end = std::min(bytes.find('\n'), bytes.size() - 1) + 1;
    auto one = push(mask, bytes.substr(0, end), false);
    all.refused = all.refused || one.refused;
    for (auto& chunk : one.chunks)
      all.chunks.push_back(std::move(chunk));
    bytes.remove_prefix(end);
  }
  return all;
}

// One stream's maskers, kept through the lines they refuse.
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
  // A quoted word whose end quote the value supplies, in JSON that a string holds, and that
  // JSON in a Codex command's output and a Claude tool result, one and two strings deep.
  const std::string word = R"("Kq9x-tail")";
  const std::string in_json = R"({"k":")" + escaped(word) + R"("})";
  const std::string codex =
      R"({"type":"item.completed","item":{"id":"item_1","type":"command_execution",)"
      R"("aggregated_output":")" +
      escaped(R"([1,")" + escaped(in_json) + R"("])") + R"("}})";
  const std::string claude =
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result",)"
      R"("tool_use_id":"toolu_01","content":")" +
      escaped("{" + escaped(word) + ":1}") + R"("}]}})";
  // Each line is pushed on its own; a line may hold line feeds.
  const std::pair<std::string, std::vector<std::string>> fixed[] = {
      {R"(pa\"ss)", {R"({"token":"pa\"ss"})"}},
      {key, {R"({"key":")" + key + R"("})"}},
      {R"(pa"ss)", {R"({"text":"my pa\"ss here"})"}},
      {R"(pa\"ss)", {R"({"text":"my pa\\\"ss here"})"}},
      {"nabc", {R"({"text":"\nabc"})"}},
      {R"(x","b)", {R"({"a":"x","b":1})"}},
      {"123456\n789012", {"123456\n789012"}},
      {"x\"}\n{\"y", {"{\"a\":\"x\"}\n{\"y\":1}"}},
      {"s3cr3t", {R"({"id":"[\"\\u0073\\u0033cr3t\"]"})"}},
      {"\na\n", {R"(["\\na\\n"])"}},
      {"\tA\"", {R"(["\\tA\\\""])"}},
      {R"(Kq9x-tail")", {R"({"c":")" + escaped(in_json) + R"("})"}},
      {R"(Kq9x-tail")", {codex}},
      {R"(Kq9x-tail")", {claude}},
      // Read as a string body, across lines.
      {R"(123456\n789012)", {"123456\n789012"}},
      {R"(x\"}\n{\"y)", {"{\"a\":\"x\"}\n{\"y\":1}"}},
      // A refused line between what went out and the rest of a value.
      {"\n789012", {"1", "{", "789012"}},
      {"1\n789012", {"71", "21", "{", "789012"}},
  };
  Generator gen(20261229);
  std::size_t lines = 0;
  std::size_t carrying = 0;
  std::size_t refused = 0;
  std::size_t unchanged = 0;
  std::size_t across_batches = 0;
  for (std::size_t batch = 0; lines < kLines; ++batch) {
    std::vector<std::string> values;
    std::vector<std::string> batch_lines;
    std::vector<bool> carried;
    if (batch < std::size(fixed)) {
      values = {fixed[batch].first};
      batch_lines = fixed[batch].second;
      carried.assign(batch_lines.size(), true);
    } else {
      values = gen.values();
      for (int i = 0; i < 1000; ++i) {
        bool c = false;
        batch_lines.push_back(gen.line(values, c));
        carried.push_back(c);
      }
    }
    std::vector<std::string> forbidden;
    std::vector<std::string> read_forbidden;  // what no string may read as
    std::vector<std::string> fed;             // the values that hold a line feed
    std::vector<std::string> forms;           // every way a value could be read out of a line
    for (const auto& v : values) {
      forbidden.push_back(v);
      forbidden.push_back(escaped(v));
      if (batch >= std::size(fixed) && !gen.in_escapes(v)) {
        read_forbidden.push_back(v);
        read_forbidden.push_back(escaped(v));
      }
      if (batch < std::size(fixed)) {
        read_forbidden = forbidden;
      }
      if (v.find('\n') != std::string::npos)
        fed.push_back(v);
      if (auto b = as_body(v); b && b->find('\n') != std::string::npos)
        fed.push_back(*b);
      forms.push_back(v);
      forms.push_back(escaped(v));
      forms.push_back(escaped(escaped(v)));
      if (auto b = as_body(v)) {
        forms.push_back(*b);
        forms.push_back(escaped(*b));
      }
    }
    // With a value that holds a line feed, a line may be held and go out with a later push.
    const bool across = !fed.empty();
    across_batches += across ? 1u : 0u;
    Maskers m(values);
    // What a stream let out, refused lines and all, read as one text: a value with a line
    // feed may stand across its lines.
    std::string direct_out;
    std::string tree_out;
    auto ended = [&](const std::string& out, std::string_view what) {
      const auto found = leak(out, fed);
      ASSERT_FALSE(found) << what << " let out " << testing::PrintToString(*found)
                          << " across lines";
    };
    // A split line comes out as the line did whole: what it reads as was looked at then.
    auto check = [&](const Pushed& p, std::string_view what, std::string_view line,
                     std::string& out, bool read = true) {
      for (const auto& chunk : p.chunks) {
        auto found = leak(chunk, forbidden);
        if (!found && read)
          found = read_leak(chunk, read_forbidden);
        ASSERT_FALSE(found) << what << " let out " << testing::PrintToString(*found) << " in "
                            << testing::PrintToString(chunk) << " from "
                            << testing::PrintToString(std::string(line));
        if (across)
          out += chunk;
      }
    };
    std::string text_in;
    std::string text_out;
    for (std::size_t i = 0; i < batch_lines.size(); ++i, ++lines) {
      const std::string line = batch_lines[i] + "\n";
      // The full walk, many times slower, takes one line in 32 that the direct reader took.
      const bool walk = lines % 32 == 0;
      if (batch >= std::size(fixed) && gen.pick(24) == 0) {
        // A line that is refused; the stream goes on.
        static const char* const kRefused[] = {"{\n", "\n", "[1,\n", "{\"a\":\n"};
        const std::string_view bad = gen.one(kRefused);
        const auto direct = push(m.direct, bad, false);
        ASSERT_TRUE(direct.refused) << bad;
        if (walk) {
          ASSERT_TRUE(push(m.tree, bad, false).refused) << bad;
        }
      }
      // A print across lines is pushed whole or a line a push.
      const bool each = line.find('\n') + 1 < line.size() && gen.pick(2) == 0;
      const auto direct = push_lines(m.direct, line, each);
      ASSERT_NO_FATAL_FAILURE(check(direct, "direct", line, direct_out));
      const auto tree = walk ? push_lines(m.tree, line, each) : Pushed{};
      ASSERT_NO_FATAL_FAILURE(check(tree, "tree", line, tree_out));
      // A line that carries no value, as it comes out with no values at all; where lines may be
      // held, what a push gives is not the line's alone.
      const auto plain = carried[i] || across ? Pushed{} : push(m.plain, line, false);
      const bool none = !across && !carried[i] && !leak(line, forms) &&
                        (plain.refused || !leak(plain.chunks.at(0), forms));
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
      // Both readers keep nothing of a push they refused and go on with the next.

      // Some short lines split at every byte, others at one random byte; one masker serves
      // every split of a line it took whole (but for a line that a held one now runs on into).
      if (!direct.refused && gen.pick(2) == 0) {
        const bool every = line.size() <= 64 && gen.pick(32) == 0;
        const std::size_t from = every ? 1 : 1 + gen.pick(line.size() - 1);
        const std::size_t to = every ? line.size() : from + 1;
        for (std::size_t k = from; k < to; ++k) {
          const auto head = push(m.direct, std::string_view(line).substr(0, k), false);
          ASSERT_NO_FATAL_FAILURE(check(head, "direct, split", line, direct_out, false));
          const auto rest = push(m.direct, std::string_view(line).substr(k), false);
          ASSERT_NO_FATAL_FAILURE(check(rest, "direct, split", line, direct_out, false));
          ASSERT_FALSE(!across && (head.refused || rest.refused))
              << "split at " << k << ": " << line;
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
    // The end of the stream lets out what was held.
    ASSERT_NO_FATAL_FAILURE(check(push(m.direct, {}, true), "direct, end", {}, direct_out));
    ASSERT_NO_FATAL_FAILURE(ended(direct_out, "direct"));
    ASSERT_NO_FATAL_FAILURE(check(push(m.tree, {}, true), "tree, end", {}, tree_out));
    ASSERT_NO_FATAL_FAILURE(ended(tree_out, "tree"));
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
  EXPECT_GT(across_batches, 5u);
}

}  // namespace
}  // namespace caldermoss::guard_stream_mask
