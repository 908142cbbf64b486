// The workflow commands through the real `app` over the headless window bridge, with the
// development agent service answering as scripted and the folder dialog answering from a file.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "fixture.hpp"

namespace caldermoss::app_harness {
namespace {

using workflow_fixture::Json;
namespace fx = workflow_fixture;

// These come back as plain text in the outer error when the call itself fails. A refusal the page
// can act on instead arrives inside a successful call, with code, message and next action.
constexpr const char* kNotAccepted = "The import input was not accepted.";
constexpr const char* kUnconfirmed = "Import information could not be confirmed.";

// The "times" member is written only for a positive count. Giving several routes the same path and
// a count of 1 lets a test script successive replies.
Json route(const char* path, const Json& body, int times = 0) {
  Json r{{"method", "POST"}, {"path", path}, {"status", 200}, {"body", body}};
  if (times > 0)
    r["times"] = times;
  return r;
}

class WorkflowOverTheBridge : public BridgedAppTest {
 protected:
  // Call it through ASSERT_NO_FATAL_FAILURE: a failed start leaves no bridge.
  void start(const Json& routes, const Json& dialog_answers = Json::array()) {
    // Both files must exist before the app starts, because it is given just their paths through
    // the environment.
    write_file_atomically(routes_file(), routes.dump());
    write_file_atomically(answers_file(), dialog_answers.dump());
    start_bridged({"DEV_SIDECAR_ROUTES=" + routes_file().string(),
                   "CALDERMOSS_TEST_DIALOG_ANSWERS=" + answers_file().string()});
  }

  std::filesystem::path routes_file() const { return box.root() / "routes.json"; }
  std::filesystem::path answers_file() const { return box.root() / "dialogs.json"; }
  // "path body" of every import request the agent service received, in order.
  std::vector<std::string> import_requests() const {
    std::vector<std::string> out;
    for (const auto& r : box.requests()) {
      // Requests to other paths are skipped, so unrelated traffic from the app does not disturb
      // the counts. A request without a body is kept, with an empty string after the space.
      if (r.contains("path") && r["path"].get<std::string>().starts_with("/project-imports"))
        out.push_back(r["path"].get<std::string>() + " " + r.value("body", std::string()));
    }
    return out;
  }
};

TEST_F(WorkflowOverTheBridge, GetAnswersTheViewOrOneOfItsFixedTexts) {
  // The timestamp has the right layout but names 30 February, so a check of its form alone would
  // let it through.
  Json bad_time = fx::reply_with_selection();
  bad_time["view"]["activity"] = fx::activity("2026-02-30T10:00:00Z");
  Json missing = fx::reply();
  missing["view"].erase("continuation");
  // A refusal of the right shape whose message is one character over the 500 allowed. The app must
  // not pass it on as it is.
  const Json refusal{{"ok", false},
                     {"error",
                      {{"code", "not_found"},
                       {"message", std::string(501, 'm')},
                       {"nextAction", "choose_source"}}}};
  // Answered in turn: the ready view, then three replies that must not be used.
  ASSERT_NO_FATAL_FAILURE(
      start(Json::array({route("/project-imports/workflow/get", fx::envelope(fx::reply()), 1),
                         route("/project-imports/workflow/get", fx::envelope(bad_time), 1),
                         route("/project-imports/workflow/get", fx::envelope(missing), 1),
                         route("/project-imports/workflow/get", refusal, 1)})));

  for (const Json& args : {Json::object(), Json{{"importRef", "not-an-import"}},
                           Json{{"importRef", fx::kImport}, {"extra", true}}}) {
    const Json refused = bridge_->call("get_project_import_workflow", args);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], kNotAccepted) << args.dump();
  }
  // Bad arguments are stopped before the agent service is asked. This also leaves the four
  // single-use replies untouched, so the next call really gets the ready view.
  EXPECT_TRUE(import_requests().empty());

  // Keeps the raw line as well, because the order of members is checked on the text.
  const std::string line =
      bridge_->call_line("get_project_import_workflow", {{"importRef", fx::kImport}});
  const Json answer = Json::parse(line);
  ASSERT_EQ(answer["ok"], true) << line;
  // The service sent a whole reply, but the page receives just the view from it, in the same
  // envelope.
  EXPECT_EQ(answer["result"], fx::envelope(fx::view()));
  // In the path, the first "result" belongs to the bridge answer and the second to the envelope
  // inside it.
  EXPECT_EQ(member_order(line, "/result/result"),
            (std::vector<std::string>{
                "status", "implementation", "origin", "projectId", "exploration",
                "suggestionDecision", "source", "sourceOptions", "copied", "analysis", "activity",
                "draft", "environment", "environmentDecision", "followUp", "continuation"}));

  // The labels follow the order of the scripted routes, since each call uses up one reply. Three
  // different faults must give the same fixed text.
  for (const char* what : {"bad timestamp", "missing member", "over-long message"}) {
    const Json unconfirmed =
        bridge_->call("get_project_import_workflow", {{"importRef", fx::kImport}});
    EXPECT_EQ(unconfirmed["error"], kUnconfirmed) << what;
  }
  const std::string body = Json{{"importRef", fx::kImport}}.dump();
  // One good call and three unconfirmed ones make four requests, so an unusable reply is not
  // fetched again.
  EXPECT_EQ(import_requests(),
            std::vector<std::string>(4, "/project-imports/workflow/get " + body));
}

