#include "imports/process/run/process_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process_table/process_table.hpp"
#include "run_test_fixture.hpp"
#include "test_support/churn.hpp"

namespace caldermoss::imports::process_run {
namespace {

using namespace std::chrono_literals;

using RunTest = RunFixture;

TEST_F(RunTest, ATaskProviderRunIsDeliveredInOrderAndSettledWithItsReceipt) {
  routes(Json::array({answer(kPoll, batch(Json::array({end_input(1)}))),
                      answer(kPoll, batch(Json::array()), 100000), answer(kAppend, ack(), 1000)}));
  start_sidecar();
  auto c = context(work_.grant("/bin/sh", {"-c", kReadsKey}, {"API_KEY"}));
  const fs::path guard = guard_of(c);
  auto finished = run_granted(std::move(c));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(*finished);
  EXPECT_TRUE(retained_.empty());

  const auto appended = bodies(kAppend);
  ASSERT_GE(appended.size(), 3u);
  std::string out;
  for (std::size_t i = 0; i < appended.size(); ++i) {
    EXPECT_EQ(appended[i]["sequence"], i + 1);
    if (appended[i]["event"]["kind"] == "stdout")
      out += appended[i]["event"]["data"].get<std::string>();
  }
  EXPECT_EQ(appended.front()["event"]["kind"], "started");
  EXPECT_EQ(out, "{\"t\":\"hi6\"}\n");
  const Json& exit = appended.back()["event"];
  EXPECT_EQ(exit["kind"], "exit");
  EXPECT_EQ(exit["exitCode"], 0);
  EXPECT_TRUE(exit["shutdownConfirmed"].get<bool>() && exit["cleanupConfirmed"].get<bool>());
  ASSERT_TRUE(exit["consumerReceipt"].is_object());
  EXPECT_EQ(exit["consumerReceipt"]["channel"], "claude_env_file");
  EXPECT_EQ(exit["consumerReceipt"]["approvedKeys"], Json::array({"API_KEY"}));
  EXPECT_EQ(exit["consumerReceipt"]["policyReceiptRef"], exit["policyReceiptRef"]);
  EXPECT_EQ(exit["consumerReceipt"]["settlementRef"], exit["settlementRef"]);
  EXPECT_FALSE(exit.contains("executionReceiptRef"));

  // The exit on disk is the event that was posted.
  EXPECT_EQ(Json::parse(test_support::read_file(guard / kProcessExitFile)), exit);
  EXPECT_TRUE(fs::exists(guard / "process-binding.json"));
  auto binding = Json::parse(test_support::read_file(guard / "process-binding.json"));
  EXPECT_EQ(binding["jobRef"], grant_fixture::kJob);
  EXPECT_EQ(binding["target"]["kind"], "task_provider");
  // Nothing of the payload is left, and the value is nowhere on disk or on the wire.
  EXPECT_FALSE(fs::exists(guard / "payload"));
  EXPECT_TRUE(files_holding(work_.data(), "s3cr3t").empty());
  EXPECT_TRUE(files_holding(dir.path(), "s3cr3t").empty());
}

// Each run of a test its own job and guard.
Json as_job(Json g, int n) {
  const std::string tail = "-4b5a-4c6d-8e7f-00000000000" + std::to_string(n);
  g["jobRef"] = "da1c2d3e" + tail;
  g["processGrant"]["markerRef"] = "db1c2d3e" + tail;
  return g;
}

std::vector<Json> events_of(const std::vector<Json>& appended, const std::string& job) {
  std::vector<Json> out;
  for (const auto& body : appended) {
    if (body["jobRef"] == job)
      out.push_back(body["event"]);
  }
  return out;
}

TEST_F(RunTest, APreviewsExitCarriesItsExecutionReceiptAndTheTrackedStateAroundIt) {
  routes(Json::array({answer(kPoll, batch(Json::array()), 100000), answer(kAppend, ack(), 1000)}));
  start_sidecar();
  struct Case {
    const char* what;
    const char* kind;
    const char* script;
    bool changes_tracked;
  };
  const Case cases[] = {
      {"a preview that leaves its files as they are", "preview", "echo served", false},
      {"a QA run that edits a tracked file", "preview_qa", "printf changed > index.js", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto context_of =
        context(as_job(work_.preview_grant(c.kind, "/bin/sh", {"-c", c.script}, {}, {}), ++n));
    const std::string job = context_of.grant.common.jobRef;
    const fs::path guard = guard_of(context_of);
    auto finished = run_granted(std::move(context_of));
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_TRUE(*finished);

    const auto events = events_of(bodies(kAppend), job);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["kind"], "started");
    const Json& exit = events.back();
    ASSERT_EQ(exit["kind"], "exit") << exit.dump();
    EXPECT_EQ(exit["exitCode"], 0);
    EXPECT_TRUE(exit["policyReceiptRef"].is_null());
    ASSERT_TRUE(exit["executionReceiptRef"].is_string());
    ASSERT_TRUE(exit["trackedBefore"].is_string());
    ASSERT_TRUE(exit["trackedAfter"].is_string());
    EXPECT_EQ(exit["trackedBefore"] != exit["trackedAfter"], c.changes_tracked);
    // A preview consumed its grant directly, under the receipt of its admission.
    const Json& receipt = exit["consumerReceipt"];
    ASSERT_TRUE(receipt.is_object()) << exit.dump();
    EXPECT_EQ(receipt["consumer"], "preview");
    EXPECT_EQ(receipt["channel"], "direct_environment");
    EXPECT_EQ(receipt["executionReceiptRef"], exit["executionReceiptRef"]);
    EXPECT_EQ(receipt["settlementRef"], exit["settlementRef"]);
    EXPECT_FALSE(receipt.contains("policyReceiptRef"));
    EXPECT_EQ(Json::parse(test_support::read_file(guard / kProcessExitFile)), exit);
    EXPECT_FALSE(fs::exists(guard / "payload"));
  }
}

TEST_F(RunTest, APreviewCheckoutEndsWithoutAReceiptAndAFailedOneSaysWhy) {
  routes(Json::array({answer(kPoll, batch(Json::array()), 100000), answer(kAppend, ack(), 1000)}));
  start_sidecar();
  auto checkout = context(as_job(work_.checkout_grant(), 1));
  const std::string job = checkout.grant.common.jobRef;
  auto finished = run_granted(std::move(checkout));
  ASSERT_TRUE(finished) << finished.error();
  auto events = events_of(bodies(kAppend), job);
  ASSERT_FALSE(events.empty());
  const Json exit = events.back();
  ASSERT_EQ(exit["kind"], "exit") << exit.dump();
  EXPECT_EQ(exit["exitCode"], 0);
  EXPECT_TRUE(exit["consumerReceipt"].is_null());
  EXPECT_TRUE(exit["executionReceiptRef"].is_string());
  ASSERT_TRUE(exit["trackedBefore"].is_string());
  EXPECT_EQ(exit["trackedAfter"], exit["trackedBefore"]);
  EXPECT_EQ(test_support::read_file(work_.checkout_directory() / "README.md"), "copy\n");

  // The directory is no longer empty: the next checkout into it is refused before any clone.
  auto again = context(as_job(work_.checkout_grant(), 2));
  const std::string second = again.grant.common.jobRef;
  finished = run_granted(std::move(again));
  ASSERT_TRUE(finished) << finished.error();
  events = events_of(bodies(kAppend), second);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            (Json{{"kind", "stderr"},
                  {"data",
                   "Preview checkout preparation failed: The source changed. Inspect and review it "
                   "again."}}));
  EXPECT_EQ(events[1]["kind"], "exit");
  EXPECT_EQ(events[1]["exitCode"], 1);
  EXPECT_FALSE(events[1].contains("executionReceiptRef"));
}

TEST_F(RunTest, NothingIsWrittenWithoutARuntimeAndAJobRunsOnce) {
  start_sidecar();
  auto c = context(work_.grant("/bin/true", {}));
  auto second = c;
  c.material.reset();
  const fs::path guard = guard_of(c);
  const fs::path claim = root() / "claims" / c.grant.common.jobRef;
  EXPECT_EQ(run_granted(std::move(c)), std::unexpected(std::string(kRuntimeUnavailable)));
  EXPECT_FALSE(fs::exists(claim / "decision.json"));

  ASSERT_TRUE(
      source_guard::claims::seal_launch(root(), process_grant::guard_binding(second.grant)));
  EXPECT_EQ(run_granted(std::move(second)), std::unexpected(std::string(kOwnershipUnavailable)));
  EXPECT_FALSE(fs::exists(guard));
}

TEST_F(RunTest, ALaunchThatFailsIsDeliveredAsAnExitOfOne) {
  routes(Json::array({answer(kAppend, ack(), 10)}));
  start_sidecar();
  auto g = work_.grant("/bin/true", {});
  g["target"]["workspace"]["revision"] = std::string(40, 'b');
  auto c = context(g);
  auto finished = run_granted(std::move(c));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(*finished);
  const auto appended = bodies(kAppend);
  ASSERT_EQ(appended.size(), 1u);
  const Json& exit = appended[0]["event"];
  EXPECT_EQ(appended[0]["sequence"], 1);
  EXPECT_EQ(exit["kind"], "exit");
  EXPECT_EQ(exit["exitCode"], 1);
  EXPECT_TRUE(exit["consumerReceipt"].is_null());
  EXPECT_FALSE(exit.contains("executionReceiptRef"));
}

// The user, an editor or Git makes and removes files in the project, in the workspace a command
// runs in and in their `.git`, while commands are granted and run there: a coding agent in its
// task worktree and a preview in its tree each start and end as they would.
TEST_F(RunTest, RunsGoAheadWhileEntriesComeAndGoInTheProjectAndItsWorkspace) {
  start_sidecar();
  std::vector<Json> grants;
  for (int n = 1; n <= 3; ++n)
    grants.push_back(as_job(work_.grant("/bin/sh", {"-c", kReadsKey}, {"API_KEY"}), n));
  for (int n = 4; n <= 5; ++n)
    grants.push_back(
        as_job(work_.preview_grant("preview", "/bin/sh", {"-c", "echo served"}, {}, {}), n));
  test_support::EntriesComeAndGo others(
      {work_.copy() / "autosave.tmp", work_.copy() / ".git" / "index.lock",
       work_.worktree() / "autosave.tmp", work_.worktree() / ".git" / "index.lock",
       work_.preview_tree() / "autosave.tmp", work_.preview_tree() / ".git" / "autosave.tmp"});
  // The runs start once the others are writing.
  ASSERT_TRUE(
      test_support::eventually([&] { return others.changes() > 0; }, std::chrono::seconds(30)));
  int n = 0;
  for (const auto& grant : grants) {
    SCOPED_TRACE(grant["target"]["kind"].get<std::string>() + " " + std::to_string(++n));
    // Each run's own script: its input ends at once.
    routes(Json::array({answer(kPoll, batch(Json::array({end_input(1)}))),
                        answer(kPoll, batch(Json::array()), 100000),
                        answer(kAppend, ack(), 1000 + n)}));
    auto c = context(grant);
    const std::string job = c.grant.common.jobRef;
    auto finished = run_granted(std::move(c));
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_TRUE(*finished);
    const auto events = events_of(bodies(kAppend), job);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["kind"], "started") << events.front().dump();
    ASSERT_EQ(events.back()["kind"], "exit") << events.back().dump();
    EXPECT_EQ(events.back()["exitCode"], 0) << events.back().dump();
  }
}

