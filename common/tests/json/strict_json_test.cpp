/*
 * Feeds the JSON reader, its object reader and its writers with inputs whose outcome is known, and
 * checks values, error kinds, paths and messages. Hand-written tables cover limits and faults of
 * parse, while a seeded generator compares it with nlohmann's parser on thousands of documents.
 * Repeated names take a second route: parse_noting_repeats keeps the last value and fills a list
 * of notes, which refuse_repeats then judges against the same parsed document through a predicate.
 * Typed reading goes through read_record, which hands an ObjectReader to the sample callback
 * read_status. The tests share helpers and sample types but no mutable state, so they can run in
 * any order.
 */
#include "json/strict_json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace caldermoss::json {
namespace {

// A depth of 3 gives "[[[]]]", so the count of containers equals the argument exactly, which the
// tests at and just past the depth limit rely on. A depth of 0 gives an empty string, which is not
// a JSON value.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// One row of the refusal table. The options come last with a default, so a row names them only
// when the refusal depends on them.
struct Rejected {
  std::string name;
  std::string input;
  ReadErrorKind kind;
  ReadOptions options = {};
};

TEST(StrictJsonParse, RejectsWithTheRightKind) {
  const ReadOptions integers{.numbers = Numbers::integers_only};
  // Several rows sit one step past a limit: "[1,2,3,4,5]" is 11 bytes against a cap of 10, and
  // {"a":{"b":[]}} opens three containers against a depth of 2. The NUL row passes its length, 3,
  // because a plain literal would end at the NUL and become a valid "[]". In "bad string after"
  // the fault lies behind a whole value, so it counts as trailing content and not as invalid
  // UTF-8.
  const std::vector<Rejected> cases = {
      {"empty", "", ReadErrorKind::syntax},
      {"only whitespace", " \n", ReadErrorKind::syntax},
      {"truncated object", "{\"a\":1", ReadErrorKind::syntax},
      {"trailing comma", "[1,]", ReadErrorKind::syntax},
      {"comment", "// c\n{}", ReadErrorKind::syntax},
      {"single quotes", "{'a':1}", ReadErrorKind::syntax},
      {"NaN literal", "NaN", ReadErrorKind::syntax},
      {"byte-order mark", "\xEF\xBB\xBF{}", ReadErrorKind::syntax},
      {"raw control in string", "\"a\tb\"", ReadErrorKind::syntax},
      {"second value", "{} {}", ReadErrorKind::trailing},
      {"two numbers", "1 2", ReadErrorKind::trailing},
      {"garbage after", "{\"a\":1}x", ReadErrorKind::trailing},
      {"NUL after", std::string("[]\0", 3), ReadErrorKind::trailing},
      {"form feed is not JSON whitespace", "{}\f", ReadErrorKind::trailing},
      {"bad string after", "\"a\" \"\xff\"", ReadErrorKind::trailing},
      {"duplicate", "{\"a\":1,\"b\":2,\"a\":3}", ReadErrorKind::duplicate_member},
      {"nested duplicate", "[{\"x\":{\"k\":1,\"k\":1}}]", ReadErrorKind::duplicate_member},
      {"invalid byte", "\"\xff\"", ReadErrorKind::invalid_utf8},
      {"overlong slash", "\"\xC0\xAF\"", ReadErrorKind::invalid_utf8},
      {"encoded surrogate", "\"\xED\xA0\x80\"", ReadErrorKind::invalid_utf8},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", ReadErrorKind::invalid_utf8},
      {"truncated sequence", "\"\xE2\x82\"", ReadErrorKind::invalid_utf8},
      {"lone escaped surrogate", "\"\\ud800\"", ReadErrorKind::invalid_utf8},
      {"invalid member name", "{\"\xff\":1}", ReadErrorKind::invalid_utf8},
      {"above u64", "18446744073709551616", ReadErrorKind::out_of_range},
      {"below i64", "[-9223372036854775809]", ReadErrorKind::out_of_range},
      {"infinite float", "1e400", ReadErrorKind::out_of_range},
      {"float in integer mode", "{\"a\":1.5}", ReadErrorKind::float_not_allowed, integers},
      {"exponent in integer mode", "[1e2]", ReadErrorKind::float_not_allowed, integers},
      {"too deep", nested_arrays(kDefaultMaxDepth + 1), ReadErrorKind::too_deep},
      {"deeper than a small cap", "{\"a\":{\"b\":[]}}", ReadErrorKind::too_deep, {.max_depth = 2}},
      {"over the byte cap", "[1,2,3,4,5]", ReadErrorKind::too_large, {.max_bytes = 10}},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input, c.options);
    // This has to be fatal: calling error() on a result that holds a value is undefined, so the
    // test must stop before the next line.
    ASSERT_FALSE(r.has_value()) << c.name;
    // Kinds are compared by their text so that a failure prints readable names.
    EXPECT_EQ(to_string(r.error().kind), to_string(c.kind)) << c.name << ": " << r.error().message;
  }
}

