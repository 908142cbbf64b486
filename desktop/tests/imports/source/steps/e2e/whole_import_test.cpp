// One import from the folder dialog to the opened project through the real application: the
// folder is chosen, inspected and approved, the copy follows the approval, and "finish" goes to
// the agent service only once the copy on disk checks out.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "git_fixture/git_fixture.hpp"
#include "import_app_fixture.hpp"

namespace caldermoss::import_app_fixture {
namespace {

using WholeImportThroughTheApp = ImportThroughTheApp;

// Operations of their own for the two steps this test adds to the fixture's choose, inspect and
// approve.
const std::string kFinish = "6b1c2d3e-4b5a-4c6d-8e7f-000000000004";
const std::string kEnvironment = "6b1c2d3e-4b5a-4c6d-8e7f-000000000005";

std::string workflow_path(const char* route) {
  return std::string(import_requests::kWorkflow) + route;
}

// The service's revision goes up by one with each action it accepts, and the actions name the
// revision they start from: the choice 1, the inspection 2, the approval 3, the copy start 4 and
// the finish 5, which ends at 6. The number given to workflow() in a scripted reply is therefore
// the one the next action must expect.
TEST_F(WholeImportThroughTheApp, AChosenFolderIsInspectedApprovedCopiedAndFinished) {
  const fs::path project = box.root() / "projects" / "app";
  json prepared = workflow_fixture::stored_source(1);
  prepared["importRef"] = kImport;
  const json routes = json::array({{{"method", "POST"},
                                    {"path", workflow_path("source-prepare")},
                                    {"status", 200},
                                    {"body", ok({{"source", prepared}, {"replay", nullptr}})}}});
  // The service's answers are added as the import goes on and the app's own values are known.
  json steps = {{"get", {step(workflow(2))}}};
  ASSERT_NO_FATAL_FAILURE(start(steps, routes));
  const std::string before = tree_checksum(folder_);

  // Choice: the dialog answers with the folder.
  const json chosen = act(kChoose, 1, "choose_local");
  ASSERT_EQ(chosen["ok"], true) << chosen.dump();
  ASSERT_EQ(chosen["result"]["ok"], true) << chosen.dump();
  // Comparing the whole list also shows that prepare was asked once and carried no further
  // members.
  EXPECT_EQ(bodies("source-prepare"), (std::vector<nlohmann::json>{{{"importRef", kImport},
                                                                    {"expectedRevision", 1},
                                                                    {"operationId", kChoose},
                                                                    {"mode", "local"}}}));
  const auto selected = bodies("source-select");
  ASSERT_EQ(selected.size(), 1u);
  const auto& input = selected[0]["input"];
  EXPECT_EQ(input["importRef"], kImport);
  EXPECT_EQ(input["expectedRevision"], 1);
  EXPECT_EQ(input["operationId"], kChoose);
  // The source has had no selection yet, so its revision is 0 and the pick is number 1.
  EXPECT_EQ(input["sourceRevision"], 0);
  EXPECT_EQ(input["action"]["kind"], "select_source");
  EXPECT_EQ(input["action"]["mode"], "local");
  EXPECT_EQ(input["action"]["label"], "widget");
  EXPECT_EQ(input["action"]["selectionRevision"], 1);
  // The service gets a reference to the folder, never its path.
  EXPECT_EQ(selected[0].dump().find(folder_.string()), std::string::npos);
  // Both values are the app's own, so they can be known only now; the replies scripted below
  // repeat them.
  const Pick pick{input["action"]["selectionRef"], input["action"]["nativeGeneration"]};

  // Inspection.
  steps["source-begin"] = {step(workflow(2, pick)["source"])};
  steps["source-complete"] = {step(workflow(3, pick, kInspect))};
  script(steps);
  const json inspected = act(kInspect, 2, "inspect", {{"selectedRef", nullptr}});
  ASSERT_EQ(inspected["ok"], true) << inspected.dump();
  ASSERT_EQ(inspected["result"]["ok"], true) << inspected.dump();
  const auto inspection = bodies("source-complete").at(0)["inspection"];
  ASSERT_EQ(inspection["status"], "ready") << inspection.dump();

  // Approval. The service keeps the inspection and the review it is sent and shows them, so the
  // app follows the approval with the copy.
  json approved_view = workflow(4, pick, kApprove);
  approved_view["view"]["sourceOptions"]["inspection"] = inspection;
  approved_view["view"]["sourceOptions"]["reviewedDestination"] = {
      {"projectName", "app"}, {"workspaceRootId", kWorkspaceRoot}};
  steps["source-begin"].push_back(step(workflow(3, pick)["source"]));
  // The review does not exist yet when this reply is written, since the app makes it during the
  // approval. The echo entry therefore tells the service to copy the request's review member to
  // that place in the reply.
  steps["source-complete"].push_back(
      {{"reply", ok(approved_view)},
       {"echo", {{{"member", "review"}, {"at", "/view/sourceOptions/review"}}}}});
  // Answers the start_copy which the app sends by itself after the approval; the get that follows
  // shows revision 5 as well.
  steps["action"] = {step(workflow(5, pick))};
  steps["get"].push_back(step(workflow(5, pick)));
  script(steps);
  const json approved = act(kApprove, 3, "approve_source",
                            {{"inspectionRef", inspection["inspectionRef"]},
                             {"contentChoice", "selected_files"},
                             {"prBase", nullptr},
                             {"entryRefs", json::array()},
                             {"allChanges", true},
                             {"projectName", "app"},
                             {"workspaceRootId", kWorkspaceRoot}});
  ASSERT_EQ(approved["ok"], true) << approved.dump();
  ASSERT_EQ(approved["result"]["ok"], true) << approved.dump();
  const auto approval = bodies("source-complete").at(1);
  ASSERT_TRUE(approval["review"].is_object()) << approval.dump();
  EXPECT_EQ(approval["review"]["selected"]["entries"], 1) << approval.dump();
  // Each source step is begun and completed from the revision the app saw, under its own
  // operation and this run's generation.
  const auto begun = bodies("source-begin");
  const auto completed = bodies("source-complete");
  ASSERT_EQ(begun.size(), 2u);
  ASSERT_EQ(completed.size(), 2u);
  const nlohmann::json destination = {{"projectName", "app"}, {"workspaceRootId", kWorkspaceRoot}};
  // What differs between the two steps. The inspection names neither an earlier inspection nor a
  // destination, the approval names both, and a missing value is sent as null rather than left
  // out.
  const struct {
    std::string operation;
    std::uint64_t revision;
    const char* action;
    nlohmann::json inspection_ref;
    nlohmann::json destination;
  } runs[] = {{kInspect, 2, "inspect", nullptr, nullptr},
              {kApprove, 3, "approve_source", inspection["inspectionRef"], destination}};
  // The steps ran one after the other, so entry i of both lists belongs to run i.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& run = runs[i];
    // The raw body is used for the order, which parsing into nlohmann::json loses by sorting the
    // keys.
    EXPECT_EQ(app_harness::member_order(raw_bodies("source-begin")[i], ""),
              (std::vector<std::string>{"importRef", "expectedRevision", "operationId", "owner",
                                        "action", "inspectionRef", "destination"}));
    // The boot value cannot be foretold, so the owner is checked by its parts and then put into
    // the expected body as received. The comparison still covers the other members and fails on an
    // extra one.
    nlohmann::json owner = begun[i]["owner"];
    EXPECT_EQ(owner["generation"], pick.generation) << run.action;
    EXPECT_TRUE(owner["boot"].is_string()) << run.action;
    EXPECT_EQ(begun[i], (nlohmann::json{{"importRef", kImport},
                                        {"expectedRevision", run.revision},
                                        {"operationId", run.operation},
                                        {"owner", owner},
                                        {"action", run.action},
                                        {"inspectionRef", run.inspection_ref},
                                        {"destination", run.destination}}));
    EXPECT_EQ(app_harness::member_order(raw_bodies("source-complete")[i], ""),
              (std::vector<std::string>{
                  "importRef", "expectedRevision", "operationId", "sourceRevision", "inspection",
                  "review", "shutdownConfirmed", "destination", "environmentFileCandidates"}));
    EXPECT_EQ(completed[i]["importRef"], kImport) << run.action;
    // The same revision as at the begin: beginning a step does not move the import on, completing
    // it does, as the reply at revision 3 to the inspection begun at 2 shows.
    EXPECT_EQ(completed[i]["expectedRevision"], run.revision) << run.action;
    EXPECT_EQ(completed[i]["operationId"], run.operation) << run.action;
    // Still 1 in both steps, because inspecting and approving do not choose a new source.
    EXPECT_EQ(completed[i]["sourceRevision"], 1) << run.action;
    EXPECT_EQ(completed[i]["shutdownConfirmed"], true) << run.action;
    EXPECT_EQ(completed[i]["destination"], run.destination) << run.action;
    // The folder holds a .env file.
    EXPECT_EQ(completed[i]["environmentFileCandidates"], "present") << run.action;
  }
  EXPECT_TRUE(completed[0]["review"].is_null());
  EXPECT_EQ(approval["review"]["inspectionRef"], inspection["inspectionRef"]);

