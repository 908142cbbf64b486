/*
 * Runs the removal settlement code against an agent service with scripted routes and checks the
 * exact requests that service received, in order. Each test calls start(), then sets the routes
 * and `recovered`, the answer the fixture's process owners give, before it calls the code under
 * test. The owners' callback also logs its arguments, so a test can tell what was recovered apart
 * from what was reported. Both logs grow for the whole test, so later steps count from a size
 * taken beforehand or look only at the last entries. Setting replace_during_recovery makes the
 * callback replace the agent service instance in the middle of a settlement.
 */
#include "projects/deletion/settlement/settlement.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "removal_service.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::deletion::settlement {
namespace {

using contracts::RemovalState;
using nlohmann::json;
using testing::process_settlement;
using testing::receipt;
using testing::Recovery;

// Expected both for a successful reply that is not a receipt and for a removal id that cannot be
// used in a path.
const std::string kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

// Goes through text because the tests build nlohmann values while read_receipt takes the
// application's own JSON type. A receipt that cannot be read is recorded as a failure and an empty
// one is returned. ASSERT_TRUE is not possible here, because it returns without a value.
RemovalReceipt read(const json& value) {
  auto r = contracts::read_receipt(caldermoss::json::Value::parse(value.dump()));
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : RemovalReceipt{};
}

// GoogleTest builds a new fixture for each test, so scripted routes, vault contents and both logs
// never carry over from one test to the next.
class Settlement : public testing::RemovalService {};

// A receipt that is already cleaned comes back as it was, with no request and no recovery, when
// there is no folder choice. A choice to keep the folder still has to reach the agent service,
// even in that state.
TEST_F(Settlement, ACleanedTaskRemovalNeedsNothingUnlessTheFolderIsKept) {
  start();
  const json cleaned = receipt("task", "t1", "p1", "r1", "cleaned");
  auto unchanged = settle_cleanup(read(cleaned), services(), std::nullopt);
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(*unchanged, read(cleaned));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(recoveries_seen().empty());

  // The message differs from the one in the receipt passed in, so the comparison below shows that
  // the service's reply is returned and not the input.
  const json kept = receipt("task", "t1", "p1", "r1", "cleaned", {{"message", "Kept."}});
  routes(json::array({route("POST", "/removals/r1/settle", 200, kept)}));
  auto settled = settle_cleanup(read(cleaned), services(), FolderChoice::keep);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(*settled, read(kept));
  // This is the whole log of the test, so it also shows that no process report was sent for a
  // cleaned removal.
  EXPECT_EQ(sent(),
            std::vector<std::string>{R"(POST /removals/r1/settle {"folderChoice":"keep"})"});
}

// Follows one project removal through all its steps: recover the processes, report them, settle
// with the folder choice, remove the stored values and confirm. The state goes from stopping to
// cleaned only with the settle reply, which is what lets the confirmation follow.
TEST_F(Settlement, AProjectRemovalIsSettledReportedAndItsStoredValuesRemoved) {
  start();
  // The same key is saved under two projects, so the check at the end shows that values are
  // removed by project and not by key name.
  save_secret("p1", "API_KEY");
  save_secret("p2", "API_KEY");
  recovered =
      std::vector<json>{process_settlement("run-1", "t1"), process_settlement("run-2", "t2")};
  // The space in the id checks the path encoding: "r 1" must appear as r%201 in all three
  // requests. Only this last reply says "Removed.", so the result can be told from the earlier
  // replies.
  const json done = receipt("project", "p1", "p1", "r 1", "cleaned", {{"message", "Removed."}});
  routes(json::array({route("POST", "/removals/r%201/native-processes", 200,
                            receipt("project", "p1", "p1", "r 1", "stopping")),
                      route("POST", "/removals/r%201/settle", 200,
                            receipt("project", "p1", "p1", "r 1", "cleaned")),
                      route("POST", "/removals/r%201/native-cleanup-confirmed", 200, done)}));

  auto settled = settle_cleanup(read(receipt("project", "p1", "p1", "r 1", "stopping")), services(),
                                FolderChoice::delete_);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(*settled, read(done));
  // One recovery covers the whole project, so there is no task id although the settlements belong
  // to t1 and t2. The fields left out take their defaults, so this also requires no run id and
  // settle_stale set to true.
  EXPECT_EQ(recoveries_seen(), (std::vector<Recovery>{{"p1", std::nullopt}}));
  const json processes = {{"settlements", *recovered}};
  // Bodies are compared as text, so the key order counts too. The confirmation carries a JSON null
  // as its body.
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"POST /removals/r%201/native-processes " + processes.dump(),
                                      R"(POST /removals/r%201/settle {"folderChoice":"delete"})",
                                      "POST /removals/r%201/native-cleanup-confirmed null"}));
  // The vault refuses p1 altogether instead of listing zero values, while p2 still has its one
  // value.
  EXPECT_EQ(stored("p1"), std::unexpected(testing::kRemovedProjectText));
  EXPECT_EQ(stored("p2"), 1u);
}

