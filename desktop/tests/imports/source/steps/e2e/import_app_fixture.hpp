#pragma once

// An import of a local folder through the real application: the folder the dialog answers with,
// the development agent service's scripted import routes, and the workflow replies it gives as
// the import moves on.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../workflow_commands/fixture.hpp"
#include "../../copy/worker/copy_fixture.hpp"
#include "app_harness/app_harness.hpp"
#include "digest/digest.hpp"
#include "import_requests.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::import_app_fixture {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline const std::string kImport = copy_fixture::kImport;
inline const std::string kChoose = "6b1c2d3e-4b5a-4c6d-8e7f-000000000001";
inline const std::string kInspect = "6b1c2d3e-4b5a-4c6d-8e7f-000000000002";
inline const std::string kApprove = "6b1c2d3e-4b5a-4c6d-8e7f-000000000003";
inline const std::string kWorkspaceRoot = "3a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// Kind, mode, size and content of everything below `root`, in path order.
inline std::string tree_checksum(const fs::path& root) {
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  std::ostringstream out;
  for (const auto& p : paths) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    out << fs::relative(p, root).string() << ' ' << st.st_mode << ' ' << st.st_size << ' '
        << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ';
    if (S_ISREG(st.st_mode))
      out << digest::sha256_hex(test_support::read_file(p)).value();
    out << '\n';
  }
  return out.str();
}

inline json ok(json result) {
  return {{"ok", true}, {"result", std::move(result)}};
}

// A scripted answer of one import route.
inline json step(json result) {
  return {{"reply", ok(std::move(result))}};
}

struct Pick {
  std::string selection_ref = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  std::string generation = "0b1c2d3e-4b5a-4c6d-8e7f-000000000009";
};

inline json local_selection(const Pick& pick) {
  return {{"mode", "local"},
          {"selectionRef", pick.selection_ref},
          {"selectionRevision", 1},
          {"label", "widget"},
          {"reviewed", false}};
}

// The workflow at `revision` with the picked folder as source revision 1.
inline json workflow(std::uint64_t revision, const Pick& pick = {},
                     std::optional<std::string> completed = std::nullopt) {
  json r = workflow_fixture::reply(revision);
  r["view"]["status"]["importRef"] = kImport;
  for (const char* part : {"exploration", "source", "sourceOptions", "analysis"}) {
    r["view"][part]["importRef"] = kImport;
    r["view"][part]["sourceRevision"] = 1;
  }
  r["view"]["source"]["selection"] = local_selection(pick);
  r["view"]["source"]["availability"] = "selected";
  r["source"]["importRef"] = kImport;
  r["source"]["sourceRevision"] = 1;
  r["source"]["selection"] = local_selection(pick);
  r["source"]["nativeGeneration"] = pick.generation;
  r["sourceOperation"] = nullptr;
  r["sourceCompletionId"] = completed ? json(*completed) : json();
  r["suggestionReviewOperationId"] = nullptr;
  return r;
}

