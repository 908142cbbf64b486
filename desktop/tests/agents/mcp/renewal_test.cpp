// Renewed sign-ins against the development agent service and a real vault.

#include "agents/mcp/renewal/renewal.hpp"

#include <gtest/gtest.h>

#include "agent_service.hpp"

namespace caldermoss::mcp_connections::testing {
namespace {

constexpr const char* kTake = "/mcp-connections/internal/credentials/renewal/take";
constexpr const char* kSettle = "/mcp-connections/internal/credentials/renewal/settle";
constexpr const char* kEndpoint = "https://mcp.example.test/mcp";

// The value of oauth_tokens is itself JSON text inside a JSON string, hence the escaped quotes.
// Parsed once it is {"access_token":"old"}.
const std::string kStoredValues =
    R"({"oauth_issuer":"https://issuer.test","oauth_resource":"https://mcp.test",)"
    R"("oauth_tokens":"{\"access_token\":\"old\"}"})";

// The defaults match the issuer and resource in kStoredValues, so a test passes another issuer or
// endpoint just for the mismatch it is about.
json renewed(std::int64_t credential_revision, std::string issuer = "https://issuer.test",
             std::string endpoint = kEndpoint) {
  return {{"connectionId", "c1"},
          {"credentialRevision", credential_revision},
          {"endpoint", std::move(endpoint)},
          {"values",
           {{"oauth_issuer", std::move(issuer)},
            {"oauth_resource", "https://mcp.test"},
            {"oauth_tokens", R"({"access_token":"renewed"})"}}}};
}

class Renewal : public AgentService {
 protected:
  // Each test starts with revision 3 of c1 in the vault as auth:3, the same revision that persist
  // asks to renew.
  void SetUp() override {
    AgentService::SetUp();
    store("c1", "auth:3", envelope(3, kStoredValues));
  }
  std::expected<void, std::string> persist(std::uint64_t generation) {
    return renewal::persist_for_generation(*supervisor, *secrets, "r-1", "c1", 3, generation);
  }
};

TEST_F(Renewal, AKeptGrantReplacesTheTokensInPlace) {
  routes(json::array(
      {route("POST", kTake, 200, renewed(3)),
       route("GET", "/mcp-connections/c1", 200, remote_record("c1", 5, "oauth", true, 3)),
       route("POST", kSettle, 200, {{"accepted", true}})}));
  ASSERT_TRUE(persist(supervisor->generation()));
  EXPECT_EQ(body_sent_to(kTake), R"({"connectionId":"c1","requestId":"r-1"})");
  EXPECT_EQ(body_sent_to(kSettle), R"({"connectionId":"c1","persisted":true,"requestId":"r-1"})");
  // The list still holds one name: the new tokens went into auth:3 itself, not into a second
  // version beside it.
  EXPECT_EQ(stored("c1"), std::vector<std::string>{"auth:3"});
  EXPECT_NE(stored_value("c1", "auth:3").find("renewed"), std::string::npos);
}

TEST_F(Renewal, AnythingButTheSameGrantIsSettledAsNotKept) {
  // The record moves together with the take, so these two agree on the endpoint and the renewal
  // must still be refused. The case with credential revision 4 works the same way: take and record
  // agree, but persist asked for 3.
  json moved = remote_record("c1", 5, "oauth", true, 3);
  moved["transport"]["url"] = "https://moved.example.test/mcp";
  struct Case {
    const char* why;
    json take;
    json record;
  };
  const std::vector<Case> cases = {
      {"another credential revision", renewed(4), remote_record("c1", 5, "oauth", true, 4)},
      {"another endpoint", renewed(3, "https://issuer.test", "https://moved.example.test/mcp"),
       moved},
      {"another issuer", renewed(3, "https://evil.test"), remote_record("c1", 5, "oauth", true, 3)},
      {"signed out meanwhile", renewed(3), remote_record("c1", 5, "oauth", false, 3)},
  };
  const std::string before = stored_value("c1", "auth:3");
  for (const auto& c : cases) {
    // The log starts empty for each case, so the settle body checked below belongs to this case
    // and not to the one before.
    clear_log();
    routes(json::array({route("POST", kTake, 200, c.take),
                        route("GET", "/mcp-connections/c1", 200, c.record),
                        route("POST", kSettle, 200, {{"accepted", true}})}));
    EXPECT_EQ(persist(supervisor->generation()).error(), "The renewed sign-in could not be saved.")
        << c.why;
    // A refusal is still reported to the service, with persisted false, while the caller gets the
    // error. The vault text stays as it was.
    EXPECT_EQ(body_sent_to(kSettle), R"({"connectionId":"c1","persisted":false,"requestId":"r-1"})")
        << c.why;
    EXPECT_EQ(stored_value("c1", "auth:3"), before) << c.why;
  }
}

TEST_F(Renewal, WithoutAUsableTakeNothingIsSettled) {
  // A top-level member beyond the four that renewed() writes makes the whole take unreadable. No
  // settle follows, which shows as an empty body.
  json fifth = renewed(3);
  fifth["scope"] = "all";
  routes(json::array({route("POST", kTake, 200, fifth)}));
  EXPECT_EQ(persist(supervisor->generation()).error(),
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
  EXPECT_EQ(body_sent_to(kSettle), "");

  clear_log();
  // One past the running generation stands for a service that was restarted. The call ends before
  // the take, so the log cleared just above stays empty.
  EXPECT_EQ(persist(supervisor->generation() + 1).error(), "Sign-in renewal was interrupted.");
  EXPECT_TRUE(connection_requests().empty());
}

}  // namespace
}  // namespace caldermoss::mcp_connections::testing
