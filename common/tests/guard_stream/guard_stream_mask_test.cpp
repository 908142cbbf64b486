#include "guard_stream_mask/guard_stream_mask.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "guard_stream_protocol/guard_stream_protocol.hpp"

namespace caldermoss::guard_stream_mask {
namespace {

using Kind = SourceFault::Kind;

ProjectEnvironment values(std::initializer_list<std::pair<const char*, std::string>> entries) {
  ProjectEnvironment out;
  for (const auto& [name, value] : entries)
    out.emplace(name, secret::SecretString::copy_of(value));
  return out;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks)
    out += c;
  return out;
}

TEST(TextMask, AValueSplitAcrossReadsIsMaskedWholeAndNoChunkHoldsAPart) {
  // The worked case: a 12-byte value with a quotation mark, written between plain bytes.
  const std::string p = "abc\"defghijk";
  StreamMask mask(values({{"P", p}, {"Q", "qqqqq"}}), OutputMode::text, {});
  EXPECT_EQ(mask.value_count(), 3u);  // P, its escaped form, Q
  const std::string stream = std::string(10, '.') + p + std::string(8, ',');
  auto first = mask.push(stream.substr(0, 20), false).value();
  auto second = mask.push(stream.substr(20), false).value();
  auto last = mask.push({}, true).value();
  EXPECT_EQ(joined(first), std::string(8, '.'));
  EXPECT_EQ(joined(second), "..[redacted secret]");
  EXPECT_EQ(joined(last), std::string(8, ','));
  for (const auto& chunk : {joined(first), joined(second), joined(last)})
    EXPECT_EQ(chunk.find("abc"), std::string::npos);
}

TEST(TextMask, ScanningCases) {
  struct Case {
    const char* name;
    ProjectEnvironment env;
    std::vector<std::string> pushes;  // the last one is pushed as final
    std::string out;
  };
  const Case cases[] = {
      {"no values pass at once", {}, {"plain", ""}, "plain"},
      {"longest first",
       values({{"A", "0123456789"}, {"B", "012345"}}),
       {"x0123456789y", ""},
       "x[redacted secret]y"},
      {"escaped form",
       values({{"A", "pa\"ss"}}),
       {"{\"k\":\"pa\\\"ss\"}", ""},
       "{\"k\":\"[redacted secret]\"}"},
      {"value in a longer run",
       values({{"A", "aa"}}),
       {"aaaaa", ""},
       "[redacted secret][redacted secret]a"},
      {"empty value ignored", values({{"A", ""}}), {"text", ""}, "text"},
      {"character split across pushes", {}, {"\xc3", "\xa9", ""}, "\xc3\xa9"},
      // Values sharing their first bytes with the text around them, a one-byte value and a
      // value at the very end of the stream.
      {"shared first bytes",
       values({{"A", "sk-1"}, {"B", "sk-22"}, {"C", "s"}, {"D", "q"}}),
       {"task sk-22 sk-1x sk-", "q"},
       "ta[redacted secret]k [redacted secret] [redacted secret]x [redacted secret]k-[redacted "
       "secret]"},
      {"value after a character",
       values({{"A", "éa"}}),
       {"éa ééa", ""},
       "[redacted secret] é[redacted secret]"},
      // Values that all begin alike, in text long enough to be scanned by the block; one
      // across the edge of a block.
      {"values alike in their first bytes",
       values({{"A", "sk-1"}, {"B", "sk-22"}}),
       {std::string(30, '.') + "sk-1" + std::string(13, '-') + "sk-22sk-2 skx s", ""},
       std::string(30, '.') + "[redacted secret]" + std::string(13, '-') +
           "[redacted secret]sk-2 skx s"},
  };
  for (const auto& c : cases) {
    StreamMask mask(c.env, OutputMode::text, {});
    std::string out;
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      auto chunks = mask.push(c.pushes[i], i + 1 == c.pushes.size());
      ASSERT_TRUE(chunks) << c.name;
      out += joined(*chunks);
    }
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(TextMask, Failures) {
  {
    StreamMask mask({}, OutputMode::text, {});
    auto bad = mask.push("\xff", false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Kind::EvidenceIncomplete);
  }
  {
    StreamMask mask({}, OutputMode::text, {});
    ASSERT_TRUE(mask.push("\xe2\x82", false));
    auto cut = mask.push({}, true);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), Kind::EvidenceIncomplete);
  }
  {
    // Held back bytes count against the bound: a long value keeps everything pending.
    StreamMask mask(values({{"A", std::string(3000000, 'v')}}), OutputMode::text, {});
    ASSERT_TRUE(mask.push(std::string(2097152, '.'), false));
    auto over = mask.push(".", false);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), Kind::LimitExceeded);
  }
}

