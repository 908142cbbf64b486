// The file-processor and file-tool commands against the development agent service.

#include "resources/file_processor/commands/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "bound_commands/bound_commands.hpp"
#include "generated_context/context.hpp"
#include "resources/file_processor/file_tools/file_tools.hpp"

namespace caldermoss::file_processor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Calls the file-processor and file-tool commands on an application object built for the test and
// compares their replies and requests with exact JSON. call() sets everything up on first use, so
// a test only scripts its routes, or calls never_started() to go without a service. Two ways of
// failing run through the tests: status commands and the processor smoke check still succeed, with
// an `unavailable` record and the reason in `lastError`, while run commands and the metadata tool
// check return an error. The metadata tool check is the longest path, four requests that each use
// ids from earlier replies.
constexpr std::string_view kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";
constexpr std::string_view kNotReady = "Sidecar connection is not ready.";
// For a connection lost while a request was out, which the routes marked `drop` bring about;
// `kNotReady` is for having no connection to begin with.
constexpr std::string_view kReconnecting = "Caldermoss is reconnecting automatically.";

// Takes `base` by value, so the caller's record stays as it was. In a merge patch a null removes
// the key and an array is replaced whole, so `{"status":"busy"}` changes that one member.
json patched(json base, const json& changes) {
  base.merge_patch(changes);
  return base;
}

// A run record as the service sends it. `extra` is not part of what the page gets, and its absence
// from the reply shows that the record is rewritten and not passed through.
json run(std::string id = "r1") {
  return {{"runId", id},
          {"provider", "codex_cli"},
          {"status", "queued"},
          {"contextDirectoryName", "ctx"},
          {"skillIndexPath", "s"},
          {"metadataSummary", {{"tagCount", 0}}},
          {"events", json::array()},
          {"extra", true}};
}

class FileProcessorCommands : public caldermoss::testing::SidecarFixture {
 protected:
  // Builds on first use and then keeps the same application for the rest of the test. The
  // supervisor has to exist before the builder takes it over, and one that is already set is left
  // alone, so never_started() must come before the first call.
  command_binding::Reply call(std::string_view command, const ordered_json& args = {}) {
    if (!supervisor)
      start_sidecar();
    if (!app) {
      platform::Builder builder;
      builder.manage(supervisor);
      app.emplace(*builder.build(*generated_context::create_context()));
      // Both sets of bindings go into one list, so either kind of command can be called by name.
      for (auto b : commands::bindings())
        bindings.push_back(b);
      for (auto b : file_tools::bindings())
        bindings.push_back(b);
    }
    return test_support::call_bound(*app, bindings, command, args);
  }
  // A supervisor whose agent service never started: no connection to take.
  void never_started() {
    // Leaves `supervisor` set but not started; call() then finds it and does not start a service.
    sidecar::SupervisorConfig config;
    config.runtime = runtime;
    config.app_data_dir = data_dir();
    supervisor = *sidecar::SidecarSupervisor::create(std::move(config));
  }
  // One string for each request, made of method, path and body with spaces between. A request
  // without a body therefore ends in a space, as in "GET /file-processor/runs/a%2Fb%3Fc ".
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& r : received())
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                    r["body"].get<std::string>());
    return out;
  }

  std::optional<platform::App> app;
  std::vector<command_binding::Binding> bindings;
};

// The two status commands answer with a full record even now, so the page can show it like any
// other. Launching a run and the metadata tool check have nothing to show and return the bare
// reason as an error.
TEST_F(FileProcessorCommands, WithoutAConnectionStatusesSayUnavailableAndRunsFail) {
  never_started();
  EXPECT_EQ(
      call("get_file_processor_status")->dump(),
      R"({"status":"unavailable","supportedFileFamilies":[],"activeRunCount":0,)"
      R"("maxConcurrentRuns":null,"providers":[],"lastError":"Sidecar connection is not ready."})");
  EXPECT_EQ(
      call("get_file_tool_status")->dump(),
      R"({"status":"unavailable","toolCount":0,"tools":[],"mcpBridge":{"enabled":false,)"
      R"("transport":"stdio","toolCount":0,"preflightStatus":"not_checked",)"
      R"("lastCheckedAt":null,"lastError":null},"lastError":"Sidecar connection is not ready."})");
  // The arguments are complete and valid, so the error can only be about the connection.
  auto launch =
      call("launch_file_processor_run",
           {{"provider", "codex_cli"}, {"projectId", "p"}, {"resourceId", "r"}, {"fileId", "f"}});
  EXPECT_EQ(launch.error(), kNotReady);
  EXPECT_EQ(call("run_file_metadata_tool_smoke_check").error(), kNotReady);
}