// A position counts from 1, the byte-order mark's too.
TEST(StrictJsonParse, NamesTheByteAtFaultCountingFromOne) {
  // In "[1,x]" the x is the fourth byte. In "{} 1" the space is skipped, so the position is that
  // of the 1, again byte 4, and not that of the end of the first value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xEF\xBB\xBF{}", "invalid JSON at byte 1 (byte-order mark)"},
      {"x", "invalid JSON at byte 1"},
      {"[1,x]", "invalid JSON at byte 4"},
      {"{} 1", "unexpected content after the JSON value at byte 4"},
  };
  for (const auto& [input, message] : cases) {
    auto r = parse(input);
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_EQ(r.error().message, message) << input;
  }
}

// The counterpart of the refusals: each limit is itself allowed. "[1,2,3,4]" is exactly 9 bytes,
// and {"a":{"b":1}} has two containers for a depth of 2, since the scalar inside adds no level.
TEST(StrictJsonParse, AcceptsLimitsExactlyAndJsonWhitespace) {
  EXPECT_TRUE(parse(" \t\r\n{ \"a\" : [ ] } \r\n\t ").has_value());
  EXPECT_TRUE(parse(nested_arrays(kDefaultMaxDepth)).has_value());
  EXPECT_TRUE(parse("{\"a\":{\"b\":1}}", {.max_depth = 2}).has_value());
  EXPECT_TRUE(parse("[1,2,3,4]", {.max_bytes = 9}).has_value());
  EXPECT_TRUE(parse("[1,-2]", {.numbers = Numbers::integers_only}).has_value());
  EXPECT_TRUE(parse("\"\\ud83d\\ude00 \xF0\x9F\x98\x80\"").has_value());
  // The same name in a nested or a sibling object is no repeat.
  EXPECT_TRUE(parse(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}],"c":{"b":1}})").has_value());
}

