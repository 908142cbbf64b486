// The agent bundle views and the skill dependency repair called as the page calls them, against
// the development agent service: the views always answer with a record, the repair answers with
// the agent service's reply or an error.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agents/bundles/commands/bindings.hpp"
#include "bound_commands/bound_commands.hpp"
#include "framework/app.hpp"
#include "generated_context/context.hpp"
#include "scripted_agent_service.hpp"

namespace caldermoss::agent_bundles {
namespace {

using Json = json::Value;

// The views carry this text in `lastError`, while the repair returns it as its error.
constexpr std::string_view kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

// Builds an app around the given supervisor, so that the commands under test use the same
// connection as the scripted service. The supervisor is registered before `build`, which takes
// over the context.
platform::App app_with(const std::shared_ptr<sidecar::SidecarSupervisor>& supervisor) {
  auto context = generated_context::create_context();
  EXPECT_TRUE(context.has_value());
  platform::Builder builder;
  builder.manage(supervisor);
  auto app = builder.build(std::move(*context));
  EXPECT_TRUE(app.has_value());
  return std::move(*app);
}

struct View {
  const char* command;
  const char* method;
  const char* path;
};

// The order matters: the views are called in this order, and the requests are later matched to it
// by position. `reply_to` also looks up the method and path here by command name.
const std::vector<View> kViews = {
    {"get_agent_instruction_bundle_status", "GET", "/agent-bundles/status"},
    {"get_agent_bundle_migration_audit", "GET", "/agent-bundles/migration-audit"},
    {"get_agent_prompt_renderer_status", "GET", "/agent-bundles/prompt-renderer/status"},
    {"get_agent_run_context_materializer_status", "GET",
     "/agent-bundles/run-context-materializer/status"},
    {"run_agent_run_context_materializer_smoke_check", "POST",
     "/agent-bundles/run-context-materializer/smoke-check"},
};

class AgentBundleCommands : public ::testing::Test {
 protected:
  command_binding::Reply call(std::string_view command, const std::string& args = "{}") {
    // Arguments are given as JSON text and parsed here, so a test can choose their order and types
    // freely, such as a string where a boolean belongs.
    return test_support::call_bound(*app_, commands::bindings(), command, Json::parse(args));
  }
  std::string answer(std::string_view command, const std::string& args = "{}") {
    auto r = call(command, args);
    // Turns either outcome into text. The error is dumped as JSON, so an error string shows up in
    // quotes after the word `error`.
    return r ? r->dump() : "error " + r.error().dump();
  }
  // The view's reply, which is never an error.
  Json view(std::string_view command) {
    auto r = call(command);
    EXPECT_TRUE(r.has_value()) << command;
    // On an error the expectation has already failed; the empty value lets the caller's
    // comparisons go on and report as well.
    return r ? *r : Json();
  }
  void routes(const std::string& json) { service.routes(json); }
  // What reached the agent service's bundle routes; the supervisor's own requests aside.
  std::vector<nlohmann::json> sent() const {
    auto requests = test_support::application_requests(service.requests());
    // Keeps the requests under `/agent-bundles/`, so that counts and positions in the tests depend
    // on the commands alone.
    std::erase_if(requests, [](const nlohmann::json& r) {
      return !r["path"].get<std::string>().starts_with("/agent-bundles/");
    });
    return requests;
  }

