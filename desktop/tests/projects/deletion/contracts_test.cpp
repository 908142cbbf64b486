/*
 * Checks how removal records are read from the agent service's JSON and written for the page.
 * Reading is strict, so one bad member rejects the whole reply, even from inside a deletion result
 * or a list. Writing uses a fixed member order and fills in defaults, whatever order the input
 * had. The last test covers pending_notice, which picks the receipts that still deserve a notice
 * and rewrites a cleaned project's.
 */
#include "projects/deletion/contracts/contracts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace caldermoss::deletion::contracts {
namespace {

using nlohmann::ordered_json;

// Holds the required members and none of the optional ones, so a test can add an optional member
// or break a single one and know what caused the result.
ordered_json receipt_json() {
  return {{"entityKind", "project"},
          {"entityId", "p1"},
          {"projectId", "p1"},
          {"title", "Atlas"},
          {"taskCount", 2u},
          {"activeRunCount", 0u},
          {"savedWorkspaceCount", 1u},
          {"removalId", "r1"},
          {"state", "stopping"},
          {"message", "Stopping work."},
          {"createdAt", "2026-12-27T10:00:00.000Z"},
          {"updatedAt", "2026-12-27T10:00:01.000Z"}};
}

// The saved workspace count is 4294967295, the largest value an unsigned 32-bit number can hold,
// so reading it proves that the upper limit is included.
ordered_json target_json() {
  return {{"entityKind", "task"},
          {"entityId", "t1"},
          {"projectId", "p1"},
          {"title", "Fix it"},
          {"taskCount", 1u},
          {"activeRunCount", 1u},
          {"savedWorkspaceCount", 4294967295u}};
}

// Returns the keys in the order they are stored, so comparing the list catches a moved member as
// well as a missing or extra one.
std::vector<std::string> keys(const json::Value& value) {
  std::vector<std::string> out;
  for (auto it = value.begin(); it != value.end(); ++it)
    out.push_back(it.key());
  return out;
}

TEST(RemovalRecords, AReceiptIsWrittenBackInItsOrderWithItsDefaults) {
  auto read = read_receipt(receipt_json());
  ASSERT_TRUE(read) << read.error().message;
  // The input has no retryable member, so true is the default and not a value that was read.
  EXPECT_TRUE(read->retryable);
  EXPECT_FALSE(read->acknowledgedAt);
  // Absent optional members: the risk and the two folder flags are left out, the acknowledgement
  // is null and retryable is always there.
  const auto written = to_json(*read);
  EXPECT_EQ(keys(written),
            (std::vector<std::string>{"entityKind", "entityId", "projectId", "title", "taskCount",
                                      "activeRunCount", "savedWorkspaceCount", "removalId", "state",
                                      "message", "createdAt", "updatedAt", "acknowledgedAt",
                                      "retryable"}));
  // Present but null is different from left out: the page can rely on this key being there.
  EXPECT_TRUE(written["acknowledgedAt"].is_null());
  EXPECT_EQ(written["retryable"], true);

  auto full = receipt_json();
  // The optional members are appended after updatedAt here, but the text below has the risk
  // between savedWorkspaceCount and removalId. The output therefore follows the record's order and
  // not the input's.
  full["savedWorkspaceChangeRisk"] = "possible";
  full["acknowledgedAt"] = nullptr;
  full["deleteProjectFiles"] = false;
  full["folderDecisionRequired"] = true;
  // Set against the default, so a reader that ignored the member and kept true would fail the
  // comparison.
  full["retryable"] = false;
  auto again = read_receipt(full);
  ASSERT_TRUE(again) << again.error().message;
  const auto written_full = to_json(*again);
  EXPECT_EQ(written_full.dump(),
            R"({"entityKind":"project","entityId":"p1","projectId":"p1","title":"Atlas",)"
            R"("taskCount":2,"activeRunCount":0,"savedWorkspaceCount":1,)"
            R"("savedWorkspaceChangeRisk":"possible","removalId":"r1","state":"stopping",)"
            R"("message":"Stopping work.","createdAt":"2026-12-27T10:00:00.000Z",)"
            R"("updatedAt":"2026-12-27T10:00:01.000Z","acknowledgedAt":null,)"
            R"("deleteProjectFiles":false,"folderDecisionRequired":true,"retryable":false})");
}

TEST(RemovalRecords, ATargetKeepsItsTokenOnlyWhenGiven) {
  auto target = read_target(target_json());
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(target->savedWorkspaceCount, 4294967295u);
  // Neither the risk nor the token was given, and neither is written, not even as null.
  EXPECT_EQ(to_json(*target).dump(),
            R"({"entityKind":"task","entityId":"t1","projectId":"p1","title":"Fix it",)"
            R"("taskCount":1,"activeRunCount":1,"savedWorkspaceCount":4294967295})");
  auto with_token = target_json();
  // A null risk on a target is accepted and treated as optional, while an unknown word in the same
  // member is refused for receipts below.
  with_token["savedWorkspaceChangeRisk"] = nullptr;
  with_token["projectFolderToken"] = "tok";
  auto read = read_target(with_token);
  ASSERT_TRUE(read);
  EXPECT_EQ(keys(to_json(*read)).back(), "projectFolderToken");
}

TEST(RemovalRecords, AFaultAnywhereMakesTheWholeReplyUnreadable) {
  struct Case {
    const char* name;
    ordered_json value;
  };
  // Starts from a valid receipt each time, so every case has exactly one fault.
  auto with = [](const char* key, ordered_json v) {
    auto r = receipt_json();
    r[key] = std::move(v);
    return r;
  };
  auto without = [](const char* key) {
    auto r = receipt_json();
    r.erase(key);
    return r;
  };
  // The limits sit next to accepted values: 4294967296 is one more than the count that reads
  // correctly above, and a null retryable is refused although a null acknowledgedAt is allowed. An
  // unknown key is a fault too, so a new member from the agent service needs a change in the
  // reader.
  const std::vector<Case> cases = {
      {"an extra key", with("kind", "project")},
      {"a capitalised kind", with("entityKind", "Project")},
      {"a negative count", with("taskCount", -1)},
      {"a count past 32 bits", with("activeRunCount", 4294967296u)},
      {"a fractional count", with("taskCount", 1.5)},
      {"an unknown state", with("state", "done")},
      {"an unknown risk", with("savedWorkspaceChangeRisk", "maybe")},
      {"retryable null", with("retryable", nullptr)},
      {"a missing message", without("message")},
      {"a numeric id", with("removalId", 7)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_receipt(c.value)) << c.name;
    // Nested in a deletion result and in a list it fails the same way.
    EXPECT_FALSE(read_project_deletion(ordered_json{{"projectId", "p1"},
                                                    {"projectName", "Atlas"},
                                                    {"deleted", true},
                                                    {"message", "Deleted."},
                                                    {"receipt", c.value}}))
        << c.name;
    // The good receipt comes first, so a reader that kept what it had parsed so far would be
    // caught: the result is a failure, not a list of one.
    EXPECT_FALSE(read_receipts(ordered_json::array({receipt_json(), c.value}))) << c.name;
  }
  auto target = target_json();
  target.erase("savedWorkspaceCount");
  EXPECT_FALSE(read_target(target));
  // Fails on the extra member, and the next check fails on the missing one, so a reveal reply must
  // hold "opened" and nothing else.
  EXPECT_FALSE(read_reveal(ordered_json{{"opened", true}, {"path", "/x"}}));
  EXPECT_FALSE(read_reveal(ordered_json::object()));
  // Everything but the receipt is there. A deletion without its receipt could not be followed up,
  // so it does not read.
  EXPECT_FALSE(
      read_task_deletion(ordered_json{{"taskId", "t1"}, {"deleted", true}, {"message", "m"}}));
}

TEST(RemovalRecords, DeletionResultsAreWrittenInTheirOrder) {
  // The members are given in reverse of the written order, so the expected key list cannot come
  // from simply copying the input.
  auto task = read_task_deletion(ordered_json{
      {"receipt", receipt_json()}, {"message", "Gone."}, {"deleted", true}, {"taskId", "t1"}});
  ASSERT_TRUE(task) << task.error().message;
  EXPECT_EQ(keys(to_json(*task)),
            (std::vector<std::string>{"taskId", "deleted", "message", "receipt"}));
  // A result with deleted set to false is still a valid record; judging that flag is left to the
  // code that uses it.
  auto project = read_project_deletion(ordered_json{{"receipt", receipt_json()},
                                                    {"deleted", false},
                                                    {"projectName", "Atlas"},
                                                    {"message", "Kept."},
                                                    {"projectId", "p1"}});
  ASSERT_TRUE(project) << project.error().message;
  const auto written = to_json(*project);
  EXPECT_EQ(keys(written), (std::vector<std::string>{"projectId", "projectName", "deleted",
                                                     "message", "receipt"}));
  // The nested receipt is written by the same rules as one on its own, defaults included.
  EXPECT_EQ(written["receipt"], to_json(project->receipt));
}

TEST(RemovalRecords, OnlyReceiptsStillWorthANoticeSurvive) {
  // Every receipt starts with retryable false, so a rewritten notice that sets it to true can be
  // told from an untouched one.
  auto make = [](RemovalKind kind, RemovalState state, bool acknowledged) {
    RemovalReceipt r = *read_receipt(receipt_json());
    r.entityKind = kind;
    r.state = state;
    r.retryable = false;
    if (acknowledged)
      r.acknowledgedAt = "2026-12-27T11:00:00.000Z";
    return r;
  };
  // Acknowledgement wins over the state: even a project that needs attention is dropped once it
  // has been seen.
  EXPECT_FALSE(pending_notice(make(RemovalKind::project, RemovalState::attention, true)));
  EXPECT_FALSE(pending_notice(make(RemovalKind::task, RemovalState::cleaned, false)));
  const auto stopping = make(RemovalKind::task, RemovalState::stopping, false);
  // An unfinished removal passes through with no member changed.
  EXPECT_EQ(pending_notice(stopping), stopping);

  const auto cleaned = make(RemovalKind::project, RemovalState::cleaned, false);
  auto notice = pending_notice(cleaned);
  ASSERT_TRUE(notice);
  // Copied from the input and changed in three members, so the comparison also proves that the
  // ids, counts and times are left alone.
  auto expected = cleaned;
  expected.state = RemovalState::attention;
  expected.message = "Stored project values still need cleanup. Restart Caldermoss or try again.";
  expected.retryable = true;
  EXPECT_EQ(*notice, expected);
}

}  // namespace
}  // namespace caldermoss::deletion::contracts