std::string mask_line(StreamMask& mask, const std::string& line) {
  auto chunks = mask.push(line, false);
  EXPECT_TRUE(chunks) << line;
  return chunks ? joined(*chunks) : std::string();
}

TEST(JsonLinesMask, EveryPlaceAValueCanStandIsMasked) {
  StreamMask mask(values({{"V", "secretV"}, {"N", "31337"}}), OutputMode::json_lines, {});
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Protocol words are kept, data is masked.
      {R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"a secretV"}]}})"
       "\n",
       R"({"message":{"content":[{"text":"a [redacted secret]","type":"text"}],"id":"msg_1"},"type":"assistant"})"
       "\n"},
      // A control field holding a value is masked there too.
      {R"({"id":"secretV","method":"x/secretV","status":"secretV"})"
       "\n",
       R"({"id":"[redacted secret]","method":"x/[redacted secret]","status":"[redacted secret]"})"
       "\n"},
      // Member names in protocol and data context, and numbers.
      {R"({"secretV":1,"text":{"secretV":2},"n":31337,"m":5})"
       "\n",
       R"({"[redacted secret]":1,"m":5,"n":"[redacted secret]","text":{"[redacted secret]":2}})"
       "\n"},
      // A string that is JSON comes back compact, masked inside.
      {R"({"text":"{ \"secretV\" : [1, \"secretV\"] }"})"
       "\n",
       R"({"text":"{\"[redacted secret]\":[1,\"[redacted secret]\"]}"})"
       "\n"},
      {R"({"status":"running","id":"plain"})"
       "\n",
       R"({"id":"plain","status":"running"})"
       "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask_line(mask, c.in), c.out) << c.in;
}

// Scripts build JSON by putting a value between quotation marks, so a value that reads as the
// body of a JSON string is printed as one; and whatever the walk makes of a line, a value must
// not stand in it as written. Both readers, and text mode for the same bytes.
TEST(JsonLinesMask, AValueMustNotStandInTheLineAsWritten) {
  const std::string key =
      R"(-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n)";
  struct Case {
    std::string value;
    std::string in;
    std::optional<std::string> out;  // none: the line is refused
  };
  const Case cases[] = {
      {R"(pa\"ss)", R"({"token":"pa\"ss"})", R"({"token":"[redacted secret]"})"},
      {key, R"({"key":")" + key + R"("})", R"({"key":"[redacted secret]"})"},
      {R"(pa\"ss)", R"({"pa\"ss":1})", R"({"[redacted secret]":1})"},
      {R"(pa"ss)", R"({"text":"my pa\"ss here"})", R"({"text":"my [redacted secret] here"})"},
      {R"(pa\"ss)", R"({"text":"my pa\\\"ss here"})", R"({"text":"my [redacted secret] here"})"},
      // Written with an escape, a string shows the value from the middle of that escape.
      {"nabc", R"({"text":"\nabc"})", R"({"text":"[redacted secret]"})"},
      {"u0001x", R"({"text":"a\u0001x"})", R"({"text":"a[redacted secret]"})"},
      // A name masked so moves to its place among the others; one that would repeat another
      // name refuses the line.
      {"nabc", R"({"\nabc":1,"B":2})", R"({"B":2,"[redacted secret]":1})"},
      {"nabc", R"({"\nabc":1,"[redacted secret]":2})", std::nullopt},
      // A number that holds a value is masked as the text it was read as; one that holds a
      // value only as it is written again, and true, false or null, become the mask's text.
      {"3000", R"({"port":30001,"n":[3000]})",
       R"({"n":["[redacted secret]"],"port":"[redacted secret]1"})"},
      {"100000.0", R"([-1e+5,2])", R"(["-[redacted secret]",2])"},
      {"true", R"({"a":true,"b":false})", R"({"a":"[redacted secret]","b":false})"},
      // A value across the end of a string, or in the line's punctuation, cannot be masked
      // where it stands.
      {R"(x","b)", R"({"a":"x","b":1})", std::nullopt},
      {R"(1,2)", R"([1,2])", std::nullopt},
      {"e,", R"([1e,2])", std::nullopt},
      // The text that a string holding JSON is written back as.
      {R"({"k":1})", R"({"text":"{\"k\":1}"})", R"({"text":"[redacted secret]"})"},
  };
  for (const auto& c : cases) {
    for (const auto reading : {LineReading::direct, LineReading::tree}) {
      StreamMask mask(values({{"TOKEN", c.value}}), OutputMode::json_lines, {}, reading);
      auto out = mask.push(c.in + "\n", false);
      const bool tree = reading == LineReading::tree;
      if (!c.out) {
        ASSERT_FALSE(out) << c.in << (tree ? " (tree)" : "");
        EXPECT_EQ(out.error().kind(), Kind::EvidenceIncomplete) << c.in;
        continue;
      }
      ASSERT_TRUE(out) << c.in << (tree ? " (tree)" : "");
      EXPECT_EQ(joined(*out), *c.out + "\n") << c.in << (tree ? " (tree)" : "");
    }
    StreamMask text(values({{"TOKEN", c.value}}), OutputMode::text, {});
    auto out = text.push(c.in, true);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(joined(*out).find(c.value), std::string::npos) << c.in;
  }
}

