// The chat commands called as the page calls them, against the development agent service: what
// reaches it, and what the page gets back.

#include "agents/planning_chat/pm_chat/commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agents/planning_chat/assistant_execution/assistant_execution.hpp"
#include "agents/planning_chat/pm_chat/command_access/command_access.hpp"
#include "agents/planning_chat/pm_chat/queue/queue.hpp"
#include "agents/planning_chat/pm_chat/turns/turns.hpp"
#include "bound_commands/bound_commands.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "generated_context/context.hpp"
#include "scripted_agent_service.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::planning_chat {
namespace {

using Json = json::Value;

// Expected after "error " when a 200 reply does not fit the record it should hold. The tests
// compare the whole text, so any rewording of the message has to be made here as well.
constexpr std::string_view kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";
constexpr std::string_view kNotReady = "Sidecar connection is not ready.";

// A thread reply with its optional members left out. The id holds a slash, so a path built from it
// shows whether the id was percent-encoded.
constexpr const char* kDetail =
    R"({"threadId":"a/b","title":"Plan","provider":"codex_cli","status":"active",)"
    R"("turnCount":0,"createdAt":"c","updatedAt":"u","turns":[]})";
// What the page gets for kDetail once it has been read into a record and written again. Five
// absent members (providerSessionId, modelId, projectId, projectName and lastTurnAt) come back as
// null, each in its fixed place. Comparing text rather than parsed JSON is what makes the member
// order part of the check.
constexpr const char* kDetailWritten =
    R"({"threadId":"a/b","title":"Plan","provider":"codex_cli","providerSessionId":null,)"
    R"("modelId":null,"projectId":null,"projectName":null,"status":"active","turnCount":0,)"
    R"("lastTurnAt":null,"createdAt":"c","updatedAt":"u","turns":[]})";

// Joins the command tables of the five features into one list, so answer() can look up any of
// their commands by name. The list is built on the first call and shared by the tests that follow
// in the same process.
const std::vector<command_binding::Binding>& all_bindings() {
  static const std::vector<command_binding::Binding> all = [] {
    std::vector<command_binding::Binding> out;
    // The braced list deduces a single element type, so a feature added here must return the same
    // type from bindings() as the others.
    for (auto feature : {pm_chat::bindings(), pm_chat_turns::bindings(), pm_chat_queue::bindings(),
                         pm_chat_command_access::bindings(), assistant_execution::bindings()})
      out.insert(out.end(), feature.begin(), feature.end());
    return out;
  }();
  return all;
}

// Gives each test its own app, wired to a scripted agent service and scripted dialogs. A test
// usually calls start(), sets replies with route(), calls commands through answer() and then
// compares sent() with the requests it expects. Replies and requests are held as text, so member
// order, nulls and repeated names stay visible.
class ChatCommands : public ::testing::Test {
 protected:
  // Builds the app but leaves the agent service stopped, so a test can also run commands with no
  // connection. A fatal assertion here makes the framework skip the test body, which is why the
  // tests may dereference app without checking it.
  void SetUp() override {
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    platform::Builder builder;
    builder.manage(service.supervisor());
    builder.manage(dialogs);
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built.has_value());
    app.emplace(std::move(*built));
  }
  void start() { ASSERT_TRUE(service.start_healthy()); }

