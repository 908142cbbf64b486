// A copy whose application was killed once the copy was made but before the import service
// heard of it: after a restart the service either has the app resume the copy, which is checked
// again and reported as it was, or discard it, which removes what the copy made and nothing that
// was added or changed in the project since. The chosen folder is never touched.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "git_fixture/git_fixture.hpp"
#include "import_app_fixture.hpp"

namespace caldermoss::import_app_fixture {
namespace {

class CopyAfterAKill : public ImportThroughTheApp {
 protected:
  fs::path projects() const { return box.root() / "projects"; }
  fs::path project() const { return projects() / "app"; }
  std::string operation_dir() const {
    return std::string(".caldermoss-copy-") + copy_fixture::kOperation + ".pending";
  }

  // Every path below the projects folder, with a trailing slash for a directory.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(projects())) {
      const std::string relative = fs::relative(entry.path(), projects()).string();
      // The copy's own Git repository is its content, checked below by Git itself.
      if (relative.starts_with("app/.git/"))
        continue;
      out.push_back(relative + (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // What the app keeps in its private import root.
  std::vector<std::string> private_files() const {
    std::vector<std::string> out;
    const fs::path root = box.data_dir() / "project-imports-native" / "copy";
    for (const auto& entry : fs::recursive_directory_iterator(root))
      out.push_back(fs::relative(entry.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The copy is made and promoted; its report never gets an answer because the app is killed
  // while it waits for one, and the agent service with it.
  void killed_while_reporting(json& steps, Pick& pick) {
    nlohmann::json approval;
    ASSERT_NO_FATAL_FAILURE(approve_folder(steps, pick, approval));
    folder_before_ = tree_checksum(folder_);
    steps["copy-complete"] = {{{"reply", ok({{"accepted", true}})}, {"delayMs", 30000}}};
    ASSERT_TRUE(copy_granted(steps, project(), workflow(4, pick)["source"],
                             approval["review"]["reviewRef"]));
    ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
    ASSERT_TRUE(child_->wait(std::chrono::seconds(30)).has_value());
    bridge_.reset();
    child_.reset();
    for (pid_t service : app_harness::agent_services_of(::getpid())) {
      ::kill(service, SIGKILL);
      ::waitpid(service, nullptr, 0);
    }
    copied_ = bodies("copy-complete").at(0)["source"];
    ASSERT_TRUE(copied_.is_object());
    EXPECT_EQ(files(), made()) << "the killed run leaves its promoted copy and its scratch";
    // The review the killed run held kept its inspection workspace.
    private_before_ = private_files();
    ASSERT_EQ(private_before_.size(), 3u);
    EXPECT_TRUE(private_before_[0].starts_with("inspection-"));
  }

  // What a finished, promoted copy leaves: the project and the operation directory that proves
  // whose it is.
  std::vector<std::string> made() const {
    const std::string op = operation_dir();
    return {op + "/",
            op + "/complete.json",
            op + "/git-workspace.json",
            op + "/home/",
            op + "/owner.json",
            op + "/tmp/",
            op + "/tree-entries.json",
            "app/",
            "app/.git/",
            "app/a.txt"};
  }

  // The next launch; the service asks again for the copy, as a recovery or to discard it, and
  // grants it once more when the app reads the grant again before settling a failure.
  void restarted(json& steps, const Pick& pick, bool discard) {
    const std::size_t reported = bodies("copy-complete").size();
    const json routes = json::array();
    // The new agent service says only what it says now: the killed run's copy event is not
    // written again, which would start a second copy task beside the recovery.
    std::ofstream(box.root() / "events.jsonl", std::ios::trunc).close();
    ASSERT_NO_FATAL_FAILURE(start(steps, routes));
    json grant = copy_fixture::grant(project());
    grant["plan"]["sourceRevision"] = 1;
    grant["plan"]["phase"] = "copying";
    grant["source"] = workflow(4, pick)["source"];
    grant["recovery"] = !discard;
    grant["discard"] = discard;
    const json claim = {{"reply", ok(grant)}, {"echo", {"nativeGeneration"}}};
    steps["copy-claim"].push_back(claim);
    steps["copy-claim"].push_back(claim);
    steps["copy-complete"].push_back(step({{"accepted", true}}));
    script(steps);
    send_event({{"type", "project.import.copy"},
                {"importRef", kImport},
                {"operationRef", copy_fixture::kOperation},
                {"stopRequested", false},
                {"recovery", !discard}});
    ASSERT_TRUE(test_support::eventually(
        [&] { return bodies("copy-complete").size() == reported + 1; }, std::chrono::seconds(60)))
        << nlohmann::json(import_requests::paths(box)).dump();
  }

  std::string folder_before_;
  std::vector<std::string> private_before_;
  nlohmann::json copied_;
};

TEST_F(CopyAfterAKill, AResumedCopyIsCheckedAgainAndReportedAsItWasMade) {
  json steps;
  Pick pick;
  ASSERT_NO_FATAL_FAILURE(killed_while_reporting(steps, pick));
  ASSERT_NO_FATAL_FAILURE(restarted(steps, pick, false));

  const auto report = bodies("copy-complete").at(1);
  EXPECT_TRUE(report["error"].is_null()) << report.dump();
  EXPECT_EQ(report["source"], copied_);
  EXPECT_EQ(report["shutdownConfirmed"], true);
  EXPECT_EQ(report["cleanupConfirmed"], false);
  EXPECT_EQ(bodies("copy-settlement").size(), 1u) << "the service settled its side first";
  EXPECT_EQ(files(), made());
  EXPECT_EQ(git_fixture::git(project(), {"status", "--porcelain", "--ignored"}), "");
  EXPECT_EQ(git_fixture::git(project(), {"log", "--format=%s"}),
            "Capture imported project content\n");
  // The check's own workspace is gone again, and so is the one the killed run left.
  EXPECT_EQ(private_files(), std::vector<std::string>{});
  EXPECT_EQ(tree_checksum(folder_), folder_before_);
}

TEST_F(CopyAfterAKill, ADiscardedCopyLeavesNothingOfIt) {
  json steps;
  Pick pick;
  ASSERT_NO_FATAL_FAILURE(killed_while_reporting(steps, pick));
  ASSERT_NO_FATAL_FAILURE(restarted(steps, pick, true));

  const auto report = bodies("copy-complete").at(1);
  EXPECT_TRUE(report["source"].is_null()) << report.dump();
  EXPECT_EQ(report["error"]["code"], "cancelled") << report.dump();
  EXPECT_EQ(report["shutdownConfirmed"], true);
  EXPECT_EQ(report["cleanupConfirmed"], true);
  // The grant was read again before anything was removed.
  EXPECT_EQ(bodies("copy-claim").size(), 3u);
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_EQ(private_files(), std::vector<std::string>{}) << "the killed run's workspace is gone";
  EXPECT_EQ(tree_checksum(folder_), folder_before_);
}

TEST_F(CopyAfterAKill, ADiscardKeepsWhatTheUserAddedOrChangedInTheProject) {
  json steps;
  Pick pick;
  ASSERT_NO_FATAL_FAILURE(killed_while_reporting(steps, pick));
  // While nobody has heard of the copy yet, the user works in the project folder.
  fs::create_directories(project() / "notes");
  test_support::write_file(project() / "notes" / "todo.txt", "mine\n");
  test_support::write_file(project() / "later.txt", "mine too\n");
  ASSERT_NO_FATAL_FAILURE(restarted(steps, pick, true));

  const auto report = bodies("copy-complete").at(1);
  EXPECT_EQ(report["error"]["code"], "cancelled") << report.dump();
  EXPECT_EQ(report["shutdownConfirmed"], true);
  EXPECT_EQ(report["cleanupConfirmed"], true);
  // The copy's file and its repository are gone, the user's files and their folder stay.
  EXPECT_EQ(files(), (std::vector<std::string>{"app/", "app/later.txt", "app/notes/",
                                               "app/notes/todo.txt"}));
  EXPECT_FALSE(fs::exists(project() / ".git"));
  EXPECT_EQ(test_support::read_file(project() / "notes" / "todo.txt"), "mine\n");
  EXPECT_NE(child_->stderr_text().find("Kept what was added or changed in the project folder "
                                       "since the import copy was made"),
            std::string::npos)
      << child_->stderr_text();
  EXPECT_EQ(tree_checksum(folder_), folder_before_);
}

TEST_F(CopyAfterAKill, ADiscardKeepsACopiedFileTheUserEdited) {
  json steps;
  Pick pick;
  ASSERT_NO_FATAL_FAILURE(killed_while_reporting(steps, pick));
  test_support::write_file(project() / "a.txt", "edited by the user\n");
  ASSERT_NO_FATAL_FAILURE(restarted(steps, pick, true));

  EXPECT_EQ(bodies("copy-complete").at(1)["cleanupConfirmed"], true);
  EXPECT_EQ(files(), (std::vector<std::string>{"app/", "app/a.txt"}));
  EXPECT_EQ(test_support::read_file(project() / "a.txt"), "edited by the user\n");
  EXPECT_FALSE(fs::exists(project() / ".git"));
}

// A repository's copy killed while the agent service copies its history: the copy has no record
// of completion, so a resumption finds nothing to resume and removes it like a discard.
class CopyKilledMidway : public CopyAfterAKill {
 protected:
  void SetUp() override {
    CopyAfterAKill::SetUp();
    git_fixture::git(folder_, {"init", "-q", "-b", "main"});
    git_fixture::git(folder_, {"add", "a.txt"});
    git_fixture::git(folder_, {"commit", "-q", "-m", "first"});
  }

  void killed_while_copying_history(json& steps, Pick& pick) {
    nlohmann::json approval;
    ASSERT_NO_FATAL_FAILURE(approve_folder(steps, pick, approval, "committed"));
    folder_before_ = tree_checksum(folder_);
    steps["copy-git"] = {{{"reply", ok({{"shutdownConfirmed", true}})}, {"delayMs", 30000}}};
    json grant = copy_fixture::grant(project());
    grant["plan"]["sourceRevision"] = 1;
    grant["plan"]["phase"] = "copying";
    grant["source"] = workflow(4, pick)["source"];
    grant["reviewRef"] = approval["review"]["reviewRef"];
    steps["copy-claim"] = {{{"reply", ok(grant)}, {"echo", {"nativeGeneration"}}}};
    script(steps);
    send_event({{"type", "project.import.copy"},
                {"importRef", kImport},
                {"operationRef", copy_fixture::kOperation},
                {"stopRequested", false},
                {"recovery", false}});
    ASSERT_TRUE(test_support::eventually([&] { return !bodies("copy-git").empty(); },
                                         std::chrono::seconds(60)));
    ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
    ASSERT_TRUE(child_->wait(std::chrono::seconds(30)).has_value());
    bridge_.reset();
    child_.reset();
    for (pid_t service : app_harness::agent_services_of(::getpid())) {
      ::kill(service, SIGKILL);
      ::waitpid(service, nullptr, 0);
    }
    ASSERT_TRUE(bodies("copy-complete").empty());
    const std::string op = operation_dir();
    const auto left = files();
    EXPECT_FALSE(fs::exists(project())) << "nothing was promoted";
    EXPECT_NE(std::find(left.begin(), left.end(), op + "/owner.json"), left.end());
    EXPECT_NE(std::find(left.begin(), left.end(), op + "/tree/"), left.end());
    EXPECT_EQ(std::find(left.begin(), left.end(), op + "/complete.json"), left.end());
  }

  void expect_removed() {
    const auto report = bodies("copy-complete").at(0);
    EXPECT_TRUE(report["source"].is_null()) << report.dump();
    EXPECT_EQ(report["error"]["code"], "cancelled") << report.dump();
    EXPECT_EQ(report["shutdownConfirmed"], true);
    EXPECT_EQ(report["cleanupConfirmed"], true);
    EXPECT_EQ(files(), std::vector<std::string>{});
    EXPECT_EQ(private_files(), std::vector<std::string>{}) << "the killed run's workspace is gone";
    EXPECT_EQ(tree_checksum(folder_), folder_before_);
  }
};

TEST_F(CopyKilledMidway, AResumptionFindsNothingFinishedAndRemovesTheCopy) {
  json steps;
  Pick pick;
  ASSERT_NO_FATAL_FAILURE(killed_while_copying_history(steps, pick));
  ASSERT_NO_FATAL_FAILURE(restarted(steps, pick, false));
  expect_removed();
}

TEST_F(CopyKilledMidway, ADiscardRemovesTheCopy) {
  json steps;
  Pick pick;
  ASSERT_NO_FATAL_FAILURE(killed_while_copying_history(steps, pick));
  ASSERT_NO_FATAL_FAILURE(restarted(steps, pick, true));
  expect_removed();
}

}  // namespace
}  // namespace caldermoss::import_app_fixture