// Ways a value got through both readers or one: across lines that are each JSON, in its own form
// or read as a string body, inside the JSON an `id` holds, as its escaped form in a string the
// direct reader copied, as a quoted word whose end quote it supplies, and with CR LF line ends,
// which the lines lose as they are written. Each case goes through both readers, whole, a line a
// push and cut in two at every byte; text mode masks the same bytes.
TEST(JsonLinesMask, NoValueLeavesAcrossLinesInAProtocolWordOrEscapedInAString) {
  const std::string masked = R"("[redacted secret]")";
  struct Case {
    std::string value;
    std::string in;
    std::optional<std::string> out;  // none: the stream is refused
  };
  const Case cases[] = {
      // Each line a value of its own: masked where the line stays one JSON value, refused
      // where the value takes in a line's punctuation.
      {"123456\n789012", "123456\n789012\n", masked + "\n" + masked + "\n"},
      {"11\ntrue\n22", "[1]\n911\ntrue\n229\n[2]\n",
       "[1]\n" + masked + "\n" + masked + "\n" + masked + "\n[2]\n"},
      {"x\"}\n{\"y", "{\"a\":\"x\"}\n{\"y\":1}\n", std::nullopt},
      {"\n[1", "{}\n[1,2]\n", std::nullopt},
      // Read as a string body: backslash and n are a line feed there.
      {R"(123456\n789012)", "123456\n789012\n", masked + "\n" + masked + "\n"},
      {R"(x\"}\n{\"y)", "{\"a\":\"x\"}\n{\"y\":1}\n", std::nullopt},
      {"\n77", "{\"a\":1}\n7788\n", "{\"a\":1}\n" + masked + "\n"},
      {"4242\n", "[1]\n4242\n", "[1]\n" + masked + "\n"},
      // CR LF ends, in the value and in the stream: the CR is white space the line loses, so the
      // value is matched as the lines are written.
      {"123456\r\n789012", "123456\r\n789012\r\n", masked + "\n" + masked + "\n"},
      {R"(123456\r\n789012)", "123456\r\n789012\r\n", masked + "\n" + masked + "\n"},
      {"123456\r\n789012", "123456\n789012\n", masked + "\n" + masked + "\n"},
      {"123456\r", "123456\r\n", masked + "\n"},
      {"123456\r", "[1]\r\n123456\r\n7\r\n", "[1]\n" + masked + "\n7\n"},
      {"123456\r\r\n789012", "123456\r\r\n789012\r\n", masked + "\n" + masked + "\n"},
      {"x\"}\r\n{\"y", "{\"a\":\"x\"}\r\n{\"y\":1}\r\n", std::nullopt},
      {"123456\r\n789012", "123456\r\n5\r\n789012\r\n", "123456\n5\n789012\n"},
      // Not next to each other, or cut short by the end: the lines go out as they are.
      {"123456\n789012", "123456\n5\n789012\n", "123456\n5\n789012\n"},
      {"123456\n789012", "5\n123456", "5\n123456\n"},
      // A top-level `id` that holds JSON is read as data is; one that holds no value is kept
      // as written.
      {"s3cr3t", R"({"id":"[\"\\u0073\\u0033cr3t\"]"})", R"({"id":"[\"[redacted secret]\"]"})"},
      {"s3cr3t", R"([{"id":"{\"k\":\"s\\u0033cr3t\"}"},1])",
       R"([{"id":"{\"k\":\"[redacted secret]\"}"},1])"},
      {"s3cr3t", R"({"id":"{ \"a\" : [1, \"s3\"] }"})", R"({"id":"{ \"a\" : [1, \"s3\"] }"})"},
      // The value's escaped form as the text of a string, where the value begins with a
      // character the writer escapes.
      {"\na\n", R"(["\\na\\n"])", R"(["[redacted secret]"])"},
      {"\tA\t", R"({"text":"x \\tA\\t y"})", R"({"text":"x [redacted secret] y"})"},
      {"\x01\x02", R"(["\\u0001\\u0002"])", R"(["[redacted secret]"])"},
      {"\tA\"", R"({"\\tA\\\"":1})", R"({"[redacted secret]":1})"},
      // A word between quotation marks, the value's own last one ending it, in JSON that a
      // string holds: as an inner string, a member name and an array element.
      {R"(Kq9x-tail")", R"({"c":"{\"k\":\"\\\"Kq9x-tail\\\"\"}"})",
       R"({"c":"{\"k\":\"\\\"[redacted secret]\"}"})"},
      {R"(Kq9x-tail")", R"({"c":"{\"k\":\"[\\\"\\\\\\\"Kq9x-tail\\\\\\\"\\\"]\"}"})",
       R"({"c":"{\"k\":\"[\\\"\\\\\\\"[redacted secret]\\\"]\"}"})"},
      {R"(Kq9x-tail")", R"({"text":"{\"\\\"Kq9x-tail\\\"\":1}"})",
       R"({"text":"{\"\\\"[redacted secret]\":1}"})"},
      {R"(Kq9x-tail")", R"(["[1,\"Kq9x-tail\"]"])", R"(["[1,\"[redacted secret]]"])"},
  };
  for (const auto& c : cases) {
    const auto env = values({{"TOKEN", c.value}});
    // A last line without its line feed gets one.
    const std::string want = !c.out || c.out->ends_with('\n') ? c.out.value_or("") : *c.out + "\n";
    for (const auto reading : {LineReading::direct, LineReading::tree}) {
      const std::string which = reading == LineReading::tree ? " (tree)" : " (direct)";
      StreamMask whole(env, OutputMode::json_lines, {}, reading);
      auto out = whole.push(c.in, true);
      if (!c.out) {
        EXPECT_FALSE(out) << c.in << which;
        if (!out) {
          EXPECT_EQ(out.error().kind(), Kind::EvidenceIncomplete) << c.in << which;
        }
      } else {
        EXPECT_TRUE(out) << c.in << which;
        if (out) {
          EXPECT_EQ(joined(*out), want) << c.in << which;
        }
      }
      // A line a push: nothing goes out before the lines after it settle it.
      StreamMask lines(env, OutputMode::json_lines, {}, reading);
      std::string got;
      bool refused = false;
      for (std::size_t at = 0; at < c.in.size() && !refused;) {
        const auto end = std::min(c.in.find('\n', at), c.in.size() - 1) + 1;
        auto pushed = lines.push(c.in.substr(at, end - at), end == c.in.size());
        refused = !pushed;
        if (pushed)
          got += joined(*pushed);
        at = end;
      }
      EXPECT_EQ(refused, !c.out) << c.in << which;
      if (c.out)
        EXPECT_EQ(got, want) << c.in << which;
      else
        EXPECT_EQ(got.find(c.value), std::string::npos) << c.in << which;
      for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
        StreamMask mask(env, OutputMode::json_lines, {}, reading);
        auto head = mask.push(std::string_view(c.in).substr(0, cut), false);
        auto tail = head ? mask.push(std::string_view(c.in).substr(cut), true) : head;
        EXPECT_EQ(!tail, !c.out) << c.in << which << " cut at " << cut;
        if (head && tail && c.out) {
          EXPECT_EQ(joined(*head) + joined(*tail), want) << c.in << which << " cut at " << cut;
        }
      }
    }
    StreamMask text(env, OutputMode::text, {});
    auto out = text.push(c.in, true);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(joined(*out).find(c.value), std::string::npos) << c.in;
  }
}

