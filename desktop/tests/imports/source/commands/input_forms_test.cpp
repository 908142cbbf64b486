// The arguments of the import list commands read from an object or from the array of their
// member values; whatever else is refused with the one text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "imports/input/input.hpp"

namespace caldermoss::imports::input {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kImport = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kOperation = "9c4d5e6f-7081-4c92-b0d1-2f3a4b5c6d7e";

template <class F>
std::expected<typename F::type, std::string> decoded(const Json& value) {
  return decode<F>(platform::Payload::json(value));
}

TEST(ImportListInputs, ReadFromTheArrayOfTheirValues) {
  auto ref = decoded<ImportRefForm>(Json::array({kImport}));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->import_ref, kImport);
  EXPECT_FALSE(decoded<ImportRefForm>(Json::array({kImport, kImport})));
  EXPECT_FALSE(decoded<ImportRefForm>(Json::array()));

  auto request = decoded<NativeRequestForm>(
      Json::array({Json::array({"github", "https://github.com/acme/widget", "widget",
                                Json::array({"plan_change", "g"})}),
                   kOperation}));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->input.source_kind, SourceKind::github);
  EXPECT_EQ(request->input.github_locator, "https://github.com/acme/widget");
  EXPECT_EQ(request->input.project_label, "widget");
  ASSERT_TRUE(request->input.follow_up);
  EXPECT_EQ(request->input.follow_up->goal, "g");
  // Written back as objects.
  json::Value written;
  NativeRequestForm::write(*request, written);
  EXPECT_EQ(
      written.dump(),
      std::string(
          R"({"input":{"sourceKind":"github","githubLocator":"https://github.com/acme/widget",)") +
          R"("projectLabel":"widget",)" +
          R"("followUp":{"kind":"plan_change","goal":"g"}},"operationId":")" + kOperation +
          R"("})");

  // The follow-up's kind in its other form; a request whose members are all left out; a null
  // member is not one left out.
  EXPECT_TRUE(decoded<NativeRequestForm>(
      Json{{"input", {{"followUp", {{"kind", {{"repair_baseline", nullptr}}}, {"goal", "g"}}}}},
           {"operationId", kOperation}}));
  EXPECT_TRUE(decoded<NativeRequestForm>(Json::array({Json::array(), kOperation})));
  EXPECT_FALSE(decoded<NativeRequestForm>(Json::array({Json::object()})));
  EXPECT_FALSE(decoded<NativeRequestForm>(Json::array({Json::array({nullptr}), kOperation})));

  EXPECT_TRUE(decode_empty(platform::Payload::json(Json::array())));
  EXPECT_FALSE(decode_empty(platform::Payload::json(Json::array({nullptr}))));
  EXPECT_FALSE(decode_empty(platform::Payload::json("{}")));
}

}  // namespace
}  // namespace caldermoss::imports::input