  // The result as written for the page, or "error <text>".
  std::string answer(std::string_view command, const std::string& args) {
    // The arguments go through an ordinary JSON parse first, so a malformed literal in a test
    // throws here and never reaches the command.
    auto r = test_support::call_bound(*app, all_bindings(), command, Json::parse(args));
    if (r)
      return r->dump();
    // A string error is unwrapped so tests can compare plain words without JSON quotes. An error
    // of another JSON type is shown as its dump.
    return "error " + (r.error().is_string() ? r.error().get<std::string>() : r.error().dump());
  }
  // One route answering every request with that method and path, the body sent as written.
  void route(const std::string& method, const std::string& path, int status,
             const std::string& body) {
    // The body travels as a string under "raw", not as nested JSON. Parsing it here would merge
    // repeated names, and the tests on duplicates depend on those arriving intact. The whole
    // accumulated list is handed over on every call, so routes added earlier are still in it.
    routes.push_back(Json{{"method", method}, {"path", path}, {"status", status}, {"raw", body}});
    service.routes(routes.dump());
  }
  // "METHOD path body" for each request that reached the agent service, /health aside.
  std::vector<std::string> sent() const {
    // A request without a body gives an empty last part, so its entry ends in a space, as in "GET
    // /pm-chat/threads ". The expected lists below carry that trailing space.
    std::vector<std::string> out;
    for (const auto& r : test_support::application_requests(service.requests()))
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                    r.value("body", std::string()));
    return out;
  }

  // Declared before app, and so destroyed after it, because the app is built with this service's
  // supervisor.
  sidecar::testing::ScriptedAgentService service;
  // Shared with the app, so a test can script the picker's answers and afterwards count the
  // dialogs that were shown.
  std::shared_ptr<platform::Dialogs> dialogs = std::make_shared<platform::Dialogs>();
  // Empty until SetUp has built the app, since building it needs a context and can fail.
  std::optional<platform::App> app;
  // The routes set so far. A test that wants a different reply for the same method and path has to
  // clear this list before calling route() again.
  Json routes = Json::array();
};

TEST_F(ChatCommands, ThreadCommandsSendTheirBodiesAndAnswerTheThreadAsWritten) {
  start();
  // With no selector in the arguments, the thread is asked for with beforeSequence=0, and the
  // slash in "a/b" is sent as %2F.
  route("GET", "/pm-chat/threads/a%2Fb?beforeSequence=0", 200, kDetail);
  route("POST", "/pm-chat/threads", 200, kDetail);
  route("PUT", "/pm-chat/threads/a%2Fb/project", 200, kDetail);
  route("GET", "/pm-chat/threads", 200, std::string(R"({"threads":[)") + kDetail + "]}");

  EXPECT_EQ(answer("get_pm_chat_thread", R"({"threadId":"a/b"})"), kDetailWritten);
  // A page cursor and the full history together are refused before any request is made. That is
  // why five calls in this test leave four entries in sent().
  EXPECT_EQ(
      answer("get_pm_chat_thread", R"({"threadId":"a/b","beforeSequence":3,"fullHistory":true})"),
      "error Choose a message, a page cursor, or the full conversation.");
  EXPECT_EQ(answer("start_pm_chat_thread", "{}"), kDetailWritten);
  EXPECT_EQ(answer("set_pm_chat_thread_project", R"({"threadId":"a/b","projectId":"p/1"})"),
            kDetailWritten);
  EXPECT_NE(answer("list_pm_chat_threads", "{}").find(R"({"threads":[{"threadId":"a/b",)"),
            std::string::npos);
  // Members missing from the arguments are still sent. "{}" for a new thread becomes null for
  // title, projectId and provider, and false for the two flags.
  EXPECT_EQ(
      sent(),
      (std::vector<std::string>{
          "GET /pm-chat/threads/a%2Fb?beforeSequence=0 ",
          R"(POST /pm-chat/threads {"title":null,"projectId":null,"seedFromAppProject":false,"provider":null,"holdsDrafts":false})",
          R"(PUT /pm-chat/threads/a%2Fb/project {"projectId":"p/1","setBy":null})",
          "GET /pm-chat/threads ",
      }));
}

