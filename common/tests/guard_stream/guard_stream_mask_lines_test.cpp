// The direct line reader against the full walk: generated streams of JSON lines go through both,
// in the same random pieces, and every push must give the same chunks or the same fault.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "guard_stream_mask/guard_stream_mask.hpp"

namespace caldermoss::guard_stream_mask {
namespace {

const std::string kInterruptId = "9a1c2d3e-4b5a-4c6d-8e7f-00000000000a";

// Two values that begin alike, as keys of one kind do.
ProjectEnvironment alike() {
  ProjectEnvironment out;
  out.emplace("KEY", secret::SecretString::copy_of("sk-live-1234"));
  out.emplace("OTHER", secret::SecretString::copy_of("sk-live-98"));
  return out;
}

// With `numbers`, one value is all digits, so that numbers are searched too; without it the
// readers copy numbers as they stand.
ProjectEnvironment environment(bool numbers = true) {
  ProjectEnvironment out;
  const std::pair<const char*, const char*> entries[] = {
      {"KEY", "sk-live-1234"},           {"QUOTED", "p\"w\\d"}, {"NUMBER", "31337"},
      {"WIDE", "\xc3\xa9\xe2\x98\x95x"}, {"WORD", "abort"},     {"CTRL", "a\tb"},
  };
  for (const auto& [name, value] : entries) {
    if (numbers || std::string_view(name) != "NUMBER")
      out.emplace(name, secret::SecretString::copy_of(value));
  }
  return out;
}

// Values that begin with a character the writer escapes and hold a second one, a value whose
// line feed cuts it into lines that are JSON, and one an `id` may hide inside the JSON it holds.
ProjectEnvironment escapes() {
  ProjectEnvironment out;
  const std::pair<const char*, const char*> entries[] = {
      {"FEED", "\na\n"},           {"TAB", "\tA\t"},
      {"CTRL", "\x01\x02"},        {"QUOTE", "\tA\""},
      {"LINES", "123456\n789012"}, {"SPLIT", "x\"}\n{\"y"},
      {"WORD", "s3cr3t"},
  };
  for (const auto& [name, value] : entries)
    out.emplace(name, secret::SecretString::copy_of(value));
  return out;
}

class Lines {
 public:
  explicit Lines(std::uint64_t seed) : rng_(seed) {}

