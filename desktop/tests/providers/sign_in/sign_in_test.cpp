/*
 * Runs the sign-in commands against a service with scripted replies and checks both the text they
 * answer and the requests they send. Arguments are checked first, so a refused call leaves no
 * trace among the requests. Replies are read strictly, then written again with a fixed member
 * order and without members nobody lists. The last test needs no service: it hands the
 * documentation opener a fake launcher and checks which links get through.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activity_service.hpp"
#include "providers/sign_in/provider_sign_in.hpp"
#include "sent_requests.hpp"

namespace caldermoss::provider_sign_in {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Given for the whole reply as soon as one member in it can't be read; nothing is answered in
// part.
constexpr std::string_view kUnreadable =
    "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";
constexpr std::string_view kSessions = "/onboarding/provider-sign-in/sessions";

json route(const char* method, std::string path, int status, json body) {
  return {
      {"method", method}, {"path", std::move(path)}, {"status", status}, {"body", std::move(body)}};
}

// Changes a copy, so the shared records below stay intact between cases.
json with(json record, const json& changes) {
  for (const auto& [key, value] : changes.items())
    record[key] = value;
  return record;
}

// An entry without any account members. Each case that needs them adds them, which separates
// members that are left out from those written as null.
const json kEntry = {{"provider", "codex_cli"},
                     {"label", "Codex"},
                     {"installed", true},
                     {"readyForSignIn", true},
                     {"commandPreview", "codex login"},
                     {"docsUrl", "d"},
                     {"detail", "Not signed in."},
                     {"manualFallback", "Run it."}};
// `authenticated` and `repairAction` are absent above and written as null. The account members,
// such as `profile`, don't appear at all.
const std::string kEntryWritten =
    R"({"provider":"codex_cli","label":"Codex","installed":true,"authenticated":null,)"
    R"("readyForSignIn":true,"commandPreview":"codex login","docsUrl":"d",)"
    R"("detail":"Not signed in.","manualFallback":"Run it.","repairAction":null})";
// `pid` is not a listed member, so it must be missing from the written session.
const json kSession = {{"sessionId", "s1"},
                       {"status", "running"},
                       {"outputLines", {{{"sequence", 3}, {"data", "Go"}, {"createdAt", "t3"}}}},
                       {"pid", 4}};
const std::string kSessionWritten =
    R"({"sessionId":"s1","provider":null,"status":"running","commandPreview":null,"cols":null,)"
    R"("rows":null,"startedAt":null,"endedAt":null,"lastExitCode":null,"lastError":null,)"
    R"("outputLines":[{"sequence":3,"data":"Go","createdAt":"t3"}]})";

class SignInCommands : public agent_activity::testing::ActivityService {
 protected:
  SignInCommands() : ActivityService(bindings()) {}
  // Gives the requests that reached the service as "METHOD path body" texts, in order.
  std::vector<std::string> sent() const { return onboarding::testing::sent_requests(service); }
};

TEST_F(SignInCommands, TheStatusLeavesOutWhatTheAccountDoesNotHaveAndNullsTheRest) {
  start();
  const auto status_with = [](std::vector<json> entries, json session) {
    json s = {{"status", "ready"}, {"providers", std::move(entries)}, {"checkedAt", "t0"}};
    // With a null session the member is left out of the reply, and the command must still write
    // `activeSession` as null.
    if (!session.is_null())
      s["activeSession"] = std::move(session);
    return s;
  };
  // Has every member that is left out when absent. `logoutUnverified` is false here and still gets
  // written, so a false value must not be treated as an absent one. `plan` is unlisted and
  // dropped.
  const json signed_in = with(kEntry, {{"provider", "claude_code_cli"},
                                       {"authenticated", true},
                                       {"profile", "forvale"},
                                       {"accountEmail", "a@example.test"},
                                       {"logoutUnverified", false},
                                       {"connectionRequired", "connect"},
                                       {"plan", "pro"}});
  struct Case {
    const char* what;
    json reply;
    std::string expected;
  };
  // `readyForSignIn` is required, so its absence makes the reply unreadable instead of turning
  // into null.
  json no_ready = kEntry;
  no_ready.erase("readyForSignIn");
  // In the two accepted cases the top level keeps `activeSession` and `lastError` even when they
  // are null, unlike the account members of an entry. The rejected ones show that one bad entry or
  // a bad session spoils the whole status.
  const std::vector<Case> cases = {
      {"entries with and without an account, no session", status_with({kEntry, signed_in}, nullptr),
       R"({"status":"ready","providers":[)" + kEntryWritten +
           R"(,{"provider":"claude_code_cli","label":"Codex","installed":true,"authenticated":true,)"
           R"("readyForSignIn":true,"profile":"forvale","logoutUnverified":false,)"
           R"("accountEmail":"a@example.test","commandPreview":"codex login","docsUrl":"d",)"
           R"("detail":"Not signed in.","manualFallback":"Run it.","repairAction":null,)"
           R"("connectionRequired":"connect"}],"activeSession":null,"checkedAt":"t0",)"
           R"("lastError":null})"},
      {"no entries and a session in progress", status_with({}, kSession),
       R"({"status":"ready","providers":[],"activeSession":)" + kSessionWritten +
           R"(,"checkedAt":"t0","lastError":null})"},
      {"a profile outside the three", status_with({with(kEntry, {{"profile", "work"}})}, nullptr),
       std::string(kUnreadable)},
      {"an entry without readyForSignIn", status_with({no_ready}, nullptr),
       std::string(kUnreadable)},
      {"a session in an unknown state", status_with({}, with(kSession, {{"status", "cancelled"}})),
       std::string(kUnreadable)},
  };
  for (const auto& c : cases) {
    // The route is set again for each case before the call that uses it.
    routes(json::array({route("GET", "/onboarding/provider-sign-in/status", 200, c.reply)}));
    EXPECT_EQ(call("get_provider_sign_in_status", json::object()), c.expected) << c.what;
  }
}

TEST_F(SignInCommands, SignOutNamesTheAgentAndARefusalIsItsMessage) {
  // Made before start(), yet the answer is about the arguments and not the connection, so
  // arguments are checked first. The 21 characters are the text up to and including the opening
  // backquote.
  EXPECT_EQ(call("sign_out_provider_account", json::object()).substr(0, 21),
            "error: invalid args `");
  start();
  // The answer is the reply's `message`; its `error` word isn't shown.
  routes(json::array({route("POST", "/onboarding/provider-sign-in/sign-out", 409,
                            {{"error", "busy"}, {"message", "A sign-in is in progress."}})}));
  EXPECT_EQ(call("sign_out_provider_account", {{"provider", "claude_code_cli"}}),
            "error: A sign-in is in progress.");
  EXPECT_EQ(sent(), std::vector<std::string>{R"(POST /onboarding/provider-sign-in/sign-out )"
                                             R"({"provider":"claude_code_cli"})"});
}

TEST_F(SignInCommands, AStartSendsOnlyWhatWasGivenAndDeviceCodesAreForCodexOnly) {
  start();
  routes(json::array({route("POST", std::string(kSessions), 200, kSession)}));
  // Null counts as not given, so the second start sends neither `method` nor `switchAccount`. An
  // explicit false is given and is sent, as in the third. Sizes cover both ends of the 16-bit
  // range, 0 and 65535.
  const std::vector<ordered_json> starts = {
      {{"provider", "codex_cli"}, {"cols", 80}, {"rows", 24}},
      {{"provider", "codex_cli"},
       {"cols", 0},
       {"rows", 0},
       {"method", nullptr},
       {"switchAccount", nullptr}},
      {{"provider", "claude_code_cli"},
       {"cols", 65535},
       {"rows", 1},
       {"method", "browser"},
       {"switchAccount", false}},
      {{"provider", "codex_cli"},
       {"cols", 80},
       {"rows", 24},
       {"method", "device"},
       {"switchAccount", true}},
  };
  for (const auto& args : starts)
    EXPECT_EQ(call("start_provider_sign_in_session", args), kSessionWritten) << args.dump();
  // Each argument is valid by itself; it is the pair of Claude Code and device that is refused, so
  // the answer is a plain sentence and not an invalid-args text.
  EXPECT_EQ(
      call("start_provider_sign_in_session",
           {{"provider", "claude_code_cli"}, {"cols", 80}, {"rows", 24}, {"method", "device"}}),
      "error: Device-code sign-in is available only for Codex.");
  // One wrong argument per call: 65536 and -1 lie just outside the range, then an unknown method,
  // an unknown provider and a text where a boolean belongs.
  const std::vector<ordered_json> refused = {
      {{"provider", "codex_cli"}, {"cols", 65536}, {"rows", 24}},
      {{"provider", "codex_cli"}, {"cols", 80}, {"rows", -1}},
      {{"provider", "codex_cli"}, {"cols", 80}, {"rows", 24}, {"method", "password"}},
      {{"provider", "codex"}, {"cols", 80}, {"rows", 24}},
      {{"provider", "codex_cli"}, {"cols", 80}, {"rows", 24}, {"switchAccount", "yes"}},
  };
  for (const auto& args : refused)
    EXPECT_TRUE(call("start_provider_sign_in_session", args).starts_with("error: invalid args `"))
        << args.dump();
  const std::string post = "POST " + std::string(kSessions) + " ";
  // Four bodies for ten calls: the device-code refusal and the five invalid calls never reached
  // the service.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        post + R"({"provider":"codex_cli","cols":80,"rows":24})",
                        post + R"({"provider":"codex_cli","cols":0,"rows":0})",
                        post + R"({"provider":"claude_code_cli","cols":65535,"rows":1,)"
                               R"("method":"browser","switchAccount":false})",
                        post + R"({"provider":"codex_cli","cols":80,"rows":24,"method":"device",)"
                               R"("switchAccount":true})",
                    }));
}

TEST_F(SignInCommands, SessionsAreAddressedByOneEncodedSegment) {
  start();
  // The id is `a/b?`. Unencoded, its slash would add a path segment and its question mark would
  // start a query.
  const std::string route_of = std::string(kSessions) + "/a%2Fb%3F";
  routes(json::array({route("POST", route_of + "/input", 200, kSession),
                      route("POST", route_of + "/resize", 200, kSession),
                      route("DELETE", route_of, 404, {{"message", "No such session."}})}));
  // Empty input is allowed and is still sent, with a length of 0.
  EXPECT_EQ(call("write_provider_sign_in_input", {{"sessionId", "a/b?"}, {"data", ""}}),
            kSessionWritten);
  EXPECT_EQ(
      call("resize_provider_sign_in_session", {{"sessionId", "a/b?"}, {"cols", 1}, {"rows", 2}}),
      kSessionWritten);
  EXPECT_EQ(call("stop_provider_sign_in_session", {{"sessionId", "a/b?"}}),
            "error: No such session.");
  // Percent-encoding leaves dots alone, so `.` and `..` would remain path steps, and an empty id
  // would leave no segment to name the session. They are refused before sending, which the three
  // requests below confirm.
  for (const char* id : {"..", ".", ""}) {
    EXPECT_TRUE(call("write_provider_sign_in_input", {{"sessionId", id}, {"data", "x"}})
                    .starts_with("error: invalid args `sessionId`"))
        << id;
    EXPECT_TRUE(call("stop_provider_sign_in_session", {{"sessionId", id}})
                    .starts_with("error: invalid args `sessionId`"))
        << id;
  }
  // Typed input reaches the log only as its length.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "POST " + route_of + R"(/input {"data":{"length":0}})",
                        "POST " + route_of + R"(/resize {"cols":1,"rows":2})",
                        "DELETE " + route_of + " ",
                    }));
}

TEST_F(SignInCommands, ASessionReplyNeedsItsStateAndOutput) {
  start();
  // `outputLines` is required even when there is nothing to show; the last case passes with an
  // empty list.
  json no_lines = kSession;
  no_lines.erase("outputLines");
  // The numbers are just out of range, as 65536 is for 16-bit columns and 2147483648 for a 32-bit
  // exit code. The last case shows what is allowed: a negative exit code, an explicit null, and a
  // `notice`, which is written after the output and only when present.
  const std::vector<std::pair<json, std::string>> cases = {
      {no_lines, std::string(kUnreadable)},
      {with(kSession, {{"cols", 65536}}), std::string(kUnreadable)},
      {with(kSession, {{"lastExitCode", 2147483648LL}}), std::string(kUnreadable)},
      {with(kSession, {{"outputLines", {{{"sequence", -1}, {"data", ""}, {"createdAt", "t"}}}}}),
       std::string(kUnreadable)},
      {with(kSession, {{"provider", "claude"}}), std::string(kUnreadable)},
      {with(kSession, {{"outputLines", json::array()},
                       {"notice", "Finish in the browser."},
                       {"endedAt", nullptr},
                       {"lastExitCode", -2}}),
       R"({"sessionId":"s1","provider":null,"status":"running","commandPreview":null,"cols":null,)"
       R"("rows":null,"startedAt":null,"endedAt":null,"lastExitCode":-2,"lastError":null,)"
       R"("outputLines":[],"notice":"Finish in the browser."})"},
  };
  for (const auto& [reply, expected] : cases) {
    // Stopping a session answers with the session, so this one command is enough to try the reader
    // on every reply.
    routes(json::array({route("DELETE", std::string(kSessions) + "/s1", 200, reply)}));
    EXPECT_EQ(call("stop_provider_sign_in_session", {{"sessionId", "s1"}}), expected)
        << reply.dump();
  }
}

TEST(SignInDocs, OnlyTheBuiltInGuideOfThatAgentIsOpened) {
  std::vector<std::string> opened;
  bool refuse = false;
  // Stands in for starting a browser. It records the last argument, the link, before deciding on
  // the answer, so a refused attempt is recorded too. `refuse` is captured by reference, so
  // changing it later affects the next call.
  platform::Opener opener([&](std::vector<std::string> argv) -> std::expected<void, std::string> {
    opened.push_back(argv.back());
    if (refuse)
      return std::unexpected(std::string("no handler"));
    return {};
  });
  const std::string codex(sign_in_docs_url(ExternalProviderId::codex_cli));
  const std::string claude(sign_in_docs_url(ExternalProviderId::claude_code_cli));
  std::string upper = claude;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto unsupported =
      std::unexpected(std::string("Unsupported provider sign-in documentation link."));
  // The link must equal the agent's own guide exactly. The other agent's guide, an added slash,
  // upper case and a leading space are all turned down, though some of them might open the same
  // page.
  for (const auto& [provider, link] : std::vector<std::pair<ExternalProviderId, std::string>>{
           {ExternalProviderId::codex_cli, claude},
           {ExternalProviderId::claude_code_cli, claude + "/"},
           {ExternalProviderId::claude_code_cli, upper},
           {ExternalProviderId::codex_cli, " " + codex},
       })
    EXPECT_EQ(open_provider_sign_in_docs(opener, provider, link), unsupported) << link;
  // Unsupported links are turned down before the launcher is called.
  EXPECT_TRUE(opened.empty());
  // Success is answered as JSON null.
  EXPECT_EQ(open_provider_sign_in_docs(opener, ExternalProviderId::codex_cli, codex),
            ordered_json(nullptr));
  // From here the launcher fails. Its own text, "no handler", is replaced by a fixed sentence for
  // the user.
  refuse = true;
  EXPECT_EQ(open_provider_sign_in_docs(opener, ExternalProviderId::claude_code_cli, claude),
            std::unexpected(std::string("Could not open documentation in your default browser.")));
  // Two entries, one for the success and one for the failed attempt, so a failure isn't retried.
  EXPECT_EQ(opened, (std::vector<std::string>{codex, claude}));
}

}  // namespace
}  // namespace caldermoss::provider_sign_in
