#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "secret_vault/environment_name.hpp"
#include "secret_vault/error.hpp"
#include "secret_vault/types.hpp"

namespace caldermoss::secret_vault {
namespace {

TEST(VaultErrorTest, DisplaysMessageAndSerialisesName) {
  EXPECT_EQ(message(VaultError::revision_conflict),
            "Secrets changed while the operation was being prepared. Retry the operation.");
  EXPECT_EQ(nlohmann::json(VaultError::revision_conflict).dump(), "\"revision_conflict\"");
  EXPECT_EQ(nlohmann::ordered_json(VaultError::in_use).dump(), "\"in_use\"");
  EXPECT_EQ(serialized_name(VaultError::project_deleted), "project_deleted");
  EXPECT_EQ(message(VaultError::missing_master_key),
            "The local vault key is missing. Restore the matching vault backup.");
}

TEST(EnvironmentNameTest, AcceptsOnlyExactNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"_", true},           {"A1_b", true},     {std::string(1024, 'A'), true},
      {"1A", false},         {"", false},        {std::string(1025, 'A'), false},
      {"API-KEY", false},    {"API KEY", false}, {"API.KEY", false},
      {"K\xc3\xa9Y", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_environment_name(c.name), c.ok) << c.name.substr(0, 20);
}

TEST(SecretScopeTest, ValidatesIdentifiers) {
  struct Case {
    SecretScope scope;
    bool ok;
  };
  const Case cases[] = {
      {SecretScope::provider("openai"), true},
      {SecretScope::provider("higgsfield"), true},
      {SecretScope::provider("OpenAI"), false},
      {SecretScope::provider("github"), false},
      {SecretScope::project("OpenAI"), true},
      {SecretScope::connection(std::string(512, 'c')), true},
      {SecretScope::project(std::string(513, 'p')), false},
      {SecretScope::project(""), false},
      {SecretScope::project("a\tb"), false},
      {SecretScope::project("a\xc2\x85"
                            "b"),
       false},  // U+0085, a C1 control
      {SecretScope::project("a\x7f"), false},
      {SecretScope::project("\xff"), false},
      {SecretScope::project("caf\xc3\xa9"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.scope.validate().has_value(), c.ok) << c.scope.id().substr(0, 20);
}

TEST(SecretScopeTest, SerialisesCompactlyInMemberOrder) {
  auto s = SecretScope::project("p1").serialized();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"kind":"project","id":"p1"})");
  EXPECT_EQ(s->size(), 28u);
  auto escaped = SecretScope::connection("a\"b\\c/\x01\x7f").serialized();
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, "{\"kind\":\"connection\",\"id\":\"a\\\"b\\\\c/\\u0001\x7f\"}");
}

TEST(SecretInputTest, ValidatesNameAndValue) {
  struct Case {
    std::string name;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"api_key", "v", true},
      {"any name-with.punctuation", "line1\nline2\r\n\t", true},
      {std::string(1024, 'n'), "v", true},
      {std::string(1025, 'n'), "v", false},
      {"", "v", false},
      {"two\nlines", "v", false},
      {"name", "", false},
      {"name", std::string(1024 * 1024, 'x'), true},
      {"name", std::string(1024 * 1024 + 1, 'x'), false},
      {"name", std::string("a\0b", 3), false},
      {"name", "\xc3", false},
  };
  for (const auto& c : cases) {
    SecretInput in(c.name, SecretValue::copy_of(c.value));
    EXPECT_EQ(in.validate().has_value(), c.ok)
        << c.name.substr(0, 20) << " / value of " << c.value.size() << " bytes";
  }
}

}  // namespace
}  // namespace caldermoss::secret_vault
