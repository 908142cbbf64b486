// Every heap block freed while a value is written as JSON is looked at for a secret member's
// value, as it stands and as JSON escapes it: none may still hold it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "freed_blocks/freed_blocks.hpp"
#include "json/secret_text.hpp"
#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"

namespace {

// Long enough that no copy fits inside a string object; the quote makes its JSON form differ.
constexpr std::string_view kSecret = "sk-write-7Hq2mZ0pLw9xV3cN8b\"R4tY6uJ1kE5sD";
constexpr std::string_view kEscaped = "sk-write-7Hq2mZ0pLw9xV3cN8b\\\"R4tY6uJ1kE5sD";

}  // namespace

namespace caldermoss::json {
namespace {

TEST(WriteZeroing, TheTextGrowsAndIsEscapedWithoutLeavingTheValueInFreedBlocks) {
  // The hook sees a plain copy freed as it stands.
  freed_blocks::watch({kSecret});
  { std::optional<std::string> plain{std::string(kSecret)}; }
  ASSERT_EQ(freed_blocks::stop(), 1);

  // Members around the secret make the text grow past it more than once.
  Value value = Value::object();
  value["before"] = std::string(100, 'b');
  value["token"] = std::string(kSecret);
  value["after"] = std::string(600, 'a');
  for (const bool pretty : {false, true}) {
    freed_blocks::watch({kSecret, kEscaped});
    {
      auto text = pretty ? write_pretty(value, 2) : write(value);
      ASSERT_TRUE(text);
      EXPECT_NE(text->find(kEscaped), std::string::npos);
      secret::wipe(*text);
    }
    EXPECT_EQ(freed_blocks::stop(), 0) << (pretty ? "pretty" : "compact");
  }
  wipe_strings(value);
}

}  // namespace
}  // namespace caldermoss::json