// Covers two kinds of refusal: arguments that cannot be read, which share the "invalid args"
// prefix, and actions of the wrong shape, which have a fixed text per command. Neither kind may
// send a request or open a dialog.
TEST_F(ChatCommands, ArgumentMistakesAreRefusedBeforeAnythingIsSent) {
  start();
  // Each entry breaks one rule. 4294967296 is 2^32, one more than an unsigned 32-bit number can
  // hold; "Automatic" and "Resume" differ from accepted names only in case; and the two
  // tryProviderOnce values have an unknown member and an incident without its version.
  const std::pair<const char*, const char*> refused[] = {
      {"get_pm_chat_thread", R"({"threadId":"t","beforeSequence":-1})"},
      {"get_pm_chat_thread", R"({"threadId":"t","beforeSequence":4294967296})"},
      {"get_pm_chat_thread", R"({"threadId":"t","beforeSequence":2.5})"},
      {"start_pm_chat_thread", R"({"provider":"automatic"})"},
      {"send_pm_chat_codex_turn", R"({"threadId":"t"})"},
      {"send_pm_chat_codex_turn", R"({"threadId":"t","body":"b","attachmentIds":[1]})"},
      {"send_pm_chat_codex_turn",
       R"({"threadId":"t","body":"b","tryProviderOnce":{"connectionRevision":1,"modelId":"m","incidents":[],"provider":"x"}})"},
      {"send_pm_chat_claude_turn",
       R"({"threadId":"t","body":"b","tryProviderOnce":{"connectionRevision":1,"modelId":"m","incidents":[{"id":"i"}]}})"},
      {"save_pm_chat_preferences", R"({"defaultProvider":"local_preview"})"},
      {"save_pm_chat_preferences", R"({"defaultProvider":"Automatic"})"},
      {"get_pm_chat_prompt_diagnostics",
       R"({"threadId":"t","provider":"codex_cli","purpose":"Resume"})"},
  };
  for (const auto& [command, args] : refused) {
    const std::string a = answer(command, args);
    EXPECT_TRUE(a.starts_with("error invalid args `")) << command << " " << args << ": " << a;
  }
  EXPECT_EQ(answer("manage_pm_chat_message_queue",
                   R"({"threadId":"t","action":{"action":"Steer","id":"q"}})"),
            "error The queued message action is invalid.");
  // "get" is a known action, but it takes no folderId, so the extra member is enough to refuse it.
  EXPECT_EQ(answer("manage_pm_chat_command_access",
                   R"({"threadId":"t","action":{"action":"get","folderId":"f"}})"),
            "error Tamsel’s access action is invalid.");
  // An action given as null is read as a value of the wrong shape and gets the access text. An
  // action left out altogether is an argument error that names the member, as the next check
  // shows.
  EXPECT_EQ(answer("manage_pm_chat_command_access", R"({"threadId":"t","action":null})"),
            "error Tamsel’s access action is invalid.");
  EXPECT_TRUE(answer("manage_pm_chat_command_access", R"({"threadId":"t"})")
                  .starts_with("error invalid args `action`"));
  EXPECT_EQ(sent(), std::vector<std::string>{});
  EXPECT_TRUE(dialogs->shown().empty());
}

TEST_F(ChatCommands, ATurnCarriesItsSubmissionInOrderAndThePreviewNeverAReview) {
  start();
  // The space and the slash in the id "a/b c" must both be encoded, giving a%2Fb%20c in each of
  // the four paths.
  for (const char* segment : {"codex-turn", "claude-turn", "preview-turn", "cancel"})
    route("POST", std::string("/pm-chat/threads/a%2Fb%20c/") + segment, 200, kDetail);

  // Spliced into both the arguments and the expected body, so the comparison shows that the review
  // is passed on with the same members in the same order.
  const std::string review =
      R"({"connectionRevision":4,"modelId":"m","incidents":[{"id":"i","version":2}]})";
  // The arguments are deliberately out of order, while the expected body begins with body and ends
  // with tryProviderOnce. An afterSequence of 0 counts as given and is sent.
  EXPECT_EQ(
      answer("send_pm_chat_codex_turn",
             R"({"threadId":"a/b c","tryProviderOnce":)" + review +
                 R"(,"afterSequence":0,"submissionId":"s","attachmentIds":["f"],"body":"hi"})"),
      kDetailWritten);
  // A null attachmentIds is sent as an empty list and a missing submissionId as null, but a
  // missing afterSequence is left out of the body. An empty body and an empty review are accepted.
  EXPECT_EQ(
      answer(
          "send_pm_chat_claude_turn",
          R"({"threadId":"a/b c","body":"","attachmentIds":null,"tryProviderOnce":{"connectionRevision":0,"modelId":"","incidents":[]}})"),
      kDetailWritten);
  // The malformed review would fail a codex or claude turn. The preview turn neither refuses it
  // nor sends it on.
  EXPECT_EQ(answer("send_pm_chat_preview_turn",
                   R"({"threadId":"a/b c","body":"x","tryProviderOnce":{"bogus":true}})"),
            kDetailWritten);
  EXPECT_EQ(answer("cancel_pm_chat_turn", R"({"threadId":"a/b c"})"), kDetailWritten);
  EXPECT_EQ(
      sent(),
      (std::vector<std::string>{
          R"(POST /pm-chat/threads/a%2Fb%20c/codex-turn {"body":"hi","attachmentIds":["f"],"submissionId":"s","afterSequence":0,"tryProviderOnce":)" +
              review + "}",
          R"(POST /pm-chat/threads/a%2Fb%20c/claude-turn {"body":"","attachmentIds":[],"submissionId":null,"tryProviderOnce":{"connectionRevision":0,"modelId":"","incidents":[]}})",
          R"(POST /pm-chat/threads/a%2Fb%20c/preview-turn {"body":"x","attachmentIds":[],"submissionId":null})",
          "POST /pm-chat/threads/a%2Fb%20c/cancel {}",
      }));
}

