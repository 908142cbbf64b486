/*
 * Runs the removal commands in process against scripted agent service routes and compares three
 * things: the text the page would get, the requests sent, and the process recoveries asked for.
 * Each test calls start(), sets the routes its commands will meet, then uses call() and reads
 * sent(), whose log keeps growing through a test. A project deletion settles and confirms its
 * removal before it answers, while a task deletion answers first and reports its settled processes
 * afterwards. Expected replies are built by passing the scripted JSON through the contracts' own
 * reader and writer.
 */
#include "projects/deletion/commands/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "removal_service.hpp"

namespace caldermoss::deletion::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::process_settlement;
using testing::receipt;
using testing::Recovery;

// The one text the page gets for a successful response whose body does not fit its record,
// whichever command asked.
const std::string kUnreadable =
    "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

// The project id is fixed at "p1", so a test about another project has to replace it as well as
// pass a matching receipt.
json project_deletion(const json& receipt_value) {
  return {{"projectId", "p1"},
          {"projectName", "Atlas"},
          {"deleted", true},
          {"message", "Project deleted."},
          {"receipt", receipt_value}};
}

json task_deletion(std::string task, const json& receipt_value, bool deleted = true) {
  return {{"taskId", std::move(task)},
          {"deleted", deleted},
          {"message", "Task deleted."},
          {"receipt", receipt_value}};
}

// Changes a copy and works on top-level members only: a present key is replaced whole, an absent
// one is added, and nested objects are not merged.
json with(json value, const json& changes) {
  for (const auto& [key, member] : changes.items())
    value[key] = member;
  return value;
}

// The page's form of a record read from `value`.
template <class F>
std::string page_form(const json& value, F read) {
  // The fixtures are plain json, which sorts its keys, while the commands answer in the record's
  // own member order. Going through the reader and to_json gives the expected text that order and
  // fills in defaults such as retryable, so replies can be compared as strings.
  auto record = read(caldermoss::json::Value::parse(value.dump()));
  EXPECT_TRUE(record) << record.error().message;
  return contracts::to_json(*record).dump();
}

// The empty subclass only gives these tests a suite name of their own; all helpers come from the
// shared fixture.
class RemovalCommands : public testing::RemovalService {};

// The second project holds a value under the same key name, so a cleanup that matched by key
// instead of by project would show up in the last check.
TEST_F(RemovalCommands, DeletingAProjectSettlesItAndRemovesItsStoredValues) {
  start();
  save_secret("p1", "API_KEY");
  save_secret("p1", "OTHER_KEY");
  save_secret("p2", "API_KEY");
  // Its message differs from the settle reply's receipt, so the comparison below can tell which
  // receipt was returned. It has to be the one from the confirmation, the last of the three
  // requests.
  const json confirmed = receipt("project", "p1", "p1", "r1", "cleaned", {{"message", "Removed."}});
  routes(json::array(
      {route("DELETE", "/projects/p1", 200,
             project_deletion(receipt("project", "p1", "p1", "r1", "stopping"))),
       route("POST", "/removals/r1/settle", 200, receipt("project", "p1", "p1", "r1", "cleaned")),
       route("POST", "/removals/r1/native-cleanup-confirmed", 200, confirmed)}));

  const auto reply = call("delete_project", {{"projectId", "p1"}});
  EXPECT_EQ(reply, page_form(project_deletion(confirmed), contracts::read_project_deletion));
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"DELETE /projects/p1 {}", "POST /removals/r1/settle {}",
                                      "POST /removals/r1/native-cleanup-confirmed null"}));
  // Recovery is asked for once, for the whole project: the empty second member means it is not
  // narrowed to one task.
  EXPECT_EQ(recoveries_seen(), (std::vector<Recovery>{{"p1", std::nullopt}}));
  // Reading a removed project's values gives an error rather than a count of 0, so a deleted
  // project stays distinct from one that never had any.
  EXPECT_EQ(stored("p1"), std::unexpected(testing::kRemovedProjectText));
  EXPECT_EQ(stored("p2"), 1u);
}

