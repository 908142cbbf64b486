/*
 * Runs environment delivery against a supervised agent service and a real vault in a temporary
 * directory, then reads the service's request log to see what was sent. A delivery asks for
 * admission at the preflight path, reads the secrets at the requested revision, and posts either
 * the values or a failure report. It is tied to one supervisor generation, so a relaunch stops it
 * before a report goes out. Outcomes also show in the supervisor's recovery diagnostic, which a
 * failure sets and a later clean run clears. The startup scan does the same for each entry in the
 * pending queue.
 */
#include "tasks/run_environment/task_run_environment.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "agent_service.hpp"
#include "app_harness/app_harness.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::tasks::task_run_environment {
namespace {

using nlohmann::json;
using project_secrets::service::ProjectSecretService;

// The paths are spelled out here, so a change to the delivery code's own paths shows up as a
// failure.
constexpr std::string_view kMaterialized = "/agent-providers/task-environments/materialized";
constexpr std::string_view kFailed = "/agent-providers/task-environments/materialization-failed";
constexpr std::string_view kPreflight = "/agent-providers/task-environments/preflight";

// Gives each test project p1 with two secrets, the revision they ended at, and services whose
// vault reads are counted.
class EnvironmentDelivery : public tasks::testing::AgentService {
 protected:
  // The base set-up runs first because the supervisor and the directory used below are inherited
  // from it.
  void SetUp() override {
    AgentService::SetUp();
    secrets =
        ProjectSecretService::create(secret_vault_handle::SecretVault::open(dir.path() / "vault"));
    ASSERT_TRUE(secrets->save_project_secret(
        "p1", "B_TOKEN", secret::SecretString::copy_of("bee-value"), std::nullopt));
    // Saved after B_TOKEN although it sorts first, so the order of names in the report cannot come
    // from the order of saving.
    ASSERT_TRUE(secrets->save_project_secret("p1", "A_KEY", secret::SecretString::copy_of("a"),
                                             std::nullopt));
    // Taken after both saves, so it is the current revision. A request for any other number is
    // expected to fail at the vault.
    revision = secrets->snapshot("p1", std::nullopt)->metadata.revision;
    auto read = snapshot_from(secrets);
    services.supervisor = supervisor;
    // Wraps the real read to count calls, and counts before reading so that a failed read is
    // included. The lambda holds this, so services must not outlive the fixture.
    services.take_snapshot = [this, read](std::string project, std::int64_t at) {
      ++vault_reads;
      return read(std::move(project), at);
    };
  }

  // The default of 2 attempts is what the diagnostic checks expect to find later.
  TaskRunProjectEnvironmentRequestedEvent request(std::string id, std::int64_t at,
                                                  std::uint32_t attempts = 2) {
    return {std::string(kLineType), std::move(id), "run-1", "p1", attempts, at};
  }

  // Empty when no failure is on record.
  std::optional<sidecar::TaskEnvironmentRecoveryDiagnostic> diagnostic() {
    return supervisor->snapshot().task_environment_recovery;
  }

  std::shared_ptr<ProjectSecretService> secrets;
  std::int64_t revision = 0;
  std::atomic<int> vault_reads = 0;
  Services services;
};

// Exactly two requests, in this order: admission first, then the values.
TEST_F(EnvironmentDelivery, AdmittedRequestGetsTheValuesAtItsRevision) {
  ASSERT_TRUE(deliver_requested_task_run_project_environment(services, request("q1", revision)));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["path"], kPreflight);
  // The logged body is a string, so it is compared with a dump, whose members are sorted by name.
  EXPECT_EQ(sent[0]["body"], json({{"projectId", "p1"},
                                   {"requestId", "q1"},
                                   {"runId", "run-1"},
                                   {"secretRevision", revision}})
                                 .dump());
  EXPECT_EQ(sent[1]["path"], kMaterialized);
  // The stand-in logs each value's length only; the names come in order.
  EXPECT_EQ(
      sent[1]["body"],
      R"({"requestId":"q1","runId":"run-1","projectId":"p1","projectEnv":{"A_KEY":{"length":1},)"
      R"("B_TOKEN":{"length":9}},"secretRevision":)" +
          std::to_string(revision) + "}");
  // The secret's text must not appear anywhere in the log, in addition to being absent from the
  // parsed body.
  EXPECT_EQ(test_support::read_file(dir.path() / "log.jsonl").find("bee-value"), std::string::npos);
  EXPECT_FALSE(diagnostic());
}