TEST_F(ChatCommands, RefusalsAndUnreadableRepliesBecomeTheFixedTexts) {
  start();
  // When a failed reply carries a message, the page gets that message and not the error code
  // beside it.
  route("POST", "/pm-chat/threads/t/codex-turn", 404,
        R"({"error":"thread_missing","message":"That conversation is gone."})");
  // A message of nothing but spaces counts as none, so the text falls back to the HTTP status.
  route("POST", "/pm-chat/threads/t/claude-turn", 404, R"({"message":"  "})");
  // Each of the remaining replies has status 200 but breaks its record: this one has no turns, the
  // preferences lack defaultProvider, and the cancel reply names threadId twice.
  route(
      "POST", "/pm-chat/threads/t/preview-turn", 200,
      R"({"threadId":"t","title":"x","provider":"codex_cli","status":"active","turnCount":0,"createdAt":"c","updatedAt":"u"})");
  route("GET", "/pm-chat/preferences", 200, R"({"updatedAt":"x"})");
  std::string twice = kDetail;
  // Position 1 is just after the opening brace, so the reply starts
  // {"threadId":"other","threadId":"a/b", and so on. Had the last value simply won, it would have
  // read as a valid thread.
  twice.insert(1, R"("threadId":"other",)");
  route("POST", "/pm-chat/threads/t/cancel", 200, twice);
  EXPECT_EQ(answer("send_pm_chat_codex_turn", R"({"threadId":"t","body":"b"})"),
            "error That conversation is gone.");
  EXPECT_EQ(answer("send_pm_chat_claude_turn", R"({"threadId":"t","body":"b"})"),
            "error sidecar request returned 404 Not Found");
  EXPECT_EQ(answer("send_pm_chat_preview_turn", R"({"threadId":"t","body":"b"})"),
            "error " + std::string(kUnreadable));
  EXPECT_EQ(answer("get_pm_chat_preferences", "{}"), "error " + std::string(kUnreadable));
  EXPECT_EQ(answer("cancel_pm_chat_turn", R"({"threadId":"t"})"),
            "error " + std::string(kUnreadable));
}

TEST_F(ChatCommands, ATurnsMetadataKeepsTheLastOfARepeatedNameWhileItsOwnMembersMayNotRepeat) {
  start();
  // Swaps the ten characters of "turns":[] for a list holding the one given turn. If kDetail lost
  // that exact text, find would return npos and replace would throw.
  const auto with_turn = [](const std::string& turn) {
    std::string detail = kDetail;
    detail.replace(detail.find(R"("turns":[])"), 10, R"("turns":[)" + turn + "]");
    return detail;
  };
  // The metadata repeats k, and the second k repeats j. Keeping the last value at each level
  // leaves {"k":{"j":2}}.
  const std::string turn =
      R"({"turnId":"u1","threadId":"a/b","sequence":1,"role":"user","status":"completed",)"
      R"("body":"b","metadata":{"k":1,"k":{"j":1,"j":2}},"createdAt":"c"})";
  // The unknown members x and z are repeated as well, inside and out. They are dropped from the
  // result and must not make the reply unreadable.
  route("GET", "/pm-chat/threads/t1?beforeSequence=0", 200,
        with_turn(turn).insert(1, R"("x":{"y":1,"y":2},"x":0,"z":1,"z":2,)"));
  // Here the turn's own body is repeated, and that fails the whole reply although the second value
  // is a valid one.
  std::string twice = turn;
  twice.insert(1, R"("body":"a",)");
  route("GET", "/pm-chat/threads/t2?beforeSequence=0", 200,
        with_turn(twice).insert(1, R"("x":{"y":1,"y":2},"x":0,)"));

  const Json read = Json::parse(answer("get_pm_chat_thread", R"({"threadId":"t1"})"));
  EXPECT_EQ(read["turns"][0]["metadata"].dump(), R"({"k":{"j":2}})");
  EXPECT_FALSE(read.contains("x"));
  EXPECT_EQ(answer("get_pm_chat_thread", R"({"threadId":"t2"})"),
            "error " + std::string(kUnreadable));
}

