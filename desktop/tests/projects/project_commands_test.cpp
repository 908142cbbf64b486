/*
 * Drives the project commands through their bindings against scripted replies, checking the path
 * and body of each request and the exact JSON the page receives. A test calls serve(), which adds
 * its own routes to a common set and starts the service, and then run(). Refusals that must happen
 * locally are shown by an unchanged count of received requests. Folder choices go through a
 * scripted dialog, and the last test starts without the agent service to show which steps still
 * work.
 */
#include <gtest/gtest.h>

#include "projects/commands/bindings.hpp"
#include "projects/commands/commands.hpp"
#include "projects_fixture.hpp"

namespace caldermoss::projects::commands {
namespace {

using testing::json;
using testing::kUnreadable;
using testing::ordered_json;
using testing::project_json;

// Expected from each command that needs the agent service when the fixture was started without it.
constexpr std::string_view kNotReady = "Sidecar connection is not ready.";

class ProjectCommands : public testing::ProjectsFixture {
 protected:
  // The arguments default to an empty object, not null, so a command without arguments still gets
  // an object to read its members from.
  command_binding::Reply run(std::string_view command,
                             const ordered_json& args = ordered_json::object()) {
    return call(bindings(), command, args);
  }
  // Must be called once the test has put together its extra routes, since it scripts them and
  // starts in one go. Some replies carry a surplus member, such as extra or x, or leave optional
  // ones out, so that tests can see what the commands drop and fill in.
  void serve(json extra = json::array()) {
    json all = json::array({
        route("GET", "/projects?includeArchived=false", 200,
              {{"projects", json::array({project_json()})}}),
        route("GET", "/projects?includeArchived=true&query=tax%20app", 200,
              {{"projects", json::array()}}),
        route("GET", "/projects/p%2F1%3Fx", 200, project_json("p/1?x")),
        route("POST", "/projects", 200, project_json("new")),
        route("PATCH", "/projects/p1", 200, project_json()),
        route("POST", "/projects/p1/workspace/open", 200,
              {{"displayPath", "/w"}, {"opened", false}, {"extra", 1}}),
        route("PUT", "/projects/workspace-root", 200,
              {{"defaultDisplayPath", "/home/u/Forvale"}, {"ready", true}}),
        route("GET", "/projects/p1/guidelines", 200,
              {{"projectId", "p1"},
               {"guidelines", {{"b", 1}, {"a", 2}}},
               {"guidelineKeys", {"a", "b"}},
               {"count", 2},
               {"updatedAt", "u"},
               {"x", 0}}),
        route("GET", "/active-project-context?scope=chat_thread&scopeId=a%20b", 200,
              json::object()),
        route("DELETE", "/active-project-context", 200,
              {{"cleared", true}, {"scope", "app"}, {"scopeId", "app"}}),
    });
    // Each extra route is put at the front, so the test's own routes stand ahead of the common
    // ones, in the reverse of the order they were given.
    for (auto& r : extra)
      all.insert(all.begin(), r);
    routes(all);
    start();
  }
};

TEST_F(ProjectCommands, ListAndGetBuildTheirPaths) {
  serve();
  // Without arguments the flag is still written out as includeArchived=false, and a project sent
  // without a description comes back with a null one.
  auto list = run("list_projects");
  ASSERT_TRUE(list) << error_text(list);
  EXPECT_EQ(last_path(), "/projects?includeArchived=false");
  EXPECT_EQ((*list)["projects"][0]["description"], nullptr);

  // The query is trimmed and then percent-encoded: "  tax app " becomes "tax%20app". The route
  // only matches that exact path, so a successful reply already proves the encoding.
  auto none = run("list_projects", {{"includeArchived", true}, {"query", "  tax app "}});
  ASSERT_TRUE(none) << error_text(none);
  EXPECT_EQ(none->dump(), R"({"projects":[]})");
  // A null flag counts as false, and a query of nothing but blanks is left out of the path instead
  // of being sent empty.
  ASSERT_TRUE(run("list_projects", {{"includeArchived", nullptr}, {"query", " \t "}}));
  EXPECT_EQ(last_path(), "/projects?includeArchived=false");

  // The slash and question mark in the id are encoded, so "p/1?x" stays one path segment and can't
  // start a query. The id in the reply is the plain one.
  auto project = run("get_project", {{"projectId", "p/1?x"}});
  ASSERT_TRUE(project) << error_text(project);
  EXPECT_EQ(last_path(), "/projects/p%2F1%3Fx");
  EXPECT_EQ((*project)["projectId"], "p/1?x");
}

TEST_F(ProjectCommands, DotSegmentsAndEmptyIdsAreRefusedBeforeAnythingIsSent) {
  serve();
  const auto before = received().size();
  // Project ids are encoded rather than held to a set of characters, but encoding leaves dots as
  // they are. "." and ".." would then be resolved as path segments, and an empty id would leave
  // its segment blank, so these three are refused by name in all six commands.
  for (const char* id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    for (const char* command :
         {"get_project", "archive_project", "restore_project", "open_project_workspace",
          "recheck_project_workspace", "get_project_guidelines"})
      EXPECT_EQ(error_text(run(command, {{"projectId", id}})), "Choose a valid project.");
  }
  EXPECT_EQ(received().size(), before);
}

TEST_F(ProjectCommands, WritesSendTheirBodies) {
  serve();
  // A missing description is sent as null, while one made of blanks is sent as typed: creating a
  // project doesn't trim it.
  ASSERT_TRUE(run("create_project", {{"name", "A"}}));
  EXPECT_EQ(last_body(), R"({"name":"A","description":null})");
  ASSERT_TRUE(run("create_project", {{"name", "A"}, {"description", "  "}}));
  EXPECT_EQ(last_body(), R"({"name":"A","description":"  "})");

  // At the top level of an update, a null description counts as not given and is left out of the
  // body. Inside expectedSettings the null is kept, because there it states the value the page
  // last saw. The policy given as an object with a single null member is read as that policy's
  // name and sent as a plain string.
  ASSERT_TRUE(run("update_project", {{"projectId", "p1"},
                                     {"name", "B"},
                                     {"description", nullptr},
                                     {"taskCompletionPolicy", {{"auto_merge_after_qa", nullptr}}},
                                     {"expectedUpdatedAt", "u"},
                                     {"expectedSettings",
                                      {{"taskCompletionPolicy", "review_before_merge"},
                                       {"name", "A"},
                                       {"description", nullptr}}}}));
  EXPECT_EQ(
      last_body(),
      R"({"name":"B","taskCompletionPolicy":"auto_merge_after_qa","expectedUpdatedAt":"u",)"
      R"("expectedSettings":{"description":null,"name":"A","taskCompletionPolicy":"review_before_merge"}})");
  // With nothing to change, the body still carries both expected members, and a null
  // expectedSettings is sent as null.
  ASSERT_TRUE(
      run("update_project",
          {{"projectId", "p1"}, {"expectedUpdatedAt", "u"}, {"expectedSettings", nullptr}}));
  EXPECT_EQ(last_body(), R"({"expectedUpdatedAt":"u","expectedSettings":null})");

  const auto before = received().size();
  // Leaving expectedSettings out is not the same as giving null: the key itself is required, and
  // the call fails before anything is sent.
  EXPECT_EQ(error_text(run("update_project", {{"projectId", "p1"}, {"expectedUpdatedAt", "u"}})),
            "invalid args `expectedSettings` for command `update_project`: missing required key "
            "`expectedSettings`");
  // The policy name is matched with its case, so a capital first letter is enough to refuse the
  // arguments.
  EXPECT_TRUE(
      error_text(run("update_project", {{"projectId", "p1"},
                                        {"taskCompletionPolicy", "Review_before_merge"},
                                        {"expectedUpdatedAt", "u"},
                                        {"expectedSettings", nullptr}}))
          .starts_with("invalid args `taskCompletionPolicy` for command `update_project`: "));
  EXPECT_EQ(received().size(), before);
}

TEST_F(ProjectCommands, WorkspaceOpenAndGuidelinesAreWrittenAfresh) {
  serve();
  // The reply is written anew from the members that were read: extra is gone and opened comes
  // first, although the service sent displayPath first. opened:false is a normal answer. The
  // request has no content of its own but still sends an empty object.
  auto opened = run("open_project_workspace", {{"projectId", "p1"}});
  ASSERT_TRUE(opened) << error_text(opened);
  EXPECT_EQ(opened->dump(), R"({"opened":false,"displayPath":"/w"})");
  EXPECT_EQ(last_body(), "{}");

  // The service's b and a come back in name order, x is dropped, and the missing project is
  // written as null.
  auto guidelines = run("get_project_guidelines", {{"projectId", "p1"}});
  ASSERT_TRUE(guidelines) << error_text(guidelines);
  EXPECT_EQ(guidelines->dump(),
            R"({"projectId":"p1","guidelines":{"a":2,"b":1},"guidelineKeys":["a","b"],"count":2,)"
            R"("updatedAt":"u","project":null})");
}

TEST_F(ProjectCommands, GuidelineSavesCarryTheirFixedMembers) {
  // This scripted reply has no count, so the command ends as unreadable. The request has been sent
  // by then, which is why its body can still be checked.
  serve({route("PATCH", "/projects/p1/guidelines", 200,
               {{"projectId", "p1"},
                {"guidelines", {}},
                {"guidelineKeys", json::array()},
                {"updatedAt", "u"}})});
  EXPECT_EQ(error_text(run("save_project_guidelines", {{"projectId", "p1"},
                                                       {"guidelines", {{"k", "v"}}},
                                                       {"expectedUpdatedAt", "u"},
                                                       {"expectedGuidelines", nullptr}})),
            kUnreadable);
  // deleteKeys and source are not arguments of the call; the command adds them to the body itself.
  EXPECT_EQ(last_body(), R"({"guidelines":{"k":"v"},"deleteKeys":[],"source":"project_settings",)"
                         R"("expectedUpdatedAt":"u","expectedGuidelines":null})");
}

TEST_F(ProjectCommands, ActiveContextPathsAndBodies) {
  serve();
  // In a path the scope id is trimmed and encoded, so " a b " asks for scopeId=a%20b. The scripted
  // reply is an empty object, and both of its missing members come back as null.
  auto snapshot =
      run("get_active_project_context", {{"scope", "chat_thread"}, {"scopeId", " a b "}});
  ASSERT_TRUE(snapshot) << error_text(snapshot);
  EXPECT_EQ(snapshot->dump(), R"({"context":null,"project":null})");

  // No scopeId was given and none is sent: the body holds the scope alone, not a null beside it.
  auto cleared = run("clear_active_project_context", {{"scope", "app"}});
  ASSERT_TRUE(cleared) << error_text(cleared);
  EXPECT_EQ(last_body(), R"({"scope":"app"})");

  (void)run("set_active_project", {{"scope", "voice_session"},
                                   {"scopeId", "  "},
                                   {"projectId", "p1"},
                                   {"source", "tool_call"}});
  // No route is scripted for this command, so its reply is ignored and only the body counts.
  // Blanks in a scope id are kept in a body, unlike in the path above.
  EXPECT_EQ(last_body(),
            R"({"scope":"voice_session","scopeId":"  ","projectId":"p1","source":"tool_call"})");

  // Scope names are matched with their case, and a wrong one is refused before a request is made.
  const auto before = received().size();
  EXPECT_TRUE(error_text(run("get_active_project_context", {{"scope", "App"}}))
                  .starts_with("invalid args `scope` for command `get_active_project_context`: "));
  EXPECT_EQ(received().size(), before);
}

TEST_F(ProjectCommands, UnreadableRepliesAndRefusals) {
  // The reply for "twice" is given as raw text, because a JSON object built in code can't hold the
  // same name twice. It opens with a projectId and then adds a whole project with its opening
  // brace cut off, which brings the second one.
  serve({route("GET", "/projects/broken", 200, {{"name", "no id"}}),
         {{"method", "GET"},
          {"path", "/projects/twice"},
          {"status", 200},
          {"raw", R"({"projectId":"a",)" + project_json("a").dump().substr(1)}},
         route("GET", "/projects/gone", 500, nullptr),
         route("POST", "/projects/p1/archive", 409, {{"message", "Already archived."}})});
  EXPECT_EQ(error_text(run("get_project", {{"projectId", "broken"}})), kUnreadable);
  // A member given twice is refused even when both values agree.
  EXPECT_EQ(error_text(run("get_project", {{"projectId", "twice"}})), kUnreadable);
  // An error reply without a message falls back to the status line; the 409 below has a message,
  // and that is shown instead.
  EXPECT_EQ(error_text(run("get_project", {{"projectId", "gone"}})),
            "sidecar request returned 500 Internal Server Error");
  EXPECT_EQ(error_text(run("archive_project", {{"projectId", "p1"}})), "Already archived.");
  EXPECT_EQ(last_body(), "{}");
}

// A project as the agent service sends it, `guidelines` given as `guidelines`, then `edit`
// applied to the text: `from` replaced by `to`.
std::string project_text(const std::string& id, const std::string& guidelines,
                         const std::string& from = {}, const std::string& to = {}) {
  // project_json must contain "guidelines":null exactly as spelled here: if the search found
  // nothing, replace would throw std::out_of_range. The same holds for `from` below.
  std::string text = project_json(id).dump();
  const std::string none = R"("guidelines":null)";
  text.replace(text.find(none), none.size(), R"("guidelines":)" + guidelines);
  // This search runs after the guidelines were put in and changes only the first match, so `from`
  // must not also occur in the guidelines text ahead of the intended place.
  if (!from.empty())
    text.replace(text.find(from), from.size(), to);
  return text;
}

// Two rules meet in one reply. Guidelines are free-form, so a repeated name is allowed there at
// any depth and the last value wins. The records around them refuse a repeat of their own members,
// and reading one must not apply its rule to the other.
TEST_F(ProjectCommands, GuidelinesKeepTheLastOfARepeatedNameWhileTheRecordsMayNotRepeatTheirOwn) {
  struct Shape {
    std::string text;
    std::string written;
  };
  // In the second shape, "x":1 gives way to "x":2. In the third the whole object under "a" is
  // replaced by 3, so the repeat inside it must leave no trace. The fifth uses projectId as a
  // guideline name, which must not be mistaken for the project's own member. Names come out
  // sorted, so name stands before projectId there.
  const std::vector<Shape> shapes = {
      {R"({"x":1,"x":0})", R"({"x":0})"},
      {R"({"a":{"x":1,"x":2}})", R"({"a":{"x":2}})"},
      {R"({"a":{"x":1,"x":2},"a":3})", R"({"a":3})"},
      {R"([{"x":1,"x":2},{"y":[{"z":1,"z":2}]}])", R"([{"x":2},{"y":[{"z":2}]}])"},
      {R"({"projectId":"q","name":"n","projectId":"r"})", R"({"name":"n","projectId":"r"})"},
      {R"({"b":{"c":{"d":1,"d":2}},"b":{"c":{"d":3}},"a":1,"a":2})",
       R"({"a":2,"b":{"c":{"d":3}}})"},
      {R"({"u":1,"u":2,"x":{"y":1,"y":2},"x":0,"w":[{"v":1,"v":2}]})",
       R"({"u":2,"w":[{"v":2}],"x":0})"},
  };
  // Sends the body as text, untouched, since going through a JSON object would lose the repeated
  // names this test is about.
  const auto raw = [](const std::string& path, const std::string& body) {
    return json{{"method", "GET"}, {"path", path}, {"status", 200}, {"raw", body}};
  };
  json scripted = json::array();
  // Each shape gets three routes: the project alone, the project in a list, and the guidelines
  // reply, which holds the shape twice, once directly and once inside its project. The list route
  // is told apart by using the id as the query.
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const std::string id = "g" + std::to_string(i);
    const std::string project = project_text(id, shapes[i].text);
    scripted.push_back(raw("/projects/" + id, project));
    scripted.push_back(
        raw("/projects?includeArchived=false&query=" + id, R"({"projects":[)" + project + "]}"));
    scripted.push_back(raw("/projects/" + id + "/guidelines",
                           R"({"projectId":")" + id + R"(","guidelines":)" + shapes[i].text +
                               R"(,"guidelineKeys":[],"count":0,"updatedAt":"u","project":)" +
                               project + "}"));
  }
  // A project member given twice, at the top and inside its own records, whatever stands
  // around it; and members it skips, which may repeat.
  const std::string replaced = R"({"x":{"y":1,"y":2},"x":0})";
  // The flag says whether the project must be readable. r0 to r3 repeat a member the reader uses:
  // at the top, in a count, in noteSummary and inside a note, and the repeat is refused even where
  // both values agree. r4 repeats only the unknown member "o", and r5 only a name inside a note's
  // metadata, so both are read.
  const std::vector<std::pair<std::string, bool>> projects = {
      {project_text("r0", replaced, R"("name":"Tax app")", R"("name":"Tax app","name":"Tax")"),
       false},
      {project_text("r1", replaced, R"("total":1)", R"("total":1,"total":1)"), false},
      {project_text("r2", "{}", R"("noteSummary":{"count":0})",
                    R"("noteSummary":{"count":0,"count":0})"),
       false},
      {project_text("r3", "{}", R"("notes":[])",
                    R"("notes":[{"noteId":"n","content":"c","type":"user","createdAt":"t",)"
                    R"("createdBy":"u","metadata":{"k":1,"k":2},"createdBy":"u"}])"),
       false},
      {project_text("r4", replaced, R"("name":"Tax app")",
                    R"("o":{"y":1,"y":2},"o":1,"name":"Tax app","o":{})"),
       true},
      {project_text("r5", replaced, R"("notes":[])",
                    R"("notes":[{"noteId":"n","content":"c","type":"user","createdAt":"t",)"
                    R"("createdBy":"u","metadata":{"k":1,"k":2}}])"),
       true},
  };
  // A row's position gives its route name, so reordering the table changes which project r0 is;
  // the guidelines route below uses r0 too, but with a body of its own.
  for (std::size_t i = 0; i < projects.size(); ++i)
    scripted.push_back(raw("/projects/r" + std::to_string(i), projects[i].first));
  scripted.push_back(raw(
      "/projects/r0/guidelines",
      R"({"projectId":"r0","guidelines":{},"guidelineKeys":[],"count":0,"count":0,"updatedAt":"u"})"));
  serve(scripted);

