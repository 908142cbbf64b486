// Reading, requesting and reviewing an import's environment through the real `app`: each command
// sends the agent service its input as the record it was read into, answers only with a view of
// the import it asked about, and lets go of files a review no longer needs.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNotAccepted = "The import input was not accepted.";
constexpr const char* kUnconfirmed =
    "Environment information could not be confirmed. Review the request and try again.";
constexpr const char* kImport = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kOther = "7a2d3b4c-5e6f-4a71-9b8c-0d1e2f3a4b5c";
constexpr const char* kOperation = "9c4d5e6f-7081-4c92-b0d1-2f3a4b5c6d7e";
constexpr const char* kConfiguration = "1d2e3f40-5162-4738-89a0-b1c2d3e4f506";

// An environment view as the agent service shows it.
Json view(const char* import_ref, Json inspection = nullptr) {
  return {{"importRef", import_ref},
          {"revision", 3},
          {"sourceRevision", 2},
          {"baselineSha", std::string(40, 'a')},
          {"proposal",
           {{"ref", "d0000000-0000-4000-8000-000000000003"},
            {"revision", 1},
            {"digest", std::string(64, 'a')}}},
          {"environmentRevision", 0},
          {"workflowUpdate", nullptr},
          {"state", "needs_review"},
          {"leads", Json::array()},
          {"environmentFileCandidates", nullptr},
          {"inspection", std::move(inspection)},
          {"configuration", nullptr},
          {"request", nullptr},
          {"receipt", nullptr},
          {"pendingSaveOperationId", nullptr},
          {"blocker", nullptr},
          {"canReview", true},
          {"canRequest", false},
          {"canResume", false},
          {"canReconcile", false}};
}

Json route(const std::string& action, Json body, int times = 0) {
  Json r = {{"method", "POST"},
            {"path", "/project-imports/" + action},
            {"status", 200},
            {"body", std::move(body)}};
  if (times > 0)
    r["times"] = times;
  return r;
}

Json ok(Json result) {
  return {{"ok", true}, {"result", std::move(result)}};
}

// The same JSON, whatever the order of members.
nlohmann::json plain(const Json& value) {
  return nlohmann::json::parse(value.dump());
}

// A view as the app answers it: members without a value are left out.
nlohmann::json answered(Json view) {
  for (const char* optional : {"environmentFileCandidates", "workflowUpdate"}) {
    if (view[optional].is_null())
      view.erase(optional);
  }
  return plain(ok(std::move(view)));
}

Json request_input() {
  return {{"importRef", kImport},
          {"expectedRevision", 3},
          {"sourceRevision", 2},
          {"operationId", kOperation},
          {"configurationRef", kConfiguration},
          {"requirementIds", Json::array()}};
}

Json review_input(bool defer_all) {
  Json in = {{"importRef", kImport},
             {"expectedRevision", 3},
             {"sourceRevision", 2},
             {"operationId", kOperation},
             {"proposalRevision", 1}};
  if (defer_all)
    in["deferAll"] = true;
  in["inspectionRef"] = nullptr;
  in["orderedFileRefs"] = Json::array();
  in["decisions"] = Json::array();
  in["manualRequirements"] = Json::array();
  return in;
}

class EnvironmentCommands : public AgentServiceTest {
 protected:
  // Call it through ASSERT_NO_FATAL_FAILURE: a failed start leaves no bridge.
  void start(const Json& routes, const Json& dialog_answers = Json::array()) {
    this->routes(routes);
    write_file_atomically(box.root() / "dialogs.json", dialog_answers.dump());
    child_.emplace(std::vector<std::string>{},
                   box.env(true, {"DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string(),
                                  "CALDERMOSS_TEST_DIALOG_ANSWERS=" +
                                      (box.root() / "dialogs.json").string()}));
    auto connected = Bridge::connect(box.socket(), *child_);
    ASSERT_TRUE(connected.has_value()) << child_->stderr_text();
    bridge_.emplace(std::move(*connected));
    wait_healthy(*bridge_);
  }
  void routes(const Json& routes) {
    write_file_atomically(box.root() / "routes.json", routes.dump());
  }
  void TearDown() override {
    if (child_)
      stop_cleanly(*child_);
    AgentServiceTest::TearDown();
  }

