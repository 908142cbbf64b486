// Cleanup of removed connections and the deletion that runs it, against the development agent
// service and a real vault.

#include "agents/mcp/cleanup/cleanup.hpp"

#include <gtest/gtest.h>

#include "agent_service.hpp"
#include "agents/mcp/requests/requests.hpp"

namespace caldermoss::mcp_connections::testing {
namespace {

// Drives the cleanup of a removed connection's vault entries, both directly and through the delete
// action that starts it. Each test scripts the service's replies, runs one operation, and then
// compares the result text, the request bodies that went out and the entries left under the
// connection. One fixed cleanup id appears in the paths and in the replies, so a run succeeds only
// when the two agree. The fixture fills the scope of c1 before each test, which lets a test tell a
// cleared scope from an untouched one.
constexpr const char* kId = "0b2c5e1a-1234-4abc-8def-0123456789ab";
const std::string kRequest = std::string("/mcp-connections/internal/cleanup/") + kId + "/request";
const std::string kSettle = std::string("/mcp-connections/internal/cleanup/") + kId + "/settle";

// The service's answer to a cleanup request. A test bends the connection, the revision or the id;
// requestId stays "cr-1" because the settlement must send it back, together with the revision as
// expectedRevision.
json cleanup_intent(std::string connection = "c1", std::int64_t revision = 1,
                    std::string cleanup_id = kId) {
  return {{"cleanupId", std::move(cleanup_id)},
          {"connectionId", std::move(connection)},
          {"revision", revision},
          {"requestId", "cr-1"},
          {"expiresAt", "2030-01-01T00:00:00Z"}};
}

// The service's answer to a settlement. The default revision 2 is one above the intent's default
// of 1, which is the step repair accepts. The code is passed as JSON so that nullptr becomes a
// JSON null.
json cleanup_record(std::string status, json code, std::int64_t revision = 2) {
  return {{"id", kId},
          {"connectionId", "c1"},
          {"label", "Docs"},
          {"revision", revision},
          {"status", std::move(status)},
          {"code", std::move(code)},
          {"createdAt", "t0"},
          {"updatedAt", "t1"}};
}

class Cleanup : public AgentService {
 protected:
  void SetUp() override {
    AgentService::SetUp();
    // Two kinds of entry share one scope, so a cleanup that removed only the credentials would
    // leave executable:x behind and be noticed.
    store("c1", "auth:1", envelope(1, "{}"));
    store("c1", "executable:x", "{}");
  }
  std::expected<cleanup::CleanupRecord, std::string> repair(
      std::optional<std::string> deleted = std::nullopt) {
    return cleanup::repair(*supervisor, *secrets, kId, deleted);
  }
  // Takes the request through the argument reader and then the handler, so a deletion is tested
  // from its JSON form onwards.
  std::expected<caldermoss::json::Value, std::string> manage(const json& request) {
    auto read = requests::ConnectionRequest::from_json_arg(caldermoss::json::Value(request));
    EXPECT_TRUE(read.has_value());
    return requests::manage_mcp_connections(*supervisor, *secrets, std::move(*read));
  }
};

TEST_F(Cleanup, AMatchingIntentClearsTheWholeScopeAndSettlesComplete) {
  routes(json::array({route("POST", kRequest, 200, cleanup_intent()),
                      route("POST", kSettle, 200, cleanup_record("complete", nullptr))}));
  auto record = repair();
  ASSERT_TRUE(record) << record.error();
  // Comparing the text pins the member order too, and shows that a missing code is written as
  // null.
  EXPECT_EQ(cleanup::to_json(*record).dump(),
            std::string(R"({"id":")") + kId +
                R"(","connectionId":"c1","label":"Docs","revision":2,"status":"complete",)"
                R"("code":null,"createdAt":"t0","updatedAt":"t1"})");
  EXPECT_TRUE(stored("c1").empty());
  EXPECT_EQ(body_sent_to(kRequest), "{}");
  // The expected revision is the intent's 1, not the 2 that the settled record comes back with.
  EXPECT_EQ(body_sent_to(kSettle),
            R"({"code":null,"expectedRevision":1,"requestId":"cr-1","status":"complete"})");
}

TEST_F(Cleanup, EvidenceThatDoesNotMatchDeletesNothing) {
  struct Case {
    const char* why;
    json intent;
    std::optional<std::string> deleted;
  };
  // Each intent breaks one condition. The first id differs from kId only in its first digit; the
  // last intent is sound in itself but names c1 when the caller has just deleted c2.
  const std::vector<Case> cases = {
      {"another cleanup", cleanup_intent("c1", 1, "1b2c5e1a-1234-4abc-8def-0123456789ab"), {}},
      {"revision 0", cleanup_intent("c1", 0), {}},
      {"no connection", cleanup_intent(""), {}},
      {"a connection no path could name", cleanup_intent("c1/../c2"), {}},
      {"not the connection just deleted", cleanup_intent("c1"), std::string("c2")},
  };
  for (const auto& c : cases) {
    clear_log();
    // The settle route answers as if all went well, so an intent taken by mistake would return a
    // record and not the expected error.
    routes(json::array({route("POST", kRequest, 200, c.intent),
                        route("POST", kSettle, 200, cleanup_record("complete", nullptr))}));
    EXPECT_EQ(repair(c.deleted).error(), "Connection cleanup evidence is invalid.") << c.why;
    EXPECT_EQ(stored("c1"), (std::vector<std::string>{"auth:1", "executable:x"})) << c.why;
    EXPECT_EQ(body_sent_to(kSettle), "") << c.why;
  }
  // Here the caller's own id is malformed, which has a message of its own, apart from the one for
  // a bad reply.
  EXPECT_EQ(cleanup::repair(*supervisor, *secrets, "not-a-uuid", std::nullopt).error(),
            "Choose a valid connection cleanup request.");
}

TEST_F(Cleanup, AFailedVaultStepIsSettledAsFailedAndTheSettlementIsChecked) {
  routes(json::array(
      {route("POST", kRequest, 200, cleanup_intent()),
       route("POST", kSettle, 200, cleanup_record("failed", "native_cleanup_failed"))}));
  // The gate every vault job passes, as closed before an update is installed.
  ASSERT_TRUE(vault.job_admission()->close());
  auto record = repair();
  // Reopened before the assertions, because a failing ASSERT_TRUE leaves the test at once and
  // would skip this line.
  vault.job_admission()->reopen();
  // A failed vault step is still a successful call: the failure is carried in the record's status,
  // not in the error.
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->status, cleanup::CleanupStatus::failed);
  EXPECT_EQ(
      body_sent_to(kSettle),
      R"({"code":"native_cleanup_failed","expectedRevision":1,"requestId":"cr-1","status":"failed"})");
  EXPECT_EQ(stored("c1").size(), 2u);