TEST(StrictJsonParse, KeepsIntegerKindsAndTheFullUnsignedRange) {
  auto v = parse("[18446744073709551615, -9223372036854775808, 0, 7, 1.0, -0.5]");
  ASSERT_TRUE(v.has_value());
  const Value& a = *v;
  // Integers without a minus sign are stored as unsigned, which is what lets 18446744073709551615
  // survive. The library's is_number_integer is true for both signed and unsigned, so the check on
  // 7 is the looser one.
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(a[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[2].is_number_unsigned());
  EXPECT_TRUE(a[3].is_number_integer());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_EQ(write(a).value(), "[18446744073709551615,-9223372036854775808,0,7,1.0,-0.5]");

  // Past 64 bits an integer is refused, or read as the nearest double where the reader says so.
  const std::string wide = "[18446744073709551616,-9223372036854775809,123456789012345678901234]";
  EXPECT_EQ(parse(wide).error().kind, ReadErrorKind::out_of_range);
  auto floats = parse(wide, {.wide_integers = WideIntegers::as_float});
  ASSERT_TRUE(floats.has_value()) << floats.error().message;
  EXPECT_TRUE((*floats)[2].is_number_float());
  EXPECT_EQ(write(*floats).value(),
            "[1.8446744073709552e+19,-9.223372036854776e+18,1.2345678901234569e+23]");
  // Asking for wide integers as floats does not loosen integers_only: a float is not acceptable
  // there, so the value stays out of range.
  EXPECT_EQ(
      parse(wide, {.numbers = Numbers::integers_only, .wide_integers = WideIntegers::as_float})
          .error()
          .kind,
      ReadErrorKind::out_of_range);
  // A 1 followed by 400 zeros is beyond the largest double, about 1.8e308, so there is no finite
  // value to fall back on and the integer is refused even with as_float.
  EXPECT_EQ(parse("[1" + std::string(400, '0') + "]", {.wide_integers = WideIntegers::as_float})
                .error()
                .kind,
            ReadErrorKind::out_of_range);
}

// Generated documents, some of them broken by a few changed bytes, read as nlohmann's own parser
// reads them: the same values of the same types, and the same refusals, a string that is not
// UTF-8 refused as such.
TEST(StrictJsonParse, ReadsAndRefusesAsTheLibrarysParserDoes) {
  // The fixed seed makes a failure repeat on the next run. Changing the order or number of pick
  // calls changes every document generated after that point.
  std::mt19937_64 rng(20261231);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The raw literals keep their backslashes, so the parser sees the escapes and has to decode
  // them; the last entry holds the characters as plain UTF-8 bytes instead.
  static constexpr std::string_view kStrings[] = {R"("a")",
                                                  R"("\u00e9x")",
                                                  R"("\ud83d\ude00")",
                                                  R"("\n\t\"\\\/\b\f\r")",
                                                  R"("")",
                                                  R"("\u0000")",
                                                  "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""};
  // The list holds both ends of the 64-bit ranges and the first integer past each, along with a
  // float that overflows (1e400) and ones that underflow to zero (1e-400), where two parsers are
  // most likely to disagree.
  static constexpr std::string_view kNumbers[] = {"0",
                                                  "-0",
                                                  "1",
                                                  "-1",
                                                  "18446744073709551615",
                                                  "18446744073709551616",
                                                  "-9223372036854775808",
                                                  "-9223372036854775809",
                                                  "123456789012345678901234",
                                                  "1.5",
                                                  "-0.0",
                                                  "1e5",
                                                  "1E+2",
                                                  "2.5e-3",
                                                  "1e400",
                                                  "1e-400",
                                                  "0.1",
                                                  "12345.678e10",
                                                  "-1e-400"};
  // A std::function, since the lambda has to call itself by name. Past depth 4 only the three
  // scalar cases can be picked, so at most five containers nest and the recursion ends.
  std::function<void(std::string&, int)> value = [&](std::string& out, int depth) {
    switch (pick(depth > 4 ? 3 : 5)) {
      case 0:
        out += kStrings[pick(std::size(kStrings))];
        break;
      case 1:
        out += kNumbers[pick(std::size(kNumbers))];
        break;
      case 2:
        out += std::array{"true", "false", "null"}[pick(3)];
        break;
      case 3:
        out += '[';
        // The count is drawn once in the loop's initialiser; drawing it in the condition would
        // pick a new bound on each pass.
        for (std::size_t i = 0, n = pick(4); i < n; ++i) {
          out += i == 0 ? "" : pick(4) == 0 ? " , " : ",";
          value(out, depth + 1);
        }
        out += ']';
        break;
      default:
        out += '{';
        for (std::size_t i = 0, n = pick(4); i < n; ++i) {
          // With only k0, k1 and k2 to choose from and up to three members, repeated names turn up
          // often, so the last-wins rule is exercised along with the syntax. One colon in three is
          // surrounded by whitespace.
          out += (i == 0 ? "\"k" : ",\"k") + std::to_string(pick(3)) + (pick(3) ? "\":" : "\" :\n");
          value(out, depth + 1);
        }
        out += '}';
        break;
    }
  };
  static constexpr char kBytes[] =
      "\"\\u{}[],:.-+eE019tfnrl \t\n\r\xff\xc3\xa9\xed\xa0\x80\xf4\x90/bx";
  // The length leaves out the literal's terminating NUL, so the edits below do not insert one.
  const std::string_view bytes(kBytes, sizeof kBytes - 1);
  // The library takes every repeat's last value and keeps numbers past 64 bits as doubles.
  const ReadOptions like_it{.duplicate_members = DuplicateMembers::last_wins,
                            .wide_integers = WideIntegers::as_float};
  std::size_t read = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    value(text, 0);
    // Zero to two edits are made, so some documents stay intact. An edit can leave the text empty,
    // and the loop must stop then, because pick(0) would take a remainder by zero.
    for (std::size_t i = 0, n = pick(3); i < n && !text.empty(); ++i) {
      const std::size_t at = pick(text.size());
      switch (pick(4)) {
        case 0:
          text[at] = bytes[pick(bytes.size())];
          break;
        case 1:
          text.erase(at, 1);
          break;
        case 2:
          text.insert(at, 1, bytes[pick(bytes.size())]);
          break;
        default:
          text.resize(at);
          break;
      }
    }
    // Stays empty when the library throws, so has_value() means accepted on both sides of the
    // comparison below.
    std::optional<nlohmann::ordered_json> expected;
    std::string refusal;
    try {
      // The library parses strictly here and throws on refusal. Malformed text and numbers too
      // large for a double raise different exception types, so the handler takes their common
      // base.
      expected = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      refusal = e.what();
    }
    const auto got = parse(text, like_it);
    ASSERT_EQ(got.has_value(), expected.has_value()) << text << "\n"
                                                     << refusal << (got ? "" : got.error().message);
    if (got) {
      ++read;
      // The dump compares values, nesting and member order at every level. It cannot tell a signed
      // 0 from an unsigned one, as both print "0", so the type is compared as well, though only
      // for the outermost value.
      ASSERT_EQ(got->dump(), expected->dump()) << text;
      ASSERT_EQ(got->type(), expected->type()) << text;
      continue;
    }
    // Counted before the trailing case is skipped, so read and refused together add up to the
    // number of rounds.
    ++refused;
    // After a whole value the library names what it met, not that it should have ended.
    if (got.error().kind == ReadErrorKind::trailing)
      continue;
    const bool utf8 = refusal.find("UTF-8") != std::string::npos ||
                      refusal.find("surrogate") != std::string::npos;
    ASSERT_EQ(got.error().kind == ReadErrorKind::invalid_utf8, utf8) << text << "\n" << refusal;
  }
  // Both kinds of outcome were met often.
  EXPECT_GT(read, 10000u);
  // Guards against a comparison that proves little: if the generator drifted so that nearly every
  // document was accepted, or nearly every one refused, the loop above would still pass.
  EXPECT_GT(refused, 10000u);
}