  std::string line() {
    std::string out;
    space(out);
    const auto r = pick(100);
    if (r < 3) {
      value(out, 0);  // any value at the top
    } else if (r < 4) {
      broken(out);
    } else if (r < 7) {
      edge_line(out);
    } else if (r < 13) {
      claude_line(out);
    } else {
      object(out, 0, true);
    }
    space(out);
    return out;
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  template <std::size_t N>
  const char* one(const char* const (&list)[N]) {
    return list[pick(N)];
  }

  void space(std::string& out) {
    static const char* const kSpace[] = {"", "", "", "", " ", "\t", "\r", "  "};
    out += one(kSpace);
  }

  void name(std::string& out) {
    static const char* const kNames[] = {
        "type",
        "subtype",
        "id",
        "method",
        "name",
        "tool",
        "server",
        "status",
        "role",
        "jsonrpc",
        "text",
        "content",
        "message",
        "item",
        "params",
        "input",
        "result",
        "request_id",
        "response",
        "arguments",
        "delta",
        "usage",
        "origin",
        "kind",
        "terminal_reason",
        "parent_tool_use_id",
        "call_id",
        "thread_id",
        "output",
        "B",
        "a",
        "\\u0061",
        "x sk-live-1234",
        "sk-live-12",
        "sk-live-1234",
        "31337",
        "caf\xc3\xa9",
        "\\t",
        "",
        // Names that agree in their first eight bytes, or where one is the start of another.
        "request_",
        "request_idx",
        "requests",
        "ab",
        "abc",
    };
    // Names that may hold JSON are rarer: the full walk takes their lines.
    static const char* const kJsonNames[] = {"{\\\"n\\\":1}", "[1]", "\\\"q", "{"};
    out += '"';
    out += pick(30) == 0 ? one(kJsonNames) : one(kNames);
    out += '"';
  }

  void string_text(std::string& out) {
    static const char* const kPieces[] = {
        "tool_use",
        "result",
        "control_response",
        "agent_message",
        "item.completed",
        "functionCall",
        "mcpToolCall",
        "assistant",
        "user",
        "completed",
        "in_progress",
        "success",
        "msg_1",
        "toolu_01abc",
        "call_x-1",
        "2.0",
        "item/updated",
        "a.b/c_d",
        "9a1c2d3e-4b5a-4c6d-8e7f-00000000000a",
        "reading the repository",
        " ",
        "x",
        "sk-live-1234",
        "sk-live-",
        "1234",
        "p\\\"w\\\\d",
        "p\\\"w",
        "31337",
        "abort",
        "aborted_tools",
        "\\n",
        "\\\"",
        "\\\\",
        "\\/",
        "\\b\\f\\r\\t",
        "\\u00e9",
        "\\u0000",
        "\\u001b[0m",
        "\\u007f",
        "\x7f",
        "\\ud83d\\ude00",
        "\\u2603",
        "\xe2\x98\x95",
        "\xf0\x9f\x98\x80",
        "\xc3\xa9\xe2\x98\x95x",
        "\\u00e9\\u2615x",
        "a\\tb",
        "a\\u0009b",
        "\\u0041",
        "\\u001b",
        "\\u001B",
        "\\u0008",
        "sk\\u002dlive-1234",
        "p\\\"w\\\\d",
        "p\\u0022w\\u005cd",
        "sk-live-1234\\n",
        "a long run of plain text that takes more than one block of sixteen to scan over",
        "x\\/y",
        // Escaped forms of values that begin with an escaped character, spelled once more.
        "\\\\na\\\\n",
        "\\\\tA\\\\t",
        "\\\\u0001\\\\u0002",
        "\\\\tA\\\\\\\"",
        "s3cr3t",
        "s\\u0033cr3t",
        "\\u0073\\u0033cr3t",
    };
    const auto n = pick(4);
    for (std::size_t i = 0; i < n; ++i)
      out += one(kPieces);
  }

  void string(std::string& out, int depth) {
    out += '"';
    if (depth < 4 && pick(8) == 0) {
      // A string holding JSON, or text that only looks like it.
      static const char* const kNotJson[] = {
          "{not json",         "[1,2",
          "{\"a\":1}x",        "[1]]",
          "{\"a\":1,\"a\":2}", "[{\"b\":{\"c\":1,\"c\":1}}]",
          "[1e400]",           "[-0]",
          "\"\\ud800\"",       "[18446744073709551616]",
      };
      std::string inner;
      if (pick(4) == 0) {
        inner = one(kNotJson);
      } else {
        space(inner);
        value(inner, depth + 1);
        space(inner);
      }
      for (const char c : inner) {
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (c == '\t') {
          out += pick(2) ? "\\t" : "\\u0009";
        } else if (c == '\r') {
          out += "\\r";
        } else {
          out += c;
        }
      }
    } else {
      string_text(out);
    }
    out += '"';
  }

  void number(std::string& out) {
    static const char* const kIntegers[] = {
        "0",
        "7",
        "-12",
        "42",
        "31337",
        "131337",
        "-31337",
        "313370",
        "123456789012345678",
        "-123456789012345678",
    };
    if (pick(3) != 0) {
      out += one(kIntegers);
      return;
    }
    static const char* const kNumbers[] = {
        "0",
        "1234567890123456789",
        "18446744073709551615",
        "-9223372036854775808",
        "-0",
        "1.5",
        "0.1",
        "1e5",
        "1E+2",
        "-0.0",
        "3.1337e4",
        "31337.0",
        "2.5e-3",
        "1e-7",
        "1e16",
        "1e15",
        "123456789.123456789",
        "0.30000000000000004",
        "-1.5e300",
        "1.7976931348623157e308",
        "2.2250738585072014e-308",
        "5e-324",
        "1e-400",
        "0e0",
        "100e-2",
        "313.37E2",
    };
    out += one(kNumbers);
  }

  void value(std::string& out, int depth) {
    if (depth < 2 && pick(40) == 0) {
      // Nested deeper than a line usually is, but well within the limit.
      const auto levels = 12 + pick(12);
      std::string closers;
      for (std::size_t i = 0; i < levels; ++i) {
        const bool array = pick(2) == 0;
        out += array ? "[" : "{\"k\":";
        closers += array ? ']' : '}';
      }
      value(out, 4);
      out.append(closers.rbegin(), closers.rend());
      return;
    }
    const auto r = pick(depth > 3 ? 6 : 10);
    if (r < 3)
      string(out, depth);
    else if (r < 4)
      number(out);
    else if (r < 5)
      out += pick(3) == 0 ? "null" : (pick(2) ? "true" : "false");
    else if (r < 6)
      out += pick(2) ? "{}" : "[]";
    else if (r < 8)
      object(out, depth + 1, false);
    else
      array(out, depth + 1);
  }

  void array(std::string& out, int depth) {
    out += '[';
    const auto n = pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0)
        out += ',';
      space(out);
      value(out, depth);
      space(out);
    }
    out += ']';
  }