// A line that may begin a value is held back, no longer than the value's lines take, and the
// lines go out in the order they came, the held ones at the end of the stream.
TEST(JsonLinesMask, LinesHeldForAValueAcrossLinesGoOutInOrder) {
  for (const auto reading : {LineReading::direct, LineReading::tree}) {
    StreamMask mask(values({{"TOKEN", "123456\n789012"}}), OutputMode::json_lines, {}, reading);
    EXPECT_EQ(mask_line(mask, "1\n"), "1\n");
    EXPECT_EQ(mask_line(mask, "9123456\n"), "");
    EXPECT_EQ(mask_line(mask, "7\n"), "9123456\n7\n");
    EXPECT_EQ(mask_line(mask, "123456\n"), "");
    EXPECT_EQ(joined(mask.push({}, true).value()), "123456\n");
  }
  // A refused line takes what was held with it, but not what went out before it: the rest of a
  // value that runs on from there is masked. The readers go on after a line they refused.
  const std::string masked = R"("[redacted secret]")"
                             "\n";
  struct Case {
    std::string value;
    std::vector<std::string> lines;
    std::string out;
  };
  const Case cases[] = {
      {"\n789012", {"1\n", "{\n", "789012\n"}, "1\n" + masked},
      // What a refused push made never went out.
      {"\n789012", {"1\n{\n", "789012\n"}, "789012\n"},
      {"1\n789012", {"71\n", "21\n", "{\n", "789012\n"}, "71\n" + masked},
      {"123456\n789012", {"123456\n", "{\n", "789012\n"}, "789012\n"},
      {"1\n2\n3", {"71\n", "2\n", "[\n", "3\n"}, "3\n"},
      {"1\n2\n3", {"71\n", "21\n", "2\n", "[\n", "2\n", "3\n"}, "71\n" + masked + masked},
  };
  for (const auto& c : cases) {
    for (const auto reading : {LineReading::direct, LineReading::tree}) {
      StreamMask mask(values({{"TOKEN", c.value}}), OutputMode::json_lines, {}, reading);
      std::string got;
      for (const auto& line : c.lines) {
        auto out = mask.push(line, false);
        EXPECT_EQ(!out, line.ends_with("{\n") || line.ends_with("[\n")) << line;
        if (out)
          got += joined(*out);
      }
      got += joined(mask.push({}, true).value());
      EXPECT_EQ(got, c.out) << testing::PrintToString(c.value);
    }
  }
}