TEST_F(RemovalCommands, TheDeleteRequestCarriesTheFolderTokenAndAnEncodedId) {
  start();
  struct Case {
    ordered_json args;
    std::string expected;
  };
  // Holds both a space and a slash. Encoded as "a%20b%2Fc" it remains one path segment; a bare
  // slash would address a different route.
  const std::string id = "a b/c";
  // The receipt must name the same raw id, because a deletion reply about another project is
  // refused and every case would then fail.
  const json deleted = project_deletion(receipt("project", id, id, "r1", "attention"));
  routes(json::array(
      {route("DELETE", "/projects/a%20b%2Fc", 200, with(deleted, {{"projectId", id}}))}));
  // A missing token and a null one both give the body "{}". An empty string is still a given value
  // and is forwarded as it stands, so emptiness must not be treated as absence.
  const std::vector<Case> cases = {
      {{{"projectId", id}}, "DELETE /projects/a%20b%2Fc {}"},
      {{{"projectId", id}, {"deleteFolderToken", nullptr}}, "DELETE /projects/a%20b%2Fc {}"},
      {{{"projectId", id}, {"deleteFolderToken", ""}},
       R"(DELETE /projects/a%20b%2Fc {"deleteFolderToken":""})"},
      {{{"projectId", id}, {"deleteFolderToken", "tok-1"}},
       R"(DELETE /projects/a%20b%2Fc {"deleteFolderToken":"tok-1"})"},
  };
  for (const auto& c : cases) {
    // The log spans all cases, so its length before the call is the index of this case's first new
    // request. Only that entry is compared, whatever the command sends after it.
    const auto before = sent().size();
    const auto reply = call("delete_project", c.args);
    // Searching backwards from position 0 can match only at the very start, so npos means that the
    // reply does not begin with "error".
    EXPECT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
    auto all = sent();
    // Guards the index below: if the command sent nothing, all[before] would lie past the end.
    ASSERT_GT(all.size(), before);
    EXPECT_EQ(all[before], c.expected);
  }
}

TEST_F(RemovalCommands, AReplyAboutAnotherProjectIsRefusedAndNotSettled) {
  start();
  save_secret("p1", "API_KEY");
  // The first three receipts differ from the expected one in a single member each: kind, entity
  // id, project id. The fourth has a trailing space in both ids, so the comparison has to be
  // exact, without trimming.
  for (const json& other : {receipt("task", "p1", "p1", "r1", "cleaned"),
                            receipt("project", "p2", "p1", "r1", "cleaned"),
                            receipt("project", "p1", "p2", "r1", "cleaned"),
                            receipt("project", "p1 ", "p1 ", "r1", "cleaned")}) {
    SCOPED_TRACE(other.dump());
    routes(json::array({route("DELETE", "/projects/p1", 200, project_deletion(other))}));
    EXPECT_EQ(call("delete_project", {{"projectId", "p1"}}),
              "error: The deletion response did not match this project.");
  }
  // Nothing but the DELETE may appear for any of the four. A settle here would act on a removal
  // that belongs to something else.
  for (const auto& line : sent())
    EXPECT_EQ(line, "DELETE /projects/p1 {}");
  EXPECT_TRUE(recoveries_seen().empty());
  // The agent service said "deleted", but the reply could not be tied to this project, so its
  // stored value has to survive.
  EXPECT_EQ(stored("p1"), 1u);
}