  void object(std::string& out, int depth, bool top) {
    out += '{';
    const auto n = pick(top ? 6 : 4) + (top ? 1 : 0);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) {
      std::string member;
      name(member);
      // A repeated name fails the whole stream: only now and then.
      if (std::find(names.begin(), names.end(), member) != names.end() && pick(40) != 0)
        continue;
      if (!names.empty())
        out += ',';
      names.push_back(member);
      space(out);
      out += member;
      space(out);
      out += ':';
      space(out);
      value(out, depth);
    }
    out += '}';
  }

  // Lines that a value with a line feed may run across: whole numbers and words, and lines
  // that end or begin with what a value might.
  void edge_line(std::string& out) {
    static const char* const kLines[] = {
        "123456", "789012", "9123456", "true", R"({"a":"x"})", R"({"y":1})", "[1]",
    };
    out += one(kLines);
  }

  void claude_line(std::string& out) {
    static const char* const kLines[] = {
        R"({"type":"result","terminal_reason":"aborted_tools","result":"abort"})",
        R"({"type":"result","terminal_reason":"completed","origin":{"kind":"task-notification"}})",
        R"({"type":"result","subtype":"success","parent_tool_use_id":null,"usage":{"input_tokens":3}})",
        R"({"type":"control_response","response":{"subtype":"success","request_id":"9a1c2d3e-4b5a-4c6d-8e7f-00000000000a"}})",
        R"({"type":"control_response","response":{"subtype":"error","request_id":"x"}})",
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_01abc","name":"Bash","input":{"command":"echo sk-live-1234"}}]}})",
        R"({"type":"item.completed","item":{"id":"item_1","type":"mcpToolCall","tool":"read/file","server":"fs.local","arguments":"{\"path\":\"sk-live-1234\"}"}})",
        // The type spelled with an escape, and the same words below the top.
        R"({"type":"res\u0075lt","terminal_reason":"aborted_tools","origin":{"kind":"task-notification"}})",
        R"({"type":"assistant","message":{"type":"result","terminal_reason":"aborted_tools"}})",
        R"({"terminal_reason":"completed","type":"result"})",
    };
    out += one(kLines);
  }

  void broken(std::string& out) {
    static const char* const kBroken[] = {
        "",
        "{",
        "{\"a\":}",
        "{\"a\":1,}",
        "[1 2]",
        "{\"a\":1}x",
        "{\"a\":1}{}",
        "\"\xff\"",
        "{\"a\":\"\xc3\"}",
        "{\"a\":\"\x01\"}",
        "{\"a\":\"\\x\"}",
        "{\"a\":\"\\ud800\"}",
        "{\"a\":\"\\udc00x\"}",
        "{\"a\":01}",
        "{\"a\":-}",
        "{\"a\":tru}",
        "\xef\xbb\xbf{}",
        "{\"a\":1,\"a\":2}",
        "{\"xsk-live-1234\":1,\"x[redacted secret]\":2}",
        "{\"a\":\"\xed\xa0\x80\"}",
        "{\"a\":\"\xf4\x90\x80\x80\"}",
        "{\"a\":\"\xe0\x80\xaf\"}",
        "{\"a\":1.}",
        "[18446744073709551616]",
        "[-9223372036854775809]",
        "{\"a\":1e400}",
        "{\"a\":.5}",
        "{\"a\":\"x\0y\"}",
    };
    if (pick(4) == 0) {
      const auto deep = 20 + pick(30);
      out += std::string(deep, '[') + (pick(2) ? "\"s\"" : "") + std::string(deep, ']');
      return;
    }
    const std::string_view b = one(kBroken);
    // A NUL needs its length spelled out.
    out += b == "{\"a\":\"x" ? std::string("{\"a\":\"x\0y\"}", 11) : std::string(b);
  }

  std::mt19937_64 rng_;
};

