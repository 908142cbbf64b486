// An import of a local folder through the real application and the development agent service:
// the folder is picked, inspected and approved, and the copy the service then asks for becomes
// the new project, without the folder's secrets and without touching the folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../source_copy_worker/copy_fixture.hpp"
#include "../workflow_commands/fixture.hpp"
#include "app_harness/app_harness.hpp"
#include "digest/digest.hpp"
#include "git_fixture/git_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

namespace fs = std::filesystem;
using app_harness::Bridge;
using app_harness::Child;
using app_harness::Sandbox;
using json = nlohmann::ordered_json;

// The workflow replies and the copy event reuse the copy fixture's import id, because the grant
// used later comes from the same fixture and has to belong to the same import.
const std::string kImport = copy_fixture::kImport;
// One operation id per command. The inspect and approve ids also appear as sourceCompletionId in
// the scripted source-complete replies, so the reply at revision 3 names the inspection and the
// reply at revision 4 names the approval.
const std::string kChoose = "6b1c2d3e-4b5a-4c6d-8e7f-000000000001";
const std::string kInspect = "6b1c2d3e-4b5a-4c6d-8e7f-000000000002";
const std::string kApprove = "6b1c2d3e-4b5a-4c6d-8e7f-000000000003";
// Sent with the approval and expected back unchanged in the destination that reaches the service.
const std::string kWorkspaceRoot = "3a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// Kind, mode, size and content of everything below `root`, in path order.
std::string tree_checksum(const fs::path& root) {
  // Directory iteration has no guaranteed order, so the paths are collected and sorted first.
  // Without that, two calls on an untouched tree could give different text.
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  std::ostringstream out;
  for (const auto& p : paths) {
    // lstat describes a symbolic link itself and not its target. The modification time goes into
    // the line too, down to nanoseconds, so rewriting a file with the same bytes still changes the
    // result.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    out << fs::relative(p, root).string() << ' ' << st.st_mode << ' ' << st.st_size << ' '
        << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ';
    // Directories and links have no hash; their mode, size and time stand for them.
    if (S_ISREG(st.st_mode))
      out << digest::sha256_hex(test_support::read_file(p)).value();
    out << '\n';
  }
  return out.str();
}

// The envelope the service puts around a successful result. Tests see it again as the inner "ok",
// beside the outer "ok" of the bridge call.
json ok(json result) {
  return {{"ok", true}, {"result", std::move(result)}};
}

// The defaults fill replies that are scripted before the folder is picked. After the pick the test
// builds a second value from the ids the app really sent, in this member order.
struct Pick {
  std::string selection_ref = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  std::string generation = "0b1c2d3e-4b5a-4c6d-8e7f-000000000009";
};

// Used for both the view and the source half of a workflow reply, so the two cannot disagree about
// the selection.
json local_selection(const Pick& pick) {
  return {{"mode", "local"},
          {"selectionRef", pick.selection_ref},
          {"selectionRevision", 1},
          {"label", "widget"},
          {"reviewed", false}};
}

// The workflow at `revision` with the picked folder as source revision 1.
json workflow(std::uint64_t revision, const Pick& pick = {},
              std::optional<std::string> completed = std::nullopt) {
  // Starts from the shared fixture reply and overwrites the members that tie it to this import and
  // this pick.
  json r = workflow_fixture::reply(revision);
  r["view"]["status"]["importRef"] = kImport;
  // Every part that carries an import id and a source revision gets the same pair, so the reply
  // describes one import at source revision 1 throughout.
  for (const char* part : {"exploration", "source", "sourceOptions", "analysis"}) {
    r["view"][part]["importRef"] = kImport;
    r["view"][part]["sourceRevision"] = 1;
  }
  r["view"]["source"]["selection"] = local_selection(pick);
  r["view"]["source"]["availability"] = "selected";
  r["source"]["importRef"] = kImport;
  r["source"]["sourceRevision"] = 1;
  r["source"]["selection"] = local_selection(pick);
  // The generation is set in the source half and not in the view, unlike the selection, which is
  // set in both.
  r["source"]["nativeGeneration"] = pick.generation;
  r["sourceOperation"] = nullptr;
  // A default json value is null, so the member is present even when no operation has completed.
  r["sourceCompletionId"] = completed ? json(*completed) : json();
  r["suggestionReviewOperationId"] = nullptr;
  return r;
}

