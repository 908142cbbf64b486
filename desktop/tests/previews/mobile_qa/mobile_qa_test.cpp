/*
 * Runs hand-built JSON through the preview readers and writers, then drives the preview commands
 * through a bound app whose sidecar answers from canned routes. The record tests compare written
 * text, so member order counts as well as content. The command tests share a fixture that builds
 * the app on the first call, which is why they set their routes before calling anything. Requests
 * that reached the sidecar are read back afterwards to check method, path and body.
 */
#include "previews/mobile_qa/mobile_qa.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "bound_commands/bound_commands.hpp"
#include "generated_context/context.hpp"
#include "previews/mobile_qa/bindings.hpp"

namespace caldermoss::mobile_qa {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Expected when a reply arrives with status 200 but its body can't be read as the command's
// record.
constexpr std::string_view kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

// Members are out of their written order, and `extra` and the device's `serial` have no place in
// the output, so one value checks both ordering and dropping. `cleanupRequired` is left out and
// must read as false. `project` lets a reply name another project than the request did.
ordered_json status(std::string project = "p") {
  return {{"state", "running"},
          {"platform", "android"},
          {"projectId", project},
          {"device", {{"osVersion", "15"}, {"name", "Pixel"}, {"serial", "x"}}},
          {"extra", 1}};
}

TEST(NativePreviewRecords, StatusesAndOverviewsAreWrittenInTheirOrderWithNulls) {
  auto read = read_status(status());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(to_json(*read).dump(),
            R"({"projectId":"p","platform":"android","state":"running",)"
            R"("device":{"name":"Pixel","osVersion":"15"},"appId":null,"sourceCommit":null,)"
            R"("message":null,"cleanupRequired":false})");
  ordered_json idle = {{"projectId", "p"},
                       {"platform", "ios"},
                       {"state", "napping"},
                       {"device", nullptr},
                       {"cleanupRequired", true}};
  // The braces around the two statuses make a JSON array, because neither element is itself a pair
  // starting with a string. `headCommit` is missing here and must still be written, as null.
  auto overview = read_overview({{"previews", {status(), idle}},
                                 {"platforms", json::array()},
                                 {"recipe", "unreadable"},
                                 {"projectId", "p"}});
  ASSERT_TRUE(overview.has_value());
  const ordered_json out = to_json(*overview);
  EXPECT_EQ(out["headCommit"], nullptr);
  EXPECT_EQ(out["platforms"], ordered_json::array());
  EXPECT_EQ(out["previews"][1].dump(),
            R"({"projectId":"p","platform":"ios","state":"napping","device":null,"appId":null,)"
            R"("sourceCommit":null,"message":null,"cleanupRequired":true})");

  // Each row spoils one member of a status that otherwise reads. A null `cleanupRequired` is
  // refused although an absent one means false, so the two aren't interchangeable.
  for (const auto& [pointer, value, remove] :
       std::vector<std::tuple<const char*, ordered_json, bool>>{
           {"/cleanupRequired", nullptr, false},
           {"/platform", "Android", false},
           {"/device/osVersion", nullptr, true},
           {"/state", nullptr, true},
       }) {
    ordered_json s = status();
    const ordered_json::json_pointer at(pointer);
    // Assigning through a JSON pointer can only set a member, so removal goes through the parent:
    // "/device/osVersion" erases `osVersion` from the object at "/device".
    if (remove)
      s[at.parent_pointer()].erase(at.back());
    else
      s[at] = value;
    EXPECT_FALSE(read_status(s).has_value()) << pointer;
    // A single bad preview has to fail the whole overview, not just drop out of the list.
    EXPECT_FALSE(
        read_overview(
            {{"projectId", "p"}, {"recipe", "found"}, {"platforms", {"ios"}}, {"previews", {s}}})
            .has_value())
        << pointer;
  }
  EXPECT_FALSE(
      read_overview({{"projectId", "p"}, {"recipe", "found"}, {"platforms", {"ios"}}}).has_value());
}

class NativePreviewCommands : public caldermoss::testing::SidecarFixture {
 protected:
  // Builds the app on the first call of a test and reuses it afterwards, so `start` matters only
  // on that first call. The checks inside are EXPECT because gtest's ASSERT macros return without
  // a value and can't be used in a function that returns a reply.
  command_binding::Reply call(std::string_view command, const ordered_json& args,
                              bool start = true) {
    if (!app) {
      // Without `start` the supervisor is created from the fixture's runtime and data folder but
      // not started, which leaves the commands with no connection to use.
      if (start)
        start_sidecar();
      else
        supervisor = *sidecar::SidecarSupervisor::create([&] {
          sidecar::SupervisorConfig config;
          config.runtime = runtime;
          config.app_data_dir = data_dir();
          return config;
        }());
      auto context = generated_context::create_context();
      EXPECT_TRUE(context.has_value());
      platform::Builder builder;
      builder.manage(supervisor);
      auto built = builder.build(std::move(*context));
      EXPECT_TRUE(built.has_value());
      app.emplace(std::move(*built));
    }
    return test_support::call_bound(*app, bindings(), command, args);
  }
  std::optional<platform::App> app;
};

TEST_F(NativePreviewCommands, EachCommandIsOneRequestOnItsEncodedPath) {
  // The ids hold a space and a slash. They must arrive as %20 and %2F, since a bare slash would
  // split "a b/c" into two path segments and miss the route.
  routes(json::array({
      route("POST", "/projects/a%20b%2Fc/native-previews/android", 200, status("other")),
      route("DELETE", "/projects/a%20b%2Fc/native-previews/android", 200, status()),
      route("GET", "/projects/a%20b%2Fc/native-previews", 200,
            {{"projectId", "x"},
             {"recipe", "found"},
             {"platforms", {"ios", "android"}},
             {"previews", json::array()}}),
      route("GET", "/agent-activity/runs/r%2F1/mobile-qa-screenshots/a%2F2", 200,
            {{"contentBase64", "AAAA"}, {"mimeType", "image/png"}, {"artifactId", "zzz"}}),
  }));
  const ordered_json project = {{"projectId", "a b/c"}, {"platform", "android"}};
  auto started = call("start_native_preview", project);
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_EQ((*started)["projectId"], "other") << "the reply is not compared with the request";
  ASSERT_TRUE(call("stop_native_preview", project));
  auto overview = call("get_native_preview", {{"projectId", "a b/c"}});
  ASSERT_TRUE(overview);
  EXPECT_EQ((*overview)["platforms"], (ordered_json{"ios", "android"}));
  auto shot = call("get_mobile_qa_screenshot", {{"runId", "r/1"}, {"artifactId", "a/2"}});
  ASSERT_TRUE(shot);
  // The reply's own `artifactId` is written, not the "a/2" that was asked for, and the members are
  // put back in order.
  EXPECT_EQ(shot->dump(), R"({"artifactId":"zzz","mimeType":"image/png","contentBase64":"AAAA"})");

  std::vector<std::string> sent;
  // Each request becomes "METHOD path body". Only the POST carries a body, an empty object; the
  // others end in the separating space. Comparing the whole list also catches extra or reordered
  // requests.
  for (const auto& r : received())
    sent.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                   r["body"].get<std::string>());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "POST /projects/a%20b%2Fc/native-previews/android {}",
                      "DELETE /projects/a%20b%2Fc/native-previews/android ",
                      "GET /projects/a%20b%2Fc/native-previews ",
                      "GET /agent-activity/runs/r%2F1/mobile-qa-screenshots/a%2F2 ",
                  }));
}

