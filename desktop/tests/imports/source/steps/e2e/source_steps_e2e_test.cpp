// An import of a local folder through the real application and the development agent service:
// the folder is picked, inspected and approved, and the copy the service then asks for becomes
// the new project, without the folder's secrets and without touching the folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "git_fixture/git_fixture.hpp"
#include "import_app_fixture.hpp"
#include "test_support/churn.hpp"

namespace caldermoss::import_app_fixture {
namespace {

using SourceStepsThroughTheApp = ImportThroughTheApp;

// The service's replies are scripted by route and used up in order; only source-prepare has a
// fixed route. The test plays each user action with the revision the service last showed (1, 2, 3)
// and reads what the app sent before it goes on, since later replies have to repeat values the app
// made itself.
TEST_F(SourceStepsThroughTheApp, AnApprovedFolderBecomesTheProjectWithoutItsSecrets) {
  const fs::path project = box.root() / "projects" / "app";
  json prepared = workflow_fixture::stored_source(1);
  prepared["importRef"] = kImport;
  // Only the replies that do not depend on the pick are known before it is made.
  json steps = {
      {"get", {step(workflow(2)), step(workflow(4))}},
      {"source-complete", {step(workflow(3, {}, kInspect)), step(workflow(4, {}, kApprove))}}};
  // A null replay means the service has no earlier answer for this operation, so the app goes on
  // to the folder dialog instead of taking a stored selection.
  const json routes = json::array({{{"method", "POST"},
                                    {"path", "/project-imports/workflow/source-prepare"},
                                    {"status", 200},
                                    {"body", ok({{"source", prepared}, {"replay", nullptr}})}}});
  ASSERT_NO_FATAL_FAILURE(start(steps, routes));
  const std::string before = tree_checksum(folder_);

  const json chosen = act(kChoose, 1, "choose_local");
  ASSERT_EQ(chosen["ok"], true) << chosen.dump();
  // The outer ok says the bridge call was answered, the inner one that the import step itself
  // succeeded. A refused step has the first true and the second false, so both are checked.
  ASSERT_EQ(chosen["result"]["ok"], true) << chosen.dump();
  const auto selected = bodies("source-select");
  ASSERT_EQ(selected.size(), 1u);
  // The selection reference and the generation are made by the app during the pick. They are taken
  // from its source-select request because the replies scripted from here on must name the same
  // pick.
  Pick pick{selected[0]["input"]["action"]["selectionRef"],
            selected[0]["input"]["action"]["nativeGeneration"]};
  steps["source-begin"] = {step(workflow(2, pick)["source"]), step(workflow(3, pick)["source"])};
  script(steps);

  const json inspected = act(kInspect, 2, "inspect", {{"selectedRef", nullptr}});
  ASSERT_EQ(inspected["ok"], true) << inspected.dump();
  ASSERT_EQ(inspected["result"]["ok"], true) << inspected.dump();
  const auto completions = bodies("source-complete");
  ASSERT_EQ(completions.size(), 1u);
  const auto& inspection = completions[0]["inspection"];
  ASSERT_EQ(inspection["status"], "ready") << inspection.dump();
  EXPECT_EQ(completions[0]["shutdownConfirmed"], true);
  EXPECT_TRUE(completions[0]["review"].is_null());
  EXPECT_EQ(completions[0]["environmentFileCandidates"], "present");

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
  // Entry 0 is the inspection's completion and entry 1 the approval's; at() throws if the second
  // was never sent.
  const auto approval = bodies("source-complete").at(1);
  ASSERT_TRUE(approval["review"].is_object()) << approval.dump();
  // The one entry is a.txt: the .env is reported as a candidate above but is not selected for the
  // copy.
  EXPECT_EQ(approval["review"]["selected"]["entries"], 1) << approval.dump();
  EXPECT_EQ(approval["destination"],
            (nlohmann::json{{"projectName", "app"}, {"workspaceRootId", kWorkspaceRoot}}));
  // Order is read from the raw text, because a parsed nlohmann::json object keeps its keys sorted
  // and would hide a change.
  EXPECT_EQ(app_harness::member_order(raw_bodies("source-complete").at(1), ""),
            (std::vector<std::string>{"importRef", "expectedRevision", "operationId",
                                      "sourceRevision", "inspection", "review", "shutdownConfirmed",
                                      "destination", "environmentFileCandidates"}));

  // The service grants the copy of that review and asks for it.
  ASSERT_TRUE(
      copy_granted(steps, project, workflow(4, pick)["source"], approval["review"]["reviewRef"]));

  EXPECT_EQ(test_support::read_file(project / ".git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(git_fixture::git(project, {"log", "--format=%s"}),
            "Capture imported project content\n");
  EXPECT_EQ(test_support::read_file(project / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(project / ".env"));
  EXPECT_TRUE(fs::is_regular_file(project / ".git/caldermoss-import-copy.json"));
  EXPECT_EQ(tree_checksum(folder_), before);

  const auto reports = raw_bodies("copy-complete");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(app_harness::member_order(reports[0], ""),
            (std::vector<std::string>{"cleanupConfirmed", "error", "nativeGeneration", "nonce",
                                      "operationRef", "shutdownConfirmed", "source"}));
  const auto report = nlohmann::json::parse(reports[0]);
  EXPECT_TRUE(report["error"].is_null()) << reports[0];
  EXPECT_EQ(report["shutdownConfirmed"], true);
  EXPECT_EQ(report["nativeGeneration"], pick.generation);
  EXPECT_EQ(report["source"]["sourceKind"], "local_folder");
  // rev-parse prints the 40 hex digits and a newline, which substr drops.
  EXPECT_EQ(report["source"]["baselineSha"],
            git_fixture::git(project, {"rev-parse", "HEAD"}).substr(0, 40));
}

// An approved folder copied while another import, an editor's autosave or a sync client makes
// and removes entries in the Projects folder every few microseconds.
class CopyBesideOthers : public ImportThroughTheApp {
 protected:
  // approve_folder's own assertions return only from that function, so the macro is needed to end
  // SetUp when one fails.
  void SetUp() override {
    ImportThroughTheApp::SetUp();
    ASSERT_NO_FATAL_FAILURE(approve_folder(steps_, pick_, approval_));
  }

  fs::path projects() const { return box.root() / "projects"; }

  // True once the copy was reported; `claims` as for copy_granted.
  bool copied(std::size_t claims) {
    // Works on entries next to app, never on app itself, and lasts until this function returns, so
    // the whole copy runs beside it.
    test_support::EntriesComeAndGo others(
        {projects() / "autosave-1", projects() / "autosave-2", projects() / ".sync-lock"});
    const bool reported = copy_granted(steps_, projects() / "app", workflow(4, pick_)["source"],
                                       approval_["review"]["reviewRef"], claims);
    RecordProperty("entriesMadeAndRemoved", std::to_string(others.changes()));
    return reported;
  }

  // Filled by approve_folder in SetUp and used by copied: the reply script so far, the app's pick
  // and the approval it sent.
  json steps_;
  Pick pick_;
  nlohmann::json approval_;
};

TEST_F(CopyBesideOthers, TheCopyIsMadeAllTheSame) {
  ASSERT_TRUE(copied(1)) << nlohmann::json(import_requests::paths(box)).dump();
  const auto report = bodies("copy-complete").at(0);
  EXPECT_TRUE(report["error"].is_null()) << report.dump();
  EXPECT_EQ(report["source"]["sourceKind"], "local_folder") << report.dump();
  EXPECT_EQ(test_support::read_file(projects() / "app" / "a.txt"), "a\n");
  // No output means the working tree matches the commit, so no neighbour's entry got into the
  // copy.
  EXPECT_EQ(git_fixture::git(projects() / "app", {"status", "--porcelain"}), "");
}

// The chosen folder is the source, whose every change is still seen: an approved file edited
// since the approval refuses the copy.
TEST_F(CopyBesideOthers, AFileEditedInTheFolderSinceItsApprovalRefusesTheCopy) {
  // Comes after SetUp approved the folder and before the copy is asked for, so the approved review
  // no longer fits the file.
  test_support::write_file(folder_ / "a.txt", "edited\n");
  // True says only that the copy was reported. The refusal is in the report, where source is null
  // and error is set, the reverse of a copy that worked.
  ASSERT_TRUE(copied(2)) << nlohmann::json(import_requests::paths(box)).dump();
  const auto report = bodies("copy-complete").at(0);
  EXPECT_TRUE(report["source"].is_null()) << report.dump();
  EXPECT_EQ(report["error"]["code"], "source_changed") << report.dump();
  EXPECT_EQ(report["error"]["message"], "The source changed. Inspect and review it again.")
      << report.dump();
  EXPECT_FALSE(fs::exists(projects() / "app"));
}

}  // namespace
}  // namespace caldermoss::import_app_fixture