TEST(StrictJsonParse, KeepsMemberOrderAndLastWinsInPlaceOfTheFirst) {
  auto v = parse("{\"z\":1,\"a\":{\"y\":1,\"b\":2},\"m\":3,\"z\":[4]}",
                 {.duplicate_members = DuplicateMembers::last_wins});
  ASSERT_TRUE(v.has_value());
  // The second z supplies the value [4] but keeps the first place, ahead of a and m. Removing the
  // old member and appending the new one would put z last.
  EXPECT_EQ(write(*v).value(), "{\"z\":[4],\"a\":{\"y\":1,\"b\":2},\"m\":3}");
}

TEST(StrictJsonParse, LargeObjectsWithManyMembersParse) {
  // Duplicate checks must not be quadratic: a 2 MiB object of small members parses quickly.
  std::string text = "{";
  for (int i = 0; i < 150000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  text += "}";
  // The text comes to a little under 1.7 million bytes. The cap is set here so that the outcome
  // does not hang on the default one.
  auto v = parse(text, {.max_bytes = 4u << 20});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 150000u);
}

TEST(StrictJsonParse, LargeObjectsStillCatchRepeatedMembers) {
  // Past a few members the repeat check changes strategy; both ends must behave the same.
  std::string text = "{\"outer\":[{";
  // Names run from k0 to k199, so a name's number is also its place. The extra k150 that follows
  // is the 201st member, well past the point where the repeat check works differently.
  for (int i = 0; i < 200; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += ",\"k150\":\"last\"}]}";
  auto rejected = parse(text);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().kind, ReadErrorKind::duplicate_member);
  EXPECT_EQ(rejected.error().path, "outer[0].k150");
  EXPECT_EQ(rejected.error().message, "member \"outer[0].k150\" is given twice");

  auto last = parse(text, {.duplicate_members = DuplicateMembers::last_wins});
  ASSERT_TRUE(last.has_value());
  const auto& members = (*last)["outer"][0];
  // The replaced member must not add to the size, and place 150 must still hold k150: the
  // larger-object strategy has to find the existing slot and write into it.
  EXPECT_EQ(members.size(), 200u);
  EXPECT_EQ(std::next(members.begin(), 150).key(), "k150");
  EXPECT_EQ(members["k150"], "last");
}

TEST(StrictJsonParse, NotesWhereNamesRepeat) {
  // The repeat inside "b" comes after a replaced member, so positions must be the places the
  // members keep, not the order they were read in.
  std::vector<Position> repeats;
  auto parsed = parse_noting_repeats(
      R"({"a":1,"a":2,"b":[0,{"x":{"k":1,"k":2}}],"c":{"y":[{"z":0,"z":1}]},"d":{}})", {}, repeats);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(write(*parsed).value(), R"({"a":2,"b":[0,{"x":{"k":2}}],"c":{"y":[{"z":1}]},"d":{}})");
  // The empty position is the root, where "a" repeats. {1,1,0} leads through b, its element 1 and
  // then x; b is at place 1 because both a members share place 0. {2,0,0} leads through c, y and
  // element 0.
  ASSERT_EQ(repeats, (std::vector<Position>{{}, {1, 1, 0}, {2, 0, 0}}));

  // The result starts with the document itself and adds one value for each step, so three steps
  // give four values.
  const auto to_k = values_along(*parsed, repeats[1]);
  ASSERT_EQ(to_k.size(), 4u);
  // The entries are addresses inside the parsed document and not copies, so they are usable only
  // while that document lives and is not restructured.
  EXPECT_EQ(to_k.front(), &*parsed);
  EXPECT_EQ(to_k.back(), &(*parsed)["b"][1]["x"]);
  EXPECT_EQ(values_along(*parsed, repeats[2]).back(), &(*parsed)["c"]["y"][0]);
  // A way that leaves the document stops at the last value it reached.
  EXPECT_EQ(values_along(*parsed, {3, 5}).size(), 2u);

  // Everything else is refused as parse refuses it.
  EXPECT_EQ(parse_noting_repeats("{} x", {}, repeats).error().kind, ReadErrorKind::trailing);
  // Two containers against a depth of 1: noting repeats does not switch off the other limits.
  EXPECT_EQ(parse_noting_repeats("[[1]]", {.max_depth = 1}, repeats).error().kind,
            ReadErrorKind::too_deep);
}