// Once the DELETE has succeeded, a later failure must not turn the answer into an error, or the
// page would believe the project still exists. The page gets the first receipt, still "stopping",
// and the failure goes to stderr.
TEST_F(RemovalCommands, ADeletionWhoseCleanupFailsStillAnswersWithTheAgentServicesReceipt) {
  start();
  const json deleted = project_deletion(receipt("project", "p1", "p1", "r1", "stopping"));
  routes(json::array({route("DELETE", "/projects/p1", 200, deleted),
                      route("POST", "/removals/r1/settle", 503, {{"message", "Busy."}})}));
  ::testing::internal::CaptureStderr();
  const auto reply = call("delete_project", {{"projectId", "p1"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Project removal committed but cleanup could not be confirmed.\n");
  EXPECT_EQ(reply, page_form(deleted, contracts::read_project_deletion));

  // When the DELETE itself fails, nothing has been committed, so the error reaches the page with
  // the message taken from the response body.
  routes(json::array({route("DELETE", "/projects/p1", 404,
                            {{"error", "not_found"}, {"message", "Project not found."}})}));
  EXPECT_EQ(call("delete_project", {{"projectId", "p1"}}), "error: Project not found.");
  // Status 200 is not enough: this body is valid JSON but lacks the name, the flag, the message
  // and the receipt, so it cannot be read as a deletion.
  routes(json::array({route("DELETE", "/projects/p1", 200, "{\"projectId\":\"p1\"}")}));
  EXPECT_EQ(call("delete_project", {{"projectId", "p1"}}), kUnreadable);
}

// Seven commands with three ids each make 21 calls, and none may reach the agent service. An empty
// or dotted segment would change which route the path names, and percent-encoding leaves dots as
// they are.
TEST_F(RemovalCommands, AnIdThatCannotBeOnePathSegmentSendsNothing) {
  start();
  struct Case {
    const char* command;
    const char* argument;
    ordered_json extra;
  };
  // The extra members are the other arguments a command needs. They are valid here so that the id
  // is the only possible reason for the refusal.
  const std::vector<Case> cases = {
      {"delete_project", "projectId", ordered_json::object()},
      {"delete_project_task", "taskId", ordered_json::object()},
      {"get_removal_target", "entityId", {{"entityKind", "project"}}},
      {"list_removal_receipts", "removalId", ordered_json::object()},
      {"settle_removal", "removalId", {{"folderChoice", "keep"}}},
      {"acknowledge_removal", "removalId", ordered_json::object()},
      {"reveal_removal_files", "removalId", ordered_json::object()},
  };
  for (const auto& c : cases) {
    for (const char* id : {"", ".", ".."}) {
      // A fresh copy for each id keeps the shared case unchanged.
      auto args = c.extra;
      args[c.argument] = id;
      EXPECT_EQ(call(c.command, args), std::string("error: invalid args `") + c.argument +
                                           "` for command `" + c.command +
                                           "`: expected an id that is not empty, \".\" or \"..\"");
    }
  }
  // Kinds are matched by case, so "Project" is refused. Only the start of the message is fixed;
  // the test leaves the rest of the wording open.
  EXPECT_EQ(call("get_removal_target", {{"entityKind", "Project"}, {"entityId", "p1"}})
                .rfind("error: invalid args `entityKind` for command `get_removal_target`", 0),
            0u);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(recoveries_seen().empty());
}

// The entity kind selects the collection in the path: a task is read under /tasks/ and a project
// under /projects/.
TEST_F(RemovalCommands, ARemovalTargetIsAskedForAsOneSegmentAndPassedOnAsRead) {
  start();
  json target = {{"entityKind", "task"},
                 {"entityId", "t 1/x"},
                 {"projectId", "p1"},
                 {"title", "Fix it"},
                 {"taskCount", 1},
                 {"activeRunCount", 1},
                 {"savedWorkspaceCount", 2},
                 {"savedWorkspaceChangeRisk", "detected"},
                 {"projectFolderToken", nullptr}};
  // The second route answers with a count of -1, which the record cannot hold, so a bad value is
  // reported as unreadable rather than passed to the page.
  routes(json::array(
      {route("GET", "/tasks/t%201%2Fx/removal-target", 200, target),
       route("GET", "/projects/p1/removal-target", 200, with(target, {{"taskCount", -1}}))}));
  EXPECT_EQ(call("get_removal_target", {{"entityKind", "task"}, {"entityId", "t 1/x"}}),
            page_form(target, contracts::read_target));
  EXPECT_EQ(call("get_removal_target", {{"entityKind", "project"}, {"entityId", "p1"}}),
            kUnreadable);
  // A GET has no body, so each line ends in the space that separates path from body.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /tasks/t%201%2Fx/removal-target ",
                                              "GET /projects/p1/removal-target "}));
}

// Of the three listed receipts just one is shown. The acknowledged one was already seen and the
// cleaned task needs no action, so both are dropped, but the cleaned project is still waiting for
// its confirmation.
TEST_F(RemovalCommands, ReceiptsListedWithoutAnIdAreOnlyThoseStillWorthANotice) {
  start();
  const json acknowledged =
      receipt("project", "p3", "p3", "r3", "attention", {{"acknowledgedAt", "2026-12-27T11:00Z"}});
  const json task_done = receipt("task", "t1", "p1", "r1", "cleaned");
  const json project_done = receipt("project", "p2", "p2", "r2", "cleaned", {{"retryable", false}});
  routes(json::array(
      {route("GET", "/removals", 200, json::array({acknowledged, task_done, project_done})),
       route("GET", "/removals/r1", 200, task_done)}));
  // A project that is "cleaned" but still in the unfiltered list is shown as needing attention and
  // as retryable, although the agent service sent retryable as false.
  json shown = project_done;
  shown["state"] = "attention";
  shown["message"] = "Stored project values still need cleanup. Restart Caldermoss or try again.";
  shown["retryable"] = true;
  EXPECT_EQ(call("list_removal_receipts", ordered_json::object()),
            page_form(json::array({shown}), contracts::read_receipts));
  // A null id counts as no id, so the same filtering applies.
  EXPECT_EQ(call("list_removal_receipts", {{"removalId", nullptr}}),
            page_form(json::array({shown}), contracts::read_receipts));
  // Asked for by its id, a finished removal comes back as it is.
  EXPECT_EQ(call("list_removal_receipts", {{"removalId", "r1"}}),
            page_form(json::array({task_done}), contracts::read_receipts));
}

