// The phone test-app and signing set-up commands as the page meets them: the real `app` over the
// headless window bridge, the development agent service behind it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

// Used once as it is and once with a slash at the end, which is enough for the app to refuse to
// open it.
const std::string kPage =
    "https://expo.dev/accounts/ana/projects/shop/builds/0a1b2c3d-4e5f-6789-abcd-ef0123456789";

// A ready preview with a connected phone part, as the agent service would answer. Both platforms
// share one value, so the build page is the same whichever is asked for. The empty lists and
// objects are spelled out because empty braces would give null.
json with_build_page(const std::string& preview_id, const std::string& page) {
  json test_app = {{"recipe", "configured"}, {"compatibility", "compatible"}, {"buildPage", page}};
  json platform = {{"support", "supported"},
                   {"expoGo", "qualified"},
                   {"testApp", test_app},
                   {"urls", json::object()}};
  return {{"projectId", "p"},
          {"previewId", preview_id},
          {"status", "ready"},
          {"setupStatus", "success"},
          {"refreshStatus", "current"},
          {"dependsOn", json::array()},
          {"logs", json::array()},
          {"phone",
           {{"connection", "tunnel"},
            {"link", "ready"},
            {"platforms", {{"ios", platform}, {"android", platform}}},
            {"accountConfigured", true},
            {"notices", json::array()}}}};
}

class PhoneBridge : public AgentServiceTest {
 protected:
  // Everything the app reads at launch has to exist before the child is started: the recording
  // opener, the routes file and the environment that names it, with the sandbox's programs first
  // in the path. The assertion in here ends only this function, so a test has to wrap the call to
  // stop as well.
  void start(const json& routes) {
    opened_log = install_recording_opener(box);
    write_file_atomically(box.root() / "routes.json", routes.dump());
    auto env = box.env(true, {"DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string()});
    put_sandbox_bin_first(box, env);
    child.emplace(std::vector<std::string>{}, env);
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    // Commands sent before the agent service is up could fail for that reason alone.
    wait_healthy(*bridge);
  }
  // Gives the application's requests so far whose path begins with `prefix`, in the order they
  // came. It reads the record anew on each call, so a result does not grow with later requests.
  std::vector<json> asked(std::string_view prefix) const {
    auto requests = test_support::application_requests(box.requests());
    std::erase_if(requests,
                  [&](const json& r) { return !r.value("path", "").starts_with(prefix); });
    return requests;
  }

  // Members are destroyed from the bottom up: first the bridge, then the app it talks to, and last
  // the sandbox holding the files of both.
  Sandbox box;
  std::filesystem::path opened_log;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(PhoneBridge, PreparationBuildPageAndSigningSetUpReachTheAgentServiceAsTheyShould) {
  // Project `p` and project `imp` differ in the kind of their admission, which decides whether
  // preparation may go ahead. Previews `v` and `w` differ only in the slash at the end of the
  // build page.
  ASSERT_NO_FATAL_FAILURE(start(json::array({
      test_support::scripted_route("GET", "/projects/p/preview-environment-admission", 200,
                                   {{"kind", "legacy"}, {"projectId", "p"}}),
      test_support::scripted_route("GET", "/projects/imp/preview-environment-admission", 200,
                                   {{"kind", "native_import"},
                                    {"projectId", "imp"},
                                    {"receiptRef", "3f2b8c1e-5d4a-4e6b-9c7d-1a2b3c4d5e6f"},
                                    {"secretRevision", 2}}),
      test_support::scripted_route("GET", "/projects/p/previews/v", 200,
                                   with_build_page("v", kPage)),
      test_support::scripted_route("GET", "/projects/p/previews/w", 200,
                                   with_build_page("w", kPage + "/")),
  })));
  const json prepared = bridge->call("prepare_phone_test_app",
                                     {{"projectId", "p"}, {"previewId", "v"}, {"platform", "ios"}});
  ASSERT_TRUE(prepared["ok"]) << prepared.dump();
  EXPECT_EQ(prepared["result"]["phone"]["platforms"]["ios"]["testApp"]["job"]["status"], "running");
  const auto prepares = asked("/projects/p/previews/v/test-apps/ios/prepare");
  // One command makes exactly one request. The body is compared as text, so the empty lists and
  // the null account name must be present and in this order.
  ASSERT_EQ(prepares.size(), 1u);
  EXPECT_EQ(prepares[0]["body"], R"({"accountEnv":[],"accountName":null,"projectEnv":[]})");

  const json imported = bridge->call(
      "prepare_phone_test_app", {{"projectId", "imp"}, {"previewId", "v"}, {"platform", "ios"}});
  EXPECT_EQ(imported["error"],
            "Phone test app preparation needs native project-value delivery, which is not "
            "available for imported projects yet. Other project work remains available.");
  // The app may ask for the admission, whose path begins with `/projects/imp/preview-` and so does
  // not match this prefix. A request about one of the project's previews would.
  EXPECT_TRUE(asked("/projects/imp/previews").empty());

  const json opened =
      bridge->call("open_phone_test_app_build_page",
                   {{"projectId", "p"}, {"previewId", "v"}, {"platform", "android"}});
  // Success is a null result; the whole answer is printed if there is an error instead.
  EXPECT_EQ(opened["result"], nullptr) << opened.dump();
  // The handler runs on by itself: its record may come after the answer.
  EXPECT_TRUE(test_support::eventually(
      [&] { return test_support::read_file(opened_log) == kPage + "\n"; }));
  const json slash =
      bridge->call("open_phone_test_app_build_page",
                   {{"projectId", "p"}, {"previewId", "w"}, {"platform", "android"}});
  EXPECT_EQ(slash["error"], "This build has no Expo page to open.");
  // Still the single entry from the first page, so the refused one was not handed to the opener.
  EXPECT_EQ(test_support::read_file(opened_log), kPage + "\n");

  // 9 columns is one below the smallest accepted width. The size is refused inside the app, hence
  // no request on the signing path below.
  const json resized = bridge->call("update_phone_signing_setup",
                                    {{"sessionId", "signing-setup-1"},
                                     {"action", {{"kind", "resize"}, {"cols", 9}, {"rows", 30}}}});
  EXPECT_EQ(resized["error"], "The terminal size is invalid.");
  EXPECT_TRUE(asked("/phone-signing-setup/").empty());
  stop_cleanly(*child);
}

}  // namespace
}  // namespace caldermoss::app_harness