TEST_F(ChatCommands, WithoutAConnectionNothingIsSentAndTheChecksComeFirst) {
  // The agent service is never started.
  EXPECT_EQ(answer("get_pm_chat_status", "{}"), "error " + std::string(kNotReady));
  EXPECT_EQ(
      answer("manage_pm_chat_message_queue", R"({"threadId":"t","action":{"action":"list"}})"),
      "error " + std::string(kNotReady));
  // The same command with a malformed action gets the action text, not the connection text, so the
  // shape is checked before the connection.
  EXPECT_EQ(answer("manage_pm_chat_message_queue", R"({"threadId":"t","action":"list"})"),
            "error The queued message action is invalid.");
  EXPECT_EQ(
      answer("get_pm_chat_prompt_diagnostics", R"({"threadId":"t","provider":"local_preview"})"),
      "error PM chat prompt diagnostics require Codex or Claude Code.");
  // The picker is still shown; the choice is then lost with the connection.
  dialogs->script(platform::DialogAnswer::picked({"/home/u"}));
  EXPECT_EQ(answer("manage_pm_chat_command_access",
                   R"({"threadId":"t","action":{"action":"choose_folder"}})"),
            "error " + std::string(kNotReady));
  // The one dialog comes from choose_folder, which shows that the picker opens before the
  // connection is needed.
  EXPECT_EQ(dialogs->shown().size(), 1u);
}

TEST_F(ChatCommands, StatusAndPreferencesAreRewrittenInTheirOwnForm) {
  start();
  // The reply has its members out of order and two unknown ones, extra and more. The page gets the
  // fixed order without them, with lastError added as null both for the provider and for the whole
  // status.
  route(
      "GET", "/pm-chat/status", 200,
      R"({"toolNames":[],"status":"ready","provider":"codex_cli","preferredProvider":"automatic",)"
      R"("resolvedProvider":"claude_code_cli","providers":[{"provider":"codex_cli","label":"Codex",)"
      R"("ready":true,"extra":1}],"storageReady":true,"bundleReady":false,"projectToolsReady":true,"more":2})");
  route("PUT", "/pm-chat/preferences", 200, R"({"defaultProvider":"automatic"})");
  EXPECT_EQ(answer("get_pm_chat_status", "{}"),
            R"({"status":"ready","provider":"codex_cli","preferredProvider":"automatic",)"
            R"("resolvedProvider":"claude_code_cli","providers":[{"provider":"codex_cli",)"
            R"("label":"Codex","ready":true,"lastError":null}],"storageReady":true,)"
            R"("bundleReady":false,"projectToolsReady":true,"toolNames":[],"lastError":null})");
  EXPECT_EQ(answer("save_pm_chat_preferences", R"({"defaultProvider":"automatic"})"),
            R"({"defaultProvider":"automatic","updatedAt":null})");
  // Emptied so that the list sent next holds just the new status reply and not the earlier one for
  // the same path.
  routes = Json::array();
  // Differs from a readable status in preferredProvider: local_preview is not accepted there, and
  // one bad value makes the whole status unreadable.
  route(
      "GET", "/pm-chat/status", 200,
      R"({"toolNames":[],"status":"ready","provider":"codex_cli","preferredProvider":"local_preview",)"
      R"("resolvedProvider":"codex_cli","providers":[],"storageReady":true,"bundleReady":false,"projectToolsReady":true})");
  EXPECT_EQ(answer("get_pm_chat_status", "{}"), "error " + std::string(kUnreadable));
  // Entry 0 is the first status request and entry 2 the second, so the saved preferences are entry
  // 1.
  EXPECT_EQ(sent().at(1), R"(PUT /pm-chat/preferences {"defaultProvider":"automatic"})");
}

