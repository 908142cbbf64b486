/*
 * Calls the project file, version, workspace search and provider recovery commands through their
 * bindings and compares the reply or the error text with exact strings. The fixture scripts the
 * shared routes and starts the service before each test, so a test body only issues calls. Request
 * encoding is checked through the scripted paths, which are written as they appear on the wire.
 * Two tests also compare the count of received requests before and after a run of bad arguments,
 * which shows that those were refused locally. The nesting test replaces the shared routes with
 * its own.
 */
#include <gtest/gtest.h>

#include "projects/files/files.hpp"
#include "projects/provider_recovery/provider_recovery.hpp"
#include "projects/versions/versions.hpp"
#include "projects/workspace_search/workspace_search.hpp"
#include "projects_fixture.hpp"

namespace caldermoss::projects {
namespace {

using testing::json;
using testing::ordered_json;

class PassedThrough : public testing::ProjectsFixture {
 protected:
  void SetUp() override {
    ProjectsFixture::SetUp();
    const json tree = {{"truncated", false}, {"path", ""}};
    // An empty path is still sent as `path=`. The no-break space U+00A0 travels as its two UTF-8
    // bytes, %C2%A0, next to an ordinary space as %20.
    routes(json::array({
        route("GET", "/project-files/p-1/tree?path=", 200, tree),
        route("GET", "/project-files/p-1/tree?path=a%20%C2%A0b&showIgnored=1", 200, tree),
        route("GET", "/project-files/p-1/search?query=%20%20notes%20", 200, {{"b", 1}, {"a", 2}}),
        route("GET", "/projects/p_1/workspace/version/review", 200,
              {{"revision", "r"}, {"files", json::array()}}),
        route("GET", "/workspace/search?query=&scope=this_project&projectId=p%201&limit=0", 200,
              {{"query", ""},
               {"scope", "this_project"},
               {"results", json::array()},
               {"total", 0},
               {"incompleteImportEvidence", false}}),
        route("POST", "/tasks/t-1/provider-recovery/launch", 200,
              {{"scope", "task"}, {"runIds", {"r1"}}, {"pendingTaskIds", nullptr}}),
    }));
    start();
  }
};

TEST_F(PassedThrough, FileRoutesAndTheirChecks) {
  auto tree = call(files::bindings(), "list_project_files", {{"projectId", "p-1"}});
  ASSERT_TRUE(tree) << error_text(tree);
  // The members come back sorted by name, although the route lists `truncated` first.
  EXPECT_EQ(tree->dump(), R"({"path":"","truncated":false})");
  ASSERT_TRUE(call(files::bindings(), "list_project_files",
                   {{"projectId", "p-1"}, {"path", "a \u00a0b"}, {"showIgnored", true}}));
  // The blanks around the query are sent as typed; only a query made wholly of blanks is refused
  // further down.
  ASSERT_TRUE(call(files::bindings(), "search_project_files",
                   {{"projectId", "p-1"}, {"query", "  notes "}}));

  // With the "0" added below, the revision is 33 characters long.
  const std::string hex32(32, 'A');
  struct Case {
    const char* command;
    ordered_json args;
    std::string_view text;
  };
  // Several cases sit one step past a limit: 65 characters of id, 1025 of path, and
  // 9007199254740992, which is 2^53. A query of 201 characters gets the search text but one of
  // 1025 gets the general file text, so the longer limit is tested first. The braces around 34
  // letters make 36 characters, the length of a hyphenated UUID without its form.
  const std::vector<Case> cases = {
      {"list_project_files", {{"projectId", std::string(65, 'a')}}, files::kInvalidFileText},
      {"list_project_files", {{"projectId", "p_1"}}, files::kInvalidFileText},
      {"list_project_files",
       {{"projectId", "p-1"}, {"path", std::string(1025, 'a')}},
       files::kInvalidFileText},
      {"list_project_files", {{"projectId", "p-1"}, {"path", "a\tb"}}, files::kInvalidFileText},
      {"list_project_files", {{"projectId", "p-1"}, {"path", "a\u0085"}}, files::kInvalidFileText},
      {"read_project_file",
       {{"projectId", "p-1"}, {"path", "a"}, {"expectedRevision", hex32 + "0"}},
       files::kInvalidFileText},
      {"read_project_file",
       {{"projectId", "p-1"}, {"path", "a"}, {"byteLimit", 0u}},
       files::kInvalidSizeText},
      {"read_project_file",
       {{"projectId", "p-1"}, {"path", "a"}, {"byteLimit", 9007199254740992u}},
       files::kInvalidSizeText},
      {"search_project_files", {{"projectId", "p-1"}, {"query", "   "}}, files::kEmptySearchText},
      {"search_project_files",
       {{"projectId", "p-1"}, {"query", std::string(201, 'a')}},
       files::kEmptySearchText},
      {"search_project_files",
       {{"projectId", "p-1"}, {"query", std::string(1025, 'a')}},
       files::kInvalidFileText},
      {"open_project_file",
       {{"projectId", "p-1"}, {"path", "a"}, {"action", "Open"}},
       files::kInvalidFileText},
      {"cancel_project_office_preview",
       {{"requestId", "{" + std::string(34, 'a') + "}"}},
       files::kInvalidFileText},
  };
  // Taken after the three good calls, so that the comparison below counts just what the refused
  // ones sent.
  const auto before = received().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error_text(call(files::bindings(), c.command, c.args)), c.text);
  }
  EXPECT_EQ(received().size(), before);
  // False is the accepting answer here: 1024 characters of path and 64 of id lie just inside the
  // limits overstepped above.
  EXPECT_FALSE(files::checked("p-1", std::string(1024, 'a')));
  EXPECT_FALSE(files::checked(std::string(64, 'a'), "../x"));
}

