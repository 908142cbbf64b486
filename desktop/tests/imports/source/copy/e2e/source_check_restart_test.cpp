// A source check whose application was killed after its journal said "started": the next launch,
// in the same boot, settles the operation with the import service from what the journal and the
// process list show, and leaves the journal exactly as that outcome asks.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../../../workflow_commands/fixture.hpp"
#include "app_harness/app_harness.hpp"
#include "file_access/directory.hpp"
#include "imports/source/check_journal/source_check_journal.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

namespace fs = std::filesystem;
namespace fx = workflow_fixture;
namespace journal = imports::source_check_journal;
using app_harness::Bridge;
using app_harness::Child;
using app_harness::Sandbox;
using fx::Json;

const std::string kCheck = "5e0f4c1a-8b2d-4c3e-9f10-2a3b4c5d6e7f";
const std::string kAction = "6f1a5d2b-9c3e-4d4f-8a21-3b4c5d6e7f80";
// The source selections' generation of the run that was killed.
const std::string kKilledRun = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";

class SourceCheckAfterAKill : public app_harness::AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    auto current = boot_identity::read();
    ASSERT_TRUE(current);
    boot_ = *current;
  }
  void TearDown() override {
    if (labelled_ > 0) {
      ::kill(labelled_, SIGKILL);
      ::waitpid(labelled_, nullptr, 0);
    }
    if (child_)
      app_harness::stop_cleanly(*child_);
    AgentServiceTest::TearDown();
  }

  fs::path root() const { return box_.data_dir() / "project-imports-native" / "copy"; }

  // The workflow as the import service shows it: the check still open, or settled.
  Json reply(bool open, const char* status = "running") const {
    Json r = fx::reply_with_selection();
    r["view"]["status"]["status"] = status;
    r["sourceOperation"] = open ? Json{{"operationId", kCheck},
                                       {"owner", {{"generation", kKilledRun}, {"boot", boot_}}},
                                       {"legacyObservedBoot", nullptr}}
                                : Json(nullptr);
    r["sourceCompletionId"] = open ? Json(nullptr) : Json(kCheck);
    r["suggestionReviewOperationId"] = nullptr;
    return fx::envelope(r);
  }

  void launch(const Json& steps) {
    app_harness::write_file_atomically(box_.root() / "imports.json", steps.dump());
    child_.emplace(
        std::vector<std::string>{},
        box_.env(true, {"DEV_SIDECAR_IMPORTS=" + (box_.root() / "imports.json").string()}));
    auto connected = Bridge::connect(box_.socket(), *child_);
    ASSERT_TRUE(connected.has_value()) << child_->stderr_text();
    bridge_.emplace(std::move(*connected));
    app_harness::wait_healthy(*bridge_);
  }

  // The first run: its check journal reached "started" when the application was killed.
  void killed_after_started() {
    ASSERT_NO_FATAL_FAILURE(launch(Json::object()));
    imports::source_copy_manager::NativeCopyImports copies(nullptr, root());
    auto made = copies.private_root();
    ASSERT_TRUE(made);
    auto directory =
        file_access::SourceDirectory::open_matching(*made, file_access::identities_equal);
    ASSERT_TRUE(directory);
    auto check = journal::CheckJournal::create(std::move(*directory), fx::kImport, kCheck,
                                               journal::SourceOwner{kKilledRun, boot_});
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->mark(journal::kStarted, journal::kStarted));

    ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
    ASSERT_TRUE(child_->wait(std::chrono::seconds(30)).has_value());
    bridge_.reset();
    child_.reset();
    for (pid_t service : app_harness::agent_services_of(::getpid())) {
      ::kill(service, SIGKILL);
      ::waitpid(service, nullptr, 0);
    }
    ASSERT_EQ(journal_files(), started_journal()) << "a killed run records nothing more";
  }

  std::vector<std::string> journal_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> started_journal() {
    return {journal::stage_file_name(kCheck, journal::kPrepared),
            journal::stage_file_name(kCheck, journal::kStarted)};
  }

  Json update(const char* kind) {
    return bridge_->call("update_project_import_workflow", {{"importRef", fx::kImport},
                                                            {"expectedRevision", 3},
                                                            {"operationId", kAction},
                                                            {"action", kind}});
  }

  // The settlement requests the import service received, as sent.
  std::vector<std::string> settlements() const {
    std::vector<std::string> out;
    for (const auto& r : box_.requests()) {
      if (r.contains("path") && r["path"] == "/project-imports/workflow/source-settle")
        out.push_back(r["body"].get<std::string>());
    }
    return out;
  }

  void expect_settled(const std::string& body, bool confirmed) const {
    EXPECT_EQ(app_harness::member_order(body, ""),
              (std::vector<std::string>{"currentBoot", "expectedRevision", "importRef",
                                        "operationId", "owner", "shutdownConfirmed"}));
    EXPECT_EQ(app_harness::member_order(body, "/owner"),
              (std::vector<std::string>{"generation", "boot"}));
    const auto sent = nlohmann::json::parse(body);
    EXPECT_EQ(sent["currentBoot"], boot_);
    EXPECT_EQ(sent["expectedRevision"], 3);
    EXPECT_EQ(sent["importRef"], fx::kImport);
    EXPECT_EQ(sent["operationId"], kCheck);
    EXPECT_EQ(sent["owner"], (nlohmann::json{{"generation", kKilledRun}, {"boot", boot_}}));
    EXPECT_EQ(sent["shutdownConfirmed"], confirmed);
  }

  Sandbox box_;
  std::optional<Child> child_;
  std::optional<Bridge> bridge_;
  std::string boot_;
  pid_t labelled_ = -1;
};

