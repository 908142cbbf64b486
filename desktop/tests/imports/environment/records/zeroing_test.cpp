// Every heap block freed while a save is decoded and dropped is looked at for the typed value:
// none may still hold it, on success and when the save is refused after its values were read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "framework/invoke.hpp"
#include "freed_blocks/freed_blocks.hpp"
#include "imports/environment/input/environment_input.hpp"

namespace {

// Long enough that no copy of it fits inside a string object.
constexpr std::string_view kValue = "typed-value-7Hq2mZ0pLw9xV3cN8bR4tY6uJ1kE5sD0aF2gH7jK";

}  // namespace

namespace caldermoss::imports {
namespace {

using Json = nlohmann::ordered_json;

Json save(Json reuse_keys, Json second_key) {
  return Json{{"input",
               {{"requestRef", "00000001-0000-4000-8000-000000000001"},
                {"expectedRequestRevision", 2u},
                {"operationId", "00000002-0000-4000-8000-000000000002"},
                {"replaceKeys", Json::array({"API_KEY"})},
                {"reuseKeys", std::move(reuse_keys)},
                {"deferRequirementIds", Json::array()}}},
              {"nativeValues",
               Json::array({{{"key", "API_KEY"}, {"value", std::string(kValue)}},
                            {{"key", std::move(second_key)}, {"value", std::string(kValue)}}})}};
}

// Blocks freed between the decoding and the end of what it gave back that held the value.
int freed_holding_the_value(const Json& argument, bool accepted) {
  const auto payload = platform::Payload::json(argument);
  freed_blocks::watch({kValue});
  {
    auto decoded = environment_input::decode_save(payload);
    EXPECT_EQ(decoded.has_value(), accepted);
    if (decoded) {
      EXPECT_EQ(decoded->native_values.at(0).value.reveal(), kValue);
    }
  }
  return freed_blocks::stop();
}

TEST(EnvironmentSaveValues, AreZeroBeforeTheirBuffersAreFreed) {
  // The hook sees a plain copy freed as it stands.
  freed_blocks::watch({kValue});
  { std::optional<std::string> plain{std::string(kValue)}; }
  ASSERT_EQ(freed_blocks::stop(), 1);

  EXPECT_EQ(freed_holding_the_value(save(Json::array(), "DATABASE_URL"), true), 0);
  // Refused after both values were read: one key twice, then one name replaced and kept.
  EXPECT_EQ(freed_holding_the_value(save(Json::array(), "API_KEY"), false), 0);
  EXPECT_EQ(freed_holding_the_value(save(Json::array({"API_KEY"}), "DATABASE_URL"), false), 0);
}

}  // namespace
}  // namespace caldermoss::imports
