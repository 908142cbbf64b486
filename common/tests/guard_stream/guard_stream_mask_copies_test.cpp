// No piece of a project value stays in the process once the mask that held it is gone: the test
// keeps the value only hidden, and looks through all of its own readable memory, freed or live.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "guard_stream_mask/guard_stream_mask.hpp"
#include "memory_scan/memory_scan.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::guard_stream_mask {
namespace {

// Each mask is made with the value, fed one line, and destroyed; then nothing of the value may
// be found, 8 bytes or more in a row. The values that do not read as the body of a JSON string
// are the ones whose reading left what it made, and a control character leaves the value less
// that byte; the longer lines print the value deep inside strings that hold JSON, where each
// reader decodes it level by level, and the deepest one is as deep as a line may nest.
TEST(StreamMaskCopies, NoPieceOfAValueIsLeftInMemoryOnceTheMaskIsGone) {
  // Shaped like a key, with no run of eight that a table of digits or letters in the program's
  // own image holds (such as 0123456789abcdef).
  const auto base = memory_scan::hide({"Kq9xSEC", "RET-481", "7306925", "qjxwvkz", "mtp"});
  struct Row {
    std::string_view suffix;
    // The line: `{"a":1}` when both are empty, otherwise `before`, the value without its
    // suffix, and `after`.
    std::string_view before;
    std::string_view after;
    std::string_view out;  // none: the line is refused
  };
  // A value 31 arrays deep: the reading of the line goes as far down the stack as it ever does.
  const std::string deep_open = std::string(31, '[') + "\"";
  const std::string deep_close = "\"" + std::string(31, ']');
  const std::string deep_out =
      std::string(31, '[') + "\"[redacted secret]\"" + std::string(31, ']');
  const Row rows[] = {
      {"", {}, {}, {}},
      {"\\", {}, {}, {}},
      {"\"x", {}, {}, {}},
      {"\\q", {}, {}, {}},
      {"\\u12", {}, {}, {}},
      {"\\ud800", {}, {}, {}},
      {"\"", {}, {}, {}},
      {"\\\\", {}, {}, {}},
      {"\\\"", {}, {}, {}},
      {"/", {}, {}, {}},
      {"\xc3\xa9", {}, {}, {}},
      {"\t", {}, {}, {}},
      {"\n", {}, {}, {}},
      {"\x01", {}, {}, {}},
      {"\r", {}, {}, {}},
      {"\r\n", {}, {}, {}},
      // Ending in a quotation mark, printed as a quoted word two strings deep.
      {"\"", R"({"c":"{\"k\":\"\\\")", R"(\\\"\"}"})",
       R"({"c":"{\"k\":\"\\\"[redacted secret]\"}"})"},
      // Ending in a backslash, printed as a quoted word in a string: the string looks like
      // JSON, its reading fails at the end, and it is masked as text.
      {"\\", R"({"text":"\")", R"(\\\""})", R"({"text":"\"[redacted secret]\""})"},
      // Read as a string in a text that looks like JSON, whose reading then fails.
      {"", R"({"text":"[\")", R"(\",x]"})", R"({"text":"[\"[redacted secret]\",x]"})"},
      // Plain, printed as a quoted word three strings deep.
      // Across a string's end at the top of the line: the written line holds it, and is
      // refused.
      {"\",\"x", R"([")", R"(","x"])", {}},
      {"", R"({"a":"{\"b\":\"{\\\"c\\\":\\\"\\\\\\\")", R"(\\\\\\\"\\\"}\"}"})",
       R"({"a":"{\"b\":\"{\\\"c\\\":\\\"\\\\\\\"[redacted secret]\\\\\\\"\\\"}\"}"})"},
      {"", deep_open, deep_close, deep_out},
  };
  for (const auto reading : {LineReading::direct, LineReading::tree}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(testing::Message()
                   << (reading == LineReading::direct ? "direct" : "tree") << ", suffix "
                   << testing::PrintToString(std::string(row.suffix)) << ", "
                   << (row.before.empty() ? "a line without it" : "printed in the line"));
      const auto hidden = memory_scan::with_suffix(base, row.suffix);
      {
        ProjectEnvironment env;
        env.emplace("TOKEN", memory_scan::reveal(hidden));
        StreamMask mask(env, OutputMode::json_lines, {}, reading);
        secret::SecretBuffer line;
        if (row.before.empty()) {
          line.append("{\"a\":1}\n");
        } else {
          const auto value = memory_scan::reveal(base);
          line.reserve(row.before.size() + value.size() + row.after.size() + 1);
          line.append(row.before);
          line.append(value.reveal());
          line.append(row.after);
          line.append("\n");
        }
        auto out = mask.push(line.reveal(), true);
        if (!row.before.empty() && row.out.empty()) {
          EXPECT_FALSE(out);
        } else {
          ASSERT_TRUE(out);
          std::string got;
          for (auto& chunk : *out) {
            got += chunk;
            secret::wipe(chunk);
          }
          EXPECT_EQ(got, std::string(row.before.empty() ? "{\"a\":1}" : row.out) + "\n");
          secret::wipe(got);
        }
      }
      auto found = memory_scan::find(hidden);
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, std::vector<memory_scan::Finding>{}) << memory_scan::describe(*found);
    }
  }
}