// Both saves carry a bad project id, so the error shows which check ran first: 63 characters of
// revision stop at the revision, 64 get through to the project. Unlike the file commands, these
// accept the underscore in `p_1`.
TEST_F(PassedThrough, VersionsCheckTheRevisionBeforeTheProject) {
  auto review = call(versions::bindings(), "review_project_version", {{"projectId", "p_1"}});
  ASSERT_TRUE(review) << error_text(review);
  EXPECT_EQ(review->dump(), R"({"files":[],"revision":"r"})");
  EXPECT_EQ(error_text(call(versions::bindings(), "save_project_version",
                            {{"projectId", "bad id"}, {"revision", std::string(63, 'a')}})),
            versions::kStaleReviewText);
  EXPECT_EQ(error_text(call(versions::bindings(), "save_project_version",
                            {{"projectId", "bad id"}, {"revision", std::string(64, 'A')}})),
            versions::kInvalidProjectText);
}

TEST_F(PassedThrough, RepliesPassedOnNestAtMost127Levels) {
  // nested(2) gives "[[]]", so the argument is exactly the nesting depth.
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  struct Case {
    std::span<const command_binding::Binding> bindings;
    const char* command;
    ordered_json args;
    const char* path;
  };
  const Case cases[] = {
      {versions::bindings(),
       "review_project_version",
       {{"projectId", "p_1"}},
       "/projects/p_1/workspace/version/review"},
      {files::bindings(),
       "list_project_files",
       {{"projectId", "p-1"}},
       "/project-files/p-1/tree?path="},
      {provider_recovery::bindings(),
       "get_project_provider_recovery",
       {{"projectId", "p-1"}},
       "/projects/p-1/provider-recovery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    for (const std::size_t levels : {127u, 128u}) {
      json r = route("GET", c.path, 200, nullptr);
      // `raw` carries the reply as literal text, which the repeated names further down need, since
      // a json object holds one value per name.
      r["raw"] = nested(levels);
      // This has to take the place of the fixture's routes, which script two of these paths with
      // ordinary replies.
      routes(json::array({r}));
      auto reply = call(c.bindings, c.command, c.args);
      if (levels == 127u)
        EXPECT_TRUE(reply) << error_text(reply);
      else
        EXPECT_EQ(error_text(reply), testing::kUnreadable);
    }
    // A name given twice keeps its last value.
    json r = route("GET", c.path, 200, nullptr);
    r["raw"] = R"({"b":{"x":1,"x":2},"a":0})";
    routes(json::array({r}));
    auto reply = call(c.bindings, c.command, c.args);
    ASSERT_TRUE(reply) << error_text(reply);
    EXPECT_EQ(reply->dump(), R"({"a":0,"b":{"x":2}})");
  }
}