struct Outcome {
  std::vector<std::string> chunks;
  std::optional<SourceFault::Kind> fault;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  if (o.fault)
    *os << "fault " << static_cast<int>(*o.fault);
  for (const auto& chunk : o.chunks)
    *os << "\n  " << chunk;
}

Outcome outcome(std::expected<std::vector<std::string>, SourceFault> pushed) {
  if (!pushed)
    return {{}, pushed.error().kind()};
  return {std::move(*pushed), std::nullopt};
}

TEST(JsonLinesMask, TheDirectReaderAgreesWithTheFullWalk) {
  const ProjectEnvironment envs[] = {environment(), environment(false), alike(), escapes()};
  std::size_t lines = 0;
  std::size_t direct = 0;
  std::size_t faults = 0;
  for (std::uint64_t seed = 1; seed <= 600; ++seed) {
    Lines gen(seed);
    std::mt19937_64 rng(seed * 7919);
    std::optional<StreamProvider> provider;
    const auto p = seed % 4;
    if (p == 1)
      provider = StreamProvider::codex_cli;
    else if (p >= 2)
      provider = StreamProvider::claude_code_cli;
    const auto& env = envs[seed % 7 == 0 ? 3 : seed % 5 == 0 ? 2 : seed % 3 == 0 ? 1 : 0];
    StreamMask fast(env, OutputMode::json_lines, provider);
    StreamMask tree(env, OutputMode::json_lines, provider, LineReading::tree);
    // The same reader writing into chunks kept from push to push, as the guard feeds it.
    StreamMask kept(env, OutputMode::json_lines, provider);
    MaskedChunks kept_chunks;
    if (p == 3) {
      fast.expect_interrupt(kInterruptId);
      tree.expect_interrupt(kInterruptId);
      kept.expect_interrupt(kInterruptId);
    }
    std::string stream;
    for (int i = 0; i < 25; ++i, ++lines)
      stream += gen.line() + "\n";
    if (seed % 5 == 0)
      stream.pop_back();  // the last line ends at the final push
    std::size_t at = 0;
    while (at < stream.size()) {
      const auto n = std::uniform_int_distribution<std::size_t>(1, 400)(rng);
      const auto piece = stream.substr(at, n);
      at += piece.size();
      const bool final = at >= stream.size();
      const auto a = outcome(fast.push(piece, final));
      const auto b = outcome(tree.push(piece, final));
      ASSERT_EQ(a, b) << "seed " << seed << " at " << at << "\n" << stream;
      Outcome c;
      if (auto pushed = kept.push_into(piece, final, kept_chunks); !pushed) {
        c.fault = pushed.error().kind();
      } else {
        for (std::size_t i = 0; i < kept_chunks.size(); ++i)
          c.chunks.emplace_back(kept_chunks[i]);
      }
      ASSERT_EQ(c, a) << "seed " << seed << " at " << at << "\n" << stream;
      if (a.fault) {
        ++faults;
        break;
      }
    }
    direct += fast.direct_lines();
  }
  // Both readers must have had real work: most lines read directly, and faults met.
  EXPECT_GT(direct, lines / 4) << direct << " of " << lines;
  EXPECT_GT(faults, 100u);
}