TEST_F(NativePreviewCommands, BadRepliesAndArgumentsGiveTheirTexts) {
  // The first route succeeds with an object that lacks a status's members; the second fails with a
  // message of its own, which is shown instead of the `error` code.
  routes(json::array({route("POST", "/projects/p/native-previews/ios", 200, json::object()),
                      route("DELETE", "/projects/p/native-previews/ios", 409,
                            {{"error", "busy"}, {"message", "The simulator is still booting."}})}));
  EXPECT_EQ(call("start_native_preview", {{"projectId", "p"}, {"platform", "ios"}}).error(),
            kUnreadable);
  EXPECT_EQ(call("stop_native_preview", {{"projectId", "p"}, {"platform", "ios"}}).error(),
            "The simulator is still booting.");
  // Counted after the two calls above, so an unchanged count shows that the capitalised platform
  // was refused before any request went out.
  const std::size_t before = received().size();
  auto capitals = call("start_native_preview", {{"projectId", "p"}, {"platform", "IOS"}});
  ASSERT_FALSE(capitals);
  EXPECT_TRUE(capitals.error().get<std::string>().starts_with(
      "invalid args `platform` for command `start_native_preview`"));
  EXPECT_EQ(received().size(), before);
}

TEST_F(NativePreviewCommands, WithoutAConnectionNothingIsSent) {
  auto reply = call("get_native_preview", {{"projectId", "p"}}, false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Sidecar connection is not ready.");
}

}  // namespace
}  // namespace caldermoss::mobile_qa
