// The worktree record and the merge reply as the agent service sends them and the page gets them.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tasks/worktrees/merge_response/merge_response.hpp"

namespace caldermoss::task_worktrees::merge_response {
namespace {

using Json = json::Value;

// Every member given, each nested record with a member it does not know.
const Json kFull = Json::parse(R"({
  "worktreeId": "w1", "projectId": "p1", "taskId": "t1", "runId": "r1",
  "branchName": "task/t1", "baseRef": "main", "displayPath": "~/p1/.worktrees/t1",
  "status": "merged",
  "dirtySummary": {"clean": false, "extra": 1,
    "fileCounts": {"changed": 1, "added": 0, "modified": 1, "deleted": 0, "renamed": 0,
                   "untracked": 0, "binary": 0, "generated": 0, "total": 18446744073709551615},
    "files": [{"path": "b.txt", "previousPath": "a.txt", "status": {"renamed": null},
               "staged": true, "unstaged": false, "mode": "100644", "previousMode": null,
               "objectId": "abc", "previousObjectId": "def", "note": "x"}],
    "truncated": true},
  "completionPolicy": {"review_before_merge": {}},
  "mergeApplyState": "merged", "cleanupState": "retained",
  "hostChangeSetId": "cs1",
  "hostChangeSet": {"runId": "r1", "sourceWorkspace": {}, "targetProject": {"branchName": "main"},
                    "fileCounts": {"total": 0}, "evidenceSummary": {"qaPassed": false},
                    "later": true},
  "targetWorkspaceDiff": {"fileCount": 5, "files": ["x"], "truncated": false},
  "mergeBlockerCode": null, "repairAction": null,
  "completedWithoutFileChanges": false, "launchFailedBeforeProviderSpawn": false,
  "systemIntegration": true, "completionProtected": false,
  "completionRecovery": {"stage": "awaiting_review", "reason": "Ready.", "runId": "r1",
                         "worktreeId": "w1", "version": "v7", "blockerCode": "x",
                         "cancelledInputRequest": {"kind": "secret_capture", "requestId": "q1"}},
  "completionDisposition": "failed_before_integration",
  "integrationAttempted": false,
  "reviewCopy": {"files": 2, "additions": 10, "deletions": 3, "partial": true,
                 "savedAt": "yesterday"},
  "previewChanges": [
    {"slug": "web", "displayName": "Web", "kind": "web", "changeType": "create",
     "status": {"applied": null}},
    {"slug": "web", "displayName": "Web", "kind": "web", "changeType": "create",
     "status": {"applied": null}}],
  "createdAt": "", "updatedAt": "not a date", "lastCheckedAt": null, "cleanedAt": "now",
  "unknownFlag": true
})");

// The expected text differs from kFull in more than the dropped members. A value given in object
// form, such as {"renamed": null}, comes out as the plain string "renamed", and absent members
// come out as null where their rule says so: action, resultId, previewId and headRef. The total is
// the largest unsigned 64-bit number, so a detour through a signed or floating type would change
// its digits. Times are plain strings, so an empty one and "not a date" pass through untouched.
constexpr std::string_view kFullWritten =
    R"({"worktreeId":"w1","projectId":"p1","taskId":"t1","runId":"r1","branchName":"task/t1",)"
    R"("baseRef":"main","displayPath":"~/p1/.worktrees/t1","status":"merged",)"
    R"("dirtySummary":{"clean":false,"fileCounts":{"changed":1,"added":0,"modified":1,)"
    R"("deleted":0,"renamed":0,"untracked":0,"binary":0,"generated":0,)"
    R"("total":18446744073709551615},"files":[{"path":"b.txt","previousPath":"a.txt",)"
    R"("status":"renamed","staged":true,"unstaged":false,"mode":"100644","previousMode":null,)"
    R"("objectId":"abc","previousObjectId":"def"}],"truncated":true},)"
    R"("completionPolicy":"review_before_merge","mergeApplyState":"merged",)"
    R"("cleanupState":"retained","hostChangeSetId":"cs1","hostChangeSet":{"runId":"r1",)"
    R"("sourceWorkspace":{"headRef":null},"targetProject":{"branchName":"main"},)"
    R"("fileCounts":{"total":0},"evidenceSummary":{"qaPassed":false}},)"
    R"("targetWorkspaceDiff":{"fileCount":5,"files":["x"],"truncated":false},)"
    R"("mergeBlockerCode":null,"repairAction":null,"completedWithoutFileChanges":false,)"
    R"("launchFailedBeforeProviderSpawn":false,"systemIntegration":true,)"
    R"("completionProtected":false,"completionRecovery":{"stage":"awaiting_review",)"
    R"("action":null,"reason":"Ready.","runId":"r1","resultId":null,"worktreeId":"w1",)"
    R"("version":"v7","cancelledInputRequest":{"kind":"secret_capture","requestId":"q1"}},)"
    R"("completionDisposition":"failed_before_integration","integrationAttempted":false,)"
    R"("reviewCopy":{"files":2,"additions":10,"deletions":3,"partial":true,)"
    R"("savedAt":"yesterday"},"previewChanges":[{"previewId":null,"slug":"web",)"
    R"("displayName":"Web","kind":"web","changeType":"create","status":"applied"},)"
    R"({"previewId":null,"slug":"web","displayName":"Web","kind":"web","changeType":"create",)"
    R"("status":"applied"}],"createdAt":"","updatedAt":"not a date","lastCheckedAt":null,)"
    R"("cleanedAt":"now"})";

// Only what a worktree must carry.
const Json kMinimal = Json::parse(R"({
  "worktreeId": "w1", "projectId": "p1", "taskId": "t1", "runId": "r1", "baseRef": "main",
  "displayPath": "p1/t1", "status": "merged",
  "dirtySummary": {"clean": true, "fileCounts": [0, 0, 0, 0, 0, 0, 0, 0, 0], "files": [],
                   "truncated": false},
  "completionPolicy": "auto_merge_after_qa", "mergeApplyState": "merged",
  "cleanupState": "retained", "completedWithoutFileChanges": true,
  "launchFailedBeforeProviderSpawn": false, "createdAt": "c", "updatedAt": "u"
})");

