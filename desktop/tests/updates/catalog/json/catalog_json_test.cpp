/*
 * Pins down how catalog text is read and written. parse takes a text and a size limit and answers
 * catalog_invalid for what it refuses, canonical writes a value back out, and is_canonical holds a
 * text against the value read from it. parse is the looser of the two checks: extra spaces,
 * unsorted members and a missing final line feed get through it and are turned down by
 * is_canonical.
 */
#include "updates/catalog/json/catalog_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::updates::catalog_json {
namespace {

// Well-formed JSON for a depth of 1 or more, such as [[]] for 2, so depth is the one thing that
// can get it refused.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(CatalogJson, RefusesEveryTextWithASecondSpelling) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case refused[] = {
      {"fraction deep inside", R"({"a":[{"b":1.0}]})"},
      {"exponent", R"({"a":1e3})"},
      {"minus zero", R"({"a":[0,-0]})"},
      {"member twice in a nested object", R"({"a":{"b":1,"b":1}})"},
      {"trailing value", R"({} {})"},
      {"raw control character", "{\"a\":\"x\x01y\"}"},
      {"empty", ""},
      {"128 levels", nested(128)},
      {"integer past 64 bits", R"({"a":18446744073709551616})"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(parse(c.text, 4096).error(), UpdateError::catalog_invalid) << c.name;
  }
  EXPECT_TRUE(parse(nested(127), 4096)) << "127 levels are read";
  EXPECT_TRUE(parse(R"({"a":-1,"b":18446744073709551615})", 4096));
}

TEST(CatalogJson, BoundIsInclusive) {
  const std::string text = R"({"a":"xyz"})";
  EXPECT_TRUE(parse(text, text.size()));
  // The text is 11 bytes long: a limit of 11 reads it, 10 does not.
  EXPECT_EQ(parse(text, text.size() - 1).error(), UpdateError::catalog_invalid);
}

TEST(CatalogJson, ReadValueKeepsMembersSortedByName) {
  const auto value = parse(R"({"b":1,"a":{"z":1,"y":2}})", 4096);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->begin().key(), "a");
  EXPECT_EQ((*value)["a"].begin().key(), "y");
}

TEST(CatalogJson, CanonicalFormEscapesOnlyWhatItMust) {
  json::Value v = json::Value::object();
  v["z"] = -5;
  v["a"] = std::string("q\"b\\\b\f\n\r\t\x01/\x7f\xc3\xa9");
  v["m"] = json::Value::array({true, nullptr, 18446744073709551615ull});
  EXPECT_EQ(canonical(v).value(),
            "{\"a\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001/\x7f\xc3\xa9\",\"m\":[true,null,"
            "18446744073709551615],\"z\":-5}\n");
}

TEST(CatalogJson, OnlyTheExactCanonicalTextIsCanonical) {
  const std::string canonical_text = "{\"a\":1,\"b\":[\"x\"]}\n";
  const std::string others[] = {
      "{\"a\": 1,\"b\":[\"x\"]}\n",  // space after a colon
      "{\"b\":[\"x\"],\"a\":1}\n",   // members out of order
      "{\"a\":1,\"b\":[\"x\"]}",     // no final line feed
      "{\"a\":1,\"b\":[\"\\u0078\"]}\n",
  };
  auto value = parse(canonical_text, 4096);
  ASSERT_TRUE(value);
  EXPECT_TRUE(is_canonical(canonical_text, *value));
  for (const auto& text : others) {
    auto other = parse(text, 4096);
    ASSERT_TRUE(other) << text;
    EXPECT_FALSE(is_canonical(text, *other)) << text;
  }
}

}  // namespace
}  // namespace caldermoss::updates::catalog_json
