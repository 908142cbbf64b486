// Browser sign-in against the development agent service: the start with its address rules and
// the background completion, with a recording opener in place of the system browser.

#include "agents/mcp/oauth/oauth.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "agent_service.hpp"

namespace caldermoss::mcp_connections::testing {
namespace {

// Exercises browser sign-in in its two halves. The start reads the connection, opens a session and
// hands the address to the opener; the completion polls the session, fetches the credentials,
// stores and commits them, delivers them and closes the session. Replies are scripted by path, and
// where one path has two routes the first is limited to one use, so that successive reads see
// different states. The recorded request paths then show how far a run got and in what order.
constexpr const char* kConnection = "/mcp-connections/c1";
constexpr const char* kStart = "/mcp-connections/c1/oauth/start";
constexpr const char* kSession = "/mcp-connections/c1/oauth/s-1";
constexpr const char* kFailed = "/mcp-connections/internal/oauth/s-1/failed";
constexpr const char* kCredentials = "/mcp-connections/internal/oauth/s-1/credentials";
constexpr const char* kIntent = "/mcp-connections/c1/materialization-request";
constexpr const char* kCommit = "/mcp-connections/internal/credential-commit";
constexpr const char* kMaterialized = "/mcp-connections/internal/credentials/materialized";

json status(const char* word) {
  return {{"status", word}};
}

// The revision is the one the credentials were issued for, and the completion compares it with its
// own. oauth_tokens is a string that holds JSON, not a nested object.
json ready_credentials(std::int64_t revision) {
  return {{"connectionId", "c1"},
          {"connectionRevision", revision},
          {"values",
           {{"oauth_issuer", "https://issuer.test"},
            {"oauth_resource", "https://mcp.example.test/mcp"},
            {"oauth_tokens", R"({"access_token":"signed-in-token"})"}}}};
}

class SignIn : public AgentService {
 protected:
  // What the opener was asked to open.
  std::vector<std::string> opened() {
    // The list is copied out under the lock, because the opener may add to it from another thread.
    std::lock_guard lock(mutex);
    return links;
  }

  // The default revision 3 matches the connection records that the tests serve.
  std::expected<caldermoss::json::Value, std::string> start(std::int64_t revision = 3) {
    return oauth::authorize_mcp_connection(*supervisor, *secrets, opener, "c1", revision);
  }
  // Runs the background half on the test's own thread, so its requests can be checked as soon as
  // it returns. It needs a native operation token of its own, which it hands over by move.
  void complete(std::uint64_t generation) {
    auto token = vault.begin_native_operation();
    ASSERT_TRUE(token);
    oauth::complete_sign_in(supervisor, secrets, "c1", "s-1", 3, generation, std::move(*token), {});
  }