// Floats and strings holding JSON are common in agent output: the direct reader must answer for
// them itself, with the full walk's bytes, and leave only what it cannot vouch for.
TEST(JsonLinesMask, FloatsAndStringsHoldingJsonAreReadDirectly) {
  const auto env = environment();
  struct Case {
    std::string line;
    bool direct;
  };
  const Case cases[] = {
      {R"({"a":1.5,"b":-0.0,"c":1e5,"d":1E+2,"e":2.5e-3,"f":1e-7,"g":1e16,"h":0.1,"i":-0})", true},
      {R"([123456789.123456789,0.30000000000000004,-1.5e300,1e15,100e-2])", true},
      // The float's text holds a value: it goes on as a masked string.
      {R"({"x":313.37E2,"y":3.1337e4})", true},
      {R"({"text":"{\"b\":[1,2.50],\"a\":\"sk-live-1234\"}"})", true},
      {R"({"text":" [ {\"z\" : null, \"y\":\"\\u00e9\"} ] "})", true},
      {R"({"input":"\"{\\\"n\\\":[1.0]}\""})", true},
      // A name given twice: the string is text, not JSON.
      {R"({"delta":"{\"a\":1,\"a\":2}"})", true},
      // A protocol word that looks like JSON is not read as JSON.
      {R"({"id":"{\"a\":1}","type":"text"})", true},
      {R"({"text":"p\u0022w\u005cd \u001b[0m a\tb"})", true},
      // Left to the full walk: text that only begins like JSON, a name that holds a value
      // inside such a string, a number the full walk refuses.
      {R"({"text":"[1,2"})", false},
      {R"({"text":"{\"sk-live-1234\":1}"})", false},
      {R"({"a":1e400})", false},
      // Integers up to the 64-bit bounds are written as read; one past them is a double.
      {R"([18446744073709551615,-9223372036854775808,123456789012345678,1234567890123456789])",
       true},
      {R"([18446744073709551616])", true},
      {R"([-9223372036854775809,123456789012345678901234])", true},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Inside a string, nesting counts from the string's own depth: ten levels pass, thirty reach
  // past the limit even though the line itself is shallow.
  for (const auto& [levels, direct] : {std::pair{10, true}, std::pair{30, false}}) {
    all.push_back({R"({"text":")" + std::string(static_cast<std::size_t>(levels), '[') + "1" +
                       std::string(static_cast<std::size_t>(levels), ']') + R"("})",
                   direct});
  }
  const ProjectEnvironment plain_numbers = environment(false);
  for (const auto& c : all) {
    StreamMask fast(env, OutputMode::json_lines, std::nullopt);
    StreamMask tree(env, OutputMode::json_lines, std::nullopt, LineReading::tree);
    const auto a = outcome(fast.push(c.line + "\n", true));
    const auto b = outcome(tree.push(c.line + "\n", true));
    EXPECT_EQ(a, b) << c.line;
    EXPECT_EQ(fast.direct_lines(), c.direct ? 1u : 0u) << c.line;
    // Numbers no value can begin are copied rather than searched: the same bytes either way.
    StreamMask copying(plain_numbers, OutputMode::json_lines, std::nullopt);
    StreamMask walking(plain_numbers, OutputMode::json_lines, std::nullopt, LineReading::tree);
    EXPECT_EQ(outcome(copying.push(c.line + "\n", true)),
              outcome(walking.push(c.line + "\n", true)))
        << c.line;
  }
}