// A mask of JSON lines with a short value and a long one, fed what a guard reads: lines that
// print them in data, in a name and in a control field, in reads that cut lines apart, with the
// reader resting between reads. Once the mask is gone, nothing of either is left.
TEST(StreamMaskCopies, NoPieceOfAShortOrALongValueIsLeftOnceTheMaskIsGone) {
  const auto short_value = memory_scan::hide({"Kq9xSEC", "RET-481", "7306925", "qjxwvkz", "mtp"});
  // 4 KiB of letters and digits, so that a line can print it as it is.
  const auto long_hidden = memory_scan::hidden_letters(4096, 0x2545F4914F6CDD1Du);
  for (const auto reading : {LineReading::direct, LineReading::tree}) {
    SCOPED_TRACE(reading == LineReading::direct ? "direct" : "tree");
    {
      ProjectEnvironment env;
      env.emplace("TOKEN", memory_scan::reveal(short_value));
      env.emplace("BLOB", memory_scan::reveal(long_hidden));
      StreamMask mask(env, OutputMode::json_lines, {}, reading);
      secret::SecretBuffer stream;
      {
        const auto a = memory_scan::reveal(short_value);
        const auto b = memory_scan::reveal(long_hidden);
        for (int i = 0; i < 4; ++i) {
          stream.append(R"({"type":"assistant","text":")");
          stream.append(a.reveal());
          stream.append(" and ");
          stream.append(b.reveal());
          stream.append(R"("})"
                        "\n");
          stream.append(R"({"id":")");
          stream.append(a.reveal());
          stream.append(R"(","params":{")");
          stream.append(b.reveal());
          stream.append(R"(":[1,2]}})"
                        "\n");
        }
      }
      MaskedChunks out;
      std::size_t lines = 0;
      const auto text = stream.reveal();
      for (std::size_t at = 0; at < text.size(); at += 1000) {
        const auto piece = text.substr(at, 1000);
        ASSERT_TRUE(mask.push_into(piece, at + piece.size() >= text.size(), out));
        for (std::size_t i = 0; i < out.size(); ++i) {
          EXPECT_NE(out[i].find(kRedacted), std::string_view::npos);
          ++lines;
        }
        out.wipe();
        mask.rest();
      }
      EXPECT_EQ(lines, 8u);
    }
    for (const auto* hidden : {&short_value, &long_hidden}) {
      auto found = memory_scan::find(*hidden);
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, std::vector<memory_scan::Finding>{}) << memory_scan::describe(*found);
    }
  }
}

}  // namespace
}  // namespace caldermoss::guard_stream_mask