// Shows the three ways an absent member is written. Seven come out as null, among them branchName,
// hostChangeSet and cleanedAt; the flags systemIntegration and completionProtected fall back to
// false; and targetWorkspaceDiff, completionRecovery, completionDisposition, integrationAttempted,
// reviewCopy and previewChanges are left out. The nine bare counts come back under their names,
// from changed at index 0 to total at index 8.
constexpr std::string_view kMinimalWritten =
    R"({"worktreeId":"w1","projectId":"p1","taskId":"t1","runId":"r1","branchName":null,)"
    R"("baseRef":"main","displayPath":"p1/t1","status":"merged","dirtySummary":{"clean":true,)"
    R"("fileCounts":{"changed":0,"added":0,"modified":0,"deleted":0,"renamed":0,"untracked":0,)"
    R"("binary":0,"generated":0,"total":0},"files":[],"truncated":false},)"
    R"("completionPolicy":"auto_merge_after_qa","mergeApplyState":"merged",)"
    R"("cleanupState":"retained","hostChangeSetId":null,"hostChangeSet":null,)"
    R"("mergeBlockerCode":null,"repairAction":null,"completedWithoutFileChanges":true,)"
    R"("launchFailedBeforeProviderSpawn":false,"systemIntegration":false,)"
    R"("completionProtected":false,"createdAt":"c","updatedAt":"u","lastCheckedAt":null,)"
    R"("cleanedAt":null})";

// Runs a record through the reader and back to text, so one string comparison covers values,
// member order and dropped members. A failed read gives the reader's path instead, so the same
// helper serves the readable and the broken cases.
std::string written(const Json& worktree) {
  auto read = read_worktree(worktree, "worktree");
  if (!read)
    return "unreadable at " + read.error().path;
  return to_json(*read).dump();
}

// Takes the base by value, so the edit works on a copy and the shared kFull and kMinimal stay as
// parsed for the other tests.
Json edited(Json base, const std::function<void(Json&)>& edit) {
  edit(base);
  return base;
}