// Admission succeeds, but the vault will not give a snapshot for revision - 1. The second request
// is therefore the failure report, and the caller gets one general message while the cause goes
// into the diagnostic.
TEST_F(EnvironmentDelivery, AnOlderRevisionIsReportedAsNotMaterialized) {
  EXPECT_EQ(
      deliver_requested_task_run_project_environment(services, request("q1", revision - 1)).error(),
      "Task environment delivery did not complete.");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["path"], kFailed);
  EXPECT_EQ(sent[1]["body"], R"({"requestId":"q1","runId":"run-1","projectId":"p1"})");
  auto d = diagnostic();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->phase, "direct_delivery");
  EXPECT_EQ(d->attempt_count, 2u);
  EXPECT_EQ(d->failure_category, "vault_failure");

  // A later success clears the record.
  ASSERT_TRUE(deliver_requested_task_run_project_environment(services, request("q2", revision)));
  EXPECT_FALSE(diagnostic());
}

// A reply counts as admission only if it has exactly the expected shape. A 200 status is not
// enough, and neither is the right status word with an extra member beside it.
TEST_F(EnvironmentDelivery, OnlyAnAdmissionReceiptLetsTheVaultBeRead) {
  const std::pair<int, std::string> replies[] = {
      {403, R"({"message":"no"})"},
      {200, R"({"status":"admitted","extra":1})"},
      {200, R"({"status":"refused"})"},
      {200, R"({"accepted":true})"},
      {200, ""},
  };
  for (const auto& [status, body] : replies) {
    routes(json::array(
        {{{"method", "POST"}, {"path", kPreflight}, {"status", status}, {"raw", body}}}));
    // Calls the inner delivery function directly, which returns the failure code in place of the
    // general message.
    EXPECT_EQ(
        deliver_task_run_project_environment(request("q", revision), *supervisor,
                                             services.take_snapshot, supervisor->generation()),
        DeliveryFailure::launch_admission_unavailable)
        << status << " " << body;
  }
  // The counter runs across the whole loop, so one read in any case would show here.
  EXPECT_EQ(vault_reads, 0);
  for (const auto& r : requests())
    EXPECT_EQ(r["path"], kPreflight);
}

// The generation is checked before the first request, so not even a preflight goes out.
TEST_F(EnvironmentDelivery, AnotherGenerationGetsNothing) {
  EXPECT_EQ(
      deliver_task_run_project_environment(request("q", revision), *supervisor,
                                           services.take_snapshot, supervisor->generation() + 1),
      DeliveryFailure::sidecar_generation_changed);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(vault_reads, 0);
}

// A relaunch after admission must stop the delivery: the new process did not admit this request
// and must not receive its values.
TEST_F(EnvironmentDelivery, ARelaunchDuringTheVaultReadSendsNoValues) {
  const auto generation = supervisor->generation();
  // Copies the counting read, so the replacement below still adds to vault_reads.
  const TakeSnapshot read = services.take_snapshot;
  // The agent service dies while the secrets are read; the supervisor starts the next launch.
  const TakeSnapshot relaunching = [&](std::string project, std::int64_t at) {
    // The snapshot is taken before the kill, so the delivery does hold valid values when it finds
    // that the generation has changed.
    auto snapshot = read(std::move(project), at);
    for (pid_t pid : app_harness::agent_services_of(::getpid()))
      ::kill(pid, SIGKILL);
    // Waits for the next launch before returning. Otherwise the delivery could compare generations
    // too early, while the old number still stood.
    EXPECT_TRUE(test_support::eventually([&] { return supervisor->generation() != generation; }));
    return snapshot;
  };
  EXPECT_EQ(deliver_task_run_project_environment(request("q", revision), *supervisor, relaunching,
                                                 generation),
            DeliveryFailure::sidecar_generation_changed);
  EXPECT_EQ(vault_reads, 1);
  // A preflight may be in the log, but neither kind of report may be, not even the one without
  // values.
  for (const auto& r : requests()) {
    EXPECT_NE(r["path"], kMaterialized);
    EXPECT_NE(r["path"], kFailed);
  }
}

