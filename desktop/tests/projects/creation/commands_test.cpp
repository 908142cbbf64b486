// The project-creation request and delivery commands called as the page calls them, against the
// development agent service: what reaches it, and what the page gets back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bound_commands/bound_commands.hpp"
#include "framework/app.hpp"
#include "generated_context/context.hpp"
#include "scripted_agent_service.hpp"
#include "shared/command_binding/binding.hpp"
#include "shell/app/commands/app_commands.hpp"

namespace caldermoss::project_creation {
namespace {

using Json = json::Value;

// Expected when a reply cannot be read in its agreed form: text after the value, a member given
// twice or a required member absent.
constexpr std::string_view kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";
// Expected when a reply reads correctly but contradicts the command it answers or contradicts
// itself.
constexpr std::string_view kInconsistentResult =
    "Caldermoss received an inconsistent project request result.";

// Through the shell's own table, so a command missing from it fails here too.
platform::App app_with(const std::shared_ptr<sidecar::SidecarSupervisor>& supervisor) {
  // The supervisor is the state the commands use to reach the service. It need not be running yet,
  // so the same function serves the tests with and without a live service.
  platform::Builder builder;
  builder.manage(supervisor);
  return builder.build(generated_context::create_context().value()).value();
}

// The reply as the page would see it: the result, or the error value.
std::string answer_of(const platform::App& app, std::string_view command, const std::string& args) {
  // Errors get the prefix "error " before their JSON, so a refusal cannot be mistaken for a result
  // that happens to be a string. A refusal for a blank id reads: error "requestId is required."
  auto r = test_support::call_bound(app, app_commands::commands(), command, Json::parse(args));
  return r ? r->dump() : "error " + r.error().dump();
}

// Builds the text answer_of gives for an error that is a plain string, quotes and escapes
// included.
std::string error_text(std::string_view text) {
  return "error " + Json(std::string(text)).dump();
}

// Each test gets its own scripted service and an app bound to it. A test sets routes if replies
// matter, calls answer() as the page would, then compares the returned text or the requests in
// sent().
class CreationCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start_healthy()); }

  std::string answer(std::string_view command, const std::string& args) {
    return answer_of(*app_, command, args);
  }
  // What reached the agent service, /health aside.
  std::vector<nlohmann::json> sent() const {
    // The health checks depend on timing, so they are left out to keep counts of requests exact.
    return test_support::application_requests(service.requests());
  }

  // The service must be declared before the app, whose initialiser asks it for the supervisor. The
  // app is therefore built before SetUp starts the service, and destroyed before the service is.
  sidecar::testing::ScriptedAgentService service;
  std::optional<platform::App> app_{app_with(service.supervisor())};
};

// A request in the wire form with the given id, status and continuation.
std::string wire(const std::string& id, const std::string& status = "pending",
                 const std::string& continuation = "pending") {
  // Only a completed request carries a projectId, so wire("r1", "completed") has "p1" and
  // wire("r1", "failed") has none. The continuation is set apart from the status: a completed
  // request may still have a pending one.
  return R"({"requestId":")" + id + R"(","status":")" + status +
         R"(","source":"voice","scope":"voice_session","scopeId":"s1","intent":{"name":"Atlas"},)"
         R"("requiredStep":"forvale_workspace_root","workspaceRootState":"available",)"
         R"("continuationStatus":")" +
         continuation + R"(",)" + (status == "completed" ? R"("projectId":"p1",)" : "") +
         R"("createdAt":"c","updatedAt":"u"})";
}

// Command, arguments, then the method, path and body ("" for none) that must reach the service.
using Sent = std::tuple<const char*, std::string, const char*, std::string, const char*>;