// The comparison is on the exact text, so moving a member in the writer breaks it even if the
// values stay the same.
TEST(TaskWorktreeRecord, IsWrittenInDeclaredOrderWithWhatItDoesNotKnowDropped) {
  EXPECT_EQ(written(kFull), kFullWritten);
  EXPECT_EQ(written(kMinimal), kMinimalWritten);
}

TEST(TaskWorktreeRecord, NullOptionalsReadAsNoneAndAreWrittenByTheirRule) {
  // Given as null, the left-out members stay out; the null-written ones stay null.
  const Json nulls = edited(kMinimal, [](Json& w) {
    // These optional members accept null. previewChanges, systemIntegration and
    // completionProtected are not among them: they may be absent, but null makes them unreadable,
    // as the broken cases further down show.
    for (const char* name :
         {"branchName", "hostChangeSetId", "hostChangeSet", "targetWorkspaceDiff",
          "mergeBlockerCode", "repairAction", "completionRecovery", "completionDisposition",
          "integrationAttempted", "reviewCopy", "lastCheckedAt", "cleanedAt"})
      w[name] = nullptr;
  });
  // Null and absent must be indistinguishable once written, hence the same expected text as for
  // kMinimal itself.
  EXPECT_EQ(written(nulls), kMinimalWritten);
}

TEST(TaskWorktreeRecord, ReadsTheArrayFormOfExactlyThirtyValues) {
  Json values = Json::array();
  // The array form has no names, so a value's position decides its member. This lines up only if
  // items() walks kFull in the order of its text, which is also the order the record is written
  // in.
  for (auto& [name, value] : kFull.items()) {
    if (name != "unknownFlag")
      values.push_back(value);
  }
  // Guards the setup: a member added to kFull without a matching change here shows up as a wrong
  // count, not as a puzzling read failure.
  ASSERT_EQ(values.size(), 30u);
  EXPECT_EQ(written(values), kFullWritten);
  // The value removed is cleanedAt, which may be absent in the object form. The array form takes
  // no such liberty: with 29 values the whole record is refused, and the path names the record
  // itself instead of a member.
  EXPECT_EQ(written(edited(values, [](Json& v) { v.erase(v.size() - 1); })),
            "unreadable at worktree");
  // A surplus value is refused even when it is null, unlike an unknown named member, which is
  // dropped.
  EXPECT_EQ(written(edited(values, [](Json& v) { v.push_back(nullptr); })),
            "unreadable at worktree");
}

TEST(TaskWorktreeRecord, EveryRequiredMemberIsRequiredAndNotNull) {
  // These fifteen names are exactly the members of kMinimal, so a new required member has to be
  // added in both places.
  for (const char* name : {"worktreeId", "projectId", "taskId", "runId", "baseRef", "displayPath",
                           "status", "dirtySummary", "completionPolicy", "mergeApplyState",
                           "cleanupState", "completedWithoutFileChanges",
                           "launchFailedBeforeProviderSpawn", "createdAt", "updatedAt"}) {
    EXPECT_EQ(written(edited(kMinimal, [&](Json& w) { w.erase(name); })),
              "unreadable at worktree." + std::string(name));
    // Null counts as missing for these members, and the reader reports the same path for both.
    EXPECT_EQ(written(edited(kMinimal, [&](Json& w) { w[name] = nullptr; })),
              "unreadable at worktree." + std::string(name));
  }
}

// One way to break a readable record. The edit is applied to a copy of kMinimal, so the rest of
// the record stays valid and the path pins down the member the reader stopped on.
struct Unreadable {
  const char* what;
  std::function<void(Json&)> edit;
  // The path from the root name worktree, with a dot before a member and a bracketed index for a
  // list element.
  std::string at;
};