// The run id is encoded into one path segment, `a/b?c` as `a%2Fb%3Fc`, for both reading and
// cancelling. In the launch body the members come in a fixed order, `provider` first, though the
// arguments begin with `fileId`. An empty `projectId` is forwarded, and a provider given as an
// object is sent as its name.
TEST_F(FileProcessorCommands, RunsAreForwardedWithTheirBodiesAndOneSegmentIds) {
  routes(json::array({route("POST", "/file-processor/runs", 200, run()),
                      route("GET", "/file-processor/runs/a%2Fb%3Fc", 200, run("a/b?c")),
                      route("DELETE", "/file-processor/runs/a%2Fb%3Fc", 200, run("a/b?c"))}));
  auto launched = call("launch_file_processor_run", {{"fileId", "f"},
                                                     {"provider", {{"claude_code_cli", nullptr}}},
                                                     {"projectId", ""},
                                                     {"resourceId", "r"}});
  ASSERT_TRUE(launched) << launched.error().dump();
  EXPECT_EQ((*launched)["runId"], "r1");
  EXPECT_FALSE(launched->contains("extra"));
  EXPECT_EQ((*call("get_file_processor_run_record", {{"runId", "a/b?c"}}))["runId"], "a/b?c");
  EXPECT_TRUE(call("cancel_file_processor_run", {{"runId", "a/b?c"}}));
  // Compares the whole log, so it also fixes the order of the three requests and rules out extra
  // ones.
  EXPECT_EQ(
      bodies(),
      (std::vector<std::string>{
          R"(POST /file-processor/runs {"provider":"claude_code_cli","projectId":"","resourceId":"r","fileId":"f"})",
          "GET /file-processor/runs/a%2Fb%3Fc ", "DELETE /file-processor/runs/a%2Fb%3Fc "}));

  // `automatic` is not a provider a run can use. The count below stays at three, so it was refused
  // before sending.
  auto bad =
      call("launch_file_processor_run",
           {{"provider", "automatic"}, {"projectId", "p"}, {"resourceId", "r"}, {"fileId", "f"}});
  EXPECT_TRUE(bad.error().get<std::string>().starts_with("invalid args `provider`"));
  EXPECT_EQ(received().size(), 3u);
}

// A failure status gives the service's `message` when there is one with visible text, otherwise
// the status code and phrase. A successful status with a body that is not a run record is reported
// as unreadable.
TEST_F(FileProcessorCommands, RefusalsCarryTheServicesMessageOrTheStatus) {
  const std::string path = "/file-processor/runs/r1";
  struct Case {
    json route;
    std::string error;
  };
  // Replaces the JSON body with literal text. The page then gets the status line and never the
  // HTML.
  json not_json = route("GET", path, 404, nullptr);
  not_json.erase("body");
  not_json["raw"] = "<html>gone</html>";
  const Case cases[] = {
      {route("GET", path, 404, {{"message", "Run r1 is gone."}}), "Run r1 is gone."},
      {route("GET", path, 404, {{"message", " \t"}}), "sidecar request returned 404 Not Found"},
      {not_json, "sidecar request returned 404 Not Found"},
      {route("GET", path, 200, json::object()), std::string(kUnreadable)},
  };
  // Each pass replaces the routes, so the same path gives a different answer every time while the
  // application stays the same.
  for (const auto& c : cases) {
    routes(json::array({c.route}));
    EXPECT_EQ(call("get_file_processor_run_record", {{"runId", "r1"}}).error(), c.error)
        << c.route.dump();
  }
}