// Wraps a result as one scripted reply. A route takes a list of these, written in the order in
// which the workflow's revisions are reached.
json step(json result) {
  return {{"reply", ok(std::move(result))}};
}

// Runs the app as a child process in a sandbox and drives it over the bridge. The service's
// behaviour is set through files: imports.json for workflow steps, routes.json for fixed replies
// and events.jsonl for events. A test calls start() once, then act() for page commands, and reads
// what the service received through bodies() or raw_bodies().
class SourceStepsThroughTheApp : public app_harness::AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    // The folder holds one ordinary file and one environment file, so a copy that leaves out
    // secrets has exactly one file to take. It has no .git, which means a repository in the new
    // project was made by the import.
    folder_ = box.root() / "work" / "widget";
    fs::create_directories(folder_);
    test_support::write_file(folder_ / "a.txt", "a\n");
    test_support::write_file(folder_ / ".env", "TOKEN=secret\n");
    // The parent of the new project, open to its owner only. The project directory itself is not
    // created here, so whatever is found in it later came from the copy.
    fs::create_directories(box.root() / "projects");
    ::chmod((box.root() / "projects").c_str(), 0700);
  }
  // The child is empty if start() failed before launching it. It is stopped before the base class
  // tears down.
  void TearDown() override {
    if (child_)
      app_harness::stop_cleanly(*child_);
    AgentServiceTest::TearDown();
  }

  // Replaces the whole file in one move, so a running service cannot read half of it. As nothing
  // is merged, callers pass the earlier steps again together with the new ones.
  void script(const json& steps) {
    app_harness::write_file_atomically(box.root() / "imports.json", steps.dump());
  }

  // The files are written before the child starts, because its environment points to them. The
  // dialog file holds a single answer with a single path: the folder to pick.
  void start(const json& steps, const json& routes) {
    script(steps);
    app_harness::write_file_atomically(box.root() / "routes.json", routes.dump());
    app_harness::write_file_atomically(box.root() / "dialogs.json",
                                       json::array({json::array({folder_.string()})}).dump());
    // Opening in append mode creates the file if it is absent, so it exists, empty, before the
    // service is pointed at it.
    std::ofstream(box.root() / "events.jsonl", std::ios::app).flush();
    auto env =
        box.env(true, {"DEV_SIDECAR_IMPORTS=" + (box.root() / "imports.json").string(),
                       "DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string(),
                       "DEV_SIDECAR_EVENTS=" + (box.root() / "events.jsonl").string(),
                       "CALDERMOSS_TEST_DIALOG_ANSWERS=" + (box.root() / "dialogs.json").string()});
    child_.emplace(std::vector<std::string>{}, env);
    auto connected = Bridge::connect(box.socket(), *child_);
    // A failed ASSERT leaves only this function, which is why the test wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(connected.has_value()) << child_->stderr_text();
    bridge_.emplace(std::move(*connected));
    // Git runs through the runtime that setup installs on the first start.
    ASSERT_TRUE(test_support::eventually(
        [&] {
          const auto status = bridge_->call("get_runtime_setup_status");
          return status["ok"] == true && status["result"]["status"] == "ready";
        },
        std::chrono::seconds(90)));
  }

  // Sends one workflow action. The revision is the one the caller believes is current: 1 for the
  // pick, 2 for the inspection and 3 for the approval.
  json act(const std::string& operation, std::uint64_t revision, const std::string& action,
           json parameters = json::object()) {
    json args = {{"importRef", kImport},
                 {"expectedRevision", revision},
                 {"operationId", operation},
                 {"action", action}};
    // Parameters become members beside the fixed ones, not a nested object. One with the same name
    // as a fixed member would replace it.
    for (auto& [name, value] : parameters.items())
      args[name] = value;
    return bridge_->call("update_project_import_workflow", args);
  }

  // The bodies the agent service received on one workflow route, in order.
  std::vector<nlohmann::json> bodies(const std::string& route) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : box.requests()) {
      if (r.value("path", "") != "/project-imports/workflow/" + route)
        continue;
      // A body may be logged as text or as JSON already parsed; both end up as a parsed value.
      out.push_back(r["body"].is_string() ? nlohmann::json::parse(r["body"].get<std::string>())
                                          : r["body"]);
    }
    return out;
  }
  // Keeps the body as text for checks on member order, since nlohmann::json sorts members by name
  // when it parses.
  std::vector<std::string> raw_bodies(const std::string& route) const {
    std::vector<std::string> out;
    for (const auto& r : box.requests()) {
      if (r.value("path", "") == "/project-imports/workflow/" + route)
        out.push_back(r["body"].is_string() ? r["body"].get<std::string>() : r["body"].dump());
    }
    return out;
  }

  // Members are destroyed in reverse order, so the connection goes first, then the process, then
  // the sandbox both depend on.
  Sandbox box;
  fs::path folder_;
  std::optional<Child> child_;
  std::optional<Bridge> bridge_;
};

