// A GitHub repository imported through the real application: the local GitHub answers the
// repository check, the development agent service reserves the copy and fetches the pinned commit
// from a real repository into the workspace the app made, and the copy becomes the project.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "git_fixture/git_fixture.hpp"
#include "github_fixture/github_fixture.hpp"
#include "import_app_fixture.hpp"

namespace caldermoss::import_app_fixture {
namespace {

class GithubImportThroughTheApp : public ImportThroughTheApp {
 protected:
  // The repository on the local GitHub, its main branch holding `files`.
  void upstream(const std::map<std::string, std::string>& files) {
    upstream_ = box.root() / "upstream";
    git_fixture::make_repository(upstream_, files);
    commit_ = git_fixture::git(upstream_, {"rev-parse", "HEAD"}).substr(0, 40);
    github_.repository("acme", "tools", 200,
                       github_fixture::repository_json("42", "Acme", "tools", "main", false));
    github_.references("acme", "tools", {{commit_, "refs/heads/main"}});
  }

  // The installed runtime's Git and GitHub client trust the local GitHub as well.
  void trust_the_local_github() {
    for (const auto& entry : fs::recursive_directory_iterator(box.data_dir())) {
      if (entry.path().filename() != "cacert.pem" || entry.path().parent_path().filename() != "ssl")
        continue;
      std::ofstream(entry.path(), std::ios::app) << test_support::read_file(github_.ca_file());
      trusted_ = true;
    }
  }

  json github_selection(const std::string& selection_ref, const std::string& label) const {
    return {{"mode", "github"},
            {"selectionRef", selection_ref},
            {"selectionRevision", 1},
            {"label", label},
            {"reviewed", false}};
  }
  // The workflow at `revision` with the repository as source revision 1.
  json github_workflow(std::uint64_t revision, const json& selection,
                       std::optional<std::string> completed = std::nullopt) const {
    json r = workflow(revision, {}, std::move(completed));
    r["view"]["source"]["selection"] = selection;
    r["source"]["selection"] = selection;
    r["source"]["suggestedGithubLocator"] = github_.locator("acme", "tools");
    // A repository is no folder this run holds.
    r["source"]["nativeGeneration"] = nullptr;
    return r;
  }

  // The app started and the repository chosen by its address, with the inspection scripted
  // next; `steps` keeps the import routes' script, `selection` the app's own pick. Call it
  // through ASSERT_NO_FATAL_FAILURE.
  void choose_repository(json& steps, json& selection) {
    // The test build's GitHub is the local one, by its own address.
    const std::string locator = github_.locator("acme", "tools");
    json prepared = workflow_fixture::stored_source(1);
    prepared["importRef"] = kImport;
    const json routes = json::array({{{"method", "POST"},
                                      {"path", "/project-imports/workflow/source-prepare"},
                                      {"status", 200},
                                      {"body", ok({{"source", prepared}, {"replay", nullptr}})}}});
    steps = {{"get", {step(workflow(2))}}};
    ASSERT_NO_FATAL_FAILURE(start(steps, routes,
                                  {"CALDERMOSS_TEST_GITHUB_HOSTS=" +
                                   std::string(std::getenv("CALDERMOSS_TEST_GITHUB_HOSTS"))}));
    trust_the_local_github();
    ASSERT_TRUE(trusted_);

    const json chosen = act(kChoose, 1, "github", {{"githubLocator", locator}});
    ASSERT_EQ(chosen["ok"], true) << chosen.dump();
    ASSERT_EQ(chosen["result"]["ok"], true) << chosen.dump();
    const auto selected = bodies("source-select");
    ASSERT_EQ(selected.size(), 1u);
    const auto& picked = selected[0]["input"]["action"];
    ASSERT_EQ(picked["mode"], "github") << selected[0].dump();
    ASSERT_TRUE(picked["label"].is_string()) << selected[0].dump();
    selection = github_selection(picked["selectionRef"], picked["label"].get<std::string>());

    steps["source-begin"] = {step(github_workflow(2, selection)["source"])};
    steps["source-complete"] = {step(github_workflow(3, selection, kInspect))};
    script(steps);
  }