// The values are posted but answered with 200 and an empty body, which does not count as
// delivered. The failure report gets a 500, so the vault failure and the failed report share one
// code of their own.
TEST_F(EnvironmentDelivery, UndeliveredReportsHaveTheirOwnCodes) {
  routes(json::array({{{"method", "POST"}, {"path", kMaterialized}, {"status", 200}, {"raw", ""}},
                      {{"method", "POST"}, {"path", kFailed}, {"status", 500}, {"raw", ""}}}));
  const auto generation = supervisor->generation();
  EXPECT_EQ(deliver_task_run_project_environment(request("q", revision), *supervisor,
                                                 services.take_snapshot, generation),
            DeliveryFailure::transport_unavailable);
  // A revision ahead of the vault fails just like an older one, which leads to the failure report
  // path.
  EXPECT_EQ(deliver_task_run_project_environment(request("q", revision + 1), *supervisor,
                                                 services.take_snapshot, generation),
            DeliveryFailure::vault_failure_delivery_failed);
}

TEST_F(EnvironmentDelivery, StartupScanDeliversEveryEntryAndKeepsTheLastFailure) {
  json pending = {{"requests", json::array()}};
  // q1 and q3 can be delivered, while q2 asks for an older revision and fails. The attempt counts
  // 1, 7 and 3 differ, so the diagnostic shows which entry it came from.
  for (auto [id, at, attempts] : {std::tuple{"q1", revision, 1}, std::tuple{"q2", revision - 1, 7},
                                  std::tuple{"q3", revision, 3}}) {
    pending["requests"].push_back({{"requestId", id},
                                   {"runId", "r"},
                                   {"projectId", "p1"},
                                   {"attemptCount", attempts},
                                   {"secretRevision", at}});
  }
  routes(json::array({route("GET", "/agent-providers/task-environments/pending", 200, pending)}));
  EXPECT_EQ(
      recover_pending_task_run_project_environments(services, supervisor->generation()).error(),
      "Task environment recovery did not complete.");
  std::vector<std::string> paths;
  for (const auto& r : requests())
    paths.push_back(r["path"]);
  // One fetch, then a preflight and a report for each entry in queue order. The failure of q2 does
  // not keep q3 from being delivered.
  EXPECT_EQ(paths, (std::vector<std::string>{"/agent-providers/task-environments/pending",
                                             std::string(kPreflight), std::string(kMaterialized),
                                             std::string(kPreflight), std::string(kFailed),
                                             std::string(kPreflight), std::string(kMaterialized)}));
  auto d = diagnostic();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->phase, "startup_scan");
  // This is q2's count. q3 succeeded afterwards and did not clear it: within a scan the failure
  // stays, unlike with direct deliveries, where the next success removes it.
  EXPECT_EQ(d->attempt_count, 7u);
  EXPECT_EQ(d->failure_category, "vault_failure");

  // When the queue itself cannot be fetched there is no request to take a count from, so the
  // diagnostic holds 0.
  routes(json::array(
      {route("GET", "/agent-providers/task-environments/pending", 500, json::object())}));
  EXPECT_FALSE(recover_pending_task_run_project_environments(services, supervisor->generation()));
  d = diagnostic();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->attempt_count, 0u);
  EXPECT_EQ(d->failure_category, "transport_unavailable");

  // An empty queue is a clean scan; a scan for another generation does nothing at all.
  routes(json::array());
  // The scan reports success but leaves the earlier diagnostic in place, which shows that it
  // stopped before changing anything. The same call with the current generation then clears it.
  EXPECT_TRUE(
      recover_pending_task_run_project_environments(services, supervisor->generation() + 1));
  EXPECT_TRUE(diagnostic());
  EXPECT_TRUE(recover_pending_task_run_project_environments(services, supervisor->generation()));
  EXPECT_FALSE(diagnostic());
}

}  // namespace
}  // namespace caldermoss::tasks::task_run_environment