// Walks the workflow from revision 1 to 4: pick, inspect, approve, then the copy that the service
// requests through an event. The scripts are extended as the app reveals its ids, and the checks
// at the end cover the new project, the source folder and the final report.
TEST_F(SourceStepsThroughTheApp, AnApprovedFolderBecomesTheProjectWithoutItsSecrets) {
  const fs::path project = box.root() / "projects" / "app";
  json prepared = workflow_fixture::stored_source(1);
  prepared["importRef"] = kImport;
  // Only the replies that do not depend on the pick are known before it is made.
  json steps = {
      {"get", {step(workflow(2)), step(workflow(4))}},
      {"source-complete", {step(workflow(3, {}, kInspect)), step(workflow(4, {}, kApprove))}}};
  // source-prepare gets one fixed reply, so it needs no place in the step lists.
  const json routes = json::array({{{"method", "POST"},
                                    {"path", "/project-imports/workflow/source-prepare"},
                                    {"status", 200},
                                    {"body", ok({{"source", prepared}, {"replay", nullptr}})}}});
  ASSERT_NO_FATAL_FAILURE(start(steps, routes));
  // Taken after the app has started but before any command, so it covers the pick, the inspection
  // and the copy.
  const std::string before = tree_checksum(folder_);

  const json chosen = act(kChoose, 1, "choose_local");
  ASSERT_EQ(chosen["ok"], true) << chosen.dump();
  ASSERT_EQ(chosen["result"]["ok"], true) << chosen.dump();
  const auto selected = bodies("source-select");
  ASSERT_EQ(selected.size(), 1u);
  // Both ids are read from the request the app sent, as later replies must carry these and not the
  // defaults.
  Pick pick{selected[0]["input"]["action"]["selectionRef"],
            selected[0]["input"]["action"]["nativeGeneration"]};
  // Only the source half is returned here: at revision 2 for the inspection and at revision 3 for
  // the approval.
  steps["source-begin"] = {step(workflow(2, pick)["source"]), step(workflow(3, pick)["source"])};
  script(steps);

  const json inspected = act(kInspect, 2, "inspect", {{"selectedRef", nullptr}});
  ASSERT_EQ(inspected["ok"], true) << inspected.dump();
  ASSERT_EQ(inspected["result"]["ok"], true) << inspected.dump();
  const auto completions = bodies("source-complete");
  ASSERT_EQ(completions.size(), 1u);
  // This refers into the named vector above, which has to stay alive because the approval reads
  // inspectionRef through it.
  const auto& inspection = completions[0]["inspection"];
  ASSERT_EQ(inspection["status"], "ready") << inspection.dump();
  EXPECT_EQ(completions[0]["shutdownConfirmed"], true);
  EXPECT_TRUE(completions[0]["review"].is_null());
  // The inspection already reports that .env exists, before anything is approved.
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
  // Index 0 is the inspection's completion and index 1 the approval's; at() throws if the second
  // never arrived.
  const auto approval = bodies("source-complete").at(1);
  ASSERT_TRUE(approval["review"].is_object()) << approval.dump();
  // The folder has two files, a.txt and .env, and one entry is selected.
  EXPECT_EQ(approval["review"]["selected"]["entries"], 1) << approval.dump();
  EXPECT_EQ(approval["destination"],
            (nlohmann::json{{"projectName", "app"}, {"workspaceRootId", kWorkspaceRoot}}));
  // The order is checked on the raw text, and it is not alphabetical.
  EXPECT_EQ(app_harness::member_order(raw_bodies("source-complete").at(1), ""),
            (std::vector<std::string>{"importRef", "expectedRevision", "operationId",
                                      "sourceRevision", "inspection", "review", "shutdownConfirmed",
                                      "destination", "environmentFileCandidates"}));

  // The service grants the copy of that review and asks for it.
  json grant = copy_fixture::grant(project);
  grant["plan"]["sourceRevision"] = 1;
  grant["plan"]["phase"] = "copying";
  // Revision 4 is the state after the approval. Building it from the real pick gives the grant the
  // generation that the final report is checked against.
  grant["source"] = workflow(4, pick)["source"];
  grant["reviewRef"] = approval["review"]["reviewRef"];
  // The claim's reply must be in place before the event is appended, since the event is what sets
  // the copy going.
  steps["copy-claim"] = {{{"reply", ok(grant)}, {"echo", {"nativeGeneration"}}}};
  script(steps);
  // One JSON object per line. The temporary stream closes at the end of the statement, which
  // flushes the line to the file.
  std::ofstream(box.root() / "events.jsonl", std::ios::app)
      << json{{"type", "project.import.copy"},
              {"importRef", kImport},
              {"operationRef", copy_fixture::kOperation},
              {"stopRequested", false},
              {"recovery", false}}
             .dump()
      << '\n';
  // The copy runs in the background, so the test waits for its report before looking at the
  // project.
  ASSERT_TRUE(test_support::eventually([&] { return !bodies("copy-complete").empty(); },
                                       std::chrono::seconds(60)));

  EXPECT_EQ(test_support::read_file(project / ".git/HEAD"), "ref: refs/heads/main\n");
  // The log holds one subject line, so the import made a single commit.
  EXPECT_EQ(git_fixture::git(project, {"log", "--format=%s"}),
            "Capture imported project content\n");
  EXPECT_EQ(test_support::read_file(project / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(project / ".env"));
  // The copy's own record lies inside .git, outside the project's working files.
  EXPECT_TRUE(fs::is_regular_file(project / ".git/caldermoss-import-copy.json"));
  // Equal text means that no file was added, removed, rewritten or given another mode or
  // modification time.
  EXPECT_EQ(tree_checksum(folder_), before);

  const auto reports = raw_bodies("copy-complete");
  ASSERT_EQ(reports.size(), 1u);
  // Unlike the source-complete body, this one has its members in alphabetical order.
  EXPECT_EQ(app_harness::member_order(reports[0], ""),
            (std::vector<std::string>{"cleanupConfirmed", "error", "nativeGeneration", "nonce",
                                      "operationRef", "shutdownConfirmed", "source"}));
  const auto report = nlohmann::json::parse(reports[0]);
  EXPECT_TRUE(report["error"].is_null()) << reports[0];
  EXPECT_EQ(report["shutdownConfirmed"], true);
  EXPECT_EQ(report["nativeGeneration"], pick.generation);
  EXPECT_EQ(report["source"]["sourceKind"], "local_folder");
  // The command's output ends in a newline; the first 40 characters are the commit id alone.
  EXPECT_EQ(report["source"]["baselineSha"],
            git_fixture::git(project, {"rev-parse", "HEAD"}).substr(0, 40));
}

}  // namespace
}  // namespace caldermoss