// An escaped slash is written as "/": a value that only shows once it is, and escapes of the
// backslash just before a slash, come out as the full walk writes them.
TEST(JsonLinesMask, EscapedSlashesAreWrittenAsTheFullWalkWritesThem) {
  ProjectEnvironment env;
  env.emplace("PATH_VALUE", secret::SecretString::copy_of("x/y"));
  const char* const lines[] = {
      R"({"a":"path\/to\/file.ts","b":"\\/","c":"\\\/q"})",
      R"({"a":"see x\/y now"})",
      R"({"a":"x\/\u0079","b":"x/y"})",
      R"({"a":"\/\n\"\u001b\/"})",
      R"(["{\/}","\/[1]"])",
  };
  for (const std::string line : lines) {
    StreamMask fast(env, OutputMode::json_lines, std::nullopt);
    StreamMask tree(env, OutputMode::json_lines, std::nullopt, LineReading::tree);
    EXPECT_EQ(outcome(fast.push(line + "\n", true)), outcome(tree.push(line + "\n", true))) << line;
  }
}

// The one pass finds where a string stops by scanning many bytes at once: a value, an escape,
// a wide character or the closing quotation mark must be found at any offset into that scan,
// and white space between tokens, allowed or not, read as the full walk reads it.
TEST(JsonLinesMask, StopsAtEveryOffsetAreFoundAsTheFullWalkFindsThem) {
  const std::string shapes[] = {
      R"({"a":"@sk-live-1234 end","b":"@"})",
      R"({"b":"@sk-live-98","a":"x@"})",
      R"({"@sk-live-1234":1,"a":2})",
      R"({"a":"@\n","c":"@\/sk-live-98"})",
      "{\"a\":\"@caf\xc3\xa9\"}",
      R"({"z" :"@" , "a": [1 , "@" ] ,"y":{ } })",
      "{\"a\":\"@\"\x0b}",
      "[\"@\"\f]",
  };
  const ProjectEnvironment envs[] = {environment(), alike()};
  for (const auto& env : envs) {
    for (std::size_t pad = 0; pad <= 140; ++pad) {
      for (const auto& shape : shapes) {
        std::string line;
        for (const char c : shape) {
          if (c == '@')
            line.append(pad, 'x');
          else
            line.push_back(c);
        }
        StreamMask fast(env, OutputMode::json_lines, std::nullopt);
        StreamMask tree(env, OutputMode::json_lines, std::nullopt, LineReading::tree);
        ASSERT_EQ(outcome(fast.push(line + "\n", true)), outcome(tree.push(line + "\n", true)))
            << line;
      }
    }
  }
}

// Lines shaped like the agents' common output, the kind the benchmark streams.
std::string agent_line(std::mt19937_64& rng) {
  static const char* const kWords[] = {"reading the repository",   "tests passed",
                                       "caf\xc3\xa9 \xe2\x98\x95", "line\\nbreak",
                                       "quote \\\"q\\\"",          "path\\/to/file.ts"};
  const auto r = rng();
  const std::string word = kWords[r % 6];
  const std::string value = r % 4 == 0 ? (r % 8 == 0 ? "sk-live-1234" : "sk-live-98") : "";
  const std::string n = std::to_string(r % 100000);
  switch ((r >> 4) % 4) {
    case 0:
      return R"({"type":"item.completed","item":{"id":"item_)" + n +
             R"(","type":"agent_message","text":")" + word + " " + value + R"("}})";
    case 1:
      return R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":")" +
             (value.empty() ? std::string("Bash") : value) +
             R"(","input":{"command":"npm test","timeout":)" + n + "}}]}}";
    case 2:
      return R"({"id":)" + n + R"(,"method":"item/updated","params":{")" +
             (value.empty() ? std::string("delta") : value) + R"(":")" + word +
             R"(","sizes":[1,2,3,)" + n + "]}}";
    default:
      return R"({"type":"result","subtype":"success","usage":{"input_tokens":)" + n +
             R"(,"output_tokens":)" + n + R"(},"result":")" + word + value + R"("})";
  }
}