TEST(StrictJsonParse, RefusesOnlyTheRepeatsItIsToldOf) {
  // A record whose own "id" may not repeat, carrying a free-form "meta" in which anything may.
  const std::string text = R"({"id":"a","meta":{"id":1,"id":2},"extra":0,"extra":1})";
  std::vector<Repeat> repeats;
  auto parsed = parse_noting_repeats(text, {}, repeats);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_EQ(repeats.size(), 2u);
  EXPECT_EQ(repeats[0].name, "id");
  EXPECT_EQ(repeats[1].name, "extra");
  // Comparing addresses is what singles out the record itself from any other object with an "id".
  // It works only if refuse_repeats is given this very document, not a copy of it.
  const auto own_id = [&](const Value& object, std::string_view name) {
    return &object == &*parsed && name == "id";
  };
  // Neither note is refused: the repeated "id" belongs to meta, so the address differs, and
  // "extra" belongs to the record but has another name.
  EXPECT_TRUE(refuse_repeats(*parsed, repeats, own_id).has_value());
  EXPECT_EQ((*parsed)["meta"]["id"], 2);

  std::vector<Repeat> twice;
  auto again = parse_noting_repeats(R"({"id":"a","meta":null,"id":"b"})", {}, twice);
  ASSERT_TRUE(again.has_value());
  auto refused = refuse_repeats(*again, twice, [&](const Value& object, std::string_view name) {
    return &object == &*again && name == "id";
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ReadErrorKind::duplicate_member);
  EXPECT_EQ(refused.error().message, R"(member "id" is given twice)");
}

TEST(StrictJsonParse, ARepeatInsideAReplacedValueDoesNotCount) {
  // Here every object refuses an `x` given twice; the later of two members of one name replaces
  // the earlier, and what repeated inside the earlier went with it.
  struct Case {
    std::string text;
    bool refused;
  };
  // The outcome depends on which value stands at the end. With b given as {x,x} and then {x}, the
  // repeat is gone; with {x}, then {x,x}, it remains. In the row where b holds x twice, the first
  // x being an object with its own repeat, the inner repeat is dropped but x still repeats in b
  // itself.
  const std::vector<Case> cases = {
      {R"({"b":{"x":1,"x":2},"b":{"y":1}})", false},
      {R"({"b":{"x":1,"x":2},"b":{"x":1}})", false},
      {R"({"b":{"x":1,"x":2},"b":null})", false},
      {R"({"b":[0,{"x":1,"x":2}],"b":[0,{"x":1}]})", false},
      {R"({"a":{"b":{"q":{"x":1,"x":2}},"b":{"q":{"x":0}}}})", false},
      {R"({"a":{"b":{"x":1,"x":2}},"a":{"b":{"x":3}}})", false},
      {R"({"b":{"x":1},"b":{"x":1,"x":2},"b":{"x":1}})", false},
      {R"({"b":{"c":{"x":1,"x":2},"c":{}},"b":{"x":1}})", false},
      {R"({"x":1,"x":2})", true},
      {R"({"b":{"x":1},"b":{"x":1,"x":2}})", true},
      {R"({"b":{"x":1,"x":2},"c":{"x":1,"x":2},"b":1})", true},
      {R"({"b":{"x":1,"x":2},"b":{"x":1},"b":{"x":1,"x":2}})", true},
      {R"({"b":{"x":{"x":1,"x":2},"x":0}})", true},
      {R"([{"b":{"x":1,"x":2},"b":0},{"x":1,"x":2}])", true},
  };
  // The predicate ignores the object, so any noted repeat of x leads to refusal and the result
  // rests on the notes alone.
  const auto x = [](const Value&, std::string_view name) { return name == "x"; };
  for (const auto& c : cases) {
    std::vector<Repeat> repeats;
    auto parsed = parse_noting_repeats(c.text, {}, repeats);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(!refuse_repeats(*parsed, repeats, x).has_value(), c.refused) << c.text;
  }

  // Only the repeats of what is kept are noted, at the places they keep.
  std::vector<Position> kept;
  ASSERT_TRUE(
      parse_noting_repeats(R"({"b":{"x":1,"x":2},"c":{"y":[{"z":0,"z":1}]},"b":{}})", {}, kept));
  // The repeat in the first b is dropped when the second b replaces it. The one in c stays at
  // place 1, since b keeps place 0, and the root's own repeat of b comes last because it is met
  // last.
  EXPECT_EQ(kept, (std::vector<Position>{{1, 0, 0}, {}}));
}

TEST(StrictJsonParse, ReportsWhereADeepFaultIs) {
  struct Case {
    std::string input;
    ReadErrorKind kind;
    std::string path;
    ReadOptions options = {};
  };
  const ReadOptions integers{.numbers = Numbers::integers_only};
  const ReadOptions last_wins{.duplicate_members = DuplicateMembers::last_wins,
                              .numbers = Numbers::integers_only};
  // Paths join names with dots and put array indexes in brackets. The too-deep row opens five
  // containers, the root, a, a[1], b and c, against a limit of 4, and the path names the one that
  // went over. In the last row the control characters in the names come out as question marks, so
  // they do not reach a message or log raw.
  const std::vector<Case> cases = {
      {R"({"a":[{"b":[1,{"c":{"d":1,"d":2}}]}]})", ReadErrorKind::duplicate_member,
       "a[0].b[1].c.d"},
      {R"([[0,[1,2,{"x":[3,4.5]}]]])", ReadErrorKind::float_not_allowed, "[0][1][2].x[1]",
       integers},
      {R"({"a":{"n":[1,2,18446744073709551616]}})", ReadErrorKind::out_of_range, "a.n[2]"},
      {R"({"a":[{},{"b":{"c":[]}}]})", ReadErrorKind::too_deep, "a[1].b.c", {.max_depth = 4}},
      // A repeated container replaces the first in its place; the path names the member.
      {R"({"p":[1],"q":0,"p":[2,{"r":0.5}]})", ReadErrorKind::float_not_allowed, "p[1].r",
       last_wins},
      {"{\"a\\u0000b\":{\"\\n\":[1.5]}}", ReadErrorKind::float_not_allowed, "a?b.?[0]", integers},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input, c.options);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(to_string(r.error().kind), to_string(c.kind)) << c.input << ": " << r.error().message;
    EXPECT_EQ(r.error().path, c.path) << c.input;
  }

  // At the depth limit the path runs through every level.
  std::string deep;
  std::string closing;
  std::string expected_path;
  // Each round opens an object and an array, two levels, so half the limit in rounds fills an even
  // limit exactly. Two rounds give the path "k[0].k[0]"; only the first part goes without a
  // leading dot.
  for (std::size_t i = 0; i < kDefaultMaxDepth / 2; ++i) {
    deep += "{\"k\":[";
    closing += "]}";
    expected_path += i == 0 ? "k[0]" : ".k[0]";
  }
  deep += "1.5" + closing;
  auto r = parse(deep, integers);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ReadErrorKind::float_not_allowed);
  EXPECT_EQ(r.error().path, expected_path);
  EXPECT_EQ(r.error().message, "\"" + expected_path + "\" must be an integer");
}

