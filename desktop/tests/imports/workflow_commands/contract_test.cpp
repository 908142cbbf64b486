// The workflow records as the agent service sends them: what reads, what passes its rules, and
// what the page gets back.

#include "imports/workflow_commands/contract/contract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "imports/review_continuation/review_continuation.hpp"

namespace caldermoss::imports::workflow_commands::contract {
namespace {

using workflow_fixture::Json;
namespace fx = workflow_fixture;

// A reply has to get through two gates: read_reply must produce one, and valid() must then hold. A
// false answer does not tell which gate refused. The && keeps valid() from being called on a reply
// that was not read.
bool reply_accepted(const Json& value) {
  auto reply = read_reply(fx::reparse(value));
  return reply && reply->valid();
}

TEST(WorkflowReply, AReadyReplyIsWrittenBackWithItsMembersInTableOrder) {
  // Members arrive in another order; the page gets the table's.
  Json shuffled = Json::object();
  const Json v = fx::view();
  // ordered_json keeps insertion order, so walking backwards puts continuation first and status
  // last. Inside each part the members keep their order.
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    shuffled[it.key()] = it.value();
  Json r = fx::reply();
  r["view"] = shuffled;
  auto reply = read_reply(fx::reparse(r));
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(reply->valid());
  EXPECT_EQ(write_view(reply->view).dump(), fx::view().dump());
}

TEST(WorkflowReply, ReadsFromTheArrayOfItsValuesToo) {
  // Lays an object's values out by position. A name the object lacks becomes null, which keeps the
  // later values in their places; indexing a const object with a missing name would be undefined,
  // hence the contains check.
  const auto values = [](const Json& object, const std::vector<std::string>& names) {
    Json array = Json::array();
    for (const auto& name : names)
      array.push_back(object.contains(name) ? object[name] : Json(nullptr));
    return array;
  };
  // The 17 positions of the view. fx::view() has no copyCheckActive, so the tenth is null, and the
  // view written back still equals fx::view(): a null there reads as absent.
  const std::vector<std::string> view_names{
      "status",          "implementation", "origin",
      "projectId",       "exploration",    "suggestionDecision",
      "source",          "sourceOptions",  "copied",
      "copyCheckActive", "analysis",       "activity",
      "draft",           "environment",    "environmentDecision",
      "followUp",        "continuation"};
  Json r = fx::reply();
  // The view becomes an array before the reply does, because the outer conversion copies it. Its
  // own parts, such as status, stay objects.
  r["view"] = values(r["view"], view_names);
  Json as_array = values(r, {"view", "source", "copy", "sourceOperation", "sourceCompletionId",
                             "suggestionReviewOperationId"});
  auto reply = read_reply(fx::reparse(as_array));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(reply->valid());
  EXPECT_EQ(write_view(reply->view).dump(), fx::view().dump());

  // Without its last value, the continuation, the view array holds 16 of 17 values, and the read
  // itself fails before valid() could be asked.
  as_array[0].erase(as_array[0].size() - 1);
  EXPECT_FALSE(read_reply(fx::reparse(as_array)));
}

// One row of a case table. change edits a fresh, accepted value in place, accepted is the verdict
// expected afterwards, and what names the row on failure. The value is a reply, an exploration or
// a continuation, depending on the test.
struct Mutation {
  const char* what;
  std::function<void(Json&)> change;
  bool accepted;
};

TEST(WorkflowReply, TheViewRulesDecideWhetherAReplyIsUsed) {
  const std::string long_goal(2001, 'g');
  const std::vector<Mutation> cases{
      {"no projectId member", [](Json& r) { r["view"].erase("projectId"); }, false},
      {"a projectId only in the view", [](Json& r) { r["view"]["projectId"] = fx::kOther; }, true},
      {"a projectId in the status but not the view",
       [](Json& r) { r["view"]["status"]["projectId"] = fx::kOther; }, false},
      {"copyCheckActive false", [](Json& r) { r["view"]["copyCheckActive"] = false; }, false},
      {"copyCheckActive without a reserved destination",
       [](Json& r) { r["view"]["copyCheckActive"] = true; }, false},
      {"copyCheckActive with a reserved destination",
       [](Json& r) {
         // The flag passes as true with the destination reserved. An explicit false is refused
         // above, so a check that is not active is shown by the member's absence.
         r["view"]["copyCheckActive"] = true;
         r["view"]["sourceOptions"]["destinationReserved"] = true;
       },
       true},
      {"copyCheckActive while a stop is requested",
       [](Json& r) {
         // The first two edits are those of the accepted row before, so the stop request alone
         // turns the verdict.
         r["view"]["copyCheckActive"] = true;
         r["view"]["sourceOptions"]["destinationReserved"] = true;
         r["view"]["status"]["stopRequested"] = true;
       },
       false},
      {"implementation in other case", [](Json& r) { r["view"]["implementation"] = "Direct"; },
       false},
      {"origin in other case", [](Json& r) { r["view"]["origin"] = "PM_chat"; }, false},
      {"suggestionDecision without a proposal",
       [](Json& r) { r["view"]["suggestionDecision"] = "pending"; }, false},
      {"suggestionDecision in other case",
       [](Json& r) { r["view"]["suggestionDecision"] = "Pending"; }, false},
      {"a baseline only in the exploration",
       [](Json& r) { r["view"]["exploration"]["baselineSha"] = fx::kSha; }, false},
      {"the same baseline in both",
       [](Json& r) {
         r["view"]["exploration"]["baselineSha"] = fx::kSha;
         r["view"]["analysis"]["baselineSha"] = fx::kSha;
       },
       true},
      {"an exploration of another revision",
       [](Json& r) { r["view"]["exploration"]["revision"] = 2; }, false},
      {"exploration without its blocker member",
       [](Json& r) { r["view"]["exploration"].erase("blocker"); }, false},
      {"an over-long exploration blocker",
       [](Json& r) {
         r["view"]["exploration"]["blocker"] = {
             {"code", "invalid_input"}, {"message", std::string(501, 'x')}, {"nextAction", "none"}};
       },
       false},
      {"an unknown view member", [](Json& r) { r["view"]["extra"] = 1; }, false},
      {"an environment decision outside its words",
       [](Json& r) { r["view"]["environmentDecision"] = "skipped"; }, false},
      {"a follow-up goal of 2000 characters",
       [](Json& r) {
         // 2000 is the longest goal that passes; the next row is the same follow-up with one
         // character more.
         r["view"]["followUp"] = {
             {"kind", "plan_change"}, {"goal", std::string(2000, 'g')}, {"decision", "pause"}};
       },
       true},
      {"a follow-up goal of 2001 characters",
       [&](Json& r) {
         r["view"]["followUp"] = {
             {"kind", "plan_change"}, {"goal", long_goal}, {"decision", "pause"}};
       },
       false},
      {"a follow-up goal with a tab",
       [](Json& r) {
         // Seven characters are well within the length, so the tab is what is refused. Notes in a
         // review draft, by contrast, may contain tabs.
         r["view"]["followUp"] = {
             {"kind", "plan_change"}, {"goal", "one\ttwo"}, {"decision", "pause"}};
       },
       false},
      {"a continuation task with a mutable decision",
       [](Json& r) { r["view"]["continuation"]["taskId"] = fx::kOther; }, false},
      {"a stored source of another revision", [](Json& r) { r["source"]["revision"] = 4; }, false},
      {"no copy member", [](Json& r) { r.erase("copy"); }, false},
      {"a suggestion review while the decision is null",
       [](Json& r) { r["suggestionReviewOperationId"] = fx::kOperation; }, false},
      {"a source operation with only its id",
       [](Json& r) {
         r["sourceOperation"] = {{"operationId", fx::kOperation}};
       },
       true},
      {"a source operation whose owner boot is not an identifier",
       [](Json& r) {
         // The owner may be left out, as in the row above, but one that is sent has its
         // identifiers checked.
         r["sourceOperation"] = {{"operationId", fx::kOperation},
                                 {"owner", {{"generation", fx::kOther}, {"boot", "boot-1"}}}};
       },
       false},
      {"a copy of another import",
       [](Json& r) {
         r["copy"] = {
             {"kind", "owned_import_copy"}, {"importRef", fx::kOther}, {"sourceRevision", 0}};
       },
       false},
      {"an activity call with a bad timestamp",
       [](Json& r) {
         // The whole reply is replaced first, since fx::activity speaks of source revision 1 and
         // the plain reply is at 0. February has no 30th, and the text also lacks the T and the
         // zone of the accepted row below.
         r = fx::reply_with_selection();
         r["view"]["activity"] = fx::activity("2026-02-30 10:00");
       },
       false},
      {"an activity call with a good timestamp",
       [](Json& r) {
         r = fx::reply_with_selection();
         r["view"]["activity"] = fx::activity("2026-02-03T10:00:00Z");
       },
       true},
  };
  // The refusals below mean something only if the unedited reply passes, so the test stops here
  // when it does not.
  ASSERT_TRUE(reply_accepted(fx::reply()));
  for (const auto& c : cases) {
    Json r = fx::reply();
    c.change(r);
    EXPECT_EQ(reply_accepted(r), c.accepted) << c.what;
  }
}

// The exploration is read alone here, so rules that compare it with the rest of the view do not
// apply: a baseline passes without the analysis naming the same one, which a whole reply requires.
TEST(ExplorationView, ItsRulesTieFlagsAndStateToTheAttempt) {
  const std::vector<Mutation> cases{
      {"can start without a baseline", [](Json& e) { e["canStart"] = true; }, false},
      {"can start with a baseline",
       [](Json& e) {
         e["canStart"] = true;
         e["baselineSha"] = fx::kSha;
       },
       true},
      {"a baseline with an upper-case digit",
       [](Json& e) { e["baselineSha"] = std::string(39, 'a') + "A"; }, false},
      {"a baseline of 41 characters", [](Json& e) { e["baselineSha"] = std::string(41, 'a'); },
       false},
      {"running without an attempt",
       [](Json& e) {
         e["baselineSha"] = fx::kSha;
         e["state"] = "running";
       },
       false},
      {"cancelled without an attempt", [](Json& e) { e["state"] = "cancelled"; }, true},
      {"can reconcile while running",
       [](Json& e) {
         e["baselineSha"] = fx::kSha;
         e["attemptRef"] = fx::kOperation;
         e["state"] = "running";
         e["canReconcile"] = true;
       },
       false},
      {"an all-zero attempt",
       [](Json& e) {
         e["baselineSha"] = fx::kSha;
         e["attemptRef"] = "00000000-0000-0000-0000-000000000000";
       },
       true},
      {"an attempt of version 0",
       [](Json& e) {
         // The version is the first digit of the third group, here the 0 of 0111; fx::kOperation
         // has a 4 there and is accepted.
         e["baselineSha"] = fx::kSha;
         e["attemptRef"] = "11111111-1111-0111-8111-111111111111";
       },
       false},
      {"a state word in other case", [](Json& e) { e["state"] = "Not_started"; }, false},
  };
  for (const auto& c : cases) {
    Json e = fx::view()["exploration"];
    c.change(e);
    auto read = read_exploration(fx::reparse(e));
    EXPECT_EQ(read && read->valid(), c.accepted) << c.what;
  }
}

TEST(WorkflowReply, ObservesOnlyTheEffectsItCanShow) {
  // The action holds a pointer to these parameters, so they live outside the lambda and outlast
  // its calls.
  const Json params = {{"attemptRef", fx::kOperation}};
  // Asks whether a reply shows the effect of an action of this kind sent at the expected revision.
  // Validity is checked too, so that a false answer can be put down to the effect and not to a
  // broken reply.
  const auto observed = [&](const Json& r, const char* kind, std::uint64_t expected) {
    auto reply = read_reply(fx::reparse(r));
    EXPECT_TRUE(reply && reply->valid());
    return reply->observes_action({fx::kImport, fx::kOperation, expected, kind, &params});
  };
  Json activated = fx::reply(4);
  activated["view"]["status"]["status"] = "activated";
  activated["view"]["status"]["stopRequested"] = false;
  activated["view"]["projectId"] = fx::kOther;
  // finish is shown by the activated status together with revision 4 being past the expected 3.
  // The same reply says nothing for cancel.
  EXPECT_TRUE(observed(activated, "finish", 3));
  EXPECT_FALSE(observed(activated, "finish", 4));  // the same revision is not progress
  EXPECT_FALSE(observed(activated, "cancel", 3));

  Json running = fx::reply();
  running["view"]["exploration"]["baselineSha"] = fx::kSha;
  running["view"]["analysis"]["baselineSha"] = fx::kSha;
  running["view"]["exploration"]["attemptRef"] = fx::kOperation;
  running["view"]["exploration"]["state"] = "running";
  EXPECT_FALSE(observed(running, "stop_exploration", 3));
  running["view"]["exploration"]["state"] = "stopping";
  // The state stopping is enough, although the reply is at revision 3 and 3 was expected. finish,
  // in contrast, needs a newer revision.
  EXPECT_TRUE(observed(running, "stop_exploration", 3));
  running["view"]["exploration"]["state"] = "running";
  // Another attempt is running now, so the named one is no longer current and counts as stopped.
  // With 4 expected, the same reply is behind and shows nothing.
  running["view"]["exploration"]["attemptRef"] = fx::kOther;
  EXPECT_TRUE(observed(running, "stop_exploration", 3));
  EXPECT_FALSE(observed(running, "stop_exploration", 4));
}

TEST(ProjectNames, AreCheckedAndNormalisedAsThePageShowsThem) {
  const std::string nbsp = "\u00a0";
  EXPECT_EQ(normalize_project_name("  Widget  "), "Widget");
  EXPECT_EQ(normalize_project_name("Big   " + nbsp + " Widget"), "Big Widget");
  // Blanks around a name do not spoil it, so the padded Widget passes, while U+FEFF with spaces is
  // refused like the empty name. The last two rows put the length limit at 120.
  const std::vector<std::pair<std::string, bool>> cases{
      {"  Widget  ", true},
      {"\ufeff  ", false},
      {"", false},
      {"a/b", false},
      {"a\\b", false},
      {"line\nbreak", false},
      {std::string(120, 'n'), true},
      {std::string(121, 'n'), false},
  };
  for (const auto& [name, ok] : cases)
    EXPECT_EQ(valid_project_name(name), ok) << name;
  // 81 characters outside the Basic Multilingual Plane are 162 UTF-16 units.
  std::string wide;
  for (int i = 0; i < 81; ++i)
    wide += "\U0001F600";
  // 81 code points would fit under the limit of 120, so the refusal shows that UTF-16 units are
  // what is counted.
  EXPECT_FALSE(valid_project_name(wide));
}

TEST(ReviewDraft, LimitsItsEntriesAndItsWrittenSize) {
  // Edits a fresh draft, reads it and applies its rules. The empty name, null description and
  // empty lists pass unedited, as the first expectation shows.
  const auto draft_with = [](const std::function<void(Json&)>& change) {
    Json d{{"name", ""},
           {"description", nullptr},
           {"guidance", Json::array()},
           {"notes", Json::array()}};
    change(d);
    auto read = read_draft(fx::reparse(d));
    return read && read->valid();
  };
  const auto guidance = [](int n, bool same_key) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
      list.push_back(
          {{"key", same_key ? "k" : "k" + std::to_string(i)}, {"text", "t"}, {"actor", "user"}});
    return list;
  };
  EXPECT_TRUE(draft_with([](Json&) {}));
  // The member has to be there: null stands for no description, while a missing member and a blank
  // text are refused.
  EXPECT_FALSE(draft_with([](Json& d) { d.erase("description"); }));
  EXPECT_FALSE(draft_with([](Json& d) { d["description"] = "   "; }));
  // explore works the other way round: the base draft omits it and passes, but an explicit null is
  // refused.
  EXPECT_FALSE(draft_with([](Json& d) { d["explore"] = nullptr; }));
  EXPECT_TRUE(draft_with([&](Json& d) { d["guidance"] = guidance(100, false); }));
  EXPECT_FALSE(draft_with([&](Json& d) { d["guidance"] = guidance(101, false); }));
  // Two entries are far below the 100 allowed, so the repeated key is the reason. Keys differ by
  // case, which is why K and k below are accepted together.
  EXPECT_FALSE(draft_with([&](Json& d) { d["guidance"] = guidance(2, true); }));
  EXPECT_TRUE(draft_with([](Json& d) {
    d["guidance"] = {{{"key", "K"}, {"text", "t"}, {"actor", "user"}},
                     {{"key", "k"}, {"text", "t"}, {"actor", "agent"}}};
  }));
  EXPECT_TRUE(draft_with([](Json& d) {
    d["notes"] = {{{"content", "a\tb\nc"}, {"actor", "user"}}};
  }));
  EXPECT_FALSE(draft_with([](Json& d) {
    d["notes"] = {{{"content", "a\u0007"}, {"actor", "user"}}};
  }));
  // Each note is within its own limit; together they are too large.
  EXPECT_FALSE(draft_with([](Json& d) {
    // 14 notes of 19999 characters come to 279986, before the JSON around them is counted.
    for (int i = 0; i < 14; ++i)
      d["notes"].push_back({{"content", std::string(19999, 'n')}, {"actor", "user"}});
  }));
}

TEST(ReviewContinuation, ATaskSettlesTheDecision) {
  using review_continuation::read_continuation;
  // The base continuation has no task, a mutable decision and nothing recorded. A task needs
  // decisionMutable false and decisionRecorded true together; without a task, a recorded decision
  // may stay mutable.
  const std::vector<Mutation> cases{
      {"a task with a recorded, fixed decision",
       [](Json& c) {
         c["taskId"] = fx::kOther;
         c["decisionMutable"] = false;
         c["decisionRecorded"] = true;
       },
       true},
      {"a task with an unrecorded decision",
       [](Json& c) {
         c["taskId"] = fx::kOther;
         c["decisionMutable"] = false;
       },
       false},
      {"no task with both flags", [](Json& c) { c["decisionRecorded"] = true; }, true},
      {"a status in other case", [](Json& c) { c["status"] = "Pending"; }, false},
      {"a run of an upper-case identifier",
       [](Json& c) {
         // Upper-case digits are accepted in a run's identifier, unlike in an exploration's
         // baselineSha.
         c["runId"] = "task-run-" + std::string("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
       },
       true},
      {"a run prefix with an underscore", [](Json& c) { c["runId"] = "task_run-" + fx::kOther; },
       false},
      {"no runId member", [](Json& c) { c.erase("runId"); }, false},
      {"a decision in other case", [](Json& c) { c["decision"] = "Pause"; }, false},
  };
  for (const auto& c : cases) {
    Json value = fx::view()["continuation"];
    c.change(value);
    auto read = read_continuation(fx::reparse(value));
    EXPECT_EQ(read && read->valid(), c.accepted) << c.what;
  }
}

}  // namespace
}  // namespace caldermoss::imports::workflow_commands::contract