// The corpus's stream settings: values, provider, and whether an interrupt answer is awaited.
struct Setting {
  ProjectEnvironment env;
  std::optional<StreamProvider> provider;
  bool interrupt;
};
std::vector<Setting> settings() {
  std::vector<Setting> out;
  out.push_back({environment(), std::nullopt, false});
  out.push_back({environment(false), StreamProvider::claude_code_cli, true});
  out.push_back({alike(), StreamProvider::codex_cli, false});
  return out;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes outside printable ASCII, the backslash and the tab as \xHH, so that one record is one
// line of the fixture whatever the line holds.
std::string escaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 0xF];
    }
  }
  return out;
}
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
    i += 3;
  }
  return out;
}

void start(std::optional<StreamMask>& mask, const Setting& s) {
  mask.emplace(s.env, OutputMode::json_lines, s.provider);
  if (s.interrupt)
    mask->expect_interrupt(kInterruptId);
}

// What the pieces gave, their chunks end to end, or the fault; the last piece ends the stream
// when `final`.
std::string masked_pieces(StreamMask& mask, const std::vector<std::string_view>& pieces,
                          bool final) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto pushed = mask.push(pieces[i], final && i + 1 == pieces.size());
    if (!pushed)
      return "!" + std::to_string(static_cast<int>(pushed.error().kind()));
    for (const auto& chunk : *pushed)
      out += chunk;
  }
  return out;
}

std::string masked_whole(const Setting& s, std::string_view line) {
  std::optional<StreamMask> mask;
  start(mask, s);
  return masked_pieces(*mask, {line}, true);
}

struct Record {
  std::size_t setting;
  std::string line;
  std::string expected;
};

std::vector<Record> corpus_lines() {
  std::vector<Record> out;
  const auto all = settings();
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    Lines gen(seed);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < 2; ++i)
      out.push_back({static_cast<std::size_t>(seed % all.size()), gen.line() + "\n", {}});
    out.push_back({static_cast<std::size_t>(seed % all.size()), agent_line(rng) + "\n", {}});
    // A line spoilt at one byte: cut short, or a byte that breaks the syntax or the UTF-8.
    static const char kSpoilers[] = {'"', '\\', ',', '}', ']', ':', ' ', '\x01', '\xff', '\xc3'};
    std::string spoilt = seed % 2 == 0 ? gen.line() : agent_line(rng);
    const auto at = rng() % (spoilt.size() + 1);
    if (seed % 3 == 0)
      spoilt.resize(at);
    else if (at < spoilt.size())
      spoilt[at] = kSpoilers[rng() % sizeof kSpoilers];
    out.push_back({static_cast<std::size_t>(seed % all.size()), spoilt + "\n", {}});
  }
  // A line over the buffer's limit, and one without its line feed at the end of the stream.
  out.push_back({0, "{\"a\":\"" + std::string(kMaxPending, 'x') + "\"}\n", {}});
  out.push_back({1, R"({"type":"assistant","text":"sk-live-1234 a\tb"})", {}});
  return out;
}

const char* const kCorpus =
    CALDERMOSS_SOURCE_DIR "/common/tests/guard_stream/mask_lines_corpus.txt";