  const std::string invalid =
      "Connection cleanup returned invalid evidence. Reload cleanup requests before retrying.";
  // The gate is open again, so these runs settle as complete with no code. The replies contradict
  // that by status, by a code beside "complete", and by revision 3 where 1 + 1 = 2 is due.
  for (const json& settled : {cleanup_record("failed", "native_cleanup_failed"),
                              cleanup_record("complete", "native_cleanup_failed"),
                              cleanup_record("complete", nullptr, 3)}) {
    store("c1", "auth:1", envelope(1, "{}"));
    routes(json::array(
        {route("POST", kRequest, 200, cleanup_intent()), route("POST", kSettle, 200, settled)}));
    EXPECT_EQ(repair().error(), invalid) << settled.dump();
  }
  // When the settlement itself fails, a fixed text replaces the service's "Busy.", since the
  // entries are gone but the service has not confirmed it.
  routes(json::array({route("POST", kRequest, 200, cleanup_intent()),
                      route("POST", kSettle, 500, {{"message", "Busy."}})}));
  EXPECT_EQ(repair().error(),
            "The connection was removed, but protected cleanup status was not confirmed. Reload "
            "cleanup requests and retry.");
}

TEST_F(Cleanup, ADeletionAnswersItsReceiptWithTheCleanupOutcome) {
  // The service's own cleanupWarning is there to be dropped: neither answer below repeats its
  // text.
  const json receipt = {
      {"deleted", true}, {"cleanupId", kId}, {"cleanupWarning", "From the service."}};
  routes(json::array({route("DELETE", "/mcp-connections/c1", 200, receipt),
                      route("POST", kRequest, 200, cleanup_intent()),
                      route("POST", kSettle, 200, cleanup_record("complete", nullptr))}));
  // Revision 7 belongs to the connection and goes only into the DELETE body; the settlement uses
  // the intent's revision.
  auto deleted = manage({{"action", "delete"}, {"connectionId", "c1"}, {"expectedRevision", 7}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->dump(), std::string(R"({"cleanupId":")") + kId + R"(","deleted":true})");
  EXPECT_EQ(body_sent_to("/mcp-connections/c1"), R"({"expectedRevision":7})");
  EXPECT_TRUE(stored("c1").empty());

  // An intent for another connection clears nothing and leaves the warning.
  store("c2", "auth:1", envelope(1, "{}"));
  routes(json::array({route("DELETE", "/mcp-connections/c1", 200, receipt),
                      route("POST", kRequest, 200, cleanup_intent("c2"))}));
  // The removal stands even though the cleanup did not finish, so the answer keeps "deleted":true
  // and gains a warning.
  deleted = manage({{"action", "delete"}, {"connectionId", "c1"}, {"expectedRevision", 7}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->dump(),
            std::string(R"({"cleanupId":")") + kId +
                R"(","cleanupWarning":"The connection was removed. Protected credential cleanup )"
                R"(did not finish; retry its cleanup request after repairing vault access.",)"
                R"("deleted":true})");
  EXPECT_EQ(stored("c2"), std::vector<std::string>{"auth:1"});

  // Folds the answer and the error into one string, so either can be compared, and checks that a
  // refused receipt never leads to a cleanup request.
  const auto receipt_text = [&](json reply, int status = 200) {
    clear_log();
    routes(json::array({route("DELETE", "/mcp-connections/c1", status, std::move(reply))}));
    auto answer = manage({{"action", "delete"}, {"connectionId", "c1"}, {"expectedRevision", 7}});
    EXPECT_EQ(body_sent_to(kRequest), "");
    return answer ? answer->dump() : answer.error();
  };
  EXPECT_EQ(receipt_text({{"deleted", false}, {"cleanupId", kId}}),
            "Connection removal returned invalid evidence.");
  EXPECT_EQ(receipt_text({{"deleted", true}, {"cleanupId", kId}, {"extra", 1}}),
            "Connection removal returned invalid cleanup evidence.");
  // An error reply to the DELETE passes the service's message on, unlike a failed settlement.
  EXPECT_EQ(receipt_text({{"error", "mcp_revision_conflict"}, {"message", "Reload it."}}, 409),
            "Reload it.");
}

}  // namespace
}  // namespace caldermoss::mcp_connections::testing