  // The test never asks for start_copy. The app sends it once, with the approval's operation id
  // and the revision 4 that the approval's reply showed, and the text comparison fixes the member
  // order too.
  EXPECT_EQ(raw_bodies("action"), (std::vector<std::string>{json{
                                      {"importRef", kImport},
                                      {"expectedRevision", 4},
                                      {"operationId", kApprove},
                                      {"action", "start_copy"},
                                      {"projectName", "app"},
                                      {"workspaceRootId",
                                       kWorkspaceRoot}}.dump()}));

  // The copy: the service grants the copy of that review and asks for it.
  ASSERT_TRUE(
      copy_granted(steps, project, workflow(5, pick)["source"], approval["review"]["reviewRef"]));
  const auto report = bodies("copy-complete").at(0);
  ASSERT_TRUE(report["error"].is_null()) << report.dump();
  EXPECT_EQ(report["source"]["baselineSha"],
            git_fixture::git(project, {"rev-parse", "HEAD"}).substr(0, 40));
  EXPECT_EQ(test_support::read_file(project / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(project / ".env"));

  // The environment step reads the folder's own .env, which the copy left out, once.
  const json originals = {{"importRef", kImport},
                          {"expectedRevision", 5},
                          {"sourceRevision", 1},
                          {"operationId", kEnvironment},
                          {"origin", "project"}};
  const json read = bridge_->call("inspect_project_import_environment", originals);
  ASSERT_EQ(read["ok"], true) << read.dump();
  ASSERT_EQ(read["result"]["ok"], true) << read.dump();
  const json& found = read["result"]["result"]["inspection"];
  ASSERT_EQ(found["files"].size(), 1u) << found.dump();
  ASSERT_EQ(found["keys"].size(), 1u) << found.dump();
  EXPECT_EQ(found["keys"][0]["key"], "TOKEN");
  EXPECT_EQ(found["keys"][0]["fileRef"], found["files"][0]["fileRef"]);
  EXPECT_EQ(found["keys"][0]["comparison"], "absent");
  // Searches the whole serialized reply, so the text would be found in whichever member it turned
  // up.
  EXPECT_EQ(read.dump().find("secret"), std::string::npos);
  // The same arguments a second time. The originals are open to one reading, so the bridge call is
  // answered but the step is refused, and the user is sent to choose the files by hand.
  const json again = bridge_->call("inspect_project_import_environment", originals);
  ASSERT_EQ(again["ok"], true) << again.dump();
  // Parsed anew into nlohmann::json, so that the comparison does not depend on member order.
  EXPECT_EQ(nlohmann::json::parse(again["result"].dump()),
            (nlohmann::json{{"ok", false},
                            {"error",
                             {{"code", "source_changed"},
                              {"message",
                               "The original files couldn\u2019t be checked. Use Add a "
                               "file\u2026 to choose them."},
                              {"nextAction", "review_environment"}}}}));

  // Finish: the service shows the copy it was told of, the app checks it on disk and forwards
  // the finish, and the service answers with the opened project.
  json copied = workflow(5, pick);
  // The copy shown is the source the app reported, baselineSha included, so what the app finds on
  // disk can match it.
  copied["copy"] = report["source"];
  copied["view"]["copied"] = true;
  json opened = copied;
  // The revision is repeated in these parts of the reply, so all of them go from 5 to 6 together;
  // one left behind would make the reply contradict itself.
  for (json* part :
       {&opened["view"]["status"], &opened["view"]["exploration"], &opened["view"]["source"],
        &opened["view"]["sourceOptions"], &opened["view"]["analysis"], &opened["source"]})
    (*part)["revision"] = 6;
  opened["view"]["status"]["status"] = "activated";
  steps["get"].push_back(step(copied));
  steps["action"].push_back(step(opened));
  script(steps);
  const std::string finished = bridge_->call_line(
      "update_project_import_workflow", ImportThroughTheApp::action_args(kFinish, 5, "finish"));
  const json shown = json::parse(finished);
  ASSERT_EQ(shown["ok"], true) << finished;
  ASSERT_EQ(shown["result"]["ok"], true) << finished;
  // The caller gets the view alone, as the service sent it, without the copy and source beside it.
  EXPECT_EQ(shown["result"]["result"], opened["view"]) << finished;
  // Entry 0 was start_copy. The finish reaches the service as the very text the caller's arguments
  // make.
  EXPECT_EQ(raw_bodies("action").at(1),
            ImportThroughTheApp::action_args(kFinish, 5, "finish").dump());

  // The list is complete and in order, so an extra, missing or early request fails here. The
  // second environment reading stops before environment-inspection, and the finish reads the
  // import with get before it sends its action.
  EXPECT_EQ(
      import_requests::paths(box),
      (std::vector<std::string>{
          // choice
          workflow_path("source-prepare"), workflow_path("source-select"), workflow_path("get"),
          // inspection
          workflow_path("source-begin"), workflow_path("source-complete"),
          // approval and the copy that follows it
          workflow_path("source-begin"), workflow_path("source-complete"), workflow_path("action"),
          workflow_path("get"), workflow_path("copy-claim"), workflow_path("copy-complete"),
          // the environment step reading the originals, twice
          "/project-imports/environment-native-authority", "/project-imports/environment",
          "/project-imports/environment-native-authority",
          "/project-imports/environment-inspection",
          "/project-imports/environment-native-authority", "/project-imports/environment",
          // finish
          workflow_path("get"), workflow_path("action")}));
  // Once after the choice, once after start_copy and once before the finish, each with the import
  // reference alone.
  EXPECT_EQ(bodies("get"), std::vector<nlohmann::json>(3, {{"importRef", kImport}}));

  // The check left the copy as it was, and the chosen folder was never touched.
  EXPECT_EQ(git_fixture::git(project, {"status", "--porcelain", "--ignored"}), "");
  // Still the single commit of the copy: the finish adds none.
  EXPECT_EQ(git_fixture::git(project, {"log", "--format=%s"}),
            "Capture imported project content\n");
  EXPECT_EQ(tree_checksum(folder_), before);
}

}  // namespace
}  // namespace caldermoss::import_app_fixture