  // Must stay declared before `app_`, whose initializer calls `service.supervisor()`. Members are
  // built in order of declaration and destroyed in reverse, so the app also goes first.
  sidecar::testing::ScriptedAgentService service;
  std::optional<platform::App> app_{app_with(service.supervisor())};
};

TEST_F(AgentBundleCommands, ViewsFallBackToTheirUnavailableRecordWithTheFailure) {
  // Runs before `start_healthy`, while there is no connection to send anything over.
  for (const auto& v : kViews) {
    const Json reply = view(v.command);
    EXPECT_EQ(reply["status"], "unavailable") << v.command;
    EXPECT_EQ(reply["lastError"], "Sidecar connection is not ready.") << v.command;
  }
  // One record is compared in full to fix its shape: counts are 0, lists are empty, and unknown
  // values are written as null instead of being left out.
  EXPECT_EQ(view("get_agent_bundle_migration_audit").dump(),
            R"({"status":"unavailable","sourceRoot":null,"hostedCount":0,)"
            R"("forvaleBundleCount":0,"migratedCount":0,"redesignedCount":0,"deferredCount":0,)"
            R"("droppedCount":0,"missingCount":0,"items":[],"validationErrors":[],)"
            R"("lastAuditedAt":null,"lastError":"Sidecar connection is not ready."})");

  ASSERT_TRUE(service.start_healthy());
  struct Failure {
    std::string route;  // the members after method and path
    std::string last_error;
  };
  // A message from the service is used word for word, trailing space included, but a blank one or
  // a body that is not JSON gives way to the status line. With status 200, an object without the
  // required members, an empty body and two documents in one body are all unreadable.
  const std::vector<Failure> failures = {
      {R"("status":404,"body":{"error":"not_found","message":" "})",
       "sidecar request returned 404 Not Found"},
      {R"("status":503,"raw":"down")", "sidecar request returned 503 Service Unavailable"},
      {R"("status":500,"body":{"error":"x","message":"Bundles are loading. "})",
       "Bundles are loading. "},
      {R"("status":200,"body":{})", std::string(kUnreadable)},
      {R"("status":200,"raw":"")", std::string(kUnreadable)},
      {R"("status":200,"raw":"{} {}")", std::string(kUnreadable)},
  };
  auto every_view_fails = [&](const Failure& f) {
    std::string script = "[";
    for (const auto& v : kViews) {
      // Doubled braces are literal ones to fmt. The script starts as "[", so its size is 1 for the
      // first route and no comma is written; later routes get one.
      script += fmt::format(R"({}{{"method":"{}","path":"{}",{}}})", script.size() > 1 ? "," : "",
                            v.method, v.path, f.route);
    }
    routes(script + "]");
    for (const auto& v : kViews) {
      const Json reply = view(v.command);
      EXPECT_EQ(reply["status"], "unavailable") << v.command << " " << f.route;
      EXPECT_EQ(reply["lastError"], f.last_error) << v.command << " " << f.route;
    }
  };
  for (const auto& f : failures)
    every_view_fails(f);
  // Each view asked once per script; the smoke check with the empty object as JSON, the others
  // with no body.
  const auto requests = sent();
  // Six failures times five views make 30 requests. A count that is off would also shift the
  // pairing below, so the test stops here if it differs.
  ASSERT_EQ(requests.size(), failures.size() * kViews.size()) << nlohmann::json(requests).dump();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Requests arrive in rounds of five. Index 7, for example, is 7 % 5 = 2, the prompt renderer
    // view in the second round.
    const auto& v = kViews[i % kViews.size()];
    EXPECT_EQ(requests[i]["method"], v.method);
    EXPECT_EQ(requests[i]["path"], v.path);
    const bool smoke = std::string_view(v.method) == "POST";
    // The smoke check is a POST and sends "{}" even though it has no arguments; the GET views must
    // send an empty body.
    EXPECT_EQ(requests[i]["body"], smoke ? "{}" : "");
    if (smoke) {
      EXPECT_EQ(requests[i]["headers"].value("Content-Type", ""), "application/json");
    }
  }