// Follows one command through its failures and then its success. The same call is repeated, and
// the scripted dialog answers decide the outcome, so the order of the calls must match the order
// of those answers.
TEST_F(WorkflowOverTheBridge, AFreshFolderIsRequestedPreparedSelectedAndShown) {
  const std::filesystem::path folder = box.root() / "work" / "widget";
  std::filesystem::create_directories(folder);
  const std::filesystem::path private_folder = box.data_dir() / "inside";
  std::filesystem::create_directories(private_folder);
  // The name is 161 characters, one more than a source label may have.
  const std::filesystem::path long_name = box.root() / "work" / std::string(161, 'n');
  std::filesystem::create_directories(long_name);
  const Json receipt{{"importRef", fx::kImport}, {"revision", 1},
                     {"created", true},          {"status", "waiting"},
                     {"stage", "source"},        {"nextAction", "choose_source"},
                     {"uiRef", fx::kUi}};
  Json preflight_source = fx::stored_source(1);
  // The dialog is cancelled, then given a folder inside the application's data, one whose name is
  // too long, then a real one.
  ASSERT_NO_FATAL_FAILURE(
      start(Json::array({route("/project-imports/request", fx::envelope(receipt)),
                         route("/project-imports/workflow/source-prepare",
                               fx::envelope({{"source", preflight_source}, {"replay", nullptr}})),
                         route("/project-imports/workflow/get", fx::envelope(fx::reply(2)))}),
            Json::array({nullptr, Json::array({private_folder.string()}),
                         Json::array({long_name.string()}), Json::array({folder.string()})})));
  const Json choose{{"action", "choose_new_local"}, {"operationId", fx::kOperation}};

  // Neither a fresh-folder choice nor an action: refused before any dialog.
  Json extra = choose;
  extra["label"] = "x";
  Json version_zero = choose;
  // The third group starts with 0 where the UUID version belongs, so this operation id is refused
  // although its layout is right.
  version_zero["operationId"] = "11111111-1111-0111-8111-111111111111";
  // If one of these calls opened a dialog, it would use up a scripted answer and shift the outcome
  // of the steps that follow.
  for (const Json& args : {Json::object(), extra, version_zero}) {
    const Json answer = bridge_->call("update_project_import_workflow", args);
    EXPECT_EQ(answer["error"], kNotAccepted) << args.dump();
  }

  // Cancelling is no error: both levels report ok and the inner result is null.
  const std::string cancelled = bridge_->call_line("update_project_import_workflow", choose);
  EXPECT_NE(cancelled.find(R"("ok":true,"result":{"ok":true,"result":null})"), std::string::npos)
      << cancelled;
  EXPECT_TRUE(import_requests().empty());

  const Json refused = bridge_->call("update_project_import_workflow", choose);
  // The outer ok is true because the command ran; the refusal of the folder is in the inner
  // result, where the page finds its code and message.
  ASSERT_EQ(refused["ok"], true) << refused.dump();
  EXPECT_EQ(refused["result"]["ok"], false);
  EXPECT_EQ(refused["result"]["error"]["code"], "unsafe_path");
  EXPECT_EQ(refused["result"]["error"]["message"],
            "Choose an existing project outside Forvale’s private data and credential stores.");
  EXPECT_TRUE(import_requests().empty());

  const Json unnamed = Json::parse(bridge_->call_line("update_project_import_workflow", choose));
  EXPECT_EQ(unnamed["result"],
            (Json{{"ok", false},
                  {"error",
                   {{"code", "invalid_input"},
                    {"message", "Choose a folder or repository with a supported name."},
                    {"nextAction", "choose_source"}}}}));
  // A folder refused for its name has not created an import either: nothing is requested until a
  // usable folder has been picked.
  EXPECT_TRUE(import_requests().empty());

  const Json shown = Json::parse(bridge_->call_line("update_project_import_workflow", choose));
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  // The scripted workflow/get reply was built for revision 2, so matching view(2) shows that the
  // page gets the state fetched after the selection.
  EXPECT_EQ(shown["result"], fx::envelope(fx::view(2)));

  const std::vector<std::string> sent = import_requests();
  // The earlier calls sent nothing, so these four requests all come from the last one: request,
  // source-prepare, source-select and get.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0],
            "/project-imports/request " +
                Json({{"input", {{"sourceKind", "local_folder"}}}, {"operationId", fx::kOperation}})
                    .dump());
  // The expected revision 1 and the import reference come from the receipt that answered the first
  // request, and the operation id is the page's own, used again.
  EXPECT_EQ(sent[1],
            "/project-imports/workflow/source-prepare " + Json({{"expectedRevision", 1},
                                                                {"importRef", fx::kImport},
                                                                {"mode", "local"},
                                                                {"operationId", fx::kOperation}})
                                                              .dump());
  // The pick is the folder's name under a fresh reference, tied to this run's generation.
  const Json select = Json::parse(sent[2].substr(sent[2].find(' ') + 1));
  EXPECT_TRUE(sent[2].starts_with("/project-imports/workflow/source-select "));
  const Json& input = select["input"];
  EXPECT_EQ(input["importRef"], fx::kImport);
  EXPECT_EQ(input["expectedRevision"], 1);
  EXPECT_EQ(input["operationId"], fx::kOperation);
  EXPECT_EQ(input["sourceRevision"], 0);
  EXPECT_EQ(input["action"]["kind"], "select_source");
  EXPECT_EQ(input["action"]["label"], "widget");
  EXPECT_EQ(input["action"]["mode"], "local");
  EXPECT_EQ(input["action"]["selectionRevision"], 1);
  // Only the type is checked, because the value differs from run to run.
  EXPECT_TRUE(input["action"]["nativeGeneration"].is_string());
  // The selection carries the label "widget" but must not contain the folder's full path anywhere
  // in its body.
  EXPECT_EQ(select.dump().find(folder.string()), std::string::npos);
  EXPECT_EQ(sent[3], "/project-imports/workflow/get " + Json({{"importRef", fx::kImport}}).dump());
}

}  // namespace
}  // namespace caldermoss::app_harness
