// Finishing an import through the real app: the copy on disk is checked with the runtime the app
// installed before the action goes to the agent service.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../../../../runtime/e2e/runtime_setup_e2e.hpp"
#include "../../../workflow_commands/fixture.hpp"
#include "../../steps/e2e/import_requests.hpp"
#include "../acquire/folder_copy_fixture.hpp"
#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

namespace fs = std::filesystem;
namespace copies = imports::source_copy_acquire;
namespace folder = copies::folder_copy_fixture;
namespace wf = workflow_fixture;
using wf::Json;

Json route(const char* path, const Json& body, int times) {
  return Json{
      {"method", "POST"}, {"path", path}, {"status", 200}, {"body", body}, {"times", times}};
}

class FinishThroughTheApp : public AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    make_copy();
  }
  void TearDown() override {
    bridge_.reset();
    if (child_)
      stop_cleanly(*child_);
    AgentServiceTest::TearDown();
  }

  // A copy of a small folder made as the copy worker makes it, for the workflow's import.
  void make_copy() {
    const fs::path source = box_.root() / "source";
    folder::put(source / "a.txt", "a\n");
    fs::create_directories(box_.root() / "projects");
    folder::FolderReview review(source, runtime_tree_);
    // The import and source revision the workflow shows.
    review.source_.import_ref = wf::kImport;
    review.source_.source_revision = 1;
    review.approve("a.txt");
    auto plan = folder::plan_for(project());
    plan.importRef = wf::kImport;
    plan.sourceRevision = 1;
    auto copy = copies::acquire(folder::grant_for(std::move(plan)), review, folder::control());
    ASSERT_TRUE(copy) << copy.error().user_text();
    copy_ = Json::parse(copy->write().value());
  }
  fs::path project() const { return box_.root() / "projects" / "demo"; }

  // The workflow shows the copy (as get, then as the action's reply once it is open).
  void start(int gets) {
    Json copied = wf::reply_with_selection();
    copied["copy"] = copy_;
    Json opened = copied;
    for (Json* part :
         {&opened["view"]["status"], &opened["view"]["exploration"], &opened["view"]["source"],
          &opened["view"]["sourceOptions"], &opened["view"]["analysis"], &opened["source"]})
      (*part)["revision"] = 4;
    opened["view"]["status"]["status"] = "activated";
    write_file_atomically(
        box_.root() / "routes.json",
        Json::array({route("/project-imports/workflow/get", wf::envelope(copied), gets),
                     route("/project-imports/workflow/action", wf::envelope(opened), 1)})
            .dump());
    child_.emplace(
        std::vector<std::string>{},
        box_.env(true, {"DEV_SIDECAR_ROUTES=" + (box_.root() / "routes.json").string()}));
    auto connected = Bridge::connect(box_.socket(), *child_);
    ASSERT_TRUE(connected.has_value()) << child_->stderr_text();
    bridge_.emplace(std::move(*connected));
    // The check's Git comes from the runtime the app installs from its embedded bundle; once
    // that is ready, the agent service runs on it and answers.
    const nlohmann::json ready = wait_setup_status(*bridge_, is_ready, setup_gave_up);
    ASSERT_TRUE(is_ready(ready)) << ready.dump();
  }

  Json finish() {
    // Read in the order written, so a comparison also holds the members' order.
    const Json answer = Json::parse(
        bridge_->call_line("update_project_import_workflow", {{"importRef", wf::kImport},
                                                              {"expectedRevision", 3},
                                                              {"operationId", wf::kOperation},
                                                              {"action", "finish"}}));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["result"];
  }

  // The workflow requests the agent service received, by path, once it has logged `count`: it
  // may log a request after answering it.
  std::vector<std::string> workflow_paths(std::size_t count) const {
    EXPECT_TRUE(test_support::eventually([&] { return logged_paths().size() >= count; }));
    return logged_paths();
  }
  std::vector<std::string> logged_paths() const { return import_requests::paths(box_); }

  Sandbox box_;
  git_fixture::RuntimeTree runtime_tree_;
  Json copy_;
  std::optional<Child> child_;
  std::optional<Bridge> bridge_;
};

TEST_F(FinishThroughTheApp, AVerifiedCopyIsFinished) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  const Json shown = finish();
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_EQ(shown["result"]["status"]["status"], "activated");
  EXPECT_EQ(workflow_paths(2), (std::vector<std::string>{"/project-imports/workflow/get",
                                                         "/project-imports/workflow/action"}));
  for (const auto& r : box_.requests()) {
    if (r.value("path", "") == "/project-imports/workflow/action") {
      EXPECT_EQ(Json::parse(r["body"].get<std::string>()), (Json{{"importRef", wf::kImport},
                                                                 {"expectedRevision", 3},
                                                                 {"operationId", wf::kOperation},
                                                                 {"action", "finish"}}));
    }
  }
  // The check left nothing behind in the copy.
  EXPECT_EQ(git_fixture::git(project(), {"status", "--porcelain", "--ignored"}), "");
}

TEST_F(FinishThroughTheApp, ACopyChangedOnDiskIsNotFinished) {
  test_support::write_file(project() / "a.txt", "edited\n");
  ASSERT_NO_FATAL_FAILURE(start(2));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Json refused = finish();
    EXPECT_EQ(refused,
              (Json{{"ok", false},
                    {"error",
                     {{"code", "source_changed"},
                      {"message",
                       "The copied files or commit changed before the project opened. Restore "
                       "the reviewed copy or start a new import."},
                      {"nextAction", "resolve_blocker"}}}}))
        << attempt;
  }
  EXPECT_EQ(workflow_paths(2), std::vector<std::string>(2, "/project-imports/workflow/get"));
}

}  // namespace
}  // namespace caldermoss::app_harness