  // A connection that closes unanswered. (The HTTP client may send such a request a second time
  // on a fresh connection, so the requests are not counted here.)
  every_view_fails({R"("status":200,"drop":true)", "Caldermoss is reconnecting automatically."});
}

TEST_F(AgentBundleCommands, AViewThatSaysItselfUnavailableIsPassedOnAsItCame) {
  ASSERT_TRUE(service.start_healthy());
  // The directory name, the skill index path and the error text are ones the service chose, so a
  // record built locally in place of the reply would be noticed.
  routes(R"([{"method":"GET","path":"/agent-bundles/run-context-materializer/status",
    "status":200,"body":{"status":"unavailable","contextDirectoryName":"elsewhere",
    "skillIndexPath":"elsewhere/i.md","supportedProviders":[],"fileProcessorCodexReady":true,
    "fileProcessorClaudeReady":false,"validationErrors":[],"lastError":"its own words"}}])");
  // The reply had no `lastMaterializedAt`, which is therefore written as null; the other members
  // come back with the values they were sent with.
  EXPECT_EQ(view("get_agent_run_context_materializer_status").dump(),
            R"({"status":"unavailable","contextDirectoryName":"elsewhere",)"
            R"("skillIndexPath":"elsewhere/i.md","supportedProviders":[],)"
            R"("fileProcessorCodexReady":true,"fileProcessorClaudeReady":false,)"
            R"("validationErrors":[],"lastMaterializedAt":null,"lastError":"its own words"})");
}

// A bundle status whose skill registry and one skill's readiness are given as raw text.
std::string bundle_status_text(const std::string& registry, const std::string& readiness,
                               const std::string& extra = "") {
  // `extra` lands inside the bundle, after the list of skill summaries is closed, and has to bring
  // its own leading comma. `registry` and `readiness` are placed unparsed, so they may repeat
  // names.
  return R"({"status":"ready","bundleCount":1,"skillCount":1,"invalidCount":0,)"
         R"("fileProcessorReady":true,"planningAgentReady":true,"pmChatReady":true,)"
         R"("voiceBundleReady":true,"skillRegistry":)" +
         registry +
         R"(,"bundles":[{"name":"fp","displayName":"FP","profile":"cli_agent","localTargets":[],)"
         R"("assignable":true,"isDefault":true,"toolRefs":[],"skillRefs":[],"skillCount":1,)"
         R"("outputContract":{"kind":"conversation","finalToolRef":"done"},)"
         R"("skillSummaries":[{"ref":"r","skillId":"s","namespace":"codex","title":"T",)"
         R"("description":"D","providerCompatibility":[],"requiredToolRefs":[],)"
         R"("dependencyReadiness":)" +
         readiness + "}]" + extra + R"(}],"skills":[],"validationErrors":[]})";
}

TEST_F(AgentBundleCommands, ANameRepeatedInsideAFreeFormValueKeepsItsLastValueOnly) {
  ASSERT_TRUE(service.start_healthy());
  auto status_for = [&](const std::string& text) {
    // Dumping the text as a JSON string escapes it for the script, which keeps repeated names in
    // the reply exactly as written.
    routes(R"([{"method":"GET","path":"/agent-bundles/status","status":200,"raw":)" +
           Json(text).dump() + "}]");
    return view("get_agent_instruction_bundle_status");
  };
  // Repeats sit at different depths of the free-form values: `k` goes from 1 to 2, `q` from 0 to
  // null inside an array, and the readiness status from "x" to "ready".
  const Json accepted = status_for(bundle_status_text(
      R"({"z":{"k":1,"k":2},"a":[{"q":0,"q":null}]})", R"({"status":"x","status":"ready"})"));
  ASSERT_EQ(accepted["status"], "ready") << accepted.dump();
  // Free-form objects come back with sorted names, so `a` precedes `z` although it was sent after
  // it.
  EXPECT_EQ(accepted["skillRegistry"].dump(), R"({"a":[{"q":null}],"z":{"k":2}})");
  EXPECT_EQ(accepted["bundles"][0]["skillSummaries"][0]["dependencyReadiness"].dump(),
            R"({"status":"ready"})");
  // `outputContract` is a record and not a free-form value: `kind` stays ahead of `finalToolRef`,
  // where sorting would have swapped them.
  EXPECT_EQ(accepted["bundles"][0]["outputContract"].dump(),
            R"({"kind":"conversation","finalToolRef":"done"})");

  // The same repeat in the records themselves rejects the reply.
  std::string twice = bundle_status_text("{}", "null");
  // Position 1 is just behind the opening brace, so `bundleCount` is now given as 2 and later as
  // 1.
  twice.insert(1, R"("bundleCount":2,)");
  EXPECT_EQ(status_for(twice)["lastError"], kUnreadable);
  // The repeat is one level down, in the bundle, and both values are 1. Agreement does not help: a
  // record's member may be given once.
  EXPECT_EQ(status_for(bundle_status_text("{}", "null", R"(,"skillCount":1)"))["lastError"],
            kUnreadable);
  // A member that no record names keeps its last value, and is dropped, wherever it stands.
  std::string skipped = bundle_status_text("{}", "null", R"(,"note":1,"note":{"k":1,"k":2})");
  // `later` is first a list holding a repeat and then 0, at the top level, while `note` does the
  // reverse inside the bundle.
  skipped.insert(1, R"("later":[{"a":1,"a":2}],"later":0,)");
  const Json read = status_for(skipped);
  EXPECT_EQ(read["status"], "ready") << read.dump();
  EXPECT_FALSE(read.contains("later"));
  EXPECT_FALSE(read["bundles"][0].contains("note"));
}

