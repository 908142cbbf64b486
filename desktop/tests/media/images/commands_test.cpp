// The image settings commands as the page calls them, forwarding to the development agent
// service.

#include "media/images/commands/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "bound_commands/bound_commands.hpp"
#include "generated_context/context.hpp"

namespace caldermoss::image_generation::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Calls the image settings commands through a built app and checks both the reply passed back and
// the request that reached the agent service. The start method has to come first in each test: it
// scripts the four routes, starts the sidecar and builds the app around the shared supervisor.
// Each route answers with its own marker value, so a reply shows which one was used. Lists of
// providers are judged before anything is sent.
class ImageSettings : public caldermoss::testing::SidecarFixture {
 protected:
  void start() {
    routes(json::array(
        {route("GET", "/image-generation/settings", 200, {{"providers", "as saved"}}),
         route("POST", "/image-generation/capabilities", 200, {{"models", "fit"}}),
         route("PUT", "/image-generation/settings", 200, {{"saved", true}}),
         route("POST", "/image-generation/refresh", 200, {{"readiness", "checking"}})}));
    start_sidecar();
    platform::Builder builder;
    // The commands reach the sidecar through this managed supervisor, so it is handed over before
    // the app is built.
    builder.manage(supervisor);
    auto built = builder.build(*generated_context::create_context());
    ASSERT_TRUE(built);
    app.emplace(std::move(*built));
  }
  command_binding::Reply call(std::string_view command,
                              const ordered_json& args = ordered_json::object()) {
    return test_support::call_bound(*app, bindings(), command, args);
  }
  // Ordered JSON keeps members as written, which the comparison of the raw body relies on.
  static ordered_json providers(std::initializer_list<const char*> names) {
    ordered_json list = ordered_json::array();
    for (const char* name : names)
      list.push_back({{"provider", name}, {"enabled", true}});
    return list;
  }
  // Needs at least one received request, because back() on an empty list is undefined.
  std::string last() {
    auto all = received();
    return all.back()["method"].get<std::string>() + " " + all.back()["path"].get<std::string>() +
           " " + all.back()["body"].get<std::string>();
  }
  // Empty until start has run; call dereferences it without a test.
  std::optional<platform::App> app;
};

TEST_F(ImageSettings, ReadsWithOrWithoutConstraintsAndRefreshes) {
  start();
  EXPECT_EQ(call("get_image_generation_settings").value(), (json{{"providers", "as saved"}}));
  EXPECT_EQ(call("get_image_generation_settings", {{"constraints", nullptr}}).value(),
            (json{{"providers", "as saved"}}));
  // Null counts as no constraints and reads the saved settings, while an empty object is a
  // constraint set and goes to the capabilities route.
  EXPECT_EQ(
      call("get_image_generation_settings", {{"constraints", ordered_json::object()}}).value(),
      (json{{"models", "fit"}}));
  EXPECT_EQ(last(), "POST /image-generation/capabilities {}");
  EXPECT_EQ(call("refresh_image_generation_readiness").value(), (json{{"readiness", "checking"}}));
  EXPECT_EQ(last(), "POST /image-generation/refresh {}");
}

TEST_F(ImageSettings, SavesEachProviderExactlyOnceInTheOrderGiven) {
  start();
  EXPECT_EQ(call("save_image_generation_settings",
                 {{"providers", providers({"gemini", "codex", "openai"})}})
                .value(),
            (json{{"saved", true}}));
  // Compared as text, since parsed JSON objects would not show a change in member order.
  EXPECT_EQ(last(),
            R"(PUT /image-generation/settings {"providers":[{"provider":"gemini","enabled":true},)"
            R"({"provider":"codex","enabled":true},{"provider":"openai","enabled":true}]})");
  const auto before = received().size();
  // In turn: a repeat that pushes one out, one missing, all present plus a repeat, and a name in
  // the wrong case.
  for (const auto& list :
       {providers({"openai", "openai", "gemini"}), providers({"codex", "openai"}),
        providers({"codex", "openai", "gemini", "gemini"}),
        providers({"codex", "OpenAI", "gemini"})}) {
    EXPECT_EQ(call("save_image_generation_settings", {{"providers", list}}).error(),
              "List each image provider exactly once.")
        << list.dump();
  }
  ordered_json extra = providers({"codex", "openai", "gemini"});
  // An unknown member is refused with another error, so it does not get as far as the rule about
  // listing each provider once.
  extra[0]["priority"] = 1;
  auto refused = call("save_image_generation_settings", {{"providers", extra}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), "List each image provider exactly once.");
  EXPECT_EQ(received().size(), before) << "nothing was sent";
}

}  // namespace
}  // namespace caldermoss::image_generation::commands
