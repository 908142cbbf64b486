/*
 * Drives navigation requests in both directions through a built app. A line handed to deliver
 * either comes out as a page event on the main window or is refused, and the window's
 * acknowledgement runs through a bound command to an HTTP post at the scripted service. The
 * fixture owns both ends and records the events as text, so tests compare exact output. A line is
 * accepted, and an acknowledgement posted, after start_connected has succeeded.
 */
#include "product/onboarding/ui_navigation/ui_navigation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bound_commands/bound_commands.hpp"
#include "generated_context/context.hpp"
#include "product/onboarding/ui_navigation/bindings.hpp"
#include "scripted_agent_service.hpp"

namespace caldermoss::onboarding::ui_navigation {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Valid as it stands, despite the malformed id and the long-past expiry: delivery checks neither.
// Refusal tests change copies of it.
const ordered_json kRequest = {{"type", "ui.navigation_requested"},
                               {"requestId", "not-a-uuid"},
                               {"destination", "project"},
                               {"projectId", "p1"},
                               {"pmThreadId", "th1"},
                               {"expiresAt", 1}};

class NavigationRequests : public ::testing::Test {
 protected:
  NavigationRequests() {
    platform::Builder builder;
    builder.manage(service.supervisor());
    app_.emplace(*builder.build(*generated_context::create_context()));
    app_->get_webview_window("main")->add_page_listener(
        [this](std::string_view event, const ordered_json& payload) {
          received.push_back(std::string(event) + " " + payload.dump());
        });
  }

  // The default of 1 matches the launch made by start_connected; the same line under 2 is refused.
  bool deliver_line(const ordered_json& line, std::uint64_t generation = 1) {
    return deliver(*app_, line.dump() + "\n", generation);
  }
  // Folds both outcomes into one string: a reply of false gives "false", a failure gives "error: "
  // and its text.
  std::string call(const ordered_json& args) {
    auto reply = test_support::call_bound(*app_, bindings(), "acknowledge_ui_navigation", args);
    if (!reply)
      return "error: " + reply.error().get<std::string>();
    return reply->dump();
  }

  const platform::App& app() const { return *app_; }

  // Declared before app_, so the service and the recorded list outlive the app that uses the
  // supervisor and the listener.
  sidecar::testing::ScriptedAgentService service;
  std::vector<std::string> received;