// A service that reports its own trouble, here `validation_failed`, is passed on as it is. Only a
// reply that cannot be read is replaced by the `unavailable` record.
TEST_F(FileProcessorCommands, StatusRepliesPassOrBecomeTheUnavailableRecord) {
  json status = {{"status", "validation_failed"},
                 {"supportedFileFamilies", {"text"}},
                 {"activeRunCount", 1},
                 {"providers", {{{"provider", "codex_cli"}, {"ready", false}, {"lastError", "x"}}}},
                 {"lastError", "bad key"},
                 {"unknown", 1}};
  routes(json::array({route("GET", "/file-processor/status", 200, status)}));
  // `maxConcurrentRuns` was not sent and becomes null, while the member `unknown` is dropped.
  EXPECT_EQ(call("get_file_processor_status")->dump(),
            R"({"status":"validation_failed","supportedFileFamilies":["text"],"activeRunCount":1,)"
            R"("maxConcurrentRuns":null,"providers":[{"provider":"codex_cli","ready":false,)"
            R"("lastError":"x"}],"lastError":"bad key"})");
  json no_providers = status;
  no_providers.erase("providers");
  // Three ways to be unreadable: a required member missing, a status outside the known set, and a
  // good record with more text after it.
  for (const json& bad :
       std::vector<json>{no_providers, patched(status, {{"status", "busy"}}), status}) {
    json r = route("GET", "/file-processor/status", 200, bad);
    // Only the last entry equals `status`, so it alone is sent as raw text with "{}" behind it;
    // the other two go out as normal bodies.
    if (bad == status) {
      r.erase("body");
      r["raw"] = status.dump() + "{}";
    }
    routes(json::array({r}));
    auto reply = call("get_file_processor_status");
    EXPECT_EQ((*reply)["status"], "unavailable");
    EXPECT_EQ((*reply)["lastError"], kUnreadable);
  }

  // The connection is cut instead of answered. The check still returns a record, and its
  // `provider` must come from the request, since there was no reply to take it from.
  json dropped = route("POST", "/file-processor/smoke-check", 200, nullptr);
  dropped["drop"] = true;
  routes(json::array({dropped}));
  EXPECT_EQ(call("run_file_processor_smoke_check", {{"provider", "claude_code_cli"}})->dump(),
            R"({"status":"unavailable","provider":"claude_code_cli","run":null,)"
            R"("lastError":"Caldermoss is reconnecting automatically."})");
  // A check that ran and failed is a readable answer too, and its run record comes along.
  routes(json::array({route("POST", "/file-processor/smoke-check", 200,
                            {{"status", "failed"}, {"provider", "codex_cli"}, {"run", run()}})}));
  auto checked = call("run_file_processor_smoke_check", {{"provider", "codex_cli"}});
  EXPECT_EQ((*checked)["status"], "failed");
  EXPECT_EQ((*checked)["run"]["runId"], "r1");
  EXPECT_EQ(bodies().back(), R"(POST /file-processor/smoke-check {"provider":"codex_cli"})");
}

// Besides the odd count, the tool has an unknown member `more`, and the optional `lastCheckedAt`
// and `lastError` are left out. The first test below expects the one dropped and the others filled
// in as null.
json tool_status() {
  return {{"status", "ready"},
          {"toolCount", 5},  // not the number of tools: passed on as it is
          {"tools",
           {{{"name", "submit_file_metadata"},
             {"title", "T"},
             {"description", "D"},
             {"surfaces", {"agent"}},
             {"permissionLevel", "write"},
             {"auditPolicy", "all"},
             {"inputSchemaVersion", "1"},
             {"more", 1}}}},
          {"mcpBridge",
           {{"enabled", true},
            {"transport", "stdio"},
            {"toolCount", 1},
            {"preflightStatus", "ready"}}}};
}

// A readable status goes through in a fixed member order. Anything else becomes the `unavailable`
// record, whose `lastError` is the service's own message for the 503 and the general unreadable
// text for the rest.
TEST_F(FileProcessorCommands, FileToolStatusIsPassedOnOrFallsBack) {
  routes(json::array({route("GET", "/tools/status", 200, tool_status())}));
  EXPECT_EQ(
      call("get_file_tool_status")->dump(),
      R"({"status":"ready","toolCount":5,"tools":[{"name":"submit_file_metadata","title":"T",)"
      R"("description":"D","surfaces":["agent"],"permissionLevel":"write","auditPolicy":"all",)"
      R"("inputSchemaVersion":"1"}],"mcpBridge":{"enabled":true,"transport":"stdio",)"
      R"("toolCount":1,"preflightStatus":"ready","lastCheckedAt":null,"lastError":null},)"
      R"("lastError":null})");

  json no_bridge = tool_status();
  no_bridge.erase("mcpBridge");
  json no_schema = tool_status();
  no_schema["tools"][0].erase("inputSchemaVersion");
  struct Case {
    json route;
    std::string reason;
  };
  // One fault for each entry: a failure status, a missing bridge, a tool lacking one member, a
  // negative count and an unknown status. A fault inside a single tool makes the whole reply
  // unreadable; the tool is not just skipped.
  const Case cases[] = {
      {route("GET", "/tools/status", 503, {{"message", "Tools are starting."}}),
       "Tools are starting."},
      {route("GET", "/tools/status", 200, no_bridge), std::string(kUnreadable)},
      {route("GET", "/tools/status", 200, no_schema), std::string(kUnreadable)},
      {route("GET", "/tools/status", 200, patched(tool_status(), {{"toolCount", -1}})),
       std::string(kUnreadable)},
      {route("GET", "/tools/status", 200, patched(tool_status(), {{"status", "busy"}})),
       std::string(kUnreadable)},
  };
  for (const auto& c : cases) {
    routes(json::array({c.route}));
    auto reply = call("get_file_tool_status");
    EXPECT_EQ((*reply)["status"], "unavailable") << c.route.dump();
    EXPECT_EQ((*reply)["lastError"], c.reason) << c.route.dump();
  }
}