// A view's reply as text, with the place of a nested record of it, and a member of each of the
// two that is its own.
struct ViewReply {
  const char* command;
  std::string text;
  std::string nested;      // the text that opens a nested record, `{` first
  std::string own;         // a member of the view's record, with its comma
  std::string nested_own;  // a member of the nested record, with its comma
};

// `text` with `top` placed first in the outermost object and `inside` first in the nested one.
std::string placed(const ViewReply& v, const std::string& top, const std::string& inside) {
  std::string text = v.text;
  // Finds the first match, so `nested` must not occur earlier in the text than the record it is
  // meant to open.
  const auto at = text.find(v.nested);
  EXPECT_NE(at, std::string::npos) << v.command;
  // The nested insertion goes first, at a place counted in the unchanged text. Inserting `top`
  // before it would move everything behind position 1 and make `at` point to the wrong spot.
  text.insert(at + 1, inside);
  return text.insert(1, top);
}

TEST_F(AgentBundleCommands, EveryViewReadsARepeatedNameByTheOneRule) {
  ASSERT_TRUE(service.start_healthy());
  std::string status = bundle_status_text("{}", "null");
  // The text ends in `]}`, so two characters from the end is the place just before the bracket.
  // This puts one entry into `validationErrors`, which serves as the nested record for this view.
  status.insert(status.size() - 2, R"({"filePath":"f","fieldName":"n","message":"m"})");
  // The members to repeat are chosen both ways: some equal the value in the text, such as
  // `hostedCount` 1, and others differ, such as `rolledBack` true against false. For the prompt
  // renderer the nested record is two levels down, the `outputContract` of a plan.
  const std::vector<ViewReply> replies = {
      {"get_agent_instruction_bundle_status", status, R"({"filePath")", R"("status":"ready",)",
       R"("message":"m",)"},
      {"get_agent_bundle_migration_audit",
       R"({"status":"ready","hostedCount":1,"forvaleBundleCount":1,"migratedCount":1,)"
       R"("redesignedCount":0,"deferredCount":0,"droppedCount":0,"missingCount":0,)"
       R"("items":[{"hostedName":"h","hostedDisplayName":"H","classification":"migrated",)"
       R"("localTargets":["codex_cli"]}],"validationErrors":[]})",
       R"({"hostedName")", R"("hostedCount":1,)", R"("classification":"migrated",)"},
      {"get_agent_prompt_renderer_status",
       R"({"status":"ready","promptPlanCount":1,"fileProcessorCodexReady":true,)"
       R"("fileProcessorClaudeReady":false,"plans":[{"bundleName":"b","provider":"codex_cli",)"
       R"("status":"ready","instructionDelivery":"i","skillDelivery":"s",)"
       R"("contextDirectoryName":"c","skillIndexPath":"c/i.md","sectionTitles":[],)"
       R"("toolRefs":[],"skillRefs":[],"outputContract":{"kind":"unstructured"},)"
       R"("includesMcpGuidance":false,"includesFinalizationRule":true}],"validationErrors":[]})",
       R"({"kind")", R"("plans":[],)", R"("kind":"conversation",)"},
      {"get_agent_run_context_materializer_status",
       R"({"status":"ready","contextDirectoryName":"c","skillIndexPath":"c/i.md",)"
       R"("supportedProviders":["codex_cli"],"fileProcessorCodexReady":true,)"
       R"("fileProcessorClaudeReady":true,"validationErrors":[{"bundleName":"b","message":"m"}]})",
       R"({"bundleName")", R"("supportedProviders":[],)", R"("message":"x",)"},
      {"run_agent_run_context_materializer_smoke_check",
       R"({"status":"passed","contextDirectoryName":"c","skillIndexPath":"c/i.md",)"
       R"("providerResults":[{"provider":"codex_cli","bundleName":"b","status":"materialized",)"
       R"("contextDirectoryName":"c","skillIndexPath":"c/i.md","generatedRelativePaths":[],)"
       R"("generatedFileCount":0,"skillRefs":[],"toolRefs":[],"rolledBack":false,)"
       R"("auditEventIds":[]}],"generatedFileCount":0})",
       R"({"provider")", R"("generatedFileCount":0,)", R"("rolledBack":true,)"},
  };
  // Values that repeat a name somewhere inside, held by members that no record names.
  const std::vector<std::string> shapes = {
      R"({"x":1,"x":0})",
      R"({"a":{"x":1,"x":2}})",
      R"({"a":{"x":1,"x":2},"a":3})",
      R"([{"x":1,"x":2},{"y":[{"z":1,"z":2}]}])",
      R"({"status":"q","name":"n","status":"r"})",
      R"({"b":{"c":{"d":1,"d":2}},"b":{"c":{"d":3}},"a":1,"a":2})",
      R"({"u":1,"u":2,"x":{"y":1,"y":2},"x":0,"w":[{"v":1,"v":2}]})",
  };
  const auto reply_to = [&](const std::string& command, const std::string& text) {
    // The search result is dereferenced directly, so `command` has to be one of those in `kViews`.
    const auto& v =
        *std::ranges::find_if(kViews, [&](const View& view) { return view.command == command; });
    routes(fmt::format(R"([{{"method":"{}","path":"{}","status":200,"raw":{}}}])", v.method, v.path,
                       Json(text).dump()));
    return view(command);
  };
  for (const auto& v : replies) {
    // The reply without additions is the yardstick for the shapes below.
    const Json plain = reply_to(v.command, v.text);
    // Without this check, two unavailable records would compare equal below and the test would
    // pass without anything having been read.
    ASSERT_EQ(plain["lastError"], nullptr) << v.command << " " << plain.dump();
    // A member that no record names, given twice, and holding repeats, at the top and inside a
    // nested record: it is read past and dropped, and the rest is read as it came.
    for (const auto& shape : shapes) {
      // Uses the shape for both values of `extra`, so the repeats occur in the value that is
      // replaced and in the one that replaces it. The shape is an argument to fmt, so its braces
      // are taken literally.
      const std::string twice = fmt::format(R"("extra":{},"extra":{},)", shape, shape);
      // Compares whole dumps: besides being accepted, the reply must give the same record, without
      // `extra` and with no other member changed. The shape with `status` and `name` checks that
      // names inside a skipped value are not taken for the record's own.
      EXPECT_EQ(reply_to(v.command, placed(v, twice, twice)).dump(), plain.dump())
          << v.command << " " << shape;
    }
    // A member of a record given twice makes the reply unreadable, also when the two agree and
    // when a replaced member with a repeat inside it comes after.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {v.own, ""},
        {"", v.nested_own},
        {v.own + R"("later":{"y":1,"y":2},"later":0,)", ""},
        {"", v.nested_own + R"("later":{"y":1,"y":2},"later":0,)"},
    };
    for (const auto& [top, inside] : refused) {
      // For the audit view and the first case, the text now opens with
      // `{"hostedCount":1,"status":"ready","hostedCount":1,` and must be refused although both
      // counts agree.
      const std::string text = placed(v, top, inside);
      const Json refused_view = reply_to(v.command, text);
      EXPECT_EQ(refused_view["status"], "unavailable") << text;
      EXPECT_EQ(refused_view["lastError"], kUnreadable) << text;
    }
  }
}

