// The project and note commands over the window bridge of the real application, with the
// development agent service answering from a script and a stand-in `xdg-open` that records what
// it was asked to open.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../project_json.hpp"
#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

using app_harness::Bridge;
using app_harness::Child;
using app_harness::Sandbox;
using nlohmann::json;

json project(std::string id) {
  return projects::testing::project_json(std::move(id));
}

// A complete note, used as the reply to an update. The tests check that the command succeeds and
// what was sent, not these fields.
json note() {
  return {{"noteId", "n1"},
          {"projectId", "p1"},
          {"content", "c"},
          {"authorKind", "user"},
          {"origin", "forvale_user"},
          {"revision", 2},
          {"revisionCount", 1},
          {"createdAt", "t"},
          {"linkedTasks", json::array()},
          {"linkedFiles", json::array()}};
}

// Runs the application as a child process in a sandbox and calls its commands over the bridge.
// start() writes the scripted replies to files, launches the application with their paths in its
// environment, connects and waits until it is healthy. The tests then compare the replies with
// what requests() reads back from the agent service's log.
class ProjectsOverTheBridge : public app_harness::AgentServiceTest {
 protected:
  // The recording opener has to be in the sandbox before start() launches the application.
  void SetUp() override {
    AgentServiceTest::SetUp();
    app_harness::install_recording_opener(box);
  }
  // The child is empty when a test ends before launching one. The application is stopped before
  // the base class tears down.
  void TearDown() override {
    if (child)
      app_harness::stop_cleanly(*child);
    AgentServiceTest::TearDown();
  }

