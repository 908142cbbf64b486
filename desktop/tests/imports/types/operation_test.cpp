/*
 * Checks that prepared operation identifiers are lower-case version 4 UUIDs, and that the project
 * import variant hands one out for an empty JSON object or array but not for other payloads.
 */
#include "imports/types/operation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::types {
namespace {

using safe_text::uuid;

TEST(PrepareOperation, MakesLowerCaseVersion4Identifiers) {
  for (int i = 0; i < 50; ++i) {
    auto id = prepare_operation();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(uuid(*id));
    EXPECT_EQ(id->size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version digit, and
    // index 19 opens the fourth, where 8, 9, a or b marks the variant.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos);
    EXPECT_EQ(id->find_first_of("ABCDEF"), std::string::npos);
  }
}

TEST(PrepareProjectImportOperation, AcceptsOnlyAnEmptyRecord) {
  for (const auto& payload :
       {caldermoss::json::Value::object(), caldermoss::json::Value::array()}) {
    auto id = prepare_project_import_operation(payload);
    ASSERT_TRUE(id.has_value()) << payload.dump();
    EXPECT_TRUE(uuid(*id));
  }
  for (const auto& payload : {caldermoss::json::Value{{"source", "x"}},
                              caldermoss::json::Value::array({1}), caldermoss::json::Value(nullptr),
                              caldermoss::json::Value("{}"), caldermoss::json::Value(0)}) {
    auto id = prepare_project_import_operation(payload);
    ASSERT_FALSE(id.has_value()) << payload.dump();
    EXPECT_EQ(id.error(), "The import input was not accepted.");
  }
  // These two bytes spell an empty object, which passes above as a parsed value; handed over as
  // raw bytes it is refused.
  const std::byte raw[] = {std::byte{'{'}, std::byte{'}'}};
  auto id = prepare_project_import_operation(std::span<const std::byte>(raw));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "The import input was not accepted.");
}

}  // namespace
}  // namespace caldermoss::imports::types