TEST(TaskWorktreeRecord, AnyBrokenMemberMakesTheWholeRecordUnreadable) {
  // Paths use member names even when the input is the array form: kMinimal gives fileCounts as
  // nine bare numbers, so a bad value at index 8 is reported as total and one at index 0 as
  // changed. Too few values fail at the record holding them, as with eight counts or a change set
  // of four values. A count must be an integer in the JSON itself, so 2.0 is refused although it
  // equals 2.
  const std::vector<Unreadable> cases = {
      {"defaulted flag null", [](Json& w) { w["systemIntegration"] = nullptr; },
       "worktree.systemIntegration"},
      {"defaulted flag null", [](Json& w) { w["completionProtected"] = nullptr; },
       "worktree.completionProtected"},
      {"preview list null", [](Json& w) { w["previewChanges"] = nullptr; },
       "worktree.previewChanges"},
      {"status capitalised", [](Json& w) { w["status"] = "Merged"; }, "worktree.status"},
      {"hyphen for underscore", [](Json& w) { w["cleanupState"] = "blocked-dirty"; },
       "worktree.cleanupState"},
      {"another enumeration's value", [](Json& w) { w["mergeApplyState"] = "ready"; },
       "worktree.mergeApplyState"},
      {"object form with two members",
       [](Json& w) { w["status"] = Json::parse(R"({"merged":null,"dirty":null})"); },
       "worktree.status"},
      {"object form carrying a value",
       [](Json& w) { w["status"] = Json::parse(R"({"merged":1})"); }, "worktree.status"},
      {"flag as a string", [](Json& w) { w["completedWithoutFileChanges"] = "false"; },
       "worktree.completedWithoutFileChanges"},
      {"flag as a number", [](Json& w) { w["completedWithoutFileChanges"] = 1; },
       "worktree.completedWithoutFileChanges"},
      {"negative count", [](Json& w) { w["dirtySummary"]["fileCounts"][8] = -1; },
       "worktree.dirtySummary.fileCounts.total"},
      {"fractional count", [](Json& w) { w["dirtySummary"]["fileCounts"][0] = 2.0; },
       "worktree.dirtySummary.fileCounts.changed"},
      {"quoted count", [](Json& w) { w["dirtySummary"]["fileCounts"][0] = "2"; },
       "worktree.dirtySummary.fileCounts.changed"},
      {"eight counts", [](Json& w) { w["dirtySummary"]["fileCounts"].erase(0); },
       "worktree.dirtySummary.fileCounts"},
      {"sixth change kind",
       [](Json& w) {
         // files is empty in kMinimal, so the pushed entry is the one the path calls files[0].
         w["dirtySummary"]["files"].push_back(
             Json::parse(R"({"path":"a","status":"copied","staged":false,"unstaged":true})"));
       },
       "worktree.dirtySummary.files[0].status"},
      {"review copy with an extra member",
       [](Json& w) {
         // A review copy is stricter than the dirty summary and the change set, whose unknown
         // members in kFull are dropped. Here the five known members are given and valid, and x
         // alone makes the record unreadable.
         w["reviewCopy"] = Json::parse(
             R"({"files":1,"additions":1,"deletions":1,"partial":false,"savedAt":"s","x":1})");
       },
       "worktree.reviewCopy.x"},
      {"evidence summary null",
       [](Json& w) {
         // hostChangeSet may be null as a whole, but once it is given, its evidenceSummary may not
         // be.
         w["hostChangeSet"] = Json::parse(
             R"({"runId":"r","sourceWorkspace":{},"targetProject":{},"fileCounts":{"total":1},
                 "evidenceSummary":null})");
       },
       "worktree.hostChangeSet.evidenceSummary"},
      {"change set counts without total",
       [](Json& w) {
         // A change set needs total but none of the other eight counts of the dirty summary: kFull
         // gives total alone there and reads.
         w["hostChangeSet"] = Json::parse(
             R"({"runId":"r","sourceWorkspace":{},"targetProject":{},"fileCounts":{},
                 "evidenceSummary":{}})");
       },
       "worktree.hostChangeSet.fileCounts.total"},
      {"change set of four values",
       [](Json& w) { w["hostChangeSet"] = Json::parse(R"(["r",{},{},{"total":1}])"); },
       "worktree.hostChangeSet"},
      {"a null preview change", [](Json& w) { w["previewChanges"] = Json::parse(R"([null])"); },
       "worktree.previewChanges[0]"},
      {"an unknown preview kind",
       [](Json& w) {
         // previewId is left out here as it is in kFull, which reads, so the kind is the one
         // fault.
         w["previewChanges"] = Json::parse(
             R"([{"slug":"s","displayName":"d","kind":"mobile","changeType":"create",
                  "status":"proposed"}])");
       },
       "worktree.previewChanges[0].kind"},
      {"change type in other letter case",
       [](Json& w) {
         // Enumeration values match by exact letter case: create reads in kFull, Create does not.
         w["previewChanges"] = Json::parse(
             R"([{"slug":"s","displayName":"d","kind":"web","changeType":"Create",
                  "status":"proposed"}])");
       },
       "worktree.previewChanges[0].changeType"},
      {"recovery stage not of the list",
       [](Json& w) {
         w["completionRecovery"] = Json::parse(
             R"({"stage":"restoring","reason":"r","runId":"r","worktreeId":"w","version":"1"})");
       },
       "worktree.completionRecovery.stage"},
      {"recovery action of the resume command",
       [](Json& w) {
         // An unlisted action is refused, while an absent one is written as null.
         w["completionRecovery"] = Json::parse(
             R"({"stage":"blocked","action":"combine_changes","reason":"r","runId":"r",
                 "worktreeId":"w","version":"1"})");
       },
       "worktree.completionRecovery.action"},
      {"recovery view without a version",
       [](Json& w) {
         w["completionRecovery"] =
             Json::parse(R"({"stage":"blocked","reason":"r","runId":"r","worktreeId":"w"})");
       },
       "worktree.completionRecovery.version"},
      {"recovery reason null",
       [](Json& w) {
         // Null fails here just as it does for the required members of the worktree itself.
         w["completionRecovery"] = Json::parse(
             R"({"stage":"blocked","reason":null,"runId":"r","worktreeId":"w","version":"1"})");
       },
       "worktree.completionRecovery.reason"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(written(edited(kMinimal, c.edit)), "unreadable at " + c.at) << c.what;
}