  // `dialog_answers`: what the system's dialogs answer, in order (a list of paths, or null for a
  // cancel); none leaves the stand-in's own answer.
  // `scripted`: routes that answer before the usual ones.
  void start(std::optional<json> dialog_answers = std::nullopt, json scripted = json::array()) {
    // Paths are written in their encoded form, query included: "p/1?x" is p%2F1%3Fx, one segment
    // instead of a path with a query.
    json routes = json::array({
        route("PUT", "/projects/workspace-root", 200,
              {{"defaultDisplayPath", "/home/u/Forvale"}, {"ready", true}}),
        route("GET", "/projects?includeArchived=false", 200, {{"projects", json::array()}}),
        route("GET", "/projects?includeArchived=false&query=tax%20app", 200,
              {{"projects", json::array({project("p1")})}}),
        route("GET", "/projects/p%2F1%3Fx", 200, project("p/1?x")),
        route("PATCH", "/projects/p1", 200, project("p1")),
        route("PATCH", "/projects/p1/notes/n1", 200, note()),
        route("DELETE", "/projects/p1/notes/...", 200,
              {{"projectId", "p1"}, {"noteId", "..."}, {"deleted", true}}),
        route("POST", "/projects/p1/notes/n1/external-link", 200,
              {{"url", "  HTTPS://Example.COM  "}}),
    });
    // Each route goes in at the front, so two given as a, b end up as b, a before the usual ones.
    // The order among them does not matter while their paths differ.
    for (auto& r : scripted)
      routes.insert(routes.begin(), std::move(r));
    // The files must exist before the child starts, because it only receives their paths.
    app_harness::write_file_atomically(box.root() / "routes.json", routes.dump());
    std::vector<std::string> extra{"DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string()};
    if (dialog_answers) {
      app_harness::write_file_atomically(box.root() / "dialogs.json", dialog_answers->dump());
      extra.push_back("CALDERMOSS_TEST_DIALOG_ANSWERS=" + (box.root() / "dialogs.json").string());
    }
    auto env = box.env(true, extra);
    app_harness::put_sandbox_bin_first(box, env);
    child.emplace(std::vector<std::string>{}, env);
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    // Without this wait the first command could run before the agent service is able to answer.
    app_harness::wait_healthy(*bridge);
  }

  static nlohmann::json route(std::string method, std::string path, int status,
                              nlohmann::json body) {
    return test_support::scripted_route(std::move(method), std::move(path), status,
                                        std::move(body));
  }
  // The agent service's project requests; the start-up's own requests are left aside.
  std::vector<json> requests() {
    std::vector<json> out;
    // Entries without a path are skipped. The prefix also lets through the request that sets the
    // workspace root.
    for (auto& r : box.requests()) {
      if (r.contains("path") && r["path"].get<std::string>().starts_with("/projects"))
        out.push_back(r);
    }
    return out;
  }
  std::filesystem::path opened_log() const { return box.root() / "opened.log"; }

  // Members are destroyed in reverse order: the bridge closes first, then the child goes, and the
  // sandbox they both use goes last.
  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(ProjectsOverTheBridge, ProjectReadsAndWrites) {
  start();
  auto list = bridge->call("list_projects");
  ASSERT_TRUE(list["ok"]) << list.dump();
  // The surrounding spaces are trimmed and the inner one is encoded, so the request carries
  // query=tax%20app.
  auto found = bridge->call("list_projects", {{"query", "  tax app "}});
  ASSERT_TRUE(found["ok"]) << found.dump();
  EXPECT_EQ(found["result"]["projects"][0]["workspace"], nullptr);
  auto one = bridge->call("get_project", {{"projectId", "p/1?x"}});
  ASSERT_TRUE(one["ok"]) << one.dump();

  // An id of ".." would change the path, so it is refused before any request is made.
  const auto archived = bridge->call("archive_project", {{"projectId", ".."}});
  EXPECT_EQ(archived["error"], "Choose a valid project.");

  // The empty description is a change to be sent, while the null one in expectedSettings is the
  // value the caller last saw. Both must arrive as given.
  auto updated =
      bridge->call("update_project", {{"projectId", "p1"},
                                      {"description", ""},
                                      {"expectedUpdatedAt", "u"},
                                      {"expectedSettings",
                                       {{"name", "Tax app"},
                                        {"description", nullptr},
                                        {"taskCompletionPolicy", "auto_merge_after_qa"}}}});
  ASSERT_TRUE(updated["ok"]) << updated.dump();
  const auto missing =
      bridge->call("update_project", {{"projectId", "p1"}, {"expectedUpdatedAt", "u"}});
  EXPECT_EQ(missing["error"],
            "invalid args `expectedSettings` for command `update_project`: missing required key "
            "`expectedSettings`");

  const auto sent = requests();
  // Six commands were called, but the refused archive and the update without expectedSettings sent
  // nothing.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["path"], "/projects?includeArchived=false");
  EXPECT_EQ(sent[1]["path"], "/projects?includeArchived=false&query=tax%20app");
  EXPECT_EQ(sent[2]["path"], "/projects/p%2F1%3Fx");
  EXPECT_EQ(sent[3]["method"], "PATCH");
  // Compared as text, so it fixes the key order: expectedUpdatedAt comes before expectedSettings,
  // which is not alphabetical. Fields the caller left out, such as a new name, are not sent as
  // null.
  EXPECT_EQ(sent[3]["body"],
            R"({"description":"","expectedUpdatedAt":"u","expectedSettings":{"description":null,)"
            R"("name":"Tax app","taskCompletionPolicy":"auto_merge_after_qa"}})");
}

TEST_F(ProjectsOverTheBridge, GuidelinesKeepTheLastOfARepeatedNameAndTheProjectsOwnMayNotRepeat) {
  // The repeated name is spliced into the text because a json object can hold a name only once.
  // The null guidelines must be there to be replaced; otherwise find() returns npos and replace()
  // throws.
  std::string text = project("g1").dump();
  const std::string none = R"("guidelines":null)";
  text.replace(text.find(none), none.size(), R"("guidelines":{"x":1,"x":0})");
  // The body goes out word for word under "raw". Parsed into a json value, it would lose the
  // repetition before it was sent.
  const auto raw = [](std::string path, std::string body) {
    return json{{"method", "GET"}, {"path", std::move(path)}, {"status", 200}, {"raw", body}};
  };
  // For g2, substr(1) drops the opening brace and a new one is put in front with a projectId, so
  // the project's own projectId appears twice. The repetition in the guidelines sits one level
  // deeper.
  start(std::nullopt,
        json::array({raw("/projects/g1", text),
                     raw("/projects?includeArchived=true", R"({"projects":[)" + text + "]}"),
                     raw("/projects/g1/guidelines",
                         R"({"projectId":"g1","guidelines":{"x":1,"x":0},"guidelineKeys":["x"],)"
                         R"("count":1,"updatedAt":"u","project":)" +
                             text + "}"),
                     raw("/projects/g2", R"({"projectId":"g2",)" + text.substr(1))}));

  // Of "x":1 and "x":0 the last one wins. The same holds in a list, in the guidelines reply and in
  // the project nested inside that reply.
  const auto one = bridge->call("get_project", {{"projectId", "g1"}});
  ASSERT_TRUE(one["ok"]) << one.dump();
  EXPECT_EQ(one["result"]["guidelines"], json({{"x", 0}}));
  const auto list = bridge->call("list_projects", {{"includeArchived", true}});
  ASSERT_TRUE(list["ok"]) << list.dump();
  EXPECT_EQ(list["result"]["projects"][0]["guidelines"], json({{"x", 0}}));
  const auto guidelines = bridge->call("get_project_guidelines", {{"projectId", "g1"}});
  ASSERT_TRUE(guidelines["ok"]) << guidelines.dump();
  EXPECT_EQ(guidelines["result"]["guidelines"], json({{"x", 0}}));
  EXPECT_EQ(guidelines["result"]["project"]["guidelines"], json({{"x", 0}}));

  const auto twice = bridge->call("get_project", {{"projectId", "g2"}});
  EXPECT_EQ(twice["error"],
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
}

TEST_F(ProjectsOverTheBridge, NotesAndTheirLinks) {
  start();
  // The null decision must be sent, not dropped as if it were absent. The expected body also keeps
  // expectedRevision first, although the names would sort the other way round.
  auto updated = bridge->call("update_project_note",
                              {{"projectId", "p1"},
                               {"noteId", "n1"},
                               {"update", {{"expectedRevision", 2}, {"decision", nullptr}}}});
  ASSERT_TRUE(updated["ok"]) << updated.dump();
  const auto refused = bridge->call(
      "delete_project_note", {{"projectId", "p1"}, {"noteId", ".."}, {"expectedRevision", 2}});
  EXPECT_EQ(refused["error"], "Invalid project or note identifier.");
  // Three dots are an ordinary name. Only "." and ".." have a meaning in a path, so this id is
  // sent while the one before it is refused.
  auto deleted = bridge->call("delete_project_note",
                              {{"projectId", "p1"}, {"noteId", "..."}, {"expectedRevision", 2}});
  ASSERT_TRUE(deleted["ok"]) << deleted.dump();
  auto opened =
      bridge->call("open_project_note_link",
                   {{"projectId", "p1"}, {"noteId", "n1"}, {"url", "https://example.com"}});
  ASSERT_TRUE(opened["ok"]) << opened.dump();
  EXPECT_EQ(opened["result"], nullptr);

  const auto sent = requests();
  // The update, the accepted delete and the request for the external link. The refused delete is
  // not among them.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["body"], R"({"expectedRevision":2,"decision":null})");
  EXPECT_EQ(sent[1]["path"], "/projects/p1/notes/...");
  EXPECT_EQ(sent[1]["method"], "DELETE");
  // The opener is a separate process and may write its log after the command has returned, so the
  // file is read until it matches. A file that does not exist yet reads as empty text. The
  // service's reply has spaces and capitals, but the address opened is in normal form, with a
  // trailing slash.
  EXPECT_TRUE(test_support::eventually([&] {
    std::ifstream in(opened_log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str() == "https://example.com/\n";
  }));
}

TEST_F(ProjectsOverTheBridge, ACancelledFolderDialogSendsNothing) {
  start();
  const auto chosen = bridge->call("choose_forvale_workspace_root");
  ASSERT_TRUE(chosen["ok"]) << chosen.dump();
  EXPECT_EQ(chosen["result"], nullptr);
  EXPECT_TRUE(requests().empty());
}

TEST_F(ProjectsOverTheBridge, AChosenFolderIsSentAsItsLocalPath) {
  // One answer for each dialog in turn: the first chooses a folder, the second is a cancel. The
  // folder is given as a file URI, so %20 must be decoded to a space in the path that is sent.
  start(json::array({json::array({"file:///tmp/a%20b"}), nullptr}));
  const auto chosen = bridge->call("choose_forvale_workspace_root");
  ASSERT_TRUE(chosen["ok"]) << chosen.dump();
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "PUT");
  EXPECT_EQ(sent[0]["path"], "/projects/workspace-root");
  EXPECT_EQ(sent[0]["body"], R"({"workspacePath":"/tmp/a b"})");
  // The next dialog is cancelled: nothing more is sent.
  const auto cancelled = bridge->call("choose_forvale_workspace_root");
  EXPECT_EQ(cancelled["result"], nullptr) << cancelled.dump();
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
}  // namespace caldermoss