// The fault of a stream is that of its first line that has one, wherever the stream is cut
// into pieces: a value across lines refuses a line before a later line's own fault does.
TEST(JsonLinesMask, AStreamsFaultDoesNotDependOnWhereItIsCut) {
  const std::string deep = std::string(40, '[') + std::string(40, ']') + "\n";
  struct Case {
    std::string value;
    std::string in;
    Kind fault;
  };
  const Case cases[] = {
      {"x\"}\n{\"y", "{\"a\":\"x\"}\n{\"y\":1}\n" + deep, Kind::EvidenceIncomplete},
      {"\n[1", "{}\n[1,2]\n" + deep, Kind::EvidenceIncomplete},
      {"x\"}\n{\"y", "1\n" + deep + "{\"a\":\"x\"}\n{\"y\":1}\n", Kind::LimitExceeded},
      {"secretV", "[1]\n{\"a\":\n" + deep, Kind::EvidenceIncomplete},
  };
  for (const auto& c : cases) {
    const auto env = values({{"TOKEN", c.value}});
    for (const auto reading : {LineReading::direct, LineReading::tree}) {
      // Cut in two at every byte, and not at all.
      for (std::size_t cut = 0; cut < c.in.size(); ++cut) {
        StreamMask mask(env, OutputMode::json_lines, {}, reading);
        auto head = mask.push(std::string_view(c.in).substr(0, cut), false);
        auto out = head ? mask.push(std::string_view(c.in).substr(cut), true) : head;
        ASSERT_FALSE(out) << c.in << " cut at " << cut;
        EXPECT_EQ(out.error().kind(), c.fault) << c.in << " cut at " << cut;
      }
    }
  }
}

TEST(JsonLinesMask, LineFaults) {
  struct Case {
    std::string in;
    Kind fault;
  };
  const Case cases[] = {
      {"\n", Kind::EvidenceIncomplete},
      {"{\"a\":\n", Kind::EvidenceIncomplete},
      {std::string(40, '[') + std::string(40, ']') + "\n", Kind::LimitExceeded},
      // Two names that mask to the same name.
      {R"({"text":{"xsecretV":1,"xsecretW":2}})"
       "\n",
       Kind::EvidenceIncomplete},
  };
  for (const auto& c : cases) {
    StreamMask mask(values({{"V", "secretV"}, {"W", "secretW"}}), OutputMode::json_lines, {});
    auto out = mask.push(c.in, false);
    ASSERT_FALSE(out) << c.in;
    EXPECT_EQ(out.error().kind(), c.fault) << c.in;
  }
  StreamMask mask({}, OutputMode::json_lines, {});
  const auto ten = std::string(10, '[') + std::string(10, ']');
  EXPECT_EQ(mask_line(mask, ten + "\n"), ten + "\n");
  // A last line without a line feed is taken at the final push and gets one.
  ASSERT_TRUE(mask.push("{\"a\":1}", false));
  EXPECT_EQ(joined(mask.push({}, true).value()), "{\"a\":1}\n");
}