// A killed run leaves its review's inspection workspace; nothing of that run reads in it any more,
// so the next start removes it. A workspace that a copy took over stays for that copy.
TEST_F(SourceCheckAfterAKill, AnInspectionWorkspaceOfTheKilledRunIsGoneAfterTheNextStart) {
  ASSERT_TRUE(imports::source_copy_manager::NativeCopyImports(nullptr, root()).private_root());
  const auto owner_only = [](const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
  };
  const fs::path left = root() / "inspection-a1B2c3";
  const fs::path taken = root() / "inspection-d4E5f6";
  for (const auto& dir :
       {left, left / "home", left / "tmp", taken, taken / "home", taken / "workspace"})
    owner_only(dir);
  test_support::write_file(left / "home" / ".gitconfig", "[core]\n");
  ASSERT_NO_FATAL_FAILURE(launch(Json::object()));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(taken / "workspace"));
}

TEST_F(SourceCheckAfterAKill, ReconcilingSettlesItAsStoppedAndRetiresTheJournal) {
  ASSERT_NO_FATAL_FAILURE(killed_after_started());
  // Nothing of the killed run is left working for the journal's directory, so the new run may
  // confirm its stop although it never owned it.
  ASSERT_NO_FATAL_FAILURE(launch({{"get", {{{"reply", reply(true)}}, {{"reply", reply(false)}}}},
                                  {"source-settle", {{{"reply", reply(false)}}}},
                                  {"action", {{{"reply", reply(false)}}}}}));
  const auto shown = update("reconcile");
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_EQ(shown["result"]["ok"], true) << shown.dump();

  const auto sent = settlements();
  ASSERT_EQ(sent.size(), 1u);
  expect_settled(sent[0], true);
  EXPECT_EQ(journal_files(), std::vector<std::string>{}) << "every stage of the journal is gone";
}

TEST_F(SourceCheckAfterAKill, CancellingTheImportSettlesTheCheckOnTheWay) {
  ASSERT_NO_FATAL_FAILURE(killed_after_started());
  ASSERT_NO_FATAL_FAILURE(launch(
      {{"action", {{{"reply", reply(true, "cancelled")}}}},
       {"get", {{{"reply", reply(true, "cancelled")}}, {{"reply", reply(false, "cancelled")}}}},
       {"source-settle", {{{"reply", reply(false, "cancelled")}}}}}));
  const auto shown = update("cancel");
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_EQ(shown["result"]["ok"], true) << shown.dump();

  const auto sent = settlements();
  ASSERT_EQ(sent.size(), 1u);
  expect_settled(sent[0], true);
  EXPECT_EQ(journal_files(), std::vector<std::string>{});
}

TEST_F(SourceCheckAfterAKill, WorkStillLabelledForTheJournalKeepsItUnconfirmedAndKept) {
  ASSERT_NO_FATAL_FAILURE(killed_after_started());
  // A read the killed run left behind, still labelled for the journal's directory. It sleeps past
  // the 300 s a test may run, so it still runs when the app looks, however slow its start; the
  // test ends it.
  const std::string label = "caldermoss-import-read:" + root().string();
  labelled_ = ::fork();
  ASSERT_GE(labelled_, 0);
  if (labelled_ == 0) {
    ::execl("/bin/bash", "bash", "-c", ("exec -a '" + label + "' sleep 600").c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(test_support::eventually([&] {
    std::ifstream cmdline("/proc/" + std::to_string(labelled_) + "/cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    return first == label;
  }));
  ASSERT_NO_FATAL_FAILURE(launch({{"get", {{{"reply", reply(true)}}, {{"reply", reply(true)}}}},
                                  {"source-settle", {{{"reply", reply(true)}}}},
                                  {"action", {{{"reply", reply(true)}}}}}));
  const auto shown = update("reconcile");
  ASSERT_EQ(shown["ok"], true) << shown.dump();

  const auto sent = settlements();
  ASSERT_EQ(sent.size(), 1u);
  expect_settled(sent[0], false);
  EXPECT_EQ(journal_files(), started_journal()) << "kept for the next reconciliation";
}

}  // namespace
}  // namespace caldermoss