  // The whole import as the page drives it: choice, inspection, approval (the copy reserved and
  // fetched by the agent service) and the copy into `project`.
  void import_approved(const fs::path& project) {
    const std::string locator = github_.locator("acme", "tools");
    json steps;
    json selection;
    ASSERT_NO_FATAL_FAILURE(choose_repository(steps, selection));

    // Inspection: the repository check against the local GitHub.
    const json inspected = act(kInspect, 2, "inspect", {{"selectedRef", nullptr}});
    ASSERT_EQ(inspected["ok"], true) << inspected.dump();
    ASSERT_EQ(inspected["result"]["ok"], true)
        << inspected.dump() << nlohmann::json(import_requests::paths(box)).dump();
    const auto inspection = bodies("source-complete").at(0)["inspection"];
    ASSERT_EQ(inspection["status"], "github_version") << inspection.dump();
    EXPECT_EQ(inspection["identity"]["capturedSha"], commit_);
    EXPECT_EQ(inspection["identity"]["repository"]["repositoryId"], "42");

    // Approval: the service reserves the copy and fetches the pinned commit into it.
    json approved_view = github_workflow(4, selection, kApprove);
    approved_view["view"]["sourceOptions"]["reviewedDestination"] = {
        {"projectName", "tools"}, {"workspaceRootId", kWorkspaceRoot}};
    steps["source-begin"].push_back(step(github_workflow(3, selection)["source"]));
    steps["source-complete"].push_back(
        {{"reply", ok(approved_view)},
         // The approval inspects the fetched tree again: the service shows that inspection.
         {"echo",
          {{{"member", "review"}, {"at", "/view/sourceOptions/review"}},
           {{"member", "inspection"}, {"at", "/view/sourceOptions/inspection"}}}}});
    json reservation = {{"operationRef", copy_fixture::kOperation},
                        {"nativeGeneration", nullptr},
                        {"nonce", copy_fixture::kNonce},
                        {"plan", copy_fixture::plan(project)}};
    reservation["plan"]["sourceRevision"] = 1;
    steps["github-reserve"] = {{{"reply", ok(reservation)}, {"echo", {"nativeGeneration"}}}};
    steps["copy-git"] = {{{"reply", ok({{"shutdownConfirmed", true}})},
                          {"fetch", {{"from", upstream_.string()}, {"ref", "main"}}}}};
    steps["action"] = {step(github_workflow(5, selection))};
    steps["get"].push_back(step(github_workflow(5, selection)));
    script(steps);
    const json approved = act(kApprove, 3, "approve_source",
                              {{"inspectionRef", inspection["inspectionRef"]},
                               {"contentChoice", "committed"},
                               {"prBase", nullptr},
                               {"entryRefs", json::array()},
                               {"projectName", "tools"},
                               {"workspaceRootId", kWorkspaceRoot}});
    ASSERT_EQ(approved["ok"], true)
        << approved.dump() << nlohmann::json(import_requests::paths(box)).dump()
        << import_requests::raw_bodies(box, "source-complete").back();
    ASSERT_EQ(approved["result"]["ok"], true)
        << approved.dump() << nlohmann::json(import_requests::paths(box)).dump();
    const auto reserved = bodies("github-reserve");
    ASSERT_EQ(reserved.size(), 1u);
    EXPECT_EQ(reserved[0]["inspectionRef"], inspection["inspectionRef"]);
    ASSERT_TRUE(reserved[0]["nativeGeneration"].is_string()) << reserved[0].dump();
    const auto fetched = bodies("copy-git");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0]["remote"]["selectedSha"], commit_);
    EXPECT_EQ(fetched[0]["sourcePath"], locator + ".git");
    EXPECT_EQ(fetched[0]["nativeGeneration"], reserved[0]["nativeGeneration"]);
    EXPECT_FALSE(fetched[0].dump().find("token") != std::string::npos);
    const auto approval = bodies("source-complete").at(1);
    ASSERT_TRUE(approval["review"].is_object()) << approval.dump();

    // The copy of that review, into the reserved directory.
    ASSERT_TRUE(copy_granted(steps, project, github_workflow(5, selection)["source"],
                             approval["review"]["reviewRef"]));
  }

  github_fixture::GithubFake github_;
  fs::path upstream_;
  std::string commit_;
  bool trusted_ = false;
};