// An integer beyond 64 bits is a number like any other: read as the nearest double and written
// back as the masker writes doubles, by either reader, whatever ends the line.
TEST(JsonLinesMask, AnIntegerBeyondSixtyFourBitsIsReadAsADouble) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"n":123456789012345678901234,"text":"a secretV"})",
       R"({"n":1.2345678901234569e+23,"text":"a [redacted secret]"})"},
      {R"([-123456789012345678901234,18446744073709551616,{"secretV":-9223372036854775809}])",
       R"([-1.2345678901234569e+23,1.8446744073709552e+19,{"[redacted secret]":-9.223372036854776e+18}])"},
      // The double's text holds a value: it goes on as the masked text.
      {R"({"n":987654321012345678901234})", R"({"n":"9.87654[redacted secret]57e+23"})"},
  };
  for (const auto reading : {LineReading::direct, LineReading::tree}) {
    for (const auto& c : cases) {
      for (const std::string end : {"\n", "\r\n"}) {
        StreamMask mask(values({{"V", "secretV"}, {"D", "32101234"}}), OutputMode::json_lines, {},
                        reading);
        auto out = mask.push(c.in + end, true);
        ASSERT_TRUE(out) << c.in;
        EXPECT_EQ(joined(*out), c.out + "\n") << c.in;
      }
    }
  }
}

TEST(JsonLinesMask, ClaudeInterruptAnswersAndResultsKeepTheirFields) {
  const std::string id = "9a1c2d3e-4b5a-4c6d-8e7f-00000000000a";
  // The value occurs in the reasons, so only the recognised fields come back whole.
  auto env = values({{"V", "aborted"}});
  struct Case {
    bool interrupt;
    std::string reason;
    std::string out_reason;
  };
  const Case cases[] = {
      {false, "completed", "completed"},
      {false, "aborted_tools", "[redacted secret]_tools"},
      {true, "aborted_tools", "aborted_tools"},
      {true, "aborted_streaming", "aborted_streaming"},
      {true, "aborted_other", "[redacted secret]_other"},
  };
  for (const auto& c : cases) {
    StreamMask mask(env, OutputMode::json_lines, StreamProvider::claude_code_cli);
    if (c.interrupt)
      mask.expect_interrupt(id);
    const auto out = nlohmann::json::parse(
        mask_line(mask, R"({"type":"result","terminal_reason":")" + c.reason + "\"}\n"));
    EXPECT_EQ(out["terminal_reason"], c.out_reason) << c.reason;
  }
  StreamMask mask(values({{"V", id}}), OutputMode::json_lines, StreamProvider::claude_code_cli);
  mask.expect_interrupt(id);
  const auto answer = nlohmann::json::parse(mask_line(
      mask, R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
                "\"}}\n"));
  EXPECT_EQ(answer["response"]["request_id"], id);
  EXPECT_EQ(answer["type"], "control_response");
}

TEST(Protocol, InterruptRequestsAreRecognisedOnlyInTheirExactForm) {
  using guard_stream_protocol::claude_interrupt_id;
  const std::string id = "9a1c2d3e-4b5a-4c6d-8e7f-00000000000a";
  EXPECT_EQ(claude_interrupt_id(R"({"type":"control_request","request_id":")" + id +
                                R"(","request":{"subtype":"interrupt"}})"),
            id);
  EXPECT_FALSE(claude_interrupt_id(R"({"type": "control_request","request_id":")" + id +
                                   R"(","request":{"subtype":"interrupt"}})"));
  EXPECT_FALSE(claude_interrupt_id(
      R"({"type":"control_request","request_id":"req-1","request":{"subtype":"interrupt"}})"));
  EXPECT_FALSE(claude_interrupt_id(R"({"type":"control_request","request_id":")" + id +
                                   R"(","request":{"subtype":"other"}})"));
}

}  // namespace
}  // namespace caldermoss::guard_stream_mask
