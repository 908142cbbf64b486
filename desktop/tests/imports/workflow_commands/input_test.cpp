// The one reader of import command arguments and the import request's rules.

#include "imports/input/input.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace caldermoss::imports::input {
namespace {

using workflow_fixture::Json;
namespace fx = workflow_fixture;

// Four kinds of bad payload give the same text: raw bytes even when they spell {}, a missing
// importRef, a number in its place, and an unknown extra key. decode_empty likewise refuses an
// object that holds a key.
TEST(ImportInput, EveryReadingFailureIsTheOneText) {
  const std::string text(kImportInputNotAccepted);
  EXPECT_EQ(decode<ImportRefForm>(platform::Payload::raw({'{', '}'})).error(), text);
  EXPECT_EQ(decode<ImportRefForm>(platform::Payload::json(Json::object())).error(), text);
  EXPECT_EQ(decode<ImportRefForm>(platform::Payload::json({{"importRef", 7}})).error(), text);
  EXPECT_EQ(decode<ImportRefForm>(platform::Payload::json({{"importRef", fx::kImport}, {"x", 1}}))
                .error(),
            text);
  EXPECT_EQ(decode_empty(platform::Payload::json({{"x", 1}})).error(), text);
  EXPECT_TRUE(decode_empty(platform::Payload::json(Json::object())));
  auto ref = decode<ImportRefForm>(platform::Payload::json({{"importRef", fx::kImport}}));
  ASSERT_TRUE(ref);
  EXPECT_TRUE(ref->valid());
  // Form is judged by valid() and not by decode, so a caller has to ask for both.
  EXPECT_FALSE(ImportRef{"not-an-id"}.valid());
}

TEST(ImportInput, ARequestIsCheckedAfterItReads) {
  const auto request = [](Json input) {
    return Json{{"input", std::move(input)}, {"operationId", fx::kOperation}};
  };
  const auto valid = [](const Json& value) {
    // Reading and checking are folded into one answer here, so a false below may come from either
    // step.
    auto read = decode<NativeRequestForm>(platform::Payload::json(fx::reparse(value)));
    return read && read->valid();
  };
  const std::string locator = "https://github.com/acme/widget";
  EXPECT_TRUE(valid(request(Json::object())));
  EXPECT_TRUE(valid(request({{"sourceKind", "github"}})));
  EXPECT_TRUE(valid(request({{"sourceKind", "github"}, {"githubLocator", locator}})));
  // A GitHub locator is accepted beside the github kind and refused beside local_folder.
  EXPECT_FALSE(valid(request({{"sourceKind", "local_folder"}, {"githubLocator", locator}})));
  // An optional field may be left out, but an explicit null is refused.
  EXPECT_FALSE(valid(request({{"projectLabel", nullptr}})));
  EXPECT_FALSE(valid(request({{"followUp", {{"kind", "Plan_change"}, {"goal", "g"}}}})));
  EXPECT_FALSE(valid(request({{"followUp", {{"kind", "plan_change"}, {"goal", "a\nb"}}}})));
  EXPECT_FALSE(valid(request({{"followUp", {{"kind", "plan_change"}, {"goal", "   "}}}})));
  // The goal's length limit is inclusive: 2000 characters pass and 2001 fail.
  EXPECT_TRUE(
      valid(request({{"followUp", {{"kind", "plan_change"}, {"goal", std::string(2000, 'g')}}}})));
  EXPECT_FALSE(
      valid(request({{"followUp", {{"kind", "plan_change"}, {"goal", std::string(2001, 'g')}}}})));

  json::Value written;
  // Unset optional members are left out when written, not written as null.
  RequestInputForm::write(RequestInput{SourceKind::local_folder, {}, {}, {}}, written);
  EXPECT_EQ(written.dump(), R"({"sourceKind":"local_folder"})");
}

}  // namespace
}  // namespace caldermoss::imports::input
