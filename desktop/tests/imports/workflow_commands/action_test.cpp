// Workflow actions as the page sends them: which pass, what they are written as, and the copy
// that follows an approval.

#include "imports/workflow_commands/action/action.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace caldermoss::imports::workflow_commands::action {
namespace {

using workflow_fixture::Json;
namespace fx = workflow_fixture;

// The four members shared by the actions here. For a kind without parameters, such as retry, this
// is already a complete action.
Json base(const char* kind) {
  return Json{{"importRef", fx::kImport},
              {"expectedRevision", 3},
              {"operationId", fx::kOperation},
              {"action", kind}};
}

// A full approve_source. The uneven spaces in projectName and the capitals in workspaceRootId are
// deliberate: later tests check that the first is tidied and the second is kept. The prBase member
// is null but present, since leaving it out is refused.
Json approval() {
  Json a = base("approve_source");
  a["inspectionRef"] = fx::kOther;
  a["contentChoice"] = "committed";
  a["prBase"] = nullptr;
  a["entryRefs"] = Json::array();
  a["projectName"] = "  Big   Widget ";
  a["workspaceRootId"] = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
  return a;
}

// Joins reading and validity into one answer, so the table below does not tell which of the two
// refused an action.
bool accepted(const Json& value) {
  auto read = read_action(fx::reparse(value));
  return read && read->valid();
}

TEST(WorkflowAction, KindsTakeOnlyTheirParameters) {
  const Json include_none = {{"description", false},
                             {"guidance", false},
                             {"notes", false},
                             {"previews", false},
                             {"environment", false}};
  // Differs from include_none in a single true, which is enough to turn a refused "apply" into an
  // accepted one.
  Json include_some = include_none;
  include_some["notes"] = true;
  struct Case {
    const char* what;
    Json action;
    bool ok;
  };
  // Both helpers take the action by value and return the changed copy, so calls can be nested and
  // the shared include_none stays as it is.
  const auto with = [](Json a, const char* name, Json value) {
    a[name] = std::move(value);
    return a;
  };
  const auto without = [](Json a, const char* name) {
    a.erase(name);
    return a;
  };
  // A parameter that does not belong to the kind is refused even when its value is null. Where
  // null is allowed, as for selectedRef, the member must still be present. Entry references are
  // compared as text: the same one twice is refused, while one UUID in lower and upper case passes
  // as two. Suggestions need an include with at least one true when applied and none when
  // declined, but an include that is sent must have exactly its known members.
  const std::vector<Case> cases{
      {"retry", base("retry"), true},
      {"retry with a null parameter", with(base("retry"), "x", nullptr), false},
      {"choose_local with a parameter", with(base("choose_local"), "githubLocator", "x"), false},
      {"a kind in other case", base("Retry"), false},
      {"a kind with a hyphen", base("approve-source"), false},
      {"a shortened kind", base("approve"), false},
      {"revision 0", with(base("retry"), "expectedRevision", 0), false},
      {"the largest revision", with(base("retry"), "expectedRevision", 9007199254740991ULL), true},
      {"one past it", with(base("retry"), "expectedRevision", 9007199254740992ULL), false},
      {"inspect without selectedRef", base("inspect"), false},
      {"inspect with selectedRef null", with(base("inspect"), "selectedRef", nullptr), true},
      {"inspect with an upper-case mode",
       with(with(base("inspect"), "selectedRef", nullptr), "localMode", "FULL"), false},
      {"approve_source", approval(), true},
      {"approve_source without prBase", without(approval(), "prBase"), false},
      {"approve_source with a repeated entry",
       with(approval(), "entryRefs", Json::array({fx::kOther, fx::kOther})), false},
      {"approve_source with one entry in two cases",
       with(approval(), "entryRefs",
            Json::array(
                {"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"})),
       true},
      {"approve_source with allChanges as text", with(approval(), "allChanges", "true"), false},
      {"a GitHub locator", with(base("github"), "githubLocator", "https://github.com/acme/widget/"),
       true},
      {"a GitHub locator over http",
       with(base("github"), "githubLocator", "http://github.com/acme/widget"), false},
      {"declining suggestions without include",
       with(with(base("review_suggestions"), "proposalRef", fx::kOther), "decision", "decline"),
       true},
      {"applying no suggestion",
       with(with(with(base("review_suggestions"), "proposalRef", fx::kOther), "decision", "apply"),
            "include", include_none),
       false},
      {"applying notes",
       with(with(with(base("review_suggestions"), "proposalRef", fx::kOther), "decision", "apply"),
            "include", include_some),
       true},
      {"include with a sixth member",
       with(
           with(with(base("review_suggestions"), "proposalRef", fx::kOther), "decision", "decline"),
           "include", with(include_none, "extra", true)),
       false},
      {"a review draft without a name",
       with(base("review"), "draft",
            {{"name", ""},
             {"description", nullptr},
             {"guidance", Json::array()},
             {"notes", Json::array()}}),
       false},
      {"finish with explore false", with(base("finish"), "explore", false), true},
      {"retry_exploration with explore", with(base("retry_exploration"), "explore", false), false},
      {"publication to a branch", with(base("authorize_publication"), "baseBranch", "main"), true},
      {"publication to a bad branch", with(base("authorize_publication"), "baseBranch", "a..b"),
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepted(c.action), c.ok) << c.what;
  // These go to read_action directly to show that reading itself fails. 3.0 equals the accepted
  // revision 3 but is a floating-point number, and -1 is negative.
  EXPECT_FALSE(read_action(fx::reparse(with(base("retry"), "expectedRevision", 3.0))));
  EXPECT_FALSE(read_action(fx::reparse(with(base("retry"), "expectedRevision", -1))));
}

TEST(WorkflowAction, IsWrittenWithItsParametersByName) {
  auto action = read_action(fx::reparse(approval()));
  ASSERT_TRUE(action);
  // Added after the action was read, yet expected first among the parameters below, so the written
  // order does not follow the order of insertion.
  action->parameters["allChanges"] = true;
  const Json written = write_action(*action);
  std::vector<std::string> names;
  for (const auto& [name, _] : written.items())
    names.push_back(name);
  // The four shared members come first in fixed order, then the parameters sorted by name, from
  // allChanges to workspaceRootId.
  EXPECT_EQ(names,
            (std::vector<std::string>{"importRef", "expectedRevision", "operationId", "action",
                                      "allChanges", "contentChoice", "entryRefs", "inspectionRef",
                                      "prBase", "projectName", "workspaceRootId"}));
  const auto destination = action->destination();
  ASSERT_TRUE(destination);
  // Outer spaces are trimmed and inner runs reduced to one, so "  Big   Widget " becomes "Big
  // Widget". The workspace root keeps its capitals.
  EXPECT_EQ(destination->project_name, "Big Widget");
  EXPECT_EQ(destination->workspace_root_id, "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
}

TEST(WorkflowAction, AnApprovalTheRunRecordedIsFollowedByItsCopy) {
  auto action = read_action(fx::reparse(approval()));
  ASSERT_TRUE(action);
  // Builds a reply that does lead to a copy: it has a review, and its sourceCompletionId equals
  // the operation of the approval. The change runs last, so each case can undo one of these
  // conditions.
  const auto reply_with = [](const std::function<void(Json&)>& change) {
    Json r = fx::reply(5);
    r["view"]["sourceOptions"]["review"] = {{"reviewRef", fx::kOther}};
    r["sourceCompletionId"] = fx::kOperation;
    change(r);
    auto reply = contract::read_reply(fx::reparse(r));
    EXPECT_TRUE(reply) << r.dump();
    return *reply;
  };
  const auto follow_on = action->approved_copy(reply_with([](Json&) {}));
  ASSERT_TRUE(follow_on);
  // The copy takes its revision from the reply, 5, and not the 3 the approval was sent with. It
  // keeps the approval's import and operation, and carries the tidied project name.
  EXPECT_EQ(write_action(*follow_on).dump(),
            Json({{"importRef", fx::kImport},
                  {"expectedRevision", 5},
                  {"operationId", fx::kOperation},
                  {"action", "start_copy"},
                  {"projectName", "Big Widget"},
                  {"workspaceRootId", "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"}})
                .dump());
  // From here each reply breaks one condition and must yield no copy: a requested stop, a
  // cancelled import, a completion for another operation, then a missing review.
  EXPECT_FALSE(action->approved_copy(
      reply_with([](Json& r) { r["view"]["status"]["stopRequested"] = true; })));
  EXPECT_FALSE(action->approved_copy(
      reply_with([](Json& r) { r["view"]["status"]["status"] = "cancelled"; })));
  EXPECT_FALSE(
      action->approved_copy(reply_with([](Json& r) { r["sourceCompletionId"] = fx::kOther; })));
  EXPECT_FALSE(action->approved_copy(
      reply_with([](Json& r) { r["view"]["sourceOptions"]["review"] = nullptr; })));
  // Uses the same operation and the unchanged reply that produced a copy above, so the kind of
  // action is what prevents one here.
  auto other = read_action(fx::reparse(base("inspect")));
  EXPECT_FALSE(other->approved_copy(reply_with([](Json&) {})));
}

}  // namespace
}  // namespace caldermoss::imports::workflow_commands::action