// Covers the path from page arguments to the HTTP request. No routes are scripted, because the
// replies play no part here.
TEST_F(CreationCommands, EachCommandSendsItsRouteAndBody) {
  // 200 characters is the longest project id accepted; the refusal test below uses 201.
  const std::string long_id(200, 'a');
  const std::string long_path = "/projects/" + long_id + "/deliveries";
  const std::string long_args = R"({"projectId":")" + long_id + "\"}";
  // Optional arguments given as null count as absent: a null scopeId adds no query and a null
  // voiceHandoffActive is sent as false. An empty finalFileOutcomeId is a value and is sent. Scope
  // ids and request ids are trimmed and then percent-encoded, so "  thread 7/a " becomes
  // thread%207%2Fa and "a/b" becomes a%2Fb. The query puts scope before scopeId whatever the order
  // of the arguments.
  const std::vector<Sent> cases = {
      {"list_project_creation_requests", "{}", "GET", "/project-creation-requests", ""},
      {"list_project_creation_requests", R"({"scope":"voice_session","scopeId":null})", "GET",
       "/project-creation-requests?scope=voice_session", ""},
      {"list_project_creation_requests", R"({"scopeId":"  thread 7/a "})", "GET",
       "/project-creation-requests?scopeId=thread%207%2Fa", ""},
      {"list_project_creation_requests", R"({"scopeId":"t1","scope":"chat_thread"})", "GET",
       "/project-creation-requests?scope=chat_thread&scopeId=t1", ""},
      {"continue_project_creation_request", R"({"requestId":" r1 "})", "POST",
       "/project-creation-requests/r1/continue",
       R"({"voiceHandoffActive":false,"retryFailed":false})"},
      {"continue_project_creation_request",
       R"({"requestId":"r1","voiceHandoffActive":null,"retryFailed":true})", "POST",
       "/project-creation-requests/r1/continue",
       R"({"voiceHandoffActive":false,"retryFailed":true})"},
      {"resolve_project_creation_request", R"({"requestId":"a/b","retryFailed":true})", "POST",
       "/project-creation-requests/a%2Fb/resolve", R"({"retryFailed":true})"},
      {"cancel_project_creation_request", R"({"requestId":"\u00e9"})", "POST",
       "/project-creation-requests/%C3%A9/cancel", "{}"},
      {"list_project_deliveries", R"({"projectId":"p-1_A"})", "GET", "/projects/p-1_A/deliveries",
       ""},
      {"list_project_deliveries", long_args, "GET", long_path, ""},
      {"get_project_delivery_settings", R"({"projectId":"p1"})", "GET",
       "/projects/p1/delivery-settings", ""},
      {"save_project_delivery_settings", R"({"projectId":"p1","directory":""})", "PUT",
       "/projects/p1/delivery-settings", R"({"directory":""})"},
      {"classify_project_delivery",
       R"({"projectId":"p1","deliveryId":"d1","disposition":"internal"})", "PUT",
       "/projects/p1/deliveries/d1/classification", R"({"disposition":"internal"})"},
      {"classify_project_delivery",
       R"({"projectId":"p1","deliveryId":"d1","disposition":"eligible","finalFileOutcomeId":null})",
       "PUT", "/projects/p1/deliveries/d1/classification", R"({"disposition":"eligible"})"},
      {"classify_project_delivery",
       R"({"projectId":"p1","deliveryId":"d1","disposition":"eligible","finalFileOutcomeId":""})",
       "PUT", "/projects/p1/deliveries/d1/classification",
       R"({"disposition":"eligible","finalFileOutcomeId":""})"},
      {"retry_project_delivery", R"({"projectId":"p1","deliveryId":"d1"})", "POST",
       "/projects/p1/deliveries/d1/retry", "{}"},
      {"open_project_delivery", R"({"projectId":"p1","deliveryId":"d1"})", "POST",
       "/projects/p1/deliveries/d1/open", "{}"},
      {"reveal_project_delivery", R"({"projectId":"p1","deliveryId":"d1"})", "POST",
       "/projects/p1/deliveries/d1/reveal", "{}"},
      {"export_project_deliveries", R"({"projectId":"p1"})", "POST",
       "/projects/p1/deliveries/export", "{}"},
      {"list_project_delivery_recovery_candidates", R"({"projectId":"p1"})", "GET",
       "/projects/p1/deliveries/recovery-candidates", ""},
      {"recover_project_deliveries", R"({"projectId":"p1","deliveries":[]})", "POST",
       "/projects/p1/deliveries/recover", R"({"deliveries":[]})"},
      {"recover_project_deliveries",
       R"({"projectId":"p1","deliveries":[{"deliveryPath":"o/a","displayName":"a",
           "finalFileOutcomeId":"f","role":"supporting_file","resourceId":"r"}]})",
       "POST", "/projects/p1/deliveries/recover",
       R"({"deliveries":[{"resourceId":"r","role":"supporting_file","finalFileOutcomeId":"f",)"
       R"("displayName":"a","deliveryPath":"o/a"}]})"},
  };
  for (const auto& [command, args, method, path, body] : cases) {
    // The log grows over the whole loop, so each case is measured against the count just before
    // it. One more request means the command sent exactly one.
    const std::size_t before = sent().size();
    (void)answer(command, args);
    const auto requests = sent();
    ASSERT_EQ(requests.size(), before + 1) << command << " " << args;
    // The body is compared as text, so its member order and spacing count. In the last case the
    // arguments begin with deliveryPath, while the body must begin with resourceId.
    const nlohmann::json expected = {{"method", method}, {"path", path}, {"body", body}};
    const auto& r = requests.back();
    EXPECT_EQ(nlohmann::json({{"method", r["method"]}, {"path", r["path"]}, {"body", r["body"]}}),
              expected)
        << command << " " << args;
    // The content type is checked for POST and PUT, including those whose body is just {}.
    if (std::string_view(method) != "GET") {
      EXPECT_EQ(r["headers"].value("Content-Type", ""), "application/json") << command;
    }
  }
}

