// Every heap block freed while text is read as JSON is looked at for a secret it carried: none
// may still hold it, whether the read succeeds or fails, and wherever it fails.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "freed_blocks/freed_blocks.hpp"
#include "json/secret_text.hpp"
#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::json {
namespace {

// Longer than a string object holds in itself; written in the input with one escape, so the
// reader decodes it, or as it stands.
constexpr std::string_view kSecret = "sk-read-Zp4Lq8Vn2Xc6Bm0Kj3Hg7Fd1Sa5Wq9Er";
constexpr std::string_view kWritten = "sk-read-Zp4Lq8Vn2Xc6Bm0Kj3Hg7Fd1Sa5Wq9E\\u0072";

std::string with(std::string_view before, std::string_view secret, std::string_view after) {
  return std::string(before) + std::string(secret) + std::string(after);
}

TEST(ReadZeroing, NoReadLeavesTheSecretInAFreedBlock) {
  struct Case {
    std::string name;
    std::string input;
    ReadOptions options = {};
  };
  const ReadOptions integers{.numbers = Numbers::integers_only};
  const ReadOptions last_wins{.duplicate_members = DuplicateMembers::last_wins};
  std::vector<Case> cases;
  for (const auto secret : {kSecret, kWritten}) {
    const std::string how = secret == kSecret ? " as it stands" : " escaped";
    cases.push_back({"a value, then a syntax fault" + how, with(R"(["a",")", secret, R"(",x])")});
    cases.push_back({"a member, then the text ends" + how, with(R"({"a":")", secret, R"(","b":)")});
    cases.push_back({"a name, then a syntax fault" + how, with(R"({")", secret, R"(":1,})")});
    cases.push_back({"in a closed object, then a float" + how,
                     with(R"([{"a":[")", secret, R"("]},1.5])"), integers});
    cases.push_back({"ending in a backslash" + how, with(R"(")", secret, R"(\")")});
    cases.push_back({"beside invalid UTF-8" + how, with(R"([")", secret, "\",\"\xff\"]")});
    cases.push_back({"then nesting too deep" + how,
                     with(R"({"a":")", secret, R"(","b":[[[[1]]]]})"),
                     {.max_depth = 3}});
    cases.push_back({"then a repeated name" + how, with(R"({"k":")", secret, R"(","k":2})")});
    cases.push_back(
        {"replaced by a later member" + how, with(R"({"k":")", secret, R"(","k":2})"), last_wins});
    cases.push_back({"read whole" + how, with(R"({"a":[1,")", secret, R"("],"b":{"c":"d"}})")});
  }
  for (const auto& c : cases) {
    freed_blocks::watch({kSecret});
    {
      auto parsed = parse(c.input, c.options);
      if (parsed)
        wipe_strings(*parsed);
      else
        EXPECT_EQ(parsed.error().message.find("sk-read"), std::string::npos) << c.name;
    }
    EXPECT_EQ(freed_blocks::stop(), 0) << c.name;
  }
  for (auto& c : cases)
    secret::wipe(c.input);
}

}  // namespace
}  // namespace caldermoss::json