// The two folder choices sit on opposite sides of the process report: keep is sent before it,
// delete only after it and only if the removal is still not cleaned.
TEST_F(Settlement, TheOrderOfRequestsFollowsTheFolderDecisionAndTheState) {
  start();
  struct Case {
    const char* name;
    std::optional<FolderChoice> folder;
    std::vector<json> settlements;
    // Empty in the case without settlements, where this reply is never asked for.
    std::string processes_state;  // the state the native-processes reply reports
    std::vector<std::string> expected;
  };
  const std::string processes = "POST /removals/r1/native-processes " +
                                json{{"settlements", {process_settlement("run-1", "t1")}}}.dump();
  // In the keep case the settle request is not repeated after the report, although the removal is
  // still stopping. In the delete case the report's reply is already cleaned, so the choice is
  // never sent.
  const std::vector<Case> cases = {
      {"no settlements: nothing reported, then the empty settle",
       std::nullopt,
       {},
       "",
       {"POST /removals/r1/settle {}"}},
      {"keep goes first, before the processes",
       FolderChoice::keep,
       {process_settlement("run-1", "t1")},
       "stopping",
       {R"(POST /removals/r1/settle {"folderChoice":"keep"})", processes}},
      {"delete waits until the processes are reported, and is not sent once cleaned",
       FolderChoice::delete_,
       {process_settlement("run-1", "t1")},
       "cleaned",
       {processes}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.routes("[]");
    // The request log still holds the earlier cases, so only the entries from this position on
    // belong to the current one.
    const auto before = sent().size();
    recovered = c.settlements;
    // Both routes are scripted in all cases, so a request that should not be made would be
    // answered and show up in the comparison below.
    routes(json::array(
        {route("POST", "/removals/r1/settle", 200, receipt("task", "t1", "p1", "r1", "stopping")),
         route("POST", "/removals/r1/native-processes", 200,
               receipt("task", "t1", "p1", "r1", c.processes_state))}));
    auto settled =
        settle_cleanup(read(receipt("task", "t1", "p1", "r1", "stopping")), services(), c.folder);
    ASSERT_TRUE(settled) << settled.error();
    auto all = sent();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.expected);
  }
  // A task removal narrows the recovery to its project and task but names no run.
  EXPECT_EQ(recoveries_seen().back(), (Recovery{"p1", std::string("t1")}));
}