// The error is the bare message; the tests pass it through error_text before comparing. The
// members are plain pointers, so the text they point to must outlive the entry.
struct Refused {
  const char* command;
  const char* args;
  const char* error;
};

// Shared by two tests: one with a live service and one with a service that was never started. The
// list is static, so the returned reference stays valid.
const std::vector<Refused>& refused_before_sending() {
  static const std::vector<Refused> cases = {
      {"list_project_creation_requests", R"({"scopeId":"   "})", "scopeId is required."},
      {"list_project_creation_requests", R"({"scopeId":""})", "scopeId is required."},
      {"continue_project_creation_request", R"({"requestId":" \u3000 "})",
       "requestId is required."},
      {"cancel_project_creation_request", R"({"requestId":""})", "requestId is required."},
      {"list_project_creation_requests", R"({"scope":"Chat_thread"})",
       "invalid args `scope` for command `list_project_creation_requests`: expected "
       "\"chat_thread\" or \"voice_session\""},
      {"list_project_creation_requests", R"({"scopeId":4})",
       "invalid args `scopeId` for command `list_project_creation_requests`: expected a string"},
      {"resolve_project_creation_request", "{}",
       "invalid args `requestId` for command `resolve_project_creation_request`: missing "
       "required key `requestId`"},
      {"resolve_project_creation_request", R"({"requestId":"r","retryFailed":"yes"})",
       "invalid args `retryFailed` for command `resolve_project_creation_request`: expected a "
       "boolean"},
      {"list_project_deliveries", R"({"projectId":""})", "The project identifier is invalid."},
      {"list_project_deliveries", R"({"projectId":"a/b"})", "The project identifier is invalid."},
      {"export_project_deliveries", R"({"projectId":"a.b"})", "The project identifier is invalid."},
      {"get_project_delivery_settings", R"({"projectId":"a%2F"})",
       "The project identifier is invalid."},
      {"list_project_delivery_recovery_candidates", R"({"projectId":"a b"})",
       "The project identifier is invalid."},
      {"list_project_deliveries", R"({"projectId":"caf\u00e9"})",
       "The project identifier is invalid."},
      {"retry_project_delivery", R"({"projectId":"..","deliveryId":".."})",
       "The project identifier is invalid."},
      {"open_project_delivery", R"({"projectId":"p1","deliveryId":"d/1"})",
       "The delivery identifier is invalid."},
      {"classify_project_delivery", R"({"projectId":"p1","deliveryId":"d1","disposition":"final"})",
       "invalid args `disposition` for command `classify_project_delivery`: expected "
       "\"eligible\" or \"internal\""},
      {"recover_project_deliveries",
       R"({"projectId":"p1","deliveries":[{"resourceId":"r","role":"Primary_output",
           "displayName":"a","deliveryPath":"p"}]})",
       "invalid args `deliveries` for command `recover_project_deliveries`: deliveries[0].role: "
       "unknown name"},
  };
  return cases;
}