TEST(StrictJsonParse, MessagesNeverQuoteTheInput) {
  const std::string secret = "sk-live-TOPSECRET";
  // Each input puts the marker in a string value or outside any value, but not in a member name,
  // because names do appear in paths and messages. The faults vary so that syntax, encoding,
  // trailing content and repeats each build their own message.
  const std::vector<std::string> inputs = {
      "{\"token\":\"" + secret + "\" x}",
      "[\"" + secret + "\xff\"]",
      "\"" + secret,
      "{\"a\":\"" + secret + "\"} " + secret,
      "[" + secret + "]",
      "{\"token\":\"" + secret + "\",\"token\":\"" + secret + "\"}",
  };
  for (const auto& input : inputs) {
    auto r = parse(input);
    ASSERT_FALSE(r.has_value()) << input;
    // Only a part of the marker is searched for, so a message quoting just a piece of the input
    // around that part is caught too.
    EXPECT_EQ(r.error().message.find("TOPSECRET"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().path.find("TOPSECRET"), std::string::npos) << r.error().path;
  }
}

struct Status {
  std::string id;
  std::uint16_t port = 0;
  std::optional<std::string> label;
  bool ready = false;
  std::vector<std::string> tags;
  std::vector<std::uint64_t> sizes;
};

// Every getter returns either a value or an error, and the first error is passed straight up. The
// order of the reads here, not the order in the text, therefore decides which of several faults is
// reported.
std::expected<Status, ReadError> read_status(ObjectReader& r) {
  Status s;
  auto id = r.string("id");
  if (!id)
    return std::unexpected(id.error());
  s.id = *id;
  auto port = r.integer<std::uint16_t>("port");
  if (!port)
    return std::unexpected(port.error());
  s.port = *port;
  // Two layers: the outer result fails on a wrong type, such as false, while the inner optional is
  // empty when the member is null or absent.
  auto label = r.optional_string("label");
  if (!label)
    return std::unexpected(label.error());
  s.label = *label;
  auto inner = r.object("state");
  if (!inner)
    return std::unexpected(inner.error());
  auto ready = inner->boolean("ready");
  if (!ready)
    return std::unexpected(ready.error());
  s.ready = *ready;
  // Reports members of the nested object that no getter asked for, so it has to come after the
  // last read; called earlier, it would take "ready" for an unknown member.
  if (auto done = inner->finish(); !done)
    return std::unexpected(done.error());
  auto tags = r.optional_array("tags");
  if (!tags)
    return std::unexpected(tags.error());
  // Tests the optional inside the result, whose success was settled above. Without the member, the
  // record's tags stay empty and this is no error.
  if (*tags) {
    auto strings = (*tags)->strings();
    if (!strings)
      return std::unexpected(strings.error());
    s.tags = *strings;
  }
  auto files = r.array("files");
  if (!files)
    return std::unexpected(files.error());
  for (std::size_t i = 0; i < files->size(); ++i) {
    auto file = files->object(i);
    if (!file)
      return std::unexpected(file.error());
    auto size = file->u64("size");
    if (!size)
      return std::unexpected(size.error());
    s.sizes.push_back(*size);
    // Each element has its own reader and needs its own finish, or an extra member inside a file
    // entry would go unnoticed.
    if (auto done = file->finish(); !done)
      return std::unexpected(done.error());
  }
  // The outer reader is not finished here. An unknown member at the top level is still refused, as
  // the "more" case below expects, because read_record makes that check after this callback
  // returns.
  return s;
}

TEST(ObjectReader, ReadsARecord) {
  auto s = read_record<Status>(
      R"({"id":"a1","port":8080,"label":null,"state":{"ready":true},"tags":["x","y"],
          "files":[{"size":18446744073709551615},{"size":0}]})",
      {}, read_status);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->id, "a1");
  EXPECT_EQ(s->port, 8080);
  EXPECT_FALSE(s->label.has_value());
  EXPECT_TRUE(s->ready);
  EXPECT_EQ(s->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s->sizes, (std::vector<std::uint64_t>{UINT64_MAX, 0}));
}

