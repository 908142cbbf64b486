/*
 * Asks for the coding agents' readiness through the `get_provider_readiness` command and compares
 * its text answer exactly with the expected one. A test scripts the service's reply as a route,
 * then makes the call, so the route has to be in place first. Without start() the command answers
 * with a connection error and sends nothing. A reply ends as one of three things: the summary
 * written again in a fixed member order, one text for replies that can't be read, or another for
 * readable replies whose sign-in step sits on a row that may not carry it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activity_service.hpp"
#include "providers/readiness/provider_readiness.hpp"
#include "sent_requests.hpp"

namespace caldermoss::provider_readiness {
namespace {

using nlohmann::json;

// Expected when the reply itself fails to read: a wrong type, an unknown word, null in a required
// member, a repeated member or trailing text.
constexpr std::string_view kUnreadable =
    "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";
// Expected when the reply reads well but `connectionRequired` stands on the wrong row. In the
// cases below it passes on an installed codex_cli row with `authenticated` exactly false and
// status needs_auth.
constexpr std::string_view kUnexpectedState =
    "error: Caldermoss received an unexpected coding-agent connection state. Check again.";

// The accepted row with a sign-in step. Most rejected cases change one member of it, so a failure
// points at that member.
const json kSignedOutCodex = {{"provider", "codex_cli"},    {"label", "Codex"},
                              {"installed", true},          {"authenticated", false},
                              {"version", "1.2.0"},         {"status", "needs_auth"},
                              {"checkedAt", "t1"},          {"lastError", nullptr},
                              {"repairAction", "Sign in."}, {"connectionRequired", "reconnect"}};
// nlohmann::json sorts object keys, so this order can't come from the reply; it is the order in
// which the command writes a row.
const std::string kSignedOutCodexWritten =
    R"({"provider":"codex_cli","label":"Codex","installed":true,"authenticated":false,)"
    R"("version":"1.2.0","status":"needs_auth","checkedAt":"t1","lastError":null,)"
    R"("repairAction":"Sign in.","connectionRequired":"reconnect"})";

// Leaves `lastError` out, which is why the expected summaries end with it as null.
json summary_with(std::vector<json> checks) {
  return {{"status", "partial"}, {"checks", std::move(checks)}, {"lastCheckedAt", "t0"}};
}

// Works on a copy, so the shared constants stay as they are for later cases. A key the row lacks
// is added, an existing one is overwritten.
json with(json row, const json& changes) {
  for (const auto& [key, value] : changes.items())
    row[key] = value;
  return row;
}
json without(json row, const char* member) {
  row.erase(member);
  return row;
}

class CodingAgentReadiness : public agent_activity::testing::ActivityService {
 protected:
  CodingAgentReadiness() : ActivityService(bindings()) {}

  // Answers the check with `body` (a JSON value) or `raw` text, then asks.
  std::string check(const json& body) {
    // A JSON string is served as raw text, which allows replies that a json value can't hold, such
    // as an object with the same member twice. Other values are served as a normal body.
    routes(json::array({{{"method", "POST"},
                         {"path", "/providers/readiness/check"},
                         {"status", 200},
                         {body.is_string() ? "raw" : "body", body}}}));
    return call("get_provider_readiness", json::object());
  }
};

TEST_F(CodingAgentReadiness, TheCheckPostsAnEmptyObjectAndAnswersTheWrittenSummary) {
  start();
  EXPECT_EQ(check(summary_with({kSignedOutCodex})),
            R"({"status":"partial","checks":[)" + kSignedOutCodexWritten +
                R"(],"lastCheckedAt":"t0","lastError":null})");
  // The body is an empty object, not an empty text, and one call makes one request.
  EXPECT_EQ(onboarding::testing::sent_requests(service),
            std::vector<std::string>{"POST /providers/readiness/check {}"});
}

TEST_F(CodingAgentReadiness, RepliesAreReadStrictlyAndTheConnectionRuleHoldsForEveryRow) {
  start();
  // The label stays "Codex" here, so the written row also shows that labels are copied from the
  // reply rather than derived from the provider.
  const json claude = with(kSignedOutCodex, {{"provider", "claude_code_cli"}});
  const json ready_claude =
      without(with(claude, {{"status", "ready"}, {"authenticated", true}}), "connectionRequired");
  // An absent `connectionRequired` is left out of the answer, whereas an absent `version` is
  // written as null.
  const std::string ready_claude_written =
      R"({"provider":"claude_code_cli","label":"Codex","installed":true,"authenticated":true,)"
      R"("version":"1.2.0","status":"ready","checkedAt":"t1","lastError":null,)"
      R"("repairAction":"Sign in."})";
  struct Case {
    const char* what;
    json reply;
    std::string expected;
  };
  // The sign-in rule wants `authenticated` to be false, so null and absent are both rejected. One
  // bad row rejects the whole summary: in the Claude Code case the first row is fine and the
  // second is not. The repeated member needs a strict reader, because a plain nlohmann parse would
  // keep one of the two values and accept the text.
  const std::vector<Case> cases = {
      {"a sign-in step on a Codex row whose sign-in is open",
       summary_with({with(kSignedOutCodex, {{"authenticated", nullptr}})}),
       std::string(kUnexpectedState)},
      {"a sign-in step on a Codex row that leaves its sign-in out",
       summary_with({without(kSignedOutCodex, "authenticated")}), std::string(kUnexpectedState)},
      {"a sign-in step on Claude Code", summary_with({ready_claude, claude}),
       std::string(kUnexpectedState)},
      {"a sign-in step on a missing Codex",
       summary_with(
           {with(kSignedOutCodex, {{"status", "missing"}, {"connectionRequired", "connect"}})}),
       std::string(kUnexpectedState)},
      {"a sign-in step on a Codex that is not installed",
       summary_with({with(kSignedOutCodex, {{"installed", false}})}),
       std::string(kUnexpectedState)},
      {"rows without a sign-in step pass whatever they say",
       summary_with(
           {ready_claude, without(without(kSignedOutCodex, "connectionRequired"), "version")}),
       R"({"status":"partial","checks":[)" + ready_claude_written +
           R"(,{"provider":"codex_cli","label":"Codex","installed":true,"authenticated":false,)"
           R"("version":null,"status":"needs_auth","checkedAt":"t1","lastError":null,)"
           R"("repairAction":"Sign in."}],"lastCheckedAt":"t0","lastError":null})"},
      {"no rows and no check time",
       {{"status", "unavailable"}, {"checks", json::array()}, {"lastError", "down"}},
       R"({"status":"unavailable","checks":[],"lastCheckedAt":null,"lastError":"down"})"},
      {"members nobody lists, at every level",
       with(summary_with({with(kSignedOutCodex, {{"delegation", {{"x", 1}}}})}), {{"schema", 3}}),
       R"({"status":"partial","checks":[)" + kSignedOutCodexWritten +
           R"(],"lastCheckedAt":"t0","lastError":null})"},
      {"a provider in upper case",
       summary_with({with(kSignedOutCodex, {{"provider", "CODEX_CLI"}})}),
       std::string(kUnreadable)},
      {"a status with a hyphen", summary_with({with(kSignedOutCodex, {{"status", "needs-auth"}})}),
       std::string(kUnreadable)},
      {"a boolean given as text", summary_with({with(kSignedOutCodex, {{"installed", "true"}})}),
       std::string(kUnreadable)},
      {"a required member as null", summary_with({with(kSignedOutCodex, {{"checkedAt", nullptr}})}),
       std::string(kUnreadable)},
      {"a sign-in step outside its two names",
       summary_with({with(kSignedOutCodex, {{"connectionRequired", "login"}})}),
       std::string(kUnreadable)},
      {"a member given twice", json(R"({"status":"ready","status":"partial","checks":[]})"),
       std::string(kUnreadable)},
      {"a second value after the summary", json(R"({"status":"ready","checks":[]} {})"),
       std::string(kUnreadable)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check(c.reply), c.expected) << c.what;
}

TEST_F(CodingAgentReadiness, RefusalsAndAMissingConnectionAreTheCommandsText) {
  // Called before start(), so this is the answer without a connection.
  EXPECT_EQ(call("get_provider_readiness", json::object()),
            "error: Sidecar connection is not ready.");
  EXPECT_TRUE(requested().empty());
  start();
  // Both routes match the same request. The first is good for one answer, so the first call gets
  // the 404 and the second call gets the 503.
  routes(
      json::array({{{"method", "POST"},
                    {"path", "/providers/readiness/check"},
                    {"status", 404},
                    {"body", {{"error", "gone"}, {"message", "  "}}},
                    {"times", 1}},
                   {{"method", "POST"},
                    {"path", "/providers/readiness/check"},
                    {"status", 503},
                    {"body", {{"error", "busy"}, {"message", "Checks are already running."}}}}}));
  // The 404 message holds just spaces and counts as no message, so the answer falls back to the
  // status line. The 503 below has real text, which is used as it stands.
  EXPECT_EQ(call("get_provider_readiness", json::object()),
            "error: sidecar request returned 404 Not Found");
  EXPECT_EQ(call("get_provider_readiness", json::object()), "error: Checks are already running.");
}

}  // namespace
}  // namespace caldermoss::provider_readiness