// Adds two cases to the shared list, an id one character too long and a dot segment, and then
// shows that none of the cases reached the service.
TEST_F(CreationCommands, ArgumentsThatCannotBeSentAreRefusedBeforeAnyRequest) {
  // A copy, because the shared list is const and the other test must not see the additions.
  std::vector<Refused> cases = refused_before_sending();
  // Named so that it outlives the loop: the entry below keeps only a pointer into this string.
  const std::string too_long = R"({"projectId":")" + std::string(201, 'a') + "\"}";
  cases.push_back(
      {"list_project_deliveries", too_long.c_str(), "The project identifier is invalid."});
  // Trimmed to a dot segment, the id would name another route: it is refused as an argument.
  cases.push_back({"cancel_project_creation_request", R"({"requestId":" .. "})",
                   "invalid args `requestId` for command `cancel_project_creation_request`: "
                   "expected an id that is not empty, \".\" or \"..\""});
  for (const auto& c : cases)
    EXPECT_EQ(answer(c.command, c.args), error_text(c.error)) << c.command << " " << c.args;
  // Checked once at the end, which is enough because one request from any case would leave the log
  // non-empty.
  EXPECT_TRUE(sent().empty());
}

// Pins the order of the checks. Bad arguments give the same errors as with a live service, so a
// page learns of its own mistake even while the connection is down.
TEST(CreationCommandsWithoutService, CheckArgumentsFirstThenSayTheConnectionIsNotReady) {
  // Never started, so its supervisor has no connection to offer.
  sidecar::testing::ScriptedAgentService idle;
  const platform::App app = app_with(idle.supervisor());
  // If the connection were checked first, each of these would say that it is not ready instead.
  for (const auto& c : refused_before_sending())
    EXPECT_EQ(answer_of(app, c.command, c.args), error_text(c.error)) << c.command;
  // Arguments that pass the checks get as far as the connection and fail there, for a list, an
  // action and a save alike.
  constexpr std::string_view kNotReady = "Sidecar connection is not ready.";
  EXPECT_EQ(answer_of(app, "list_project_creation_requests", "{}"), error_text(kNotReady));
  EXPECT_EQ(answer_of(app, "cancel_project_creation_request", R"({"requestId":"r1"})"),
            error_text(kNotReady));
  EXPECT_EQ(
      answer_of(app, "save_project_delivery_settings", R"({"projectId":"p","directory":"d"})"),
      error_text(kNotReady));
}