  // The mutex and the list are declared before the opener whose lambda uses them, so they are
  // destroyed after it.
  std::mutex mutex;
  std::vector<std::string> links;
  platform::Opener opener{
      [this](std::vector<std::string> argv) -> std::expected<void, std::string> {
        std::lock_guard lock(mutex);
        // The address is the last argument of the command, so the program in front of it does not
        // matter here.
        links.push_back(argv.back());
        return {};
      }};
};

TEST_F(SignIn, TheAddressIsOpenedOnlyWhenItPassesItsRules) {
  const std::string good = "https://auth.example.test/authorize?response_type=code&state=s-1";
  // Differs from the public record only in its network policy, so that alone decides whether plain
  // http is allowed.
  json private_oauth = remote_record("c1", 3, "oauth");
  private_oauth["transport"]["networkPolicy"] = "private";
  struct Case {
    const char* why;
    json record;
    std::string address;
    bool opened;
  };
  // Each refused address adds one fault to an otherwise usable one. "Client_Secret" is in mixed
  // case to show that the name is matched whatever its case.
  const std::vector<Case> cases = {
      {"plain https", remote_record("c1", 3, "oauth"), good, true},
      {"a secret in the query", remote_record("c1", 3, "oauth"), good + "&Client_Secret=x", false},
      {"a fragment", remote_record("c1", 3, "oauth"), good + "#top", false},
      {"a user name", remote_record("c1", 3, "oauth"), "https://me@auth.example.test/a", false},
      {"http on a public connection", remote_record("c1", 3, "oauth"),
       "http://auth.example.test/authorize", false},
      {"http on a private connection", private_oauth, "http://10.0.0.2/authorize", true},
  };
  for (const auto& c : cases) {
    clear_log();
    {
      // The lock must end with this block: the opener takes the same mutex during start(), and a
      // std::mutex locked twice would hang.
      std::lock_guard lock(mutex);
      links.clear();
    }
    // The completion that follows a start finds the session canceled and ends quietly.
    routes(json::array(
        {route("GET", kConnection, 200, c.record),
         route("POST", kStart, 200, {{"sessionId", "s-1"}, {"authorizationUrl", c.address}}),
         route("GET", kSession, 200, status("canceled")),
         route("POST", kFailed, 200, json::object())}));
    auto started = start();
    if (c.opened) {
      ASSERT_TRUE(started) << c.why << ": " << started.error();
      // The caller gets only the session id; the address goes to the browser alone.
      EXPECT_EQ(started->dump(), R"({"sessionId":"s-1"})");
      EXPECT_EQ(opened(), std::vector<std::string>{c.address}) << c.why;
      // The completion's one read of the session follows.
      EXPECT_TRUE(test_support::eventually([&] { return connection_paths().size() == 3; }))
          << c.why;
    } else {
      ASSERT_FALSE(started) << c.why;
      EXPECT_EQ(started.error(), "The sign-in service returned an unsupported browser address.");
      EXPECT_TRUE(opened().empty()) << c.why;
      // The session already exists when its address is refused, so it is reported as failed and
      // not left waiting for a browser.
      EXPECT_EQ(body_sent_to(kFailed), R"({"code":"browser_unavailable","connectionId":"c1"})")
          << c.why;
    }
  }
}

TEST_F(SignIn, OnlyARemoteOAuthConnectionWithAUsableSessionStarts) {
  // The first record has the right sign-in kind but is not remote; the second is remote but uses a
  // token. Each fails one half of the rule.
  json stdio = remote_record("c1", 3, "oauth");
  stdio["transport"]["kind"] = "stdio";
  for (const json& record : {stdio, remote_record("c1", 3, "token")}) {
    clear_log();
    routes(json::array({route("GET", kConnection, 200, record)}));
    EXPECT_EQ(start().error(), "Choose a remote connection that supports browser sign-in.");
    EXPECT_EQ(connection_paths(), std::vector<std::string>{"GET /mcp-connections/c1"});
  }
  // The session id becomes part of later request paths, such as kSession, so its length and
  // characters are checked first.
  for (const std::string& session :
       {std::string(81, 's'), std::string("s_1"), std::string("s.1")}) {
    routes(json::array({route("GET", kConnection, 200, remote_record("c1", 3, "oauth")),
                        route("POST", kStart, 200, {{"sessionId", session}})}));
    EXPECT_EQ(start().error(), "Sign-in could not be started.") << session;
  }
  EXPECT_TRUE(opened().empty());
}

TEST_F(SignIn, WithoutAnAddressOnlyAReadySessionGoesOn) {
  // Without an address there is nothing for the user to open, so a session that is still pending
  // cannot finish and is reported as failed.
  routes(json::array(
      {route("GET", kConnection, 200, remote_record("c1", 3, "oauth")),
       route("POST", kStart, 200, {{"sessionId", "s-1"}, {"authorizationUrl", nullptr}}),
       route("GET", kSession, 200, status("pending")),
       route("POST", kFailed, 200, json::object())}));
  EXPECT_EQ(start().error(), "Sign-in could not be confirmed. Try again.");
  EXPECT_EQ(body_sent_to(kFailed), R"({"code":"native_oauth_failed","connectionId":"c1"})");

  clear_log();
  // A missing address counts like a null one. The start consumes the single "ready" reply, and the
  // background completion then reads "complete".
  routes(json::array({route("GET", kConnection, 200, remote_record("c1", 3, "oauth")),
                      route("POST", kStart, 200, {{"sessionId", "s-1"}}),
                      times(route("GET", kSession, 200, status("ready")), 1),
                      route("GET", kSession, 200, status("complete"))}));
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(opened().empty());
  // The completion read the session again and found it finished.
  EXPECT_TRUE(test_support::eventually([&] {
    return connection_paths() ==
           std::vector<std::string>{"GET /mcp-connections/c1", std::string("POST ") + kStart,
                                    std::string("GET ") + kSession, std::string("GET ") + kSession};
  }));
}

TEST_F(SignIn, AReadySessionIsCapturedDeliveredAndCompletedInOrder) {
  // The connection as it stands after the commit, which moves it from revision 3 to 4.
  json delivered_record = remote_record("c1", 4, "oauth", true, 1);
  // The intent route answers twice: for revision 3 before the commit, and for revision 4 when the
  // stored values are delivered.
  routes(json::array({
      times(route("GET", kSession, 200, status("pending")), 1),
      route("GET", kSession, 200, status("ready")),
      route("POST", kCredentials, 200, ready_credentials(3)),
      times(route("POST", kIntent, 200, intent_reply("c1", 3, 0)), 1),
      route("POST", kCommit, 200, {{"id", "c1"}, {"revision", 4}}),
      route("GET", kConnection, 200, delivered_record),
      route("POST", kIntent, 200, intent_reply("c1", 4, 1)),
      route("POST", kMaterialized, 200, {{"accepted", true}}),
      route("POST", std::string(kSession) + "/complete", 200, status("complete")),
  }));
  auto finished = oauth::finish_authorization(
      *supervisor, *secrets, "c1", "s-1", 3, supervisor->generation(),
      async_runtime::Deadline::after(async_runtime::steady_clock(), 20s));
  ASSERT_TRUE(finished) << finished.error();
  const std::string post = "POST ";
  // The session is polled until ready, then read again once the credentials arrive and once more
  // after the commit, so a session that has ended is noticed before the next step.
  EXPECT_EQ(connection_paths(),
            (std::vector<std::string>{
                "GET " + std::string(kSession), "GET " + std::string(kSession), post + kCredentials,
                "GET " + std::string(kSession), post + kIntent, post + kCommit,
                "GET " + std::string(kSession), "GET /mcp-connections/c1", post + kIntent,
                post + kMaterialized, post + kSession + "/complete"}));
  EXPECT_EQ(body_sent_to(kCredentials), R"({"connectionId":"c1","expectedRevision":3})");
  // Completion names revision 4 from the commit reply, not the 3 the sign-in began with.
  EXPECT_EQ(body_sent_to(std::string(kSession) + "/complete"), R"({"expectedRevision":4})");
  EXPECT_EQ(stored("c1"), std::vector<std::string>{"auth:1"});
  // The token must reach the vault entry and must not appear in the log file.
  EXPECT_NE(stored_value("c1", "auth:1").find("signed-in-token"), std::string::npos);
  EXPECT_EQ(test_support::read_file(dir.path() / "log.jsonl").find("signed-in-token"),
            std::string::npos);
}

TEST_F(SignIn, ACompletionThatFailsReportsItsCodeOnceUnlessTheLaunchIsGone) {
  // The session ends at the agent service: nothing to report, nothing stored.
  routes(json::array({times(route("GET", kSession, 200, status("pending")), 1),
                      route("GET", kSession, 200, status("canceled"))}));
  complete(supervisor->generation());
  // Exactly the two session reads: a third request would be a failure report, which a canceled
  // session does not get.
  EXPECT_EQ(connection_paths().size(), 2u);

  // Credentials of an earlier revision are not taken.
  clear_log();
  routes(json::array({route("GET", kSession, 200, status("ready")),
                      route("POST", kCredentials, 200, ready_credentials(2)),
                      route("POST", kFailed, 200, json::object())}));
  complete(supervisor->generation());
  EXPECT_EQ(body_sent_to(kFailed), R"({"code":"native_oauth_failed","connectionId":"c1"})");
  // The run stops before it asks for a vault intent, so the stale values are not stored.
  EXPECT_EQ(body_sent_to(kIntent), "");

  // A commit reply without a usable revision comes after the capture has stored the values.
  clear_log();
  // 3.0 is sent as a JSON fraction, and the commit reply is refused; the successful run above
  // answers with the whole number 4.
  routes(json::array({route("GET", kSession, 200, status("ready")),
                      route("POST", kCredentials, 200, ready_credentials(3)),
                      route("POST", kIntent, 200, intent_reply("c1", 3, 0)),
                      route("POST", kCommit, 200, {{"id", "c1"}, {"revision", 3.0}})}));
  EXPECT_EQ(oauth::finish_authorization(
                *supervisor, *secrets, "c1", "s-1", 3, supervisor->generation(),
                async_runtime::Deadline::after(async_runtime::steady_clock(), 20s))
                .error(),
            "Sign-in returned invalid connection information.");
  EXPECT_EQ(stored("c1"), std::vector<std::string>{"auth:1"});

  // Another launch took over: the task ends without a word.
  clear_log();
  // One above the current generation stands for a different launch, so not even the failure report
  // is sent.
  complete(supervisor->generation() + 1);
  EXPECT_TRUE(connection_requests().empty());
}

class SlowSignIn : public SignIn {
 protected:
  // Set in the constructor, which GoogleTest runs before SetUp, so the short limit is in place
  // when the fixture is set up.
  SlowSignIn() { sign_in_limit = 600ms; }
};

TEST_F(SlowSignIn, ASessionLeftPendingEndsWithOneTimeout) {
  // This route has no use limit, so every poll sees "pending" until the time runs out.
  routes(json::array({route("GET", kSession, 200, status("pending")),
                      route("POST", kFailed, 200, json::object())}));
  complete(supervisor->generation());
  // A timeout has its own code, apart from the general native_oauth_failed.
  EXPECT_EQ(body_sent_to(kFailed), R"({"code":"oauth_timeout","connectionId":"c1"})");
  EXPECT_TRUE(stored("c1").empty());
}

}  // namespace
}  // namespace caldermoss::mcp_connections::testing