TEST_F(PassedThrough, SearchRouteCarriesItsKeysInOrder) {
  // An absent scope is written out as all_projects, while an absent project and limit are left
  // out. Encoding & and = keeps them from splitting the query string.
  EXPECT_EQ(
      workspace_search::workspace_search_path("tax & =", std::nullopt, std::nullopt, std::nullopt),
      "/workspace/search?query=tax%20%26%20%3D&scope=all_projects");
  // A limit of 0 is sent as `limit=0`, not taken as absent, and the blank in the project id is
  // encoded, not refused.
  auto found =
      call(workspace_search::bindings(), "search_workspace",
           {{"query", ""}, {"scope", "this_project"}, {"projectId", "p 1"}, {"limit", 0u}});
  ASSERT_TRUE(found) << error_text(found);
  // The scripted reply has no projectId, yet null appears here and the order is fixed: the reply
  // is read into known members and written anew.
  EXPECT_EQ(found->dump(),
            R"({"projectId":null,"query":"","scope":"this_project","results":[],"total":0,)"
            R"("incompleteImportEvidence":false})");
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold.
  EXPECT_TRUE(error_text(call(workspace_search::bindings(), "search_workspace",
                              {{"query", "q"}, {"limit", 4294967296u}}))
                  .starts_with("invalid args `limit`"));
}

TEST_F(PassedThrough, RecoveryLaunchLeavesAbsentMembersOut) {
  const std::string hex(64, 'f');
  auto launched = call(
      provider_recovery::bindings(), "launch_reviewed_provider_task",
      {{"taskId", "t-1"},
       {"input", {{"targetModelId", nullptr}, {"reviewVersion", hex}, {"idempotencyId", "i-1"}}}});
  ASSERT_TRUE(launched) << error_text(launched);
  // The null pendingTaskIds of the scripted reply is dropped, and scope stays ahead of runIds, so
  // this reply is not sorted by name.
  EXPECT_EQ(launched->dump(), R"({"scope":"task","runIds":["r1"]})");
  // The null targetModelId is left out of the body, and the task id travels in the path alone.
  EXPECT_EQ(last_body(), R"({"reviewVersion":")" + hex + R"(","idempotencyId":"i-1"})");

  const auto before = received().size();
  // The review version "short" is held constant while the id varies; the id error must win over
  // whatever is said of the other input.
  for (const std::string& id :
       {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a/b")}) {
    EXPECT_EQ(error_text(call(provider_recovery::bindings(), "launch_reviewed_provider_task",
                              {{"taskId", id},
                               {"input", {{"reviewVersion", "short"}, {"idempotencyId", "i"}}}})),
              provider_recovery::kInvalidIdText);
  }
  EXPECT_EQ(error_text(call(provider_recovery::bindings(), "get_project_provider_recovery",
                            {{"projectId", "p.1"}})),
            provider_recovery::kInvalidIdText);
  EXPECT_EQ(received().size(), before);
  // 128 characters is the longest id accepted; the loop above refuses 129.
  EXPECT_TRUE(provider_recovery::valid_recovery_id(std::string(128, 'a')));
}

}  // namespace
}  // namespace caldermoss::projects