// Neither failure is returned as an error. The caller gets a receipt in the attention state with a
// message for the user, and the agent service hears nothing, so the removal is not confirmed
// there.
TEST_F(Settlement, AFailedRecoveryOrSecretRemovalNeedsAttentionAndTellsNothing) {
  start();
  // This text does not reach the receipt, which carries a fixed message instead.
  recovered = std::unexpected(std::string("Native cleanup could not be checked."));
  auto unverified =
      settle_cleanup(read(receipt("task", "t1", "p1", "r1", "stopping")), services(), std::nullopt);
  ASSERT_TRUE(unverified) << unverified.error();
  EXPECT_EQ(unverified->state, RemovalState::attention);
  EXPECT_EQ(unverified->message,
            "Temporary-process cleanup evidence could not be verified. Files are kept; try "
            "checking cleanup again.");
  EXPECT_TRUE(sent().empty());

  // A vault scope other than the removed project's own, exactly as named, is never used: the
  // secret service would trim " p1" into "p1".
  save_secret("p1", "API_KEY");
  const std::string stored_values_text =
      "Deleted. Stored project values could not be removed. Restart Caldermoss to retry cleanup.";
  // The pairs are the entity id and the project id of a project removal. The first four agree with
  // each other but are blank or have extra whitespace; the last names two different projects, so
  // p1 must not lose its values to a removal of p2.
  for (const auto& [entity, project] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"   ", "   "}, {" p1", " p1"}, {"p1\n", "p1\n"}, {"p2", "p1"}}) {
    SCOPED_TRACE(project);
    auto finished = finish_native_cleanup(
        read(receipt("project", entity, project, "r1", "cleaned")), services());
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->state, RemovalState::attention);
    EXPECT_EQ(finished->message, stored_values_text);
  }
  // A count of one also shows that p1 was never marked as deleted, since the vault would then
  // refuse to list it.
  EXPECT_EQ(stored("p1"), 1u);
  EXPECT_TRUE(sent().empty());
}

// Unlike a failed recovery, a failed request is returned as an error, and no receipt comes back.
TEST_F(Settlement, AFailedRequestEndsTheSettlementWithItsText) {
  start();
  // The text shown is the reply's message, not its error code "conflict".
  routes(json::array({route("POST", "/removals/r1/settle", 409,
                            {{"error", "conflict"}, {"message", "Removal is busy."}})}));
  auto refused =
      settle_cleanup(read(receipt("task", "t1", "p1", "r1", "stopping")), services(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Removal is busy.");

  // The status is 200, but a body with only the removal id is not a complete receipt.
  routes(json::array({route("POST", "/removals/r1/settle", 200, {{"removalId", "r1"}})}));
  auto unreadable =
      settle_cleanup(read(receipt("task", "t1", "p1", "r1", "stopping")), services(), std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), kUnreadable);

  // An id that cannot be one path segment never reaches the agent service.
  const auto before = sent().size();
  // Percent-encoding does not help with these: dots stay as they are, and "/removals/../settle"
  // would resolve to "/settle". Keep is chosen because its request would otherwise be the first
  // step.
  for (const char* id : {"", ".", ".."}) {
    auto bad = settle_cleanup(read(receipt("task", "t1", "p1", id, "stopping")), services(),
                              FolderChoice::keep);
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error(), kUnreadable);
  }
  EXPECT_EQ(sent().size(), before);
}