// The masker's output for a corpus of lines, valid and not, as it was when the fixture was
// written: every line must come out the same, byte for byte, whole or split at any byte.
// GUARD_STREAM_MASK_WRITE_CORPUS=1 writes the fixture again from the present masker. The splits
// are shared out among slices, which run side by side: each push wipes the stack it used, which
// under the sanitizer is a wide margin, and one test of them all took most of its time limit on a
// slow runner.
constexpr std::size_t kSplitRows = 4;

class EveryLineAndEverySplit : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EveryLineAndEverySplit, MasksAsTheFixtureSays) {
  const std::size_t slice = GetParam();
  const auto all = settings();
  if (std::getenv("GUARD_STREAM_MASK_WRITE_CORPUS") != nullptr) {
    if (slice != 0)
      GTEST_SKIP() << "the first slice writes the fixture";
    std::ofstream file(kCorpus, std::ios::binary | std::ios::trunc);
    for (auto& r : corpus_lines()) {
      // The line over the limit is written by its shape, not spelled out.
      const bool huge = r.line.size() > kMaxPending;
      file << r.setting << '\t' << (huge ? "huge" : escaped(r.line)) << '\t'
           << escaped(masked_whole(all[r.setting], r.line)) << '\n';
    }
    GTEST_SKIP() << "wrote " << kCorpus;
  }
  std::ifstream file(kCorpus, std::ios::binary);
  ASSERT_TRUE(file) << kCorpus;
  std::vector<Record> records;
  for (std::string row; std::getline(file, row);) {
    const auto a = row.find('\t');
    const auto b = row.find('\t', a + 1);
    ASSERT_NE(b, std::string::npos) << row;
    const std::string line = row.substr(a + 1, b - a - 1);
    records.push_back(
        {std::stoul(row.substr(0, a)),
         line == "huge" ? "{\"a\":\"" + std::string(kMaxPending, 'x') + "\"}\n" : unescaped(line),
         unescaped(row.substr(b + 1))});
  }
  ASSERT_GT(records.size(), 500u);
  std::size_t masked = 0;
  std::size_t faults = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    const Setting& s = all[r.setting];
    const std::string_view line = r.line;
    ASSERT_EQ(masked_whole(s, line), r.expected) << escaped(line);
    (r.expected.starts_with("!") ? faults : masked) += 1;
    if (line.size() > 4096 || i % kSplitRows != slice)
      continue;
    // A masker keeps nothing of a whole line it has finished, masked or refused: one serves
    // every split of it, short of the stream's end.
    const bool ends = line.ends_with('\n');
    std::optional<StreamMask> mask;
    for (std::size_t k = 0; k <= line.size(); ++k) {
      if (!ends || !mask)
        start(mask, s);
      ASSERT_EQ(masked_pieces(*mask, {line.substr(0, k), line.substr(k)}, !ends), r.expected)
          << "split at " << k << ": " << escaped(line);
    }
  }
  // The corpus must hold both kinds.
  EXPECT_GT(masked, 300u);
  EXPECT_GT(faults, 20u);

  // Lines that mask, run together and split at every byte: a line's end carries over.
  for (std::size_t si = slice; si < all.size(); si += kSplitRows) {
    std::string stream;
    std::string expected;
    for (const auto& r : records) {
      if (r.setting == si && !r.expected.starts_with("!") && r.line.ends_with('\n') &&
          stream.size() < 1500) {
        stream += r.line;
        expected += r.expected;
      }
    }
    const std::string_view text = stream;
    std::optional<StreamMask> mask;
    start(mask, all[si]);
    for (std::size_t k = 0; k <= text.size(); ++k) {
      ASSERT_EQ(masked_pieces(*mask, {text.substr(0, k), text.substr(k)}, false), expected)
          << "setting " << si << " split at " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(JsonLinesMask, EveryLineAndEverySplit,
                         ::testing::Range(std::size_t{0}, kSplitRows),
                         [](const ::testing::TestParamInfo<std::size_t>& which) {
                           return "Slice" + std::to_string(which.param);
                         });

}  // namespace
}  // namespace caldermoss::guard_stream_mask