TEST_F(RunTest, APollStillWaitingForTheAgentServiceDoesNotHoldUpTheEndOfTheRun) {
  Json slow = answer(kPoll, batch(Json::array()), 100000);
  slow["delayMs"] = 30000;
  routes(Json::array(
      {answer(kPoll, batch(Json::array({end_input(1)}))), slow, answer(kAppend, ack(), 1000)}));
  start_sidecar();
  // The agent ends once its input has, as a coding agent must (one that exits before its end of
  // input reached the guard is rightly unconfirmed), and only once the slow poll has reached the
  // agent service: the run then surely ends while that poll still waits, however the two race.
  const std::string script = "cat >/dev/null; i=0; until [ \"$(grep -c native/poll '" +
                             (dir.path() / "log.jsonl").string() +
                             "')\" -ge 2 ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done";
  auto c = context(work_.grant("/bin/sh", {"-c", script}));
  c.connection = connection(std::chrono::milliseconds(60000));
  const auto start = std::chrono::steady_clock::now();
  auto finished = run_granted(std::move(c));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(*finished) << "appended: " << Json(bodies(kAppend)).dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_GE(bodies(kPoll).size(), 2u);
}

// The other side of that race, made certain: an agent that exits while its input never ended
// has not ended as its protocol asks, and its run says so rather than report a clean exit.
TEST_F(RunTest, AnAgentThatEndsBeforeItsInputHasIsAnUnconfirmedShutdown) {
  routes(Json::array({answer(kPoll, batch(Json::array()), 100000), answer(kAppend, ack(), 1000)}));
  start_sidecar();
  auto finished = run_granted(context(work_.grant("/bin/true", {})));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_FALSE(*finished);
  const auto appended = bodies(kAppend);
  ASSERT_EQ(appended.size(), 2u) << Json(appended).dump();
  EXPECT_EQ(appended[0]["event"]["kind"], "started");
  EXPECT_EQ(
      appended[1]["event"],
      (Json{{"kind", "fault"}, {"code", "shutdown_unconfirmed"}, {"shutdownConfirmed", false}}));
  EXPECT_EQ(retained_.size(), 1u);
}