// ---- the merge reply ----

Json worktree_with(const std::function<void(Json&)>& edit) {
  // Names the base once, so the merge cases show just what they change on a minimal merged
  // worktree.
  return edited(kMinimal, edit);
}

// Takes a reply through reading, the consistency check and writing. The results cannot be
// confused: "unreadable" for a bad shape, the check's own message for states that contradict each
// other, and otherwise JSON text.
std::string merge_outcome(const Json& reply) {
  auto read = read_merge_response(reply);
  if (!read)
    return "unreadable";
  // The check takes the reply over and hands it back when it passes, so what is written below is
  // the checked value.
  auto checked = check_merge_response(std::move(*read));
  if (!checked)
    return checked.error();
  return to_json(*checked).dump();
}

Json reply(std::string_view outcome, Json worktree) {
  Json r = Json::object();
  r["outcome"] = outcome;
  r["worktree"] = std::move(worktree);
  return r;
}

// A worktree that passes as blocked: the apply state is blocked, a blocker is named and the repair
// has text. The caller's edit runs last, so a case can overwrite any of these values and break
// just one rule.
Json blocked(const std::function<void(Json&)>& edit) {
  // edit can be captured by reference because worktree_with runs the lambda before it returns.
  return worktree_with([&](Json& w) {
    w["status"] = "dirty";
    w["cleanupState"] = "blocked_dirty";
    w["mergeApplyState"] = "blocked";
    w["mergeBlockerCode"] = "merge_conflict";
    w["repairAction"] = "Resolve the conflict in a.txt.";
    edit(w);
  });
}

struct Outcome {
  const char* what;
  Json reply;
  // False means the reply still reads but the check refuses it; a reply that does not read fails
  // the test for either value.
  bool consistent;
};

