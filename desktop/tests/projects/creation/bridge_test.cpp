// Project-creation requests and deliveries through the real `app` over the headless window
// bridge, with the development agent service answering as scripted.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

using CreationRequestsOverTheBridge = AgentServiceTest;

// A request as the service sends it: the name sits inside intent, and members without a value,
// such as projectId, are left out.
constexpr const char* kRequest =
    R"({"intent":{"name":"Atlas"},"requestId":"r1","status":"pending","source":"pm_chat",)"
    R"("scope":"chat_thread","scopeId":"t1","requiredStep":"forvale_workspace_root",)"
    R"("workspaceRootState":"not_configured","continuationStatus":"pending",)"
    R"("createdAt":"c","updatedAt":"u"})";

// Checks three calls end to end: a scoped list, a list whose count is wrong and a cancel whose id
// needs encoding.
TEST_F(CreationRequestsOverTheBridge, ListsInTheViewFormRefusesABadCountAndCancelsByEncodedId) {
  Sandbox box;
  const std::filesystem::path routes = box.root() / "routes.json";
  const std::string request = kRequest;
  // Both lists contain one request. The scoped one says count 1, the other says count 2.
  write_file_atomically(
      routes,
      R"([{"method":"GET","path":"/project-creation-requests?scope=chat_thread","status":200,)"
      R"("body":{"status":"listed","requests":[)" +
          request + R"(],"count":1}},)" +
          R"({"method":"GET","path":"/project-creation-requests","status":200,)"
          R"("body":{"status":"listed","requests":[)" +
          request + R"(],"count":2}},)" +
          R"({"method":"POST","path":"/project-creation-requests/%C3%A9/cancel","status":200,)"
          R"("body":{"status":"not_found","message":"No such request."}}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  // Commands are sent only once the service is healthy, so a failure below is not a matter of
  // start-up timing.
  wait_healthy(*bridge);

  // The reply is kept as text because member order is lost once it is parsed.
  const std::string listed =
      bridge->call_line("list_project_creation_requests", {{"scope", "chat_thread"}});
  EXPECT_EQ(member_order(listed, "/result"),
            (std::vector<std::string>{"status", "requests", "count"}));
  // The service sends 11 members and the page gets 18: projectName takes the place of intent, and
  // the 7 absent ones, such as continuationError and resolvedAt, are still present.
  EXPECT_EQ(member_order(listed, "/result/requests/0"),
            (std::vector<std::string>{
                "requestId", "status", "source", "scope", "scopeId", "projectName", "requiredStep",
                "workspaceRootState", "continuationStatus", "continuationError",
                "continuationUpdatedAt", "projectId", "errorCode", "errorMessage", "createdAt",
                "updatedAt", "resolvedAt", "canceledAt"}));
  EXPECT_EQ(json::parse(listed)["result"]["requests"][0]["projectName"], "Atlas");

  // Without a scope the path has no query, so the second route answers: one request against a
  // count of 2.
  json miscounted = bridge->call("list_project_creation_requests");
  EXPECT_EQ(miscounted["ok"], false);
  EXPECT_EQ(miscounted["error"], "Caldermoss received an inconsistent project request list.");

  // U+00E9 is the bytes C3 A9 in UTF-8, hence %C3%A9 in the path. The reply has no request, and
  // the page sees null for it.
  json canceled = bridge->call("cancel_project_creation_request", {{"requestId", "\u00e9"}});
  EXPECT_EQ(canceled["ok"], true) << canceled.dump();
  EXPECT_EQ(canceled["result"],
            json::parse(R"({"status":"not_found","request":null,"message":"No such request."})"));

  // Stopping the app first means the request log is complete when it is read.
  stop_cleanly(child);
  std::vector<json> sent;
  for (const auto& r : box.requests()) {
    if (r.value("path", "").starts_with("/project-creation-requests"))
      sent.push_back(r);
  }
  // The miscounted list counts too: it was sent, and refused only when its reply came back.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["method"], "POST");
  EXPECT_EQ(sent[2]["path"], "/project-creation-requests/%C3%A9/cancel");
  EXPECT_EQ(sent[2]["body"], "{}");
}

}  // namespace
}  // namespace caldermoss::app_harness