TEST_F(GithubImportThroughTheApp, ApprovedReservedFetchedCopiedAndComplete) {
  upstream({{"a.txt", "a\n"}, {"src/main.c", "int main;\n"}});
  const fs::path project = box.root() / "projects" / "tools";
  ASSERT_NO_FATAL_FAILURE(import_approved(project));
  const auto report = bodies("copy-complete").at(0);
  ASSERT_TRUE(report["error"].is_null()) << report.dump();
  EXPECT_EQ(report["source"]["sourceKind"], "github");
  EXPECT_EQ(report["source"]["baselineSha"], commit_);
  EXPECT_EQ(git_fixture::git(project, {"rev-parse", "HEAD"}).substr(0, 40), commit_);
  EXPECT_EQ(test_support::read_file(project / "src" / "main.c"), "int main;\n");
  EXPECT_TRUE(fs::is_regular_file(project / ".git/caldermoss-import-copy.json"));
  EXPECT_EQ(git_fixture::git(project, {"status", "--porcelain", "--ignored"}), "");

  const auto path = [](const char* route) {
    return std::string(import_requests::kWorkflow) + route;
  };
  EXPECT_EQ(import_requests::paths(box),
            (std::vector<std::string>{
                path("source-prepare"), path("source-select"), path("get"),
                // inspection
                path("source-begin"), path("source-complete"),
                // approval: the copy is reserved and fetched before the review is reported
                path("source-begin"), path("github-reserve"), path("copy-git"),
                path("source-complete"), path("action"), path("get"),
                // the copy
                path("copy-claim"), path("copy-complete")}));
}

// GitHub shows the repository but refuses to list it to Git. Git then ends without reaping the
// helper it started, which has ended as well; this process adopts that helper and keeps it
// unreaped, as a slow init would.
TEST_F(GithubImportThroughTheApp, ARefusedListingBlocksTheInspectionAndTheAppStillQuitsCleanly) {
  github_.repository("acme", "tools", 200,
                     github_fixture::repository_json("42", "Acme", "tools", "main", false));
  github_.https().reply("GET", "/acme/tools.git/info/refs?service=git-upload-pack", 404);
  json steps;
  json selection;
  ASSERT_NO_FATAL_FAILURE(choose_repository(steps, selection));

  const auto asked = std::chrono::steady_clock::now();
  const json inspected = act(kInspect, 2, "inspect", {{"selectedRef", nullptr}});
  ASSERT_EQ(inspected["ok"], true) << inspected.dump();
  // Well within the ten seconds the run would give a process of its group to end.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
  ASSERT_FALSE(github_.git_requests().empty());
  const auto completed = bodies("source-complete");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["shutdownConfirmed"], true) << completed[0].dump();
  const auto& inspection = completed[0]["inspection"];
  ASSERT_EQ(inspection["status"], "blocked") << inspection.dump();
  EXPECT_EQ(inspection["blocker"]["code"], "dependency_unavailable");
  EXPECT_EQ(inspection["blocker"]["message"],
            "GitHub could not be reached. Try again when the connection is available.");

  bridge_.reset();
  ASSERT_NO_FATAL_FAILURE(app_harness::stop_cleanly(*child_));
  child_.reset();
}

// The agent service fetches history only: a tracked .env stays in that history, and the copy
// leaves the file out and commits its own baseline on top of the pinned commit.
TEST_F(GithubImportThroughTheApp, ATrackedEnvironmentFileStaysInTheHistoryAndOutOfTheCopy) {
  upstream({{"a.txt", "a\n"}, {".env", "TOKEN=x\n"}});
  const fs::path project = box.root() / "projects" / "tools";
  ASSERT_NO_FATAL_FAILURE(import_approved(project));
  const auto report = bodies("copy-complete").at(0);
  ASSERT_TRUE(report["error"].is_null()) << report.dump();
  const std::string baseline = report["source"]["baselineSha"];
  EXPECT_EQ(git_fixture::git(project, {"rev-parse", "HEAD"}).substr(0, 40), baseline);
  EXPECT_EQ(git_fixture::git(project, {"rev-parse", "HEAD^"}).substr(0, 40), commit_);
  EXPECT_EQ(test_support::read_file(project / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(project / ".env"));
  EXPECT_EQ(git_fixture::git(project, {"ls-files"}), "a.txt\n");
  EXPECT_EQ(git_fixture::git(project, {"show", commit_ + ":.env"}), "TOKEN=x\n");
  EXPECT_EQ(git_fixture::git(project, {"status", "--porcelain", "--ignored"}), "");
}

}  // namespace
}  // namespace caldermoss::import_app_fixture