// Here `toolName` differs from the tool being tested on purpose for the comparison: the check must
// report `submit_file_metadata`, not this name. `shortDescription` is left out of the summary and
// is expected back as null.
json submission(const char* status) {
  return {{"status", status},
          {"toolName", "other_name"},
          {"summary", {{"tagCount", 3}, {"confidence", 0.98}}},
          {"validationErrors", json::array()}};
}

// Both submissions go to the same path, so the first route is limited to one use and the next
// request falls through to the second. The order of the array is relied on elsewhere: the failure
// test changes entries by index, 0 for the project, 1 for the file and 2 for the first submission.
json smoke_routes(json first, json second) {
  using test_support::scripted_route;
  json r1 = scripted_route("POST", "/tools/submit-file-metadata", 200, std::move(first));
  r1["times"] = 1;
  return json::array(
      {scripted_route("POST", "/storage/diagnostics/project", 200, {{"projectId", "dp"}}),
       scripted_route("POST", "/storage/diagnostics/project-file", 200,
                      {{"resourceId", "dr"}, {"fileId", "df"}}),
       r1, scripted_route("POST", "/tools/submit-file-metadata", 200, std::move(second))});
}

// The check creates a project and a file, then submits the same metadata twice. It succeeds when
// the first is `accepted` and the second is `duplicate`.
TEST_F(FileProcessorCommands, MetadataToolSmokeCheckSubmitsTwiceAndWantsADuplicate) {
  routes(smoke_routes(submission("accepted"), submission("duplicate")));
  auto reply = call("run_file_metadata_tool_smoke_check");
  ASSERT_TRUE(reply) << reply.error().dump();
  const std::string run_id = (*reply)["runId"];
  const std::string_view prefix = "diagnostic-file-tool-run-";
  // Makes sure there is at least one character after the prefix, since the lines below look at the
  // digits there.
  ASSERT_TRUE(run_id.starts_with(prefix) && run_id.size() > prefix.size());
  EXPECT_EQ(run_id.find_first_not_of("0123456789", prefix.size()), std::string::npos);
  // A leading 0 would mean the value used for a clock set before the epoch.
  EXPECT_NE(run_id[prefix.size()], '0');
  std::vector<std::string> keys;
  // Collects the keys in the order the reply holds them, so the order is checked as well as the
  // names.
  for (auto it = reply->begin(); it != reply->end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"toolName", "projectId", "resourceId", "fileId",
                                            "runId", "accepted", "duplicateProtected",
                                            "firstSubmission", "duplicateSubmission"}));
  EXPECT_EQ((*reply)["toolName"], "submit_file_metadata");
  EXPECT_EQ((*reply)["projectId"], "dp");
  EXPECT_EQ((*reply)["fileId"], "df");
  EXPECT_EQ((*reply)["firstSubmission"]["summary"]["shortDescription"], nullptr);
  EXPECT_EQ((*reply)["duplicateSubmission"]["status"], "duplicate");

  // The run id depends on the clock, so it is taken from the reply and put into the expected text.
  // Using one string for both submissions shows that they are identical, which is what makes the
  // second a duplicate.
  const std::string submit =
      R"(POST /tools/submit-file-metadata {"fileId":"df","metadata":{"category":"documentation",)"
      R"("confidence":0.98,"description":"This diagnostic text file verifies the local )"
      R"(submit_file_metadata tool, persistence path, duplicate protection, and sanitized )"
      R"(renderer-facing diagnostics for Story 2.4.","keyEntities":["Caldermoss","Story 2.4"],)"
      R"("language":"en","processingNotes":"Created by the local diagnostics smoke check.",)"
      R"("shortDescription":"Story 2.4 file metadata tool smoke check","tags":["diagnostic",)"
      R"("metadata","story-2.4"]},"projectId":"dp","resourceId":"dr","runId":")" +
      run_id + R"("})";
  // Shows how the ids are handed on: `dp` from the first reply goes into the file request, and
  // `dr` and `df` from the second go into both submissions.
  EXPECT_EQ(
      bodies(),
      (std::vector<std::string>{
          R"(POST /storage/diagnostics/project {"name":"Story 2.4 file tool diagnostic project"})",
          R"(POST /storage/diagnostics/project-file {"contents":"Caldermoss file metadata tool smoke check.\n","fileName":"story-2.4-file-tool-smoke.txt","mimeType":"text/plain","projectId":"dp"})",
          submit, submit}));
}

