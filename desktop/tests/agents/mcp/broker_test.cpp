// Credential delivery, capture and the credential commands against the development agent service
// and a real vault.

#include "agents/mcp/broker/broker.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "agent_service.hpp"
#include "agents/mcp/commands/commands.hpp"
#include "agents/mcp/native_events/native_events.hpp"

namespace caldermoss::mcp_connections::testing {
namespace {

// Scripts the replies of the development agent service, runs broker, event and command calls
// against it and a real vault, then checks the text returned, the requests logged and the entries
// left in the vault. Delivery reads the connection, asks for an intent, and posts the credentials
// stored under the revision that the intent names. Capture goes the other way: it stores the next
// revision first, then asks the service to commit it. Request bodies are compared as exact text,
// so key order and number formatting count.
constexpr const char* kConnection = "/mcp-connections/c1";
constexpr const char* kIntent = "/mcp-connections/c1/materialization-request";
constexpr const char* kMaterialized = "/mcp-connections/internal/credentials/materialized";
constexpr const char* kCommit = "/mcp-connections/internal/credential-commit";

using Delivery = AgentService;

// Credential revision 0 in the intent means there is nothing to look up, so delivery still posts
// to the materialized route but with an empty value list. That post is needed even without
// credentials, because it is how the service hears that the request was answered.
TEST_F(Delivery, AConnectionWithoutAuthIsDeliveredWithoutTouchingTheVault) {
  routes(json::array({route("GET", kConnection, 200, remote_record("c1", 3, "none", false)),
                      route("POST", kIntent, 200, intent_reply("c1", 3, 0)),
                      route("POST", kMaterialized, 200, {{"accepted", true}})}));
  // A closed gate would fail any vault read.
  ASSERT_TRUE(vault.native_admission()->close());
  auto delivered =
      broker::deliver_for_generation(*supervisor, *secrets, "c1", 3, supervisor->generation());
  // Reopened before the assertion, since a failing ASSERT returns from the test at once and would
  // leave the gate closed.
  vault.native_admission()->reopen();
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(connection_paths(),
            (std::vector<std::string>{"GET /mcp-connections/c1", std::string("POST ") + kIntent,
                                      std::string("POST ") + kMaterialized}));
  EXPECT_EQ(body_sent_to(kIntent), R"({"expectedRevision":3,"operation":"read"})");
  EXPECT_EQ(body_sent_to(kMaterialized),
            R"({"requestId":"q-1","connectionId":"c1","connectionRevision":3,)"
            R"("credentialRevision":0,"endpoint":"https://mcp.example.test/mcp","values":[]})");
}

// The intent decides which entry is read: credential revision 2 selects auth:2. Its endpoint must
// also match the stored one before any value leaves the vault.
TEST_F(Delivery, StoredValuesGoOnlyToAMatchingIntent) {
  store("c1", "auth:2", envelope(2, R"({"api_token":"tok-secret-value"})"));
  json record = remote_record("c1", 3, "token", true, 2);
  routes(json::array({route("GET", kConnection, 200, record),
                      route("POST", kIntent, 200, intent_reply("c1", 3, 2)),
                      route("POST", kMaterialized, 200, {{"accepted", true}})}));
  ASSERT_TRUE(
      broker::deliver_for_generation(*supervisor, *secrets, "c1", 3, supervisor->generation()));
  const std::string sent = body_sent_to(kMaterialized);
  EXPECT_NE(sent.find(R"("credentialRevision":2,)"), std::string::npos) << sent;
  // The logged body lists credential names, not their values. The search through the whole log
  // file then proves that the token text did not slip in through some other request either.
  EXPECT_NE(sent.find(R"("values":["api_token"])"), std::string::npos) << sent;
  EXPECT_EQ(test_support::read_file(dir.path() / "log.jsonl").find("tok-secret-value"),
            std::string::npos);

  // Each variant below departs from an accepted record or intent in one respect, so a case can
  // fail only for the reason it names.
  json unconfigured = record;
  unconfigured["credentialsConfigured"] = false;
  json fractional = record;
  // 3.0 equals 3 as a number, but JSON holds it as a floating-point value, and delivery accepts
  // only an integer revision.
  fractional["revision"] = 3.0;
  json no_transport = record;
  no_transport.erase("transport");
  json other_kind = remote_record("c1", 3, "none");
  other_kind["transport"]["kind"] = "sse";
  json stdio_without_program = record;
  stdio_without_program["transport"] = {
      {"kind", "stdio"}, {"executableRef", nullptr}, {"secretEnvironmentRefs", json::object()}};
  // The intent reply has a fixed set of members. One unknown key makes the whole reply unreadable
  // instead of being ignored.
  json seventh = intent_reply("c1", 3, 2);
  seventh["extra"] = 1;
  struct Case {
    const char* why;
    json record;
    json intent;
    std::string text;
  };
  // The texts differ by what the user can do next: save again, retry, refresh or choose the
  // program. A missing entry and an endpoint mismatch share one text. In the former the intent
  // asks for auth:3 while the vault holds only auth:2; in the latter auth:2 exists but belongs to
  // another endpoint.
  const std::vector<Case> cases = {
      {"not configured", unconfigured, intent_reply("c1", 3, 2),
       "Sign in or save the credentials for this connection before testing."},
      {"revision not stored", record, intent_reply("c1", 3, 3),
       "Connection credentials need to be saved again before testing."},
      {"other endpoint", record, intent_reply("c1", 3, 2, "https://other.test"),
       "Connection credentials need to be saved again before testing."},
      {"negative credential revision", record, intent_reply("c1", 3, -1),
       "Connection credential authorization changed. Try again."},
      {"intent for another revision", record, intent_reply("c1", 4, 2),
       "Connection credential authorization changed. Try again."},
      {"seventh member", record, seventh,
       "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues."},
      {"revision written as a fraction", fractional, intent_reply("c1", 3, 2),
       "Connection changed. Refresh its settings before trying again."},
      {"no transport", no_transport, intent_reply("c1", 3, 2), "Connection transport is invalid."},
      {"unknown transport", other_kind, intent_reply("c1", 3, 2),
       "Connection transport is invalid."},
      {"stdio without a program", stdio_without_program, intent_reply("c1", 3, 2),
       "Choose the connection executable again."},
  };
  for (const auto& c : cases) {
    // Without this, a request logged by an earlier case could satisfy or break the check that
    // nothing was materialized in this one.
    clear_log();
    // The materialized route is scripted to succeed although no case should reach it, so a wrong
    // delivery shows up as a success and not as a missing route.
    routes(json::array({route("GET", kConnection, 200, c.record),
                        route("POST", kIntent, 200, c.intent),
                        route("POST", kMaterialized, 200, {{"accepted", true}})}));
    auto delivered =
        broker::deliver_for_generation(*supervisor, *secrets, "c1", 3, supervisor->generation());
    ASSERT_FALSE(delivered) << c.why;
    EXPECT_EQ(delivered.error(), c.text) << c.why;
    EXPECT_EQ(body_sent_to(kMaterialized), "") << c.why;
  }
}

// A generation other than the supervisor's current one, and an id containing an underscore, are
// both turned down before any request goes out.
TEST_F(Delivery, ALaunchThatIsGoneGetsNothing) {
  EXPECT_EQ(
      broker::deliver_for_generation(*supervisor, *secrets, "c1", 3, supervisor->generation() + 1)
          .error(),
      "Connection test was interrupted. Try again.");
  EXPECT_EQ(
      broker::deliver_for_generation(*supervisor, *secrets, "c_1", 3, supervisor->generation())
          .error(),
      "Connection identity is invalid.");
  EXPECT_TRUE(connection_requests().empty());
}

// A stale generation produces no traffic at all, not even a failure report, because the launch
// that asked no longer exists. For the current launch, the failed lookup stops delivery before the
// intent step and leads to exactly one report, which carries the request's identity but no reason.
TEST_F(Delivery, AFailedRequestIsReportedOnceToTheLaunchThatAsked) {
  const native_events::Services services{supervisor, secrets};
  const native_events::CredentialRequestEvent event{"mcp.credentials.request", "r-1", "c1", 3};
  native_events::deliver_credentials(services, event, supervisor->generation() + 1);
  EXPECT_TRUE(connection_requests().empty());

  // Nothing scripted: the development service does not know the connection.
  native_events::deliver_credentials(services, event, supervisor->generation());
  EXPECT_EQ(connection_paths(),
            (std::vector<std::string>{"GET /mcp-connections/c1",
                                      "POST /mcp-connections/internal/credentials/failed"}));
  EXPECT_EQ(body_sent_to("/mcp-connections/internal/credentials/failed"),
            R"({"connectionId":"c1","connectionRevision":3,"requestId":"r-1"})");
}

using Capture = AgentService;

// Only the credential revision varies between tests. The connection revision 3, the endpoint and
// the request id q-1 come back in the commit bodies checked below.
broker::CredentialIntent intent(std::int64_t credential_revision) {
  return {"q-1", "c1", 3, credential_revision, "https://mcp.example.test/mcp", "2030"};
}

credentials::Values token(const std::string& value) {
  credentials::Values values;
  values.emplace("api_token", secret::SecretString::copy_of(value));
  return values;
}

// The new revision is the intent's plus one: 2 becomes auth:3. Once the commit is accepted, every
// older auth entry goes, including auth:1, which the intent never mentioned, while executable:x is
// left in place.
TEST_F(Capture, AnAcceptedCommitLeavesOnlyTheNewRevision) {
  store("c1", "auth:1", envelope(1, R"({"api_token":"one"})"));
  store("c1", "auth:2", envelope(2, R"({"api_token":"two"})"));
  store("c1", "executable:x", "{}");
  routes(json::array({route("POST", kCommit, 200, {{"id", "c1"}, {"revision", 4}})}));
  auto committed = broker::capture(*supervisor, *secrets, intent(2), token("three"));
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(committed->dump(), R"({"id":"c1","revision":4})");
  EXPECT_EQ(stored("c1"), (std::vector<std::string>{"auth:3", "executable:x"}));
  EXPECT_EQ(stored_value("c1", "auth:3"), envelope(3, R"({"api_token":"three"})"));
  EXPECT_EQ(body_sent_to(kCommit),
            R"({"configured":true,"connectionId":"c1","credentialRevision":3,)"
            R"("endpoint":"https://mcp.example.test/mcp","expectedRevision":3,"requestId":"q-1"})");
}

// A 409 is a definite no, so the staged auth:3 can be deleted and auth:2 stays current. After a
// 500 the service may or may not have recorded revision 3. Deleting auth:3 then could leave the
// service pointing at credentials that no longer exist, so both entries are kept.
TEST_F(Capture, ARefusedCommitTakesTheStagedRevisionBackAnUnclearOneKeepsIt) {
  store("c1", "auth:2", envelope(2, R"({"api_token":"two"})"));
  routes(json::array({route("POST", kCommit, 409,
                            {{"error", "mcp_revision_conflict"}, {"message", "It moved on."}})}));
  EXPECT_EQ(broker::capture(*supervisor, *secrets, intent(2), token("three")).error(),
            "It moved on.");
  EXPECT_EQ(stored("c1"), std::vector<std::string>{"auth:2"});

  const std::string unconfirmed =
      "Credential capture was not confirmed. Refresh the connection; remove credentials before "
      "trying another capture.";
  routes(json::array({route("POST", kCommit, 500, {{"message", "Something broke."}})}));
  EXPECT_EQ(broker::capture(*supervisor, *secrets, intent(2), token("three")).error(), unconfirmed);
  EXPECT_EQ(stored("c1"), (std::vector<std::string>{"auth:2", "auth:3"}));

  // The same revision cannot be staged twice: no commit is asked for then.
  clear_log();
  // auth:3 is still there from the unconfirmed attempt. Staging refuses to overwrite it and fails
  // before the commit, which is why the request log stays empty.
  EXPECT_EQ(broker::capture(*supervisor, *secrets, intent(2), token("three")).error(),
            "Secrets changed while the operation was being prepared. Retry the operation.");
  EXPECT_TRUE(connection_requests().empty());
}

// All three calls fail before staging and before any request. The largest 64-bit revision has no
// successor to stage under, a negative one is rejected as context, and an empty value set is
// refused even though revision 0 itself is valid.
TEST_F(Capture, NothingIsStoredForABadIntentOrBadValues) {
  EXPECT_EQ(broker::capture(*supervisor, *secrets, intent(std::numeric_limits<std::int64_t>::max()),
                            token("x"))
                .error(),
            "Connection credential revision is invalid.");
  EXPECT_EQ(broker::capture(*supervisor, *secrets, intent(-1), token("x")).error(),
            "Connection credential context is invalid.");
  EXPECT_EQ(broker::capture(*supervisor, *secrets, intent(0), credentials::Values{}).error(),
            "Enter valid named connection credentials.");
  EXPECT_TRUE(stored("c1").empty());
  EXPECT_TRUE(connection_requests().empty());
}

// The limit is set in the constructor because GoogleTest runs that before SetUp, so it is in place
// before any set-up work there.
class SlowCapture : public AgentService {
 protected:
  SlowCapture() { request_limit = 300ms; }
};

// The reply takes 1500 ms against a limit of 300 ms. A timeout says nothing about whether the
// commit took effect, so it is treated like the 500 above: auth:1, the successor of revision 0,
// stays in the vault.
TEST_F(SlowCapture, ACommitPastTheLimitKeepsTheStagedRevision) {
  json slow = route("POST", kCommit, 200, {{"revision", 2}});
  slow["delayMs"] = 1500;
  routes(json::array({slow}));
  EXPECT_EQ(broker::capture(*supervisor, *secrets, intent(0), token("x")).error(),
            "Credential capture was not confirmed. Refresh the connection; remove credentials "
            "before trying another capture.");
  EXPECT_EQ(stored("c1"), std::vector<std::string>{"auth:1"});
}

using CredentialCommands = AgentService;

// Removal also moves the credential revision forward, from 4 to 5, but commits it as not
// configured and stores no auth:5. The auth entries disappear and the executable entry survives,
// since it is not a credential.
TEST_F(CredentialCommands, RemovalCommitsTheNextRevisionAndKeepsThePrograms) {
  store("c1", "auth:4", envelope(4, R"({"api_token":"four"})"));
  store("c1", "executable:x", "{}");
  routes(json::array({route("POST", kIntent, 200, intent_reply("c1", 3, 4)),
                      route("POST", kCommit, 200, {{"id", "c1"}, {"revision", 4}})}));
  auto removed =
      commands::mcp_connection_remove_credential(vault, *supervisor, *secrets, "c1", 3, {});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->dump(), R"({"id":"c1","revision":4})");
  EXPECT_EQ(stored("c1"), std::vector<std::string>{"executable:x"});
  EXPECT_EQ(body_sent_to(kIntent), R"({"expectedRevision":3,"operation":"remove"})");
  EXPECT_EQ(body_sent_to(kCommit),
            R"({"configured":false,"connectionId":"c1","credentialRevision":5,)"
            R"("endpoint":"https://mcp.example.test/mcp","expectedRevision":3,"requestId":"q-1"})");

  // A refused commit leaves the vault alone and says why.
  store("c1", "auth:5", envelope(5, R"({"api_token":"five"})"));
  routes(json::array({route("POST", kIntent, 200, intent_reply("c1", 3, 5)),
                      route("POST", kCommit, 409,
                            {{"error", "mcp_revision_conflict"}, {"message", "It moved on."}})}));
  EXPECT_EQ(
      commands::mcp_connection_remove_credential(vault, *supervisor, *secrets, "c1", 3, {}).error(),
      "It moved on.");
  EXPECT_EQ(stored("c1"), (std::vector<std::string>{"auth:5", "executable:x"}));
}

// The service's claim alone is not enough: configured is true only when the record says so and the
// vault holds the entry for that revision. With only auth:4 stored, a record at revision 5 reports
// false but still returns 5.
TEST_F(CredentialCommands, StatusTellsWhetherTheCurrentRevisionIsReallyStored) {
  store("c1", "auth:4", envelope(4, "{}"));
  // Folds success and failure into one string so that each expectation is a single comparison. The
  // secrets are a parameter so that the same request can run over a vault that cannot be opened.
  const auto status = [&](json record, const credentials::McpConnectionSecrets& over) {
    routes(json::array({route("GET", kConnection, 200, std::move(record))}));
    auto reply = commands::mcp_connection_credential_status(*supervisor, over, "c1", 3);
    return reply ? reply->dump() : reply.error();
  };
  EXPECT_EQ(status(remote_record("c1", 3, "token", true, 4), *secrets),
            R"({"configured":true,"revision":4})");
  EXPECT_EQ(status(remote_record("c1", 3, "token", true, 5), *secrets),
            R"({"configured":false,"revision":5})");
  const auto unavailable = credentials::McpConnectionSecrets::create(
      secret_vault_handle::SecretVault::unavailable(secret_vault::VaultError::missing_database),
      runtime);
  // A record that says not configured is answered without needing the vault, so the missing
  // database does not matter. The next check claims credentials, so the vault's own error comes
  // back instead of a misleading false.
  EXPECT_EQ(status(remote_record("c1", 3, "token", false, 4), *unavailable),
            R"({"configured":false,"revision":4})");
  EXPECT_EQ(status(remote_record("c1", 3, "token", true, 4), *unavailable),
            "The local vault database is missing. Restore the matching vault backup.");

  // Wrong types and ranges are errors, not values to coerce: 2.5 is not cut to 2, and the string
  // "true" does not count as a boolean.
  json fraction = remote_record("c1", 3, "token", true, 4);
  fraction["credentialRevision"] = 2.5;
  json negative = remote_record("c1", 3, "token", true, 4);
  negative["credentialRevision"] = -1;
  json text = remote_record("c1", 3, "token", true, 4);
  text["credentialsConfigured"] = "true";
  EXPECT_EQ(status(fraction, *secrets), "Connection credential revision is invalid.");
  EXPECT_EQ(status(negative, *secrets), "Connection credential revision is invalid.");
  EXPECT_EQ(status(text, *secrets), "Connection credential state is invalid.");

  // The status calls above logged their GET requests, so the log must be emptied before it can
  // show that a malformed id sends nothing.
  clear_log();
  EXPECT_EQ(commands::mcp_connection_credential_status(*supervisor, *secrets, "c:1", 3).error(),
            "Connection identity is invalid.");
  EXPECT_TRUE(connection_requests().empty());
}

}  // namespace
}  // namespace caldermoss::mcp_connections::testing