// Each scopeId from a to g selects one reply, and a list is either shown whole or replaced by an
// error. None is shown in part.
TEST_F(CreationCommands, ListRepliesAreCheckedAsAWhole) {
  const std::string two = "[" + wire("r1") + "," + wire("r2") + "]";
  // A "raw" reply is sent as the exact text given, which is needed for trailing text and repeated
  // members. Wrapping the text in Json and dumping it turns it into a string literal, so its
  // quotes and newlines survive inside the routes document.
  service.routes(R"([
    {"method":"GET","path":"/project-creation-requests?scopeId=a","status":200,
     "raw":)" + Json(R"({"count":2,"status":"listed","requests":)" + two + "}\n").dump() +
                 R"(},
    {"method":"GET","path":"/project-creation-requests?scopeId=b","status":200,
     "body":{"status":"listed","requests":)" +
                 two + R"(,"count":3}},
    {"method":"GET","path":"/project-creation-requests?scopeId=c","status":200,
     "raw":)" + Json(R"({"status":"listed","requests":[],"count":0} {})").dump() +
                 R"(},
    {"method":"GET","path":"/project-creation-requests?scopeId=d","status":200,
     "raw":)" + Json(R"({"status":"listed","requests":[],"count":0,"count":0})").dump() +
                 R"(},
    {"method":"GET","path":"/project-creation-requests?scopeId=e","status":500,"raw":""},
    {"method":"GET","path":"/project-creation-requests?scopeId=f","status":409,"body":{"message":" "}},
    {"method":"GET","path":"/project-creation-requests?scopeId=g","status":404,
     "body":{"error":"unknown_scope","message":"No such thread."}}
  ])");
  // Reply a has its members in another order and ends in a newline; neither prevents it from being
  // read.
  const std::string listed = answer("list_project_creation_requests", R"({"scopeId":"a"})");
  const Json result = Json::parse(listed);
  EXPECT_EQ(result["status"], "listed");
  EXPECT_EQ(result["count"], 2);
  ASSERT_EQ(result["requests"].size(), 2u);
  EXPECT_EQ(result["requests"][1]["requestId"], "r2");
  // The name is lifted out of intent, and intent itself does not reach the page.
  EXPECT_EQ(result["requests"][0]["projectName"], "Atlas");
  EXPECT_FALSE(result["requests"][0].contains("intent"));

  // Two requests with a count of 3: readable, but inconsistent.
  EXPECT_EQ(answer("list_project_creation_requests", R"({"scopeId":"b"})"),
            error_text("Caldermoss received an inconsistent project request list."));
  // Reply c has a second value after the first. Reply d gives count twice, and is refused although
  // both values are 0.
  for (const char* id : {"c", "d"}) {
    EXPECT_EQ(answer("list_project_creation_requests", std::string(R"({"scopeId":")") + id + "\"}"),
              error_text(kUnreadable))
        << id;
  }
  // With an empty body there is no message to show, so the status code and its reason are used.
  EXPECT_EQ(answer("list_project_creation_requests", R"({"scopeId":"e"})"),
            error_text("sidecar request returned 500 Internal Server Error"));
  // A message of only blanks is treated like no message at all.
  EXPECT_EQ(answer("list_project_creation_requests", R"({"scopeId":"f"})"),
            error_text("sidecar request returned 409 Conflict"));
  // When the service does give a message, it is shown in place of both its error code and the HTTP
  // status.
  EXPECT_EQ(answer("list_project_creation_requests", R"({"scopeId":"g"})"),
            error_text("No such thread."));
}