// The generation number names one running instance of the agent service. The recovery stops as
// soon as the running instance is no longer the one it was started for.
TEST_F(Settlement, SavedRemovalsAreSettledForTheCurrentAgentServiceOnly) {
  start();
  const std::uint64_t generation = service.supervisor()->generation();

  // The list cannot be read: one line, and nothing settled.
  routes(json::array({route("GET", "/removals", 503, {{"message", "Not yet."}})}));
  ::testing::internal::CaptureStderr();
  recover_saved_removals(services(), generation);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Saved removal cleanup is unavailable; owned files remain retained.\n");
  // The trailing space is the separator before an empty body.
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /removals "});

  // Each receipt in turn; a failed one is reported and the next follows.
  routes(json::array(
      {route("GET", "/removals", 200,
             json::array({receipt("task", "t1", "p1", "r1", "stopping"),
                          receipt("task", "t2", "p1", "r2", "stopping")})),
       route("POST", "/removals/r1/settle", 500, {{"message", "Broken."}}),
       route("POST", "/removals/r2/settle", 200, receipt("task", "t2", "p1", "r2", "cleaned"))}));
  ::testing::internal::CaptureStderr();
  // One line is printed for r1 and none for r2, which succeeds. The service's own text, "Broken.",
  // is not printed.
  recover_saved_removals(services(), generation);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Saved removal cleanup could not be checked; owned files remain retained.\n");
  auto all = sent();
  // The failed listing from the first step is still in the log, so only the last three requests
  // are compared.
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"GET /removals ", "POST /removals/r1/settle {}",
                                      "POST /removals/r2/settle {}"}));

  // A task started for an earlier instance does nothing.
  const auto before = sent().size();
  // The number does not match the running instance. Not even the list is requested, so the check
  // comes before the first request.
  recover_saved_removals(services(), generation + 1);
  EXPECT_EQ(sent().size(), before);

  // The instance is replaced while the first receipt is settled: the rest are left to the new
  // instance's own recovery.
  replace_during_recovery = true;
  // r2 is scripted as well, so that a request for it would be answered and recorded if one were
  // made.
  routes(json::array(
      {route("GET", "/removals", 200,
             json::array({receipt("task", "t1", "p1", "r1", "stopping"),
                          receipt("task", "t2", "p1", "r2", "stopping")})),
       route("POST", "/removals/r1/settle", 200, receipt("task", "t1", "p1", "r1", "cleaned")),
       route("POST", "/removals/r2/settle", 200, receipt("task", "t2", "p1", "r2", "cleaned"))}));
  const auto recovered_before = recoveries_seen().size();
  const auto sent_before = sent().size();
  recover_saved_removals(services(), service.supervisor()->generation());
  // Only r1 is recovered. Its settle request still goes out after the replacement, and the loop
  // ends before r2.
  EXPECT_EQ(recoveries_seen().size(), recovered_before + 1);
  all = sent();
  EXPECT_EQ(
      std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(sent_before), all.end()),
      (std::vector<std::string>{"GET /removals ", "POST /removals/r1/settle {}"}));
}

// A task run whose job ended after its task was removed: its settled processes go to that
// removal, to the agent service that listed it, and to no other.
class LateTaskRemoval : public testing::RemovalService {
 protected:
  // The two ids must match what the development agent service itself knows: deleting kTask there
  // has to give a receipt for kProject, which the first test asserts.
  static constexpr const char* kProject = "0f1c2d3e-4b5a-4c6d-8e7f-000000000001";
  static constexpr const char* kTask = "5b2c1d3e-4f5a-4b6c-9d7e-000000000002";

  // The run is always "run-1". The application is passed instead of the separate services, which
  // it manages.
  std::expected<void, std::string> check() {
    return recover_late_task_removal(app(), kProject, kTask, "run-1");
  }
  // Keeps only the process reports, since the listing and other requests are in the same log. The
  // space after "native-processes" is the one before the body, so a longer path would not match.
  std::vector<std::string> native_posts() const {
    std::vector<std::string> out;
    for (const auto& line : sent()) {
      if (line.starts_with("POST ") && line.find("/native-processes ") != std::string::npos)
        out.push_back(line);
    }
    return out;
  }
};