TEST_F(AgentBundleCommands, TheRepairIsForwardedAsGivenAndItsReplyPassedOn) {
  // Unlike the views, the repair has no record to fall back on, so without a connection it returns
  // an error.
  EXPECT_EQ(answer("repair_agent_skill_dependency",
                   R"({"skillRef":"r","dependencyId":"d","approved":true})"),
            R"(error "Sidecar connection is not ready.")");
  ASSERT_TRUE(service.start_healthy());
  // The five routes share one path. The first four answer once each, in order, and the last closes
  // the connection unanswered, so the calls below must keep this order.
  routes(R"([
    {"method":"POST","path":"/agent-bundles/dependencies/repair","status":200,"times":1,
     "raw":"{\"b\":1,\"a\":{\"d\":1,\"c\":2},\"b\":3}"},
    {"method":"POST","path":"/agent-bundles/dependencies/repair","status":200,"times":1,
     "body":{}},
    {"method":"POST","path":"/agent-bundles/dependencies/repair","status":204,"times":1,
     "raw":""},
    {"method":"POST","path":"/agent-bundles/dependencies/repair","status":422,"times":1,
     "body":{"error":"not_repairable","message":"This dependency needs a manual install."}},
    {"method":"POST","path":"/agent-bundles/dependencies/repair","status":200,"drop":true}
  ])");
  // The reply is passed on as free-form JSON: the repeated `b` keeps its last value, 3, and names
  // are sorted at both levels.
  EXPECT_EQ(answer("repair_agent_skill_dependency",
                   R"({"skillRef":"forvale/pdf","dependencyId":"poppler","approved":true})"),
            R"({"a":{"c":2,"d":1},"b":3})");
  // Blank and padded values and a refused approval are forwarded as given; the command does not
  // judge them. The empty object in reply counts as a good answer.
  EXPECT_EQ(answer("repair_agent_skill_dependency",
                   R"({"approved":false,"dependencyId":"","skillRef":" spaced "})"),
            "{}");
  // A 204 is a success status, but its empty body holds no JSON, so the repair reports an
  // unreadable reply.
  EXPECT_EQ(answer("repair_agent_skill_dependency",
                   R"({"skillRef":"r","dependencyId":"d","approved":true})"),
            "error " + Json(kUnreadable).dump());
  EXPECT_EQ(answer("repair_agent_skill_dependency",
                   R"({"skillRef":"r","dependencyId":"d","approved":true})"),
            R"(error "This dependency needs a manual install.")");
  // The wrong type is caught before sending, which leaves the last route unused for the call at
  // the end.
  EXPECT_EQ(answer("repair_agent_skill_dependency",
                   R"({"skillRef":"r","dependencyId":"d","approved":"yes"})"),
            R"(error "invalid args `approved` for command `repair_agent_skill_dependency`: )"
            R"(expected a boolean")");

  const auto requests = sent();
  // Five calls were made since the start and one was refused for its argument, which leaves four.
  // This is counted before the dropped connection, where the client may send a request twice.
  ASSERT_EQ(requests.size(), 4u) << nlohmann::json(requests).dump();
  EXPECT_EQ(requests[0]["body"],
            R"({"skillRef":"forvale/pdf","dependencyId":"poppler","approved":true})");
  // The call gave `approved` first, yet the body has the fixed order `skillRef`, `dependencyId`,
  // `approved`. The spaces and the empty string arrive unchanged.
  EXPECT_EQ(requests[1]["body"], R"({"skillRef":" spaced ","dependencyId":"","approved":false})");
  EXPECT_EQ(requests[1]["headers"].value("Content-Type", ""), "application/json");

  // Meets the route that drops the connection. The error is the same text the views put in
  // `lastError` for that failure.
  EXPECT_EQ(answer("repair_agent_skill_dependency",
                   R"({"skillRef":"r","dependencyId":"d","approved":true})"),
            R"(error "Caldermoss is reconnecting automatically.")");
}

}  // namespace
}  // namespace caldermoss::agent_bundles