TEST(TaskWorktreeMerge, TheOutcomeMustAgreeWithTheWorktreesStates) {
  // U+00A0 takes two bytes in UTF-8, and neither is an ASCII space, so a blank test limited to
  // ASCII white space would take it for real text.
  const std::string nbsp = "\u00a0";
  // The rows spell out the rules. Merged needs the apply state merged, no blocker and no repair,
  // where an empty repair string still counts as one, and its status and cleanup state must fit
  // together. Blocked needs the apply state blocked, a blocker and a repair with visible text; a
  // protected worktree may lack the repair but may not give an empty one.
  const std::vector<Outcome> cases = {
      {"merged", reply("merged", kMinimal), true},
      {"merged and cleaned away", reply("merged", worktree_with([](Json& w) {
                                          // deleted goes with cleaned, as merged goes with
                                          // retained. The next row changes the status alone and is
                                          // refused.
                                          w["status"] = "deleted";
                                          w["cleanupState"] = "cleaned";
                                        })),
       true},
      {"deleted but retained",
       reply("merged", worktree_with([](Json& w) { w["status"] = "deleted"; })), false},
      {"merged but only applied",
       reply("merged", worktree_with([](Json& w) { w["mergeApplyState"] = "applied"; })), false},
      {"merged with a blocker",
       reply("merged", worktree_with([](Json& w) { w["mergeBlockerCode"] = "merge_failed"; })),
       false},
      {"merged with an empty repair",
       reply("merged", worktree_with([](Json& w) { w["repairAction"] = ""; })), false},
      {"blocked, whatever its status", reply("blocked", blocked([](Json&) {})), true},
      {"blocked with a blank repair",
       reply("blocked", blocked([](Json& w) { w["repairAction"] = " \t\n"; })), false},
      {"blocked with a no-break space for repair",
       reply("blocked", blocked([&](Json& w) { w["repairAction"] = nbsp; })), false},
      {"blocked without a blocker",
       reply("blocked", blocked([](Json& w) { w["mergeBlockerCode"] = nullptr; })), false},
      {"blocked but merged",
       reply("blocked", blocked([](Json& w) { w["mergeApplyState"] = "merged"; })), false},
      {"protected with an empty repair", reply("blocked", blocked([](Json& w) {
                                                 w["completionProtected"] = true;
                                                 w["repairAction"] = "";
                                               })),
       false},
      {"protected without a repair", reply("blocked", blocked([](Json& w) {
                                             w["completionProtected"] = true;
                                             w.erase("repairAction");
                                           })),
       true},
  };
  for (const auto& c : cases) {
    const std::string outcome = merge_outcome(c.reply);
    // For a passing reply the opening of the JSON is enough, since neither "unreadable" nor the
    // check's message starts that way. The next test pins the exact text.
    if (c.consistent)
      EXPECT_TRUE(outcome.starts_with(R"({"outcome":)")) << c.what << ": " << outcome;
    else
      EXPECT_EQ(outcome, "Task worktree merge result is inconsistent.") << c.what;
  }
}

TEST(TaskWorktreeMerge, ReadsTheTagAnywhereAndWritesOnlyTheVariantsMembers) {
  // Puts the tag last, so a reader that has to see outcome before the other members would fail
  // here.
  Json late = Json::object();
  late["worktree"] = kMinimal;
  late["integrationRunId"] = "ignored for merged";
  late["outcome"] = "merged";
  // The tag comes out first whatever its place in the input, and the run id is gone because the
  // merged variant does not write one.
  EXPECT_EQ(merge_outcome(late),
            R"({"outcome":"merged","worktree":)" + std::string(kMinimalWritten) + "}");

  Json held = reply("blocked", blocked([](Json&) {}));
  held["integrationRunId"] = nullptr;
  // The two closing braces right after the worktree's last member show that a null run id is left
  // out, not written as null.
  const std::string without = merge_outcome(held);
  EXPECT_TRUE(without.ends_with(R"("cleanedAt":null}})")) << without;
  held["integrationRunId"] = "run-2";
  // An empty error text is a value, not an absence, so it is written.
  held["integrationContinuationError"] = "";
  EXPECT_TRUE(merge_outcome(held).ends_with(
      R"("cleanedAt":null},"integrationRunId":"run-2","integrationContinuationError":""})"));

  // In turn: a tag in the wrong letter case, no tag, no worktree, a number for the run id, an
  // array and a bare null. They fail while being read, before the consistency check is reached.
  for (const Json& bad :
       {reply("Merged", kMinimal), Json::parse(R"({"worktree":{}})"),
        edited(reply("merged", kMinimal), [](Json& r) { r.erase("worktree"); }),
        edited(reply("blocked", blocked([](Json&) {})), [](Json& r) { r["integrationRunId"] = 5; }),
        Json::array(), Json()}) {
    EXPECT_EQ(merge_outcome(bad), "unreadable") << bad.dump();
  }
}

}  // namespace
}  // namespace caldermoss::task_worktrees::merge_response