TEST(ObjectReader, ReportsTheFaultAndWhere) {
  struct Case {
    std::string input;
    ReadErrorKind kind;
    std::string path;
  };
  // Valid values for the members read after port, so a row built on it has just the one fault it
  // is about.
  const std::string ok_rest = R"("state":{"ready":true},"files":[])";
  // A "-0" is out of range for the unsigned port and size, and 80.0 is refused as a float although
  // its value is whole. Faults in nested readers carry the full path, such as files[1].size, and a
  // document that is not an object has an empty path.
  const std::vector<Case> cases = {
      {R"({"port":1,)" + ok_rest + "}", ReadErrorKind::missing_member, "id"},
      {R"({"id":7,"port":1,)" + ok_rest + "}", ReadErrorKind::wrong_type, "id"},
      {R"({"id":"a","port":70000,)" + ok_rest + "}", ReadErrorKind::out_of_range, "port"},
      {R"({"id":"a","port":-1,)" + ok_rest + "}", ReadErrorKind::out_of_range, "port"},
      {R"({"id":"a","port":-0,)" + ok_rest + "}", ReadErrorKind::out_of_range, "port"},
      {R"({"id":"a","port":1,"state":{"ready":true},"files":[{"size":-0}]})",
       ReadErrorKind::out_of_range, "files[0].size"},
      {R"({"id":"a","port":80.0,)" + ok_rest + "}", ReadErrorKind::float_not_allowed, "port"},
      {R"({"id":"a","port":1,"label":false,)" + ok_rest + "}", ReadErrorKind::wrong_type, "label"},
      {R"({"id":"a","port":1,"state":{},"files":[]})", ReadErrorKind::missing_member,
       "state.ready"},
      {R"({"id":"a","port":1,"state":{"ready":true,"extra":1},"files":[]})",
       ReadErrorKind::unknown_member, "state.extra"},
      {R"({"id":"a","port":1,"state":{"ready":true},"files":[],"more":1})",
       ReadErrorKind::unknown_member, "more"},
      {R"({"id":"a","port":1,"state":{"ready":true},"tags":["x",3],"files":[]})",
       ReadErrorKind::wrong_type, "tags[1]"},
      {R"({"id":"a","port":1,"state":{"ready":true},"files":[{"size":1},{"size":-4}]})",
       ReadErrorKind::out_of_range, "files[1].size"},
      {R"({"id":"a","port":1,"state":{"ready":true},"files":[{"size":1},[]]})",
       ReadErrorKind::wrong_type, "files[1]"},
      {R"({"id":"a","port":1,"state":[],"files":[]})", ReadErrorKind::wrong_type, "state"},
      {R"([])", ReadErrorKind::wrong_type, ""},
  };
  for (const auto& c : cases) {
    auto s = read_record<Status>(c.input, {}, read_status);
    ASSERT_FALSE(s.has_value()) << c.input;
    EXPECT_EQ(to_string(s.error().kind), to_string(c.kind)) << c.input << ": " << s.error().message;
    EXPECT_EQ(s.error().path, c.path) << c.input;
    // An empty path would be found in any message, so the check would prove nothing for a fault at
    // the root.
    if (!c.path.empty()) {
      EXPECT_NE(s.error().message.find(c.path), std::string::npos);
    }
  }
}

TEST(ObjectReader, IgnoreModeAcceptsUnknownMembersAtEveryLevel) {
  // Holds an unknown member at each of three levels: "new" in the record, "also" in state and "x"
  // in a file entry.
  const std::string input =
      R"({"id":"a","port":1,"new":1,"state":{"ready":false,"also":2},"files":[{"size":1,"x":0}]})";
  EXPECT_FALSE(read_record<Status>(input, {}, read_status).has_value());
  // The option must reach the nested readers too, because read_status calls finish on them itself
  // and would otherwise fail on "also".
  auto s = read_record<Status>(input, {.unknown_members = UnknownMembers::ignore}, read_status);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->sizes, (std::vector<std::uint64_t>{1}));
}