// Each settle first reads the receipt by its id and only then posts, so the command works from the
// agent service's record and not from anything the page claims about the removal.
TEST_F(RemovalCommands, SettlingARemovalStartsFromTheAgentServicesReceipt) {
  start();
  routes(json::array(
      {route("GET", "/removals/r1", 200, receipt("task", "t1", "p1", "r1", "stopping")),
       route("POST", "/removals/r1/settle", 200, receipt("task", "t1", "p1", "r1", "cleaned"))}));
  struct Case {
    ordered_json folder;
    std::string settle;
  };
  // The choice may come as a plain string or as an object with a single null member; both forms
  // are sent on as the string. Null leaves the member out, so the body is "{}".
  for (const auto& c : std::vector<Case>{
           {nullptr, "POST /removals/r1/settle {}"},
           {"keep", R"(POST /removals/r1/settle {"folderChoice":"keep"})"},
           {{{"keep", nullptr}}, R"(POST /removals/r1/settle {"folderChoice":"keep"})"},
           {{{"delete", nullptr}}, R"(POST /removals/r1/settle {"folderChoice":"delete"})"}}) {
    SCOPED_TRACE(c.folder.dump());
    const auto before = sent().size();
    EXPECT_EQ(call("settle_removal", {{"removalId", "r1"}, {"folderChoice", c.folder}}),
              page_form(receipt("task", "t1", "p1", "r1", "cleaned"), contracts::read_receipt));
    auto all = sent();
    // Only the part of the log added by this case is compared, and it must be exactly the read
    // followed by the settle.
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        (std::vector<std::string>{"GET /removals/r1 ", c.settle}));
  }
  const auto before = sent().size();
  EXPECT_EQ(call("settle_removal", {{"removalId", "r1"}, {"folderChoice", "later"}})
                .rfind("error: invalid args `folderChoice`", 0),
            0u);
  // The bad choice is refused while the arguments are being read, so not even the GET goes out.
  EXPECT_EQ(sent().size(), before);

  // A failed read settles nothing.
  routes(json::array({route("GET", "/removals/r1", 404, {{"message", "No such removal."}})}));
  EXPECT_EQ(call("settle_removal", {{"removalId", "r1"}}), "error: No such removal.");
  // The one new request is the failed GET; a second one would be a settle without a receipt to
  // start from.
  EXPECT_EQ(sent().size(), before + 1);
}

// Neither command reads the receipt first: each sends a single POST with a null body.
TEST_F(RemovalCommands, AcknowledgingAndRevealingForwardTheRequest) {
  start();
  const json acknowledged =
      receipt("task", "t1", "p1", "r1", "cleaned", {{"acknowledgedAt", "2026-12-27T11:00Z"}});
  routes(
      json::array({route("POST", "/removals/r1/acknowledge", 200, acknowledged),
                   route("POST", "/removals/r1/reveal", 200, {{"opened", true}}),
                   route("POST", "/removals/r2/reveal", 200, {{"opened", true}, {"path", "/x"}})}));
  EXPECT_EQ(call("acknowledge_removal", {{"removalId", "r1"}}),
            page_form(acknowledged, contracts::read_receipt));
  EXPECT_EQ(call("reveal_removal_files", {{"removalId", "r1"}}), R"({"opened":true})");
  // The extra "path" member makes the whole reply unreadable, so a file path from the agent
  // service never gets to the page through this command.
  EXPECT_EQ(call("reveal_removal_files", {{"removalId", "r2"}}), kUnreadable);
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /removals/r1/acknowledge null",
                                              "POST /removals/r1/reveal null",
                                              "POST /removals/r2/reveal null"}));
}