// The reply's request must have the id the command acted on and a status that fits the outcome
// claimed. Otherwise the page gets an error, so it cannot apply a result to the wrong request.
TEST_F(CreationCommands, AnActionReplyIsShownOnlyWhenItIsAboutTheRequestActedOn) {
  // Used both in the scripted reply and as the expected value, so the two stay equal.
  const std::string created =
      R"({"status":"created","projectId":"p1","displayName":"Atlas","message":"Created."})";
  // The ids keep the cases apart. For cancel, r1 is a proper reply, r2 is answered about r1, r3 is
  // still pending although the outcome says canceled, and r4 is not found.
  service.routes(
      R"([
    {"method":"POST","path":"/project-creation-requests/r1/cancel","status":200,
     "body":{"message":"Canceled.","request":)" +
      wire("r1", "canceled") + R"(,"status":"canceled"}},
    {"method":"POST","path":"/project-creation-requests/r2/cancel","status":200,
     "body":{"status":"canceled","request":)" +
      wire("r1", "canceled") + R"(,"message":"Canceled."}},
    {"method":"POST","path":"/project-creation-requests/r3/cancel","status":200,
     "body":{"status":"canceled","request":)" +
      wire("r3", "pending") + R"(,"message":"Canceled."}},
    {"method":"POST","path":"/project-creation-requests/r4/cancel","status":200,
     "body":{"status":"not_found","message":"No such request."}},
    {"method":"POST","path":"/project-creation-requests/r1/resolve","status":200,
     "body":{"status":"resolved","request":)" +
      wire("r1", "completed", "pending") + R"(,"projectCreation":)" + created +
      R"(,"message":"Created."}},
    {"method":"POST","path":"/project-creation-requests/r1/continue","status":200,
     "raw":)" +
      Json(R"({"status":"busy","message":"a","message":"b","request":)" + wire("r1") + "}").dump() +
      R"(},
    {"method":"POST","path":"/project-creation-requests/r2/continue","status":200,
     "body":{"status":"failed","request":)" +
      wire("r2", "failed") + R"(,"message":"Failed.",
             "retryable":true}}
  ])");
  // The id is trimmed before it is used, so " r1 " takes the r1 route and matches the r1 in the
  // reply.
  const std::string canceled = answer("cancel_project_creation_request", R"({"requestId":" r1 "})");
  // The page's form has its own order: status, request, message. The scripted body puts message
  // first, so the reply is rebuilt and not passed through as text.
  EXPECT_TRUE(canceled.starts_with(R"({"status":"canceled","request":{"requestId":"r1",)"))
      << canceled;
  EXPECT_TRUE(canceled.ends_with(R"("message":"Canceled."})")) << canceled;
  EXPECT_EQ(answer("cancel_project_creation_request", R"({"requestId":"r2"})"),
            error_text(kInconsistentResult))
      << "a reply about r1 to a cancel of r2";
  // The id matches here; it is the pending status that contradicts an outcome of canceled.
  EXPECT_EQ(answer("cancel_project_creation_request", R"({"requestId":"r3"})"),
            error_text(kInconsistentResult));
  // Not found comes without a request, so there is no id to compare. The page still gets the
  // member, as null.
  EXPECT_EQ(answer("cancel_project_creation_request", R"({"requestId":"r4"})"),
            R"({"status":"not_found","request":null,"message":"No such request."})");

  // A completed request whose continuation is still pending is a valid answer to resolve. The
  // created project is passed on beside it.
  const Json resolved =
      Json::parse(answer("resolve_project_creation_request", R"({"requestId":"r1"})"));
  EXPECT_EQ(resolved["status"], "resolved");
  EXPECT_EQ(resolved["projectCreation"], Json::parse(created));
  EXPECT_EQ(resolved["request"]["projectId"], "p1");

  // The message is given as "a" and then as "b". The reply is refused; neither value is picked.
  EXPECT_EQ(answer("continue_project_creation_request", R"({"requestId":"r1"})"),
            error_text(kUnreadable))
      << "a member given twice";
  // An outcome of failed is still a result and not an error: the page gets the request, the
  // message and the retryable flag, which comes last.
  const std::string failed = answer("continue_project_creation_request", R"({"requestId":"r2"})");
  EXPECT_TRUE(failed.ends_with(R"("message":"Failed.","retryable":true})")) << failed;
}

// Delivery replies are read into fixed records and written out again, so a reply that lacks a
// required member is refused and an absent optional one is filled in.
TEST_F(CreationCommands, DeliveryRepliesArePassedOnInTheirRecordsForm) {
  // Has 13 members and leaves out optional ones such as taskId, so that the retry below can show
  // them being filled in.
  const std::string delivery =
      R"({"deliveryId":"d1","projectId":"p1","resourceId":"r","deliveryRole":"primary_output",)"
      R"("displayName":"a","relativePath":"a","sha256":"x","byteSize":1,"status":"published",)"
      R"("retryable":false,"repositoryBackupStatus":"unknown","superseded":false,)"
      R"("acceptanceState":"accepted"})";
  // For the settings, p1 answers with a member of the wrong name, p2 gives directory twice and p3
  // is proper. For the lists, p1 ends in blank lines and p2 has a second value after the first.
  service.routes(R"([
    {"method":"POST","path":"/projects/p1/deliveries/d1/open","status":200,
     "body":{"opened":false,"revealed":false}},
    {"method":"POST","path":"/projects/p1/deliveries/d1/reveal","status":404,
     "body":{"error":"missing_file","message":"The file is gone."}},
    {"method":"POST","path":"/projects/p1/deliveries/d1/retry","status":200,"body":)" +
                 delivery + R"(},
    {"method":"POST","path":"/projects/p1/deliveries/export","status":200,
     "body":{"exported":true,"fileName":"p1.zip"}},
    {"method":"PUT","path":"/projects/p1/delivery-settings","status":200,"body":{"folder":"x"}},
    {"method":"PUT","path":"/projects/p2/delivery-settings","status":200,
     "raw":"{\"directory\":\"a\",\"directory\":\"b\"}"},
    {"method":"PUT","path":"/projects/p3/delivery-settings","status":200,"body":{"directory":"b"}},
    {"method":"GET","path":"/projects/p1/deliveries","status":200,
     "raw":)" + Json(R"({"deliveries":[)" + delivery + "]}\n \n").dump() +
                 R"(},
    {"method":"GET","path":"/projects/p2/deliveries","status":200,
     "raw":)" + Json(R"({"deliveries":[]}[])").dump() +
                 R"(}
  ])");
  const std::string pd = R"({"projectId":"p1","deliveryId":"d1"})";
  // Both flags false is a valid answer and reaches the page as a result, leaving it to the page to
  // act on.
  EXPECT_EQ(answer("open_project_delivery", pd), R"({"opened":false,"revealed":false})");
  // The service's message is shown for an HTTP error here too, in place of missing_file.
  EXPECT_EQ(answer("reveal_project_delivery", pd), error_text("The file is gone."));
  const Json retried = Json::parse(answer("retry_project_delivery", pd));
  // The 13 members sent become 21, and taskId, which was not sent, is null.
  EXPECT_EQ(retried.size(), 21u);
  EXPECT_EQ(retried["taskId"], nullptr);
  EXPECT_EQ(answer("export_project_deliveries", R"({"projectId":"p1"})"),
            R"({"exported":true,"fileName":"p1.zip"})");
  // A status of 200 is not enough: the reply has folder but no directory, so it cannot be read as
  // settings.
  EXPECT_EQ(answer("save_project_delivery_settings", R"({"projectId":"p1","directory":"d"})"),
            error_text(kUnreadable));
  EXPECT_EQ(answer("save_project_delivery_settings", R"({"projectId":"p2","directory":"d"})"),
            error_text(kUnreadable))
      << "a member given twice";
  // The page gets the directory the service reports, "b", and not the "d" that it asked to save.
  EXPECT_EQ(answer("save_project_delivery_settings", R"({"projectId":"p3","directory":"d"})"),
            R"({"directory":"b"})");
  // White space after the value, here a newline, a space and another newline, does not make a
  // reply unreadable.
  const Json listed = Json::parse(answer("list_project_deliveries", R"({"projectId":"p1"})"));
  ASSERT_EQ(listed["deliveries"].size(), 1u);
  EXPECT_EQ(listed["deliveries"][0]["acceptanceState"], "accepted");
  // An extra [] after the value does, even though the first value would be a valid empty list on
  // its own.
  EXPECT_EQ(answer("list_project_deliveries", R"({"projectId":"p2"})"), error_text(kUnreadable));
}

}  // namespace
}  // namespace caldermoss::project_creation