TEST(ObjectReader, TypedGettersConvertOnlyWhatFits) {
  auto v = parse(
      R"({"big":9223372036854775808,"neg":-3,"f":2.5,"i":2,"n":null,"b":true,"z":0,"nz":-0})");
  ASSERT_TRUE(v.has_value());
  auto r = ObjectReader::over(*v);
  ASSERT_TRUE(r.has_value());
  // 9223372036854775808 is 2 to the 63rd, one more than a signed 64-bit integer can hold, so the
  // same member fails here and is read as unsigned on the next line.
  EXPECT_EQ(r->i64("big").error().kind, ReadErrorKind::out_of_range);
  EXPECT_EQ(r->u64("big").value(), 9223372036854775808u);
  EXPECT_EQ(r->i64("neg").value(), -3);
  EXPECT_EQ(r->integer<std::int8_t>("neg").value(), -3);
  EXPECT_EQ(r->u64("neg").error().kind, ReadErrorKind::out_of_range);
  // "-0" is a signed zero: fine where signed integers or numbers are read, not as unsigned.
  EXPECT_EQ(r->u64("z").value(), 0u);
  EXPECT_EQ(r->u64("nz").error().kind, ReadErrorKind::out_of_range);
  EXPECT_EQ(r->u64("nz").error().message, "\"nz\" must not be negative");
  EXPECT_EQ(r->optional_integer<std::uint8_t>("nz").error().kind, ReadErrorKind::out_of_range);
  EXPECT_EQ(r->i64("nz").value(), 0);
  // Negative and positive zero compare equal as doubles, so this does not check whether the sign
  // was kept.
  EXPECT_EQ(r->number("nz").value(), 0.0);
  EXPECT_EQ(r->number("f").value(), 2.5);
  // An integer is accepted where a number is wanted, but a float is not accepted where an integer
  // is wanted, as the next line shows.
  EXPECT_EQ(r->number("i").value(), 2.0);
  EXPECT_EQ(r->i64("f").error().kind, ReadErrorKind::float_not_allowed);
  EXPECT_EQ(r->boolean("n").error().kind, ReadErrorKind::wrong_type);
  EXPECT_EQ(r->optional_boolean("n").value(), std::nullopt);
  EXPECT_EQ(r->optional_boolean("absent").value(), std::nullopt);
  EXPECT_EQ(r->optional_boolean("b").value(), std::optional<bool>(true));
  // A member that is null still counts as present; has() speaks of the name and is_null() of the
  // value.
  EXPECT_TRUE(r->has("n"));
  EXPECT_TRUE(r->is_null("n"));
  EXPECT_FALSE(r->has("absent"));
  // Passes because all eight members were asked for above. Reading one several times, or asking
  // for an absent one, does no harm.
  EXPECT_TRUE(r->finish().has_value());
}

TEST(StrictJsonWrite, CanonicalSortsByBytesCompactly) {
  auto v = parse(
      "{\"b\":1,\"a\":{\"\xC3\xA9\":1,\"Z\":2,\"z\":3},\"B\":[{\"y\":1.0,\"x\":"
      "18446744073709551615}]}");
  ASSERT_TRUE(v.has_value());
  // Order follows byte values: "B" (0x42) comes before "a" (0x61), and within a, "Z" and "z" come
  // before the accented letter, whose first byte is 0xC3. Array elements keep their order, and 1.0
  // keeps its fraction so that it reads back as a float.
  const std::string expected =
      "{\"B\":[{\"x\":18446744073709551615,\"y\":1.0}],\"a\":{\"Z\":2,\"z\":3,\"\xC3\xA9\":1},"
      "\"b\":1}";
  EXPECT_EQ(write_canonical(*v).value(), expected);
  // Stable under a round trip, so a signature over it can be checked after re-reading.
  EXPECT_EQ(write_canonical(parse(expected).value()).value(), expected);
  // The ordered writer keeps declaration order.
  EXPECT_EQ(write(*v).value().substr(0, 6), "{\"b\":1");
}

TEST(StrictJsonWrite, RefusesWhatItCannotWriteFaithfully) {
  // The nested braces build an object holding an object, so the bad byte sits at name.inner and
  // the error has a path to report.
  Value bad_string = {{"name", {{"inner", std::string("a\xff")}}}};
  auto a = write(bad_string);
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().message.find("name.inner"), std::string::npos) << a.error().message;
  // JSON has no form for NaN or infinity, and the library's own dump would write null in their
  // place, so the writers have to refuse them before the value is silently changed.
  Value nan = {{"x", std::nan("")}};
  EXPECT_FALSE(write(nan).has_value());
  EXPECT_FALSE(write_canonical(nan).has_value());
  EXPECT_FALSE(write_pretty(Value::array({1.0 / 0.0})).has_value());
  EXPECT_EQ(write_pretty(Value{{"a", 1}}).value(), "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace caldermoss::json