// Each case breaks one step and counts the requests, which shows where the check stopped. An
// unreadable or refused reply ends it at once, but a wrong submission status is judged only after
// both submissions.
TEST_F(FileProcessorCommands, MetadataToolSmokeCheckStopsAtTheFirstFailure) {
  const std::string failed =
      "File metadata tool smoke check did not prove acceptance and duplicate protection.";
  json bad_summary = submission("accepted");
  bad_summary["summary"].erase("tagCount");
  json no_project = smoke_routes(submission("accepted"), submission("duplicate"));
  no_project[0]["body"] = json::object();
  json file_fails = smoke_routes(submission("accepted"), submission("duplicate"));
  file_fails[1] =
      route("POST", "/storage/diagnostics/project-file", 500, {{"message", "Disk is full."}});
  struct Case {
    const char* what;
    json routes;
    std::string error;
    std::size_t requests;
  };
  // The counts follow the four steps: a project without an id stops after 1, a refused file after
  // 2, an unreadable first submission after 3. With readable submissions all 4 are sent, even when
  // the first was already `rejected`.
  const Case cases[] = {
      {"no duplicate protection", smoke_routes(submission("accepted"), submission("accepted")),
       failed, 4},
      {"first already a duplicate", smoke_routes(submission("duplicate"), submission("duplicate")),
       failed, 4},
      {"first rejected", smoke_routes(submission("rejected"), submission("duplicate")), failed, 4},
      {"unreadable submission", smoke_routes(bad_summary, submission("duplicate")),
       std::string(kUnreadable), 3},
      {"project without id", no_project, std::string(kUnreadable), 1},
      {"file refused", file_fails, "Disk is full.", 2},
  };
  for (const auto& c : cases) {
    // Starts the request log afresh, otherwise the counts would add up over the cases and the
    // second would see 8 instead of 4.
    std::filesystem::remove(dir.path() / "log.jsonl");
    routes(c.routes);
    auto reply = call("run_file_metadata_tool_smoke_check");
    // Fatal, because error() may only be read from a reply that failed.
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error(), c.error) << c.what;
    EXPECT_EQ(received().size(), c.requests) << c.what;
  }
  json dropped = smoke_routes(submission("accepted"), submission("duplicate"));
  dropped[2]["drop"] = true;
  // Without the limit of one use this route keeps matching, so a further submission would be
  // dropped too and could not reach the `duplicate` answer behind it.
  dropped[2].erase("times");
  routes(dropped);
  EXPECT_EQ(call("run_file_metadata_tool_smoke_check").error(), kReconnecting);
}

// The identifier is the prefix and the milliseconds since the epoch in decimal. A time before the
// epoch gives 0, so the suffix never has a minus sign and stays digits only.
TEST(MetadataToolRunIdentifier, MillisecondsSinceTheEpochAndZeroBeforeIt) {
  using std::chrono::system_clock;
  EXPECT_EQ(
      file_tools::run_identifier(system_clock::time_point(std::chrono::milliseconds(1234567))),
      "diagnostic-file-tool-run-1234567");
  EXPECT_EQ(file_tools::run_identifier(system_clock::time_point(-std::chrono::hours(24))),
            "diagnostic-file-tool-run-0");
}

}  // namespace
}  // namespace caldermoss::file_processor
