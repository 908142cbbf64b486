// Every heap block freed while the save command runs is looked at for the typed values: none may
// still hold one, whether the values are committed or the save fails after they were staged or
// refused after they were read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent_fixture.hpp"
#include "framework/app.hpp"
#include "freed_blocks/freed_blocks.hpp"
#include "generated_context/context.hpp"
#include "imports/environment/commands/environment_commands.hpp"

namespace {

// Long enough that no copy of either fits inside a string object.
constexpr std::string_view kKey = "typed-key-7Hq2mZ0pLw9xV3cN8bR4tY6uJ1kE5sD0aF2gH7jK";
constexpr std::string_view kUrl = "https://typed.example/4Rt9wQ2zX7cV1bN6mK3jH8gF5dS0aP";

}  // namespace

namespace caldermoss::imports::environment_save {
namespace {

using Json = nlohmann::ordered_json;

class SaveZeroing : public SaveAgentFixture {
 protected:
  void SetUp() override {
    SaveAgentFixture::SetUp();
    platform::Builder builder;
    builder.manage(runtime);
    auto built = builder.build(*generated_context::create_context());
    ASSERT_TRUE(built);
    app.emplace(std::move(*built));
  }

  static Json argument(const environment_view::EnvironmentRequest& request, unsigned operation) {
    return Json{
        {"input",
         {{"requestRef", request.request_ref},
          {"expectedRequestRevision", request.revision},
          {"operationId", ref(operation)},
          {"replaceKeys", Json::array()},
          {"reuseKeys", Json::array()},
          {"deferRequirementIds", Json::array()}}},
        {"nativeValues", Json::array({{{"key", "API_KEY"}, {"value", std::string(kKey)}},
                                      {{"key", "PUBLIC_URL"}, {"value", std::string(kUrl)}}})}};
  }

  // Runs the command with the hook watching; the argument is made outside and dropped inside, as
  // the bridge drops it once the command answered.
  int freed_holding_a_value(const Json& args, bool committed) {
    std::optional<platform::Payload> payload = platform::Payload::json(args);
    freed_blocks::watch({kKey, kUrl});
    {
      auto answer = environment_commands::save_project_import_environment(
          *payload, *app, *supervisor, selections, *environment, *secrets);
      EXPECT_EQ(answer.has_value() && answer->at("ok") == true, committed)
          << (answer ? answer->dump() : answer.error());
    }
    payload.reset();
    // Work the command handed to the vault's worker has finished by the time it answered.
    return freed_blocks::stop();
  }

  std::optional<platform::App> app;
};

TEST_F(SaveZeroing, TypedValuesAreZeroBeforeTheirBuffersAreFreed) {
  // The hook sees a plain copy freed as it stands.
  freed_blocks::watch({kKey, kUrl});
  { std::optional<std::string> plain{std::string(kKey)}; }
  ASSERT_EQ(freed_blocks::stop(), 1);

  // Committed.
  EXPECT_EQ(freed_holding_a_value(argument(request_for_values(), 800), true), 0);
  EXPECT_TRUE(stored_as<secret_vault::ImportEnvironmentReceipt>(800));

  // Read and then refused by the request's rules: nothing staged.
  Json stale = argument(request_for_values(), 801);
  stale["input"]["expectedRequestRevision"] = 9;
  EXPECT_EQ(freed_holding_a_value(stale, false), 0);
  EXPECT_FALSE(stored(801));

  // Staged, then refused by the agent service: the stage is revoked.
  const auto request = request_for_values();
  auto refusal = route("POST", "/project-imports/environment-save-intent", 200,
                       {{"ok", false},
                        {"error",
                         {{"code", "source_changed"},
                          {"message", "The request changed."},
                          {"nextAction", "review_environment"}}}});
  refusal["times"] = 1;
  routes(nlohmann::json::array({refusal}));
  EXPECT_EQ(freed_holding_a_value(argument(request, 802), false), 0);
  EXPECT_TRUE(stored_as<secret_vault::ImportEnvironmentAbort>(802));
}

}  // namespace
}  // namespace caldermoss::imports::environment_save