TEST_F(ChatCommands, PromptDiagnosticsAreCheckedAndWrittenWithAllTheirMembers) {
  start();
  // The provider and purpose in this reply differ from those asked for, and it is still accepted:
  // the reply is checked for its form, not against the request.
  const std::string reply =
      R"({"provider":"local_preview","purpose":"reconnect_ack","contextVersion":"v","visibility":"x",)"
      R"("promptHash":"1","bundleHash":"2","controlPromptHash":"3","contextHash":"4",)"
      R"("allowedToolNames":["a"],"bundleToolRefs":[],"threadId":"t","turnCount":1,)"
      R"("voiceRealtimeTextTurnCount":2,"voiceTranscriptTurnCount":3,"toolTurnCount":4,)"
      R"("screenContextTurnCount":5,"contextSummary":"s","controlPromptSummary":"c","renderedAt":"r","x":0})";
  route("GET", "/pm-chat/threads/t/prompt-diagnostics?provider=codex_cli&purpose=resume", 200,
        reply);
  std::string too_many = reply;
  // Replaces the thirteen characters of "turnCount":1 with 2^32, one past the range. The opening
  // quote in the search text keeps it from matching the longer names that end in TurnCount.
  too_many.replace(too_many.find(R"("turnCount":1)"), 13, R"("turnCount":4294967296)");
  route("GET", "/pm-chat/threads/t/prompt-diagnostics?provider=claude_code_cli&purpose=resume", 200,
        too_many);
  // A null purpose asks for resume, as does the missing one in the second call. The members the
  // reply lacks, projectId and projectName, are written as null.
  EXPECT_EQ(answer("get_pm_chat_prompt_diagnostics",
                   R"({"threadId":"t","provider":"codex_cli","purpose":null})"),
            R"({"provider":"local_preview","purpose":"reconnect_ack","contextVersion":"v",)"
            R"("visibility":"x","promptHash":"1","bundleHash":"2","controlPromptHash":"3",)"
            R"("contextHash":"4","allowedToolNames":["a"],"bundleToolRefs":[],"threadId":"t",)"
            R"("projectId":null,"projectName":null,"turnCount":1,"voiceRealtimeTextTurnCount":2,)"
            R"("voiceTranscriptTurnCount":3,"toolTurnCount":4,"screenContextTurnCount":5,)"
            R"("contextSummary":"s","controlPromptSummary":"c","renderedAt":"r"})");
  EXPECT_EQ(
      answer("get_pm_chat_prompt_diagnostics", R"({"threadId":"t","provider":"claude_code_cli"})"),
      "error " + std::string(kUnreadable));
}

TEST_F(ChatCommands, TheQueueAndExecutionRequestsForwardTheAgentServiceReplyUnchanged) {
  start();
  // Has an unknown member and an object with b before a. Both must come back exactly so, which
  // shows that the reply is not rebuilt from a record.
  const std::string queue =
      R"({"threadId":"x","paused":false,"items":[],"unexpected":[1,{"b":2,"a":1}]})";
  route("POST", "/pm-chat/threads/a%20b/message-queue", 200, queue);
  route("GET", "/assistant-execution/requests?projectId=p%201", 200, R"({"requests":[]})");
  route("POST", "/assistant-execution/requests/r%2F1/confirm", 200, R"({"status":"queued"})");
  route("POST", "/assistant-execution/requests/r%2F1/cancel", 200, R"([])");
  EXPECT_EQ(answer("manage_pm_chat_message_queue",
                   R"({"threadId":"a b","action":{"id":"q","action":"steer"}})"),
            queue);
  // The filter " p 1 " loses its outer spaces and keeps the inner one, giving p%201. A null status
  // adds nothing to the query.
  EXPECT_EQ(answer("list_assistant_execution_requests", R"({"projectId":" p 1 ","status":null})"),
            R"({"requests":[]})");
  // A null expectedUpdatedAt is left out of the request, while the empty string in the next call
  // is sent. doNotShowAgain is sent either way and is false when missing.
  EXPECT_EQ(answer("confirm_assistant_execution_request",
                   R"({"requestId":"r/1","expectedUpdatedAt":null})"),
            R"({"status":"queued"})");
  EXPECT_EQ(answer("confirm_assistant_execution_request",
                   R"({"requestId":"r/1","doNotShowAgain":true,"expectedUpdatedAt":""})"),
            R"({"status":"queued"})");
  EXPECT_EQ(answer("cancel_assistant_execution_request", R"({"requestId":"r/1"})"), "[]");
  EXPECT_EQ(
      sent(),
      (std::vector<std::string>{
          R"(POST /pm-chat/threads/a%20b/message-queue {"action":"steer","id":"q"})",
          "GET /assistant-execution/requests?projectId=p%201 ",
          R"(POST /assistant-execution/requests/r%2F1/confirm {"doNotShowAgain":false})",
          R"(POST /assistant-execution/requests/r%2F1/confirm {"doNotShowAgain":true,"expectedUpdatedAt":""})",
          "POST /assistant-execution/requests/r%2F1/cancel {}",
      }));
}