// No routes are scripted here: the task is deleted in the agent service first, and the removal is
// then found in the service's own list.
TEST_F(LateTaskRemoval, AnOutstandingRemovalOfTheTaskGetsTheRunsSettlements) {
  start();
  // The agent service's own record of the task's removal, still stopping.
  auto deleted = sidecar::supervisor_http::delete_sidecar_json(*service.supervisor(),
                                                               std::string("/tasks/") + kTask);
  ASSERT_TRUE(deleted) << deleted.error();
  ASSERT_EQ((*deleted)["receipt"]["projectId"], kProject);
  // The service chooses this id, so it is read from the receipt and used to build the expected
  // path.
  const std::string removal = (*deleted)["receipt"]["removalId"];
  recovered = std::vector<json>{process_settlement("run-1", kTask)};

  auto checked = check();
  ASSERT_TRUE(checked) << checked.error();
  // Here the run id is passed on, so only the processes of the run that ended are recovered, not
  // those of the whole task.
  EXPECT_EQ(recoveries_seen(),
            (std::vector<Recovery>{{kProject, std::string(kTask), std::string("run-1")}}));
  const json body = {{"settlements", *recovered}};
  EXPECT_EQ(native_posts(), std::vector<std::string>{"POST /removals/" + removal +
                                                     "/native-processes " + body.dump()});
}

TEST_F(LateTaskRemoval, WithoutAnOutstandingRemovalOrSettlementsNothingIsSent) {
  start();
  // In the second case each receipt misses in one respect: another task, another project, or a
  // project removal that carries the task's id. Stopping and attention count as outstanding,
  // cleaned does not. Only the last case gets as far as the recovery.
  const struct {
    const char* what;
    json listed;
    std::vector<json> settled;
    bool recovers;
  } cases[] = {
      {"no removals", json::array(), {process_settlement("run-1", kTask)}, false},
      {"only other removals",
       json::array({receipt("task", "another-task", kProject, "r1", "stopping"),
                    receipt("task", kTask, "another-project", "r2", "attention"),
                    receipt("project", kTask, kProject, "r3", "stopping")}),
       {process_settlement("run-1", kTask)},
       false},
      {"the task's removal, already cleaned",
       json::array({receipt("task", kTask, kProject, "r1", "cleaned")}),
       {process_settlement("run-1", kTask)},
       false},
      {"an outstanding removal, nothing settled",
       json::array({receipt("task", kTask, kProject, "r1", "attention")}),
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    routes(json::array({route("GET", "/removals", 200, c.listed)}));
    recovered = c.settled;
    const auto before = recoveries_seen().size();
    auto checked = check();
    EXPECT_TRUE(checked) << checked.error();
    EXPECT_EQ(recoveries_seen().size(), before + (c.recovers ? 1 : 0));
  }
  // The log covers all the cases, so one check after the loop is enough.
  EXPECT_TRUE(native_posts().empty());
}

// The steps run as list, recover, report, and a failure in one ends the check with that step's
// text. A failed recovery is an error here, not an attention receipt as in settle_cleanup.
TEST_F(LateTaskRemoval, FailuresAreTheStepsOwnTextsAndSendNothing) {
  start();
  routes(json::array({route("GET", "/removals", 503, {{"message", "Not yet."}})}));
  auto unlisted = check();
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error(), "Not yet.");
  EXPECT_TRUE(recoveries_seen().empty());

  routes(json::array({route("GET", "/removals", 200,
                            json::array({receipt("task", kTask, kProject, "r1", "stopping")}))}));
  recovered = std::unexpected(std::string("Native cleanup evidence could not be verified."));
  auto unverified = check();
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error(), "Native cleanup evidence could not be verified.");

  // The agent service that listed the removal is replaced while the run is recovered: the new
  // one is not told about a removal it never listed.
  recovered = std::vector<json>{process_settlement("run-1", kTask)};
  // The replacement happens inside the recovery, between the listing and the report. The report's
  // route is scripted, so a report sent to the new instance would be seen.
  replace_during_recovery = true;
  routes(json::array({route("GET", "/removals", 200,
                            json::array({receipt("task", kTask, kProject, "r1", "stopping")})),
                      route("POST", "/removals/r1/native-processes", 200,
                            receipt("task", kTask, kProject, "r1", "stopping"))}));
  auto interrupted = check();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error(), "Connection delivery was interrupted. Try again.");
  EXPECT_TRUE(native_posts().empty());
}

}  // namespace
}  // namespace caldermoss::deletion::settlement