  // The bodies of one environment action, exactly as sent.
  std::vector<std::string> sent(const std::string& action) const {
    std::vector<std::string> out;
    for (const auto& r : box.requests()) {
      if (r.value("path", std::string()) == "/project-imports/" + action)
        out.push_back(r["body"].is_string() ? r["body"].get<std::string>() : r["body"].dump());
    }
    return out;
  }
  Json call(const char* command, const Json& args) {
    return Json::parse(bridge_->call_line(command, args));
  }

  Sandbox box;
  std::optional<Child> child_;
  std::optional<Bridge> bridge_;
};

TEST_F(EnvironmentCommands, InputThatIsNotTheRecordIsRefusedAndNothingIsSent) {
  ASSERT_NO_FATAL_FAILURE(start(Json::array()));
  Json extra_review = review_input(true);
  extra_review["orderedFileRefs"] = Json::array({"not-a-ref"});
  Json request_extra = request_input();
  request_extra["extra"] = 1;
  const struct {
    const char* command;
    Json args;
  } cases[] = {
      {"get_project_import_environment", {{"importRef", kImport}, {"extra", 1}}},
      {"get_project_import_environment", {{"importRef", "not-a-uuid"}}},
      {"get_project_import_environment", Json::object()},
      {"request_project_import_environment", request_extra},
      {"request_project_import_environment",
       [] {
         Json in = request_input();
         in["expectedRevision"] = 0;
         return in;
       }()},
      {"save_project_import_environment_review", extra_review},
      // Deferring everything leaves nothing else to say.
      {"save_project_import_environment_review",
       [] {
         Json in = review_input(true);
         in["inspectionRef"] = kOperation;
         return in;
       }()},
  };
  for (const auto& c : cases) {
    const Json answer = call(c.command, c.args);
    EXPECT_EQ(answer["ok"], false) << c.command << ' ' << c.args.dump();
    EXPECT_EQ(answer["error"], kNotAccepted) << c.command << ' ' << c.args.dump();
  }
  for (const char* action : {"environment", "environment-request", "environment-review"})
    EXPECT_TRUE(sent(action).empty()) << action;
}

TEST_F(EnvironmentCommands, AnswersAreTheAskedImportsOnly) {
  const Json refusal = {{"ok", false},
                        {"error",
                         {{"code", "request_conflict"},
                          {"message", "The import changed. Review it again."},
                          {"nextAction", "review_environment"}}}};
  ASSERT_NO_FATAL_FAILURE(start(Json::array({
      route("environment", ok(view(kImport)), 1),
      route("environment", ok(view(kOther)), 1),
      route("environment-request", ok(view(kImport)), 1),
      route("environment-request", refusal, 1),
      route("environment-request", ok(view(kOther)), 1),
  })));

  const Json read = call("get_project_import_environment", {{"importRef", kImport}});
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(plain(read["result"]), answered(view(kImport)));
  const std::string asked = Json{{"importRef", kImport}}.dump();
  EXPECT_EQ(sent("environment"), std::vector<std::string>{asked});
  const Json elsewhere = call("get_project_import_environment", {{"importRef", kImport}});
  EXPECT_EQ(elsewhere["ok"], false);
  EXPECT_EQ(elsewhere["error"], kUnconfirmed);

  // The page's members in any order go out as the record's, in its own order.
  Json scrambled = Json::object();
  for (const char* name : {"requirementIds", "operationId", "configurationRef", "sourceRevision",
                           "expectedRevision", "importRef"})
    scrambled[name] = request_input()[name];
  const Json requested = call("request_project_import_environment", scrambled);
  ASSERT_EQ(requested["ok"], true) << requested.dump();
  EXPECT_EQ(plain(requested["result"]), answered(view(kImport)));
  ASSERT_EQ(sent("environment-request").size(), 1u);
  EXPECT_EQ(sent("environment-request")[0], request_input().dump());

  // The service's own refusal is the answer, as it came.
  const Json refused = call("request_project_import_environment", request_input());
  ASSERT_EQ(refused["ok"], true) << refused.dump();
  EXPECT_EQ(plain(refused["result"]), plain(refusal));
  const Json other = call("request_project_import_environment", request_input());
  EXPECT_EQ(other["ok"], false);
  EXPECT_EQ(other["error"], kUnconfirmed);
}