TEST_F(ChatCommands, AFolderReachesTheAgentServiceOnlyAsThePickersAnswer) {
  start();
  const std::string state = R"({"mode":"full","folders":[]})";
  route("POST", "/pm-chat/threads/t/command-access", 200, state);
  // The picker answers with a file URI, and the service must get the decoded path, /home/u/a b.
  dialogs->script(platform::DialogAnswer::picked({"file:///home/u/a%20b"}));
  EXPECT_EQ(answer("manage_pm_chat_command_access",
                   R"({"threadId":"t","action":{"action":"choose_folder"}})"),
            state);
  // Cancelled (nothing scripted): the state as it is.
  EXPECT_EQ(answer("manage_pm_chat_command_access",
                   R"({"threadId":"t","action":{"action":"choose_folder"}})"),
            state);
  // %FF decodes to a byte that cannot occur in UTF-8, so the folder is refused and no request
  // follows.
  dialogs->script(platform::DialogAnswer::picked({"file:///home/%FF"}));
  EXPECT_EQ(answer("manage_pm_chat_command_access",
                   R"({"threadId":"t","action":{"action":"choose_folder"}})"),
            "error That folder name could not be read.");
  dialogs->script(platform::DialogAnswer::picked({"https://example.com/x"}));
  EXPECT_EQ(answer("manage_pm_chat_command_access",
                   R"({"threadId":"t","action":{"action":"choose_folder"}})"),
            "error Choose a local folder.");
  // A path supplied by the page is refused even with the right action name, and before the picker
  // opens, as the dialog count below confirms.
  EXPECT_EQ(answer("manage_pm_chat_command_access",
                   R"({"threadId":"t","action":{"action":"choose_folder","folderPath":"/etc"}})"),
            "error Tamsel’s access action is invalid.");
  EXPECT_EQ(answer("manage_pm_chat_command_access",
                   R"({"threadId":"t","action":{"folderId":"","action":"remove_folder"}})"),
            state);
  EXPECT_EQ(
      answer("manage_pm_chat_command_access", R"({"threadId":"t","action":{"action":"limited"}})"),
      state);
  // One dialog each for the good folder, the cancelled choice, the undecodable name and the web
  // address. The two refused choices send nothing, so the four requests are the good folder, the
  // "get" after cancelling, and the two actions that need no picker.
  EXPECT_EQ(dialogs->shown().size(), 4u);
  EXPECT_EQ(dialogs->shown().front().kind, platform::DialogRequest::Kind::pick_folder);
  EXPECT_EQ(
      sent(),
      (std::vector<std::string>{
          R"(POST /pm-chat/threads/t/command-access {"action":"choose_folder","folderPath":"/home/u/a b"})",
          R"(POST /pm-chat/threads/t/command-access {"action":"get"})",
          R"(POST /pm-chat/threads/t/command-access {"action":"remove_folder","folderId":""})",
          R"(POST /pm-chat/threads/t/command-access {"action":"limited"})",
      }));
}

}  // namespace
}  // namespace caldermoss::planning_chat