 private:
  std::optional<platform::App> app_;
};

TEST_F(NavigationRequests, AValidRequestFromTheCurrentLaunchReachesTheMainWindowAsItCame) {
  ASSERT_TRUE(service.start_connected());
  // Long past its time: the window judges expiry, not delivery.
  EXPECT_TRUE(deliver_line(kRequest));
  // Members arrive shuffled and leave in a fixed order. The null taskId is dropped, the absent
  // projectId is written as null, and the largest unsigned 64-bit expiry keeps its exact digits.
  ordered_json costs = {{"type", "ui.navigation_requested"},
                        {"expiresAt", 18446744073709551615u},
                        {"taskId", nullptr},
                        {"noteId", "n"},
                        {"pmThreadId", "th"},
                        {"costSearch", "march"},
                        {"requestId", "r"},
                        {"destination", "costs"}};
  EXPECT_TRUE(deliver_line(costs));
  EXPECT_EQ(received,
            (std::vector<std::string>{
                R"(caldermoss://ui-navigation-request {"requestId":"not-a-uuid",)"
                R"("destination":"project","projectId":"p1","pmThreadId":"th1","expiresAt":1})",
                R"(caldermoss://ui-navigation-request {"requestId":"r","destination":"costs",)"
                R"("projectId":null,"costSearch":"march","pmThreadId":"th","noteId":"n",)"
                R"("expiresAt":18446744073709551615})",
            }));
}

TEST_F(NavigationRequests, AnythingElseIsNotANavigationRequestAndNothingReachesTheWindow) {
  ASSERT_TRUE(service.start_connected());
  std::vector<ordered_json> lines;
  // Each line starts from a fresh copy, so it differs from the valid request in one member and its
  // refusal has one cause.
  auto with = [&](const char* key, ordered_json value) {
    ordered_json line = kRequest;
    line[key] = std::move(value);
    lines.push_back(line);
  };
  with("content", json::object());
  with("type", "ui.navigation");
  with("pmThreadId", nullptr);
  // The expiry has to be an unsigned integer: negative, fractional and quoted values are refused.
  with("expiresAt", -1);
  with("expiresAt", 1.5);
  with("expiresAt", "1");
  with("destination", "settings");
  with("costSearch", "q");     // only the cost report takes a search
  with("projectId", nullptr);  // a project destination needs its project
  {
    ordered_json line = kRequest;
    line.erase("requestId");
    lines.push_back(line);
  }
  {
    ordered_json line = kRequest;
    line["destination"] = "task";
    line.erase("projectId");
    lines.push_back(line);
  }
  for (const auto& line : lines)
    EXPECT_FALSE(deliver_line(line)) << line.dump();
  // A second object after a complete valid one refuses the whole line.
  EXPECT_FALSE(deliver(app(), kRequest.dump() + R"({"x":1})", 1));
  // A JSON object can't hold a key twice, so the duplicate is spliced into the text just before
  // the closing brace.
  std::string twice = kRequest.dump();
  twice.insert(twice.size() - 1, R"(,"projectId":"p2")");
  EXPECT_FALSE(deliver(app(), twice, 1));
  // A valid request from a launch that has been replaced.
  EXPECT_FALSE(deliver_line(kRequest, 2));
  EXPECT_TRUE(received.empty());
}

TEST_F(NavigationRequests, TheAcknowledgementChecksTheIdThenPostsItsTwoMembers) {
  // Not started: an id refused here would otherwise meet the not-ready text.
  for (const char* id :
       {"7d444840-9dc0-01d4-a7c4-1e3b6c0a5f11", "7d444840-9dc0-41d4-c7c4-1e3b6c0a5f11",
        "7d4448409dc041d4a7c41e3b6c0a5f11", "", "7d444840-9dc0-41d4-a7c4-1e3b6c0a5f1g"}) {
    // Among these are a version digit of 0, a variant digit of c, missing hyphens and a final g.
    EXPECT_EQ(call({{"requestId", id}, {"opened", true}}),
              "error: The navigation request is invalid.")
        << id;
  }
  // The nil id passes the id check although its version digit is 0, so the call gets as far as the
  // connection.
  EXPECT_EQ(call({{"requestId", "00000000-0000-0000-0000-000000000000"}, {"opened", true}}),
            "error: Sidecar connection is not ready.");
  ASSERT_TRUE(service.start_connected());
  // The first two routes serve one request each, so three calls meet the replies in order: one
  // with an extra member, which is ignored, a plain one, and one without "acknowledged", which
  // can't be read.
  service.routes(json::array({{{"method", "POST"},
                               {"path", "/ui-navigation/acknowledge"},
                               {"status", 200},
                               {"times", 1},
                               {"body", {{"acknowledged", false}, {"later", 1}}}},
                              {{"method", "POST"},
                               {"path", "/ui-navigation/acknowledge"},
                               {"status", 200},
                               {"times", 1},
                               {"body", {{"acknowledged", true}}}},
                              {{"method", "POST"},
                               {"path", "/ui-navigation/acknowledge"},
                               {"status", 200},
                               {"body", {{"ack", true}}}}})
                     .dump());
  EXPECT_EQ(call({{"requestId", "7D444840-9DC0-41D4-A7C4-1E3B6C0A5F11"}, {"opened", false}}),
            "false");
  EXPECT_EQ(call({{"requestId", "FFFFFFFF-ffff-FFFF-ffff-FFFFFFFFFFFF"}, {"opened", true}}),
            "true");
  EXPECT_EQ(
      call({{"requestId", "00000000-0000-0000-0000-000000000000"}, {"opened", true}}),
      "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
  std::vector<std::string> bodies;
  for (const auto& r : service.requests()) {
    // Some recorded entries may have no path, and indexing a const JSON object needs the key to
    // exist.
    if (r.contains("path") && r["path"] == "/ui-navigation/acknowledge")
      bodies.push_back(r["body"].get<std::string>());
  }
  // Three posts for three connected calls: the earlier refusals sent nothing.
  ASSERT_EQ(bodies.size(), 3u);
  // The id goes out in the letter case it came in.
  EXPECT_EQ(bodies[0], R"({"opened":false,"requestId":"7D444840-9DC0-41D4-A7C4-1E3B6C0A5F11"})");
}

}  // namespace
}  // namespace caldermoss::onboarding::ui_navigation