  // The ids are rebuilt the same way as in the loop that scripted the routes, and both must stay
  // in step. All four places where a shape appears must give the same text.
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const std::string id = "g" + std::to_string(i);
    const std::string& written = shapes[i].written;
    auto one = run("get_project", {{"projectId", id}});
    ASSERT_TRUE(one) << shapes[i].text << ": " << error_text(one);
    EXPECT_EQ((*one)["guidelines"].dump(), written) << shapes[i].text;
    auto list = run("list_projects", {{"query", id}});
    ASSERT_TRUE(list) << shapes[i].text << ": " << error_text(list);
    EXPECT_EQ((*list)["projects"][0]["guidelines"].dump(), written) << shapes[i].text;
    auto guidelines = run("get_project_guidelines", {{"projectId", id}});
    ASSERT_TRUE(guidelines) << shapes[i].text << ": " << error_text(guidelines);
    EXPECT_EQ((*guidelines)["guidelines"].dump(), written) << shapes[i].text;
    EXPECT_EQ((*guidelines)["project"]["guidelines"].dump(), written) << shapes[i].text;
  }
  for (std::size_t i = 0; i < projects.size(); ++i) {
    auto read = run("get_project", {{"projectId", "r" + std::to_string(i)}});
    // Both readable rows were built with `replaced`, where "x" is first an object with its own
    // repeat and then 0, so {"x":0} is expected for either.
    if (projects[i].second) {
      ASSERT_TRUE(read) << projects[i].first << ": " << error_text(read);
      EXPECT_EQ((*read)["guidelines"].dump(), R"({"x":0})");
      // The note that was sent is read, with its metadata's last value.
      const bool noted = projects[i].first.find(R"("noteId")") != std::string::npos;
      ASSERT_EQ((*read)["notes"].size(), noted ? 1u : 0u) << projects[i].first;
      for (const auto& note : (*read)["notes"])
        EXPECT_EQ(note["metadata"].dump(), R"({"k":2})");
    } else {
      EXPECT_EQ(error_text(read), kUnreadable) << projects[i].first;
    }
  }
  // The guidelines record is strict about its own members too: its count is given twice, and that
  // alone spoils the reply even though both values are 0.
  EXPECT_EQ(error_text(run("get_project_guidelines", {{"projectId", "r0"}})), kUnreadable);
}