// The app on a sandbox whose folder `work/widget` holds a file and a secret, with a private
// projects folder to copy into.
class ImportThroughTheApp : public app_harness::AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    folder_ = box.root() / "work" / "widget";
    fs::create_directories(folder_);
    test_support::write_file(folder_ / "a.txt", "a\n");
    test_support::write_file(folder_ / ".env", "TOKEN=secret\n");
    fs::create_directories(box.root() / "projects");
    ::chmod((box.root() / "projects").c_str(), 0700);
  }
  void TearDown() override {
    bridge_.reset();
    if (child_)
      app_harness::stop_cleanly(*child_);
    AgentServiceTest::TearDown();
  }

  // The import routes' steps; the service reads them again for every request.
  void script(const json& steps) {
    app_harness::write_file_atomically(box.root() / "imports.json", steps.dump());
  }
  // A line the service writes to the app as one of its events.
  void send_event(const json& event) {
    std::ofstream(box.root() / "events.jsonl", std::ios::app) << event.dump() << '\n';
  }

  // Call it through ASSERT_NO_FATAL_FAILURE: a failed start leaves no bridge.
  void start(const json& steps, const json& routes, std::vector<std::string> extra_env = {}) {
    script(steps);
    app_harness::write_file_atomically(box.root() / "routes.json", routes.dump());
    app_harness::write_file_atomically(box.root() / "dialogs.json",
                                       json::array({json::array({folder_.string()})}).dump());
    std::ofstream(box.root() / "events.jsonl", std::ios::app).flush();
    auto env =
        box.env(true, {"DEV_SIDECAR_IMPORTS=" + (box.root() / "imports.json").string(),
                       "DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string(),
                       "DEV_SIDECAR_EVENTS=" + (box.root() / "events.jsonl").string(),
                       "CALDERMOSS_TEST_DIALOG_ANSWERS=" + (box.root() / "dialogs.json").string()});
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    child_.emplace(std::vector<std::string>{}, env);
    auto connected = app_harness::Bridge::connect(box.socket(), *child_);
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

  json act(const std::string& operation, std::uint64_t revision, const std::string& action,
           json parameters = json::object()) {
    return bridge_->call("update_project_import_workflow",
                         action_args(operation, revision, action, std::move(parameters)));
  }
  static json action_args(const std::string& operation, std::uint64_t revision,
                          const std::string& action, json parameters = json::object()) {
    json args = {{"importRef", kImport},
                 {"expectedRevision", revision},
                 {"operationId", operation},
                 {"action", action}};
    for (auto& [name, value] : parameters.items())
      args[name] = value;
    return args;
  }

  // The folder chosen, inspected and approved, with the service answering each step; `steps`
  // keeps the import routes' script, `pick` the app's own pick and `approval` what it sent with
  // the approval. Call it through ASSERT_NO_FATAL_FAILURE.
  void approve_folder(json& steps, Pick& pick, nlohmann::json& approval,
                      const std::string& content = "selected_files") {
    json prepared = workflow_fixture::stored_source(1);
    prepared["importRef"] = kImport;
    steps = {
        {"get", {step(workflow(2)), step(workflow(4))}},
        {"source-complete", {step(workflow(3, {}, kInspect)), step(workflow(4, {}, kApprove))}}};
    const json routes = json::array({{{"method", "POST"},
                                      {"path", "/project-imports/workflow/source-prepare"},
                                      {"status", 200},
                                      {"body", ok({{"source", prepared}, {"replay", nullptr}})}}});
    ASSERT_NO_FATAL_FAILURE(start(steps, routes));
    const json chosen = act(kChoose, 1, "choose_local");
    ASSERT_EQ(chosen["result"]["ok"], true) << chosen.dump();
    const auto selected = bodies("source-select");
    ASSERT_EQ(selected.size(), 1u);
    pick = {selected[0]["input"]["action"]["selectionRef"],
            selected[0]["input"]["action"]["nativeGeneration"]};
    steps["source-begin"] = {step(workflow(2, pick)["source"]), step(workflow(3, pick)["source"])};
    script(steps);
    const json inspected = act(kInspect, 2, "inspect", {{"selectedRef", nullptr}});
    ASSERT_EQ(inspected["result"]["ok"], true) << inspected.dump();
    const auto inspection = bodies("source-complete").at(0)["inspection"];
    const json approved = act(kApprove, 3, "approve_source",
                              {{"inspectionRef", inspection["inspectionRef"]},
                               {"contentChoice", content},
                               {"prBase", nullptr},
                               {"entryRefs", json::array()},
                               {"allChanges", content == "selected_files"},
                               {"projectName", "app"},
                               {"workspaceRootId", kWorkspaceRoot}});
    ASSERT_EQ(approved["result"]["ok"], true) << approved.dump();
    approval = bodies("source-complete").at(1);
    ASSERT_TRUE(approval["review"].is_object()) << approval.dump();
  }

  // The service grants the copy of the approved review `review_ref` into `project` and asks for
  // it; true once the copy was reported, within a minute. A copy that fails reads its grant
  // again before it settles: `claims` answers one claim more for it.
  bool copy_granted(json& steps, const fs::path& project, const json& source,
                    const json& review_ref, std::size_t claims = 1) {
    json grant = copy_fixture::grant(project);
    grant["plan"]["sourceRevision"] = 1;
    grant["plan"]["phase"] = "copying";
    grant["source"] = source;
    grant["reviewRef"] = review_ref;
    steps["copy-claim"] = json::array();
    for (std::size_t i = 0; i < claims; ++i)
      steps["copy-claim"].push_back({{"reply", ok(grant)}, {"echo", {"nativeGeneration"}}});
    script(steps);
    send_event({{"type", "project.import.copy"},
                {"importRef", kImport},
                {"operationRef", copy_fixture::kOperation},
                {"stopRequested", false},
                {"recovery", false}});
    return test_support::eventually([&] { return !bodies("copy-complete").empty(); },
                                    std::chrono::seconds(60));
  }
  std::vector<nlohmann::json> bodies(const std::string& route) const {
    return import_requests::bodies(box, route);
  }
  std::vector<std::string> raw_bodies(const std::string& route) const {
    return import_requests::raw_bodies(box, route);
  }

  app_harness::Sandbox box;
  fs::path folder_;
  std::optional<app_harness::Child> child_;
  std::optional<app_harness::Bridge> bridge_;
};

}  // namespace caldermoss::import_app_fixture