// The processes recovered for the task are handed over in a single POST that holds all of them,
// with the removal id encoded as one segment: "r 9" becomes "r%209".
TEST_F(RemovalCommands, ADeletedTasksSettledProcessesAreReportedWhole) {
  start();
  recovered =
      std::vector<json>{process_settlement("run-1", "t1"), process_settlement("run-2", "t1")};
  const json deleted = task_deletion("t1", receipt("task", "t1", "p1", "r 9", "stopping"));
  routes(json::array({route("DELETE", "/tasks/t1", 200, deleted),
                      route("POST", "/removals/r%209/native-processes", 200,
                            receipt("task", "t1", "p1", "r 9", "cleaned"))}));
  // The answer carries the receipt of the deletion, still "stopping", and not the "cleaned" one
  // that the report returns.
  EXPECT_EQ(call("delete_project_task", {{"taskId", "t1"}}),
            page_form(deleted, contracts::read_task_deletion));
  const std::string report =
      "POST /removals/r%209/native-processes " + json{{"settlements", *recovered}}.dump();
  // The report may go out after the command has answered, so the test waits for the second request
  // before it compares the log.
  ASSERT_TRUE(test_support::eventually([&] { return sent().size() == 2; }));
  EXPECT_EQ(sent(), (std::vector<std::string>{"DELETE /tasks/t1 null", report}));
  // The deletion reads guards of an earlier instance as they are.
  EXPECT_EQ(recoveries_seen(),
            (std::vector<Recovery>{{"p1", std::string("t1"), std::nullopt, false}}));
}

TEST_F(RemovalCommands, ATaskDeletionStartsNoReportWhenNothingIsLeftToSettle) {
  start();
  struct Case {
    const char* name;
    json reply;
    std::string answer;
  };
  // The first three replies name the wrong task or kind and are refused. The last two are valid,
  // but either nothing was deleted or the removal is already cleaned, so no recovery has to run.
  // An empty answer means that the reply is passed on as read.
  const std::vector<Case> cases = {
      {"another task's reply", task_deletion("t2", receipt("task", "t2", "p1", "r1", "stopping")),
       "error: The deletion response did not match this task."},
      {"a project receipt", task_deletion("t1", receipt("project", "t1", "p1", "r1", "stopping")),
       "error: The deletion response did not match this task."},
      {"another task's receipt", task_deletion("t1", receipt("task", "t2", "p1", "r1", "stopping")),
       "error: The deletion response did not match this task."},
      {"not deleted", task_deletion("t1", receipt("task", "t1", "p1", "r1", "stopping"), false),
       ""},
      {"already cleaned", task_deletion("t1", receipt("task", "t1", "p1", "r1", "cleaned")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes(json::array({route("DELETE", "/tasks/t1", 200, c.reply)}));
    const auto answer = call("delete_project_task", {{"taskId", "t1"}});
    EXPECT_EQ(answer,
              c.answer.empty() ? page_form(c.reply, contracts::read_task_deletion) : c.answer);
  }
  EXPECT_TRUE(recoveries_seen().empty());
}

// Calls the reporting step directly, since its generation argument cannot be chosen through a
// command.
TEST_F(RemovalCommands, AReportGoesOnlyToTheInstanceThatDeletedTheTask) {
  start();
  const auto r = contracts::read_receipt(
      caldermoss::json::Value::parse(receipt("task", "t1", "p1", "r1", "stopping").dump()));
  ASSERT_TRUE(r);
  recovered = std::vector<json>{process_settlement("run-1", "t1")};
  ::testing::internal::CaptureStderr();
  // There is a settlement to report, but the generation is one ahead of the running instance. The
  // mismatch alone must stop the report, and a line on stderr says so.
  reconcile_saved_task_proof(*service.supervisor(), *owners, *r,
                             service.supervisor()->generation() + 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Saved task shutdown evidence could not be checked after deletion.\n");

  // No settlements: nothing sent, nothing said.
  recovered = std::vector<json>{};
  ::testing::internal::CaptureStderr();
  reconcile_saved_task_proof(*service.supervisor(), *owners, *r,
                             service.supervisor()->generation());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  recovered = std::unexpected(std::string("Native cleanup is unavailable."));
  ::testing::internal::CaptureStderr();
  // A failed recovery is logged with the same text as a changed instance, although the generation
  // matches this time. An empty result, tested above, is silent because nothing went wrong.
  reconcile_saved_task_proof(*service.supervisor(), *owners, *r,
                             service.supervisor()->generation());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Saved task shutdown evidence could not be checked after deletion.\n");
  // Holds for all three calls together: wrong instance, nothing to report, and failed recovery.
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace caldermoss::deletion::commands