TEST_F(ProjectCommands, ChosenFolderIsSentAsALocalPath) {
  serve();
  struct Case {
    std::string chosen;
    std::optional<std::string> sent;  // the body, or nothing when refused
    std::string_view text;
  };
  // A file address is decoded, so a%20b becomes "a b", and localhost counts as this machine while
  // any other host does not. A plain path is taken as it stands. %FF decodes to a byte that can't
  // occur in UTF-8, which gets a refusal text of its own.
  const std::vector<Case> cases = {
      {"file:///tmp/a%20b", R"({"workspacePath":"/tmp/a b"})", {}},
      {"file://localhost/srv/é", R"({"workspacePath":"/srv/é"})", {}},
      {"/home/u/My Projects", R"({"workspacePath":"/home/u/My Projects"})", {}},
      {"https://example.com/x", std::nullopt, commands::kNotLocalFolderText},
      {"file://server/share", std::nullopt, commands::kNotLocalFolderText},
      {"file:///tmp/%FF", std::nullopt, commands::kNotUtf8FolderText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    const auto before = received().size();
    // The answer is scripted in each round, just before the command that opens the dialog and uses
    // it.
    dialogs->script(platform::DialogAnswer::picked({c.chosen}));
    auto reply = run("choose_forvale_workspace_root");
    if (c.sent) {
      ASSERT_TRUE(reply) << error_text(reply);
      EXPECT_EQ(last_body(), *c.sent);
      // The scripted reply has no root, so it is written as null.
      EXPECT_EQ(reply->dump(),
                R"({"root":null,"defaultDisplayPath":"/home/u/Forvale","ready":true})");
    } else {
      EXPECT_EQ(error_text(reply), c.text);
      // A folder that can't be used is refused here, and the agent service never hears of it.
      EXPECT_EQ(received().size(), before);
    }
  }
  // The last dialog stands for the others: it asks for a folder and sets neither a title nor a
  // starting path.
  const auto shown = dialogs->shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().kind, platform::DialogRequest::Kind::pick_folder);
  EXPECT_TRUE(shown.back().title.empty());
  EXPECT_FALSE(shown.back().default_path);
}

TEST_F(ProjectCommands, WithoutTheAgentServiceACancelStillAnswersNull) {
  // Starts without the agent service, and with no dialog answer scripted the command gives null.
  // That is a success and not an error, even though nothing could have been sent.
  start(false);
  auto cancelled = run("choose_forvale_workspace_root");
  ASSERT_TRUE(cancelled) << error_text(cancelled);
  EXPECT_EQ(*cancelled, nullptr);

  // With a folder picked, the same command does need the service and fails. Two dialogs have been
  // shown by then, which proves that the folder is asked for before the connection is looked at.
  dialogs->script(platform::DialogAnswer::picked({"/tmp/x"}));
  EXPECT_EQ(error_text(run("choose_forvale_workspace_root")), kNotReady);
  EXPECT_EQ(dialogs->shown().size(), 2u);
  // Commands without a dialog report the missing connection directly, for reads and writes alike.
  EXPECT_EQ(error_text(run("list_projects")), kNotReady);
  EXPECT_EQ(error_text(run("create_project", {{"name", "A"}})), kNotReady);
}

}  // namespace
}  // namespace caldermoss::projects::commands