TEST_F(EnvironmentCommands, AReviewDeferringEverythingLetsGoOfTheInspectedFiles) {
  const auto project = box.root() / "project";
  std::filesystem::create_directories(project);
  write_file_atomically(project / ".env", "API_KEY=abc123\n");
  ASSERT_NO_FATAL_FAILURE(
      start(Json::array(), Json::array({Json::array({(project / ".env").string()})})));
  const Json inspected = call("inspect_project_import_environment", {{"importRef", kImport},
                                                                     {"expectedRevision", 3},
                                                                     {"sourceRevision", 2},
                                                                     {"operationId", kOperation}});
  ASSERT_EQ(inspected["result"]["ok"], true) << inspected.dump();
  const Json inspection = inspected["result"]["result"]["inspection"];
  ASSERT_TRUE(inspection.is_object());

  // The service takes each review and shows the inspection it holds.
  routes(Json::array({route("environment-review", ok(view(kImport, inspection)))}));
  const Json kept = call("save_project_import_environment_review", review_input(false));
  ASSERT_EQ(kept["result"]["ok"], true) << kept.dump();
  EXPECT_EQ(plain(kept["result"]["result"]["inspection"]), plain(inspection))
      << "nothing was deferred";
  EXPECT_EQ(sent("environment-review").at(0), review_input(false).dump());

  const Json deferred = call("save_project_import_environment_review", review_input(true));
  ASSERT_EQ(deferred["result"]["ok"], true) << deferred.dump();
  EXPECT_TRUE(deferred["result"]["result"]["inspection"].is_null()) << deferred.dump();
  EXPECT_EQ(sent("environment-review").at(1), review_input(true).dump());
  // Released for good: the next view no longer shows the files either.
  const Json again = call("save_project_import_environment_review", review_input(false));
  EXPECT_TRUE(again["result"]["result"]["inspection"].is_null()) << again.dump();
}

TEST_F(EnvironmentCommands, ASuspendedRequestStopsTheImportsEnvironmentWork) {
  const Json refusal = {{"ok", false},
                        {"error",
                         {{"code", "request_conflict"},
                          {"message", "The request changed. Review it again."},
                          {"nextAction", "review_environment"}}}};
  ASSERT_NO_FATAL_FAILURE(start(Json::array({route("environment-suspend", refusal, 1),
                                             route("environment-suspend", ok(view(kImport)))}),
                                Json::array({nullptr})));
  const Json suspend = {{"importRef", kImport},         {"expectedRevision", 3},
                        {"sourceRevision", 2},          {"operationId", kOperation},
                        {"requestRef", kConfiguration}, {"expectedRequestRevision", 1}};
  const Json inspect = {{"importRef", kImport},
                        {"expectedRevision", 3},
                        {"sourceRevision", 2},
                        {"operationId", kOperation}};

  // Refused by the service: nothing changes here, and the import's files can still be chosen.
  const Json refused = call("suspend_project_import_environment_request", suspend);
  ASSERT_EQ(refused["ok"], true) << refused.dump();
  EXPECT_EQ(plain(refused["result"]), plain(refusal));
  const Json chosen = call("inspect_project_import_environment", inspect);
  EXPECT_EQ(chosen["result"]["ok"], true) << chosen.dump();

  const Json suspended = call("suspend_project_import_environment_request", suspend);
  ASSERT_EQ(suspended["ok"], true) << suspended.dump();
  EXPECT_EQ(plain(suspended["result"]), answered(view(kImport)));
  EXPECT_EQ(sent("environment-suspend"), std::vector<std::string>(2, suspend.dump()));
  // The import is stopped for the rest of the run.
  const Json after = call("inspect_project_import_environment", inspect);
  EXPECT_EQ(after["ok"], false) << after.dump();
  EXPECT_EQ(after["error"], kUnconfirmed);
}

}  // namespace
}  // namespace caldermoss::app_harness