TEST_F(RunTest, AGapInTheInputsCancelsTheRunAndIsAskedForAgain) {
  routes(Json::array(
      {answer(kPoll, batch(Json::array({Json{{"kind", "input"}, {"sequence", 1}, {"data", "{}\n"}},
                                        end_input(3)}))),
       answer(kPoll, batch(Json::array()), 100000), answer(kAppend, ack(), 1000)}));
  start_sidecar();
  auto c = context(work_.grant("/bin/cat", {}));
  auto finished = run_granted(std::move(c));
  ASSERT_TRUE(finished) << finished.error();
  const auto polls = bodies(kPoll);
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0]["afterSequence"], 0);
  EXPECT_EQ(polls[1]["afterSequence"], 1);
  EXPECT_EQ(polls[0]["jobRef"], grant_fixture::kJob);
}

// A guard child that takes its cancel and does not end by the run's deadlines cannot go on: the
// run kills it through its pidfd, ends its job and settles its guard, rather than leave it to
// outlive the application, and the run's end goes out as the stop of a confirmed group.
TEST_F(RunTest, AChildThatIgnoresItsCancelIsKilledAndItsRunSettled) {
  routes(Json::array({answer(kPoll, batch(Json::array()), 100000), answer(kAppend, ack(), 1000)}));
  start_sidecar();
  test_support::TempDir scratch;
  // Stands in for a guard child that takes its first line and never ends.
  const fs::path stubborn = scratch.path() / "stubborn";
  const fs::path seen = scratch.path() / "seen";
  {
    std::ofstream script(stubborn);
    script << "#!/bin/sh\nread line\necho $$ > " << seen.string() << "\nexec /bin/sleep 60\n";
  }
  fs::permissions(stubborn, fs::perms::owner_all);
  auto c = context(work_.grant("/bin/true", {}));
  c.executable = stubborn;
  c.timings = {.tick = std::chrono::milliseconds(5),
               .cancel_deadline = std::chrono::milliseconds(300),
               .finish = std::chrono::milliseconds(200)};
  // Revoked once the child is running, held by a pidfd while it surely is (not yet reaped).
  unique_fd::UniqueFd child;
  std::jthread revoke([&, seen](std::stop_token stop) {
    std::string text;
    if (test_support::eventually([&] {
          if (stop.stop_requested())
            return true;
          text = fs::exists(seen) ? test_support::read_file(seen) : std::string();
          return text.ends_with('\n');
        }) &&
        text.ends_with('\n')) {
      if (auto pidfd = process_table::open_pidfd(static_cast<pid_t>(std::stol(text))))
        child = std::move(*pidfd);
      revoke_.request_stop();
    }
  });
  auto finished = run_granted(std::move(c));
  // A run that ended before its child ran is not waited for.
  revoke.request_stop();
  revoke.join();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(*finished);
  EXPECT_TRUE(retained_.empty());
  ASSERT_TRUE(child);
  EXPECT_TRUE(process_table::exited(child)) << "the stubborn child outlived its run";
  const auto appended = bodies(kAppend);
  ASSERT_FALSE(appended.empty());
  EXPECT_EQ(appended.back()["event"],
            (Json{{"kind", "fault"}, {"code", "unavailable"}, {"shutdownConfirmed", true}}));
}

}  // namespace
}  // namespace caldermoss::imports::process_run
