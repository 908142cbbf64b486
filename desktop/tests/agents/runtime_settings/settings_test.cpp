/*
 * Drives the runtime settings and execution settings commands against a scripted agent service,
 * checking the text each command answers as well as the requests it caused. Both fixtures hand
 * their own module's bindings to one shared base, which supplies start(), routes(), call() and
 * sent(). A test starts the service, scripts its routes, makes its calls and then compares the
 * sent list, whose order is the order of the calls. Calls made before start() are deliberate: they
 * show what a command answers while there is no connection.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_service.hpp"
#include "agents/execution_settings/execution_settings.hpp"
#include "agents/runtime_settings/agent_runtime_settings.hpp"

namespace caldermoss {
namespace {

using nlohmann::json;
using oj = nlohmann::ordered_json;

// Expected in two places: after "error: " for an ordinary command, and inside lastError for the
// execution profiles.
constexpr std::string_view kUnreadableText =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

class RuntimeSettings : public external_agent_provider::testing::AgentServiceCommands {
 protected:
  RuntimeSettings() : AgentServiceCommands(agent_runtime_settings::bindings()) {}
};

class ExecutionSettings : public external_agent_provider::testing::AgentServiceCommands {
 protected:
  ExecutionSettings() : AgentServiceCommands(execution_settings::bindings()) {}
};

// Runs a table of calls against one fixed set of routes, then compares the whole request log once,
// so a refused call that still sent something would show up as an extra entry.
TEST_F(RuntimeSettings, EachCommandSendsItsRequestAndPassesTheReplyOn) {
  start();
  // Every route answers with a different value, so the reply alone tells which method and path a
  // command reached. The query string counts as part of the path, which is why snapshotOnly=true
  // has a route of its own.
  routes(json::array({route("GET", "/agent-runtime-settings", 200, {{"agentName", "Ada"}}),
                      route("GET", "/agent-runtime-settings?snapshotOnly=true", 200, {1, 2}),
                      route("PATCH", "/agent-runtime-settings", 200, nullptr),
                      route("POST", "/agent-runtime-settings/installation", 200, 7),
                      route("POST", "/agent-runtime-settings/refresh", 200, {{"ok", true}}),
                      route("GET", "/agent-runtime-settings/claude-update", 200, {{"c", 1}}),
                      route("POST", "/agent-runtime-settings/claude-update", 200, {{"c", 2}}),
                      route("GET", "/agent-runtime-settings/codex-update", 200, {{"x", 1}}),
                      route("POST", "/agent-runtime-settings/codex-update", 200, {{"x", 2}})}));
  struct Case {
    const char* command;
    oj args;
    // The word "refused" is a marker, not a reply: it accepts any text that starts with "error: ".
    std::string reply;
  };
  // Absent, false and null snapshotOnly all lead to the plain path; the boolean true adds the
  // query, and the string "true" is refused. For a save, providers may be null but must be
  // present, and agentName must be a string, though a blank one is passed on.
  const std::vector<Case> cases = {
      {"get_agent_runtime_settings", oj::object(), R"({"agentName":"Ada"})"},
      {"get_agent_runtime_settings", {{"snapshotOnly", false}}, R"({"agentName":"Ada"})"},
      {"get_agent_runtime_settings", {{"snapshotOnly", nullptr}}, R"({"agentName":"Ada"})"},
      {"get_agent_runtime_settings", {{"snapshotOnly", true}}, "[1,2]"},
      {"get_agent_runtime_settings", {{"snapshotOnly", "true"}}, "refused"},
      {"save_agent_runtime_settings",
       {{"agentName", " "}, {"providerPreference", "codex_cli"}, {"providers", nullptr}},
       "null"},
      {"save_agent_runtime_settings", {{"agentName", "a"}, {"providerPreference", "p"}}, "refused"},
      {"save_agent_runtime_settings",
       {{"agentName", 1}, {"providerPreference", "p"}, {"providers", {}}},
       "refused"},
      {"select_provider_installation", {{"provider", "anything"}}, "7"},
      {"select_provider_installation", {{"provider", "codex_cli"}, {"installationId", ""}}, "7"},
      {"refresh_provider_model_catalogs", oj::object(), R"({"ok":true})"},
      {"get_claude_code_update_status", oj::object(), R"({"c":1})"},
      {"update_claude_code", oj::object(), R"({"c":2})"},
      {"get_codex_cli_update_status", oj::object(), R"({"x":1})"},
      {"update_codex_cli", oj::object(), R"({"x":2})"},
  };
  for (const auto& c : cases) {
    const std::string got = call(c.command, c.args);
    if (c.reply == "refused")
      EXPECT_TRUE(got.starts_with("error: ")) << c.command << " " << c.args.dump();
    else
      EXPECT_EQ(got, c.reply) << c.command << " " << c.args.dump();
  }
  // Fifteen calls leave twelve entries, because the three refused ones never reach the service. An
  // entry is method, path and body joined by spaces, so a GET ends in a space. A missing
  // installationId is written as null, while a given one is kept as it is.
  EXPECT_EQ(
      sent(),
      (std::vector<std::string>{
          "GET /agent-runtime-settings ",
          "GET /agent-runtime-settings ",
          "GET /agent-runtime-settings ",
          "GET /agent-runtime-settings?snapshotOnly=true ",
          R"(PATCH /agent-runtime-settings {"agentName":" ","providerPreference":"codex_cli","providers":null})",
          R"(POST /agent-runtime-settings/installation {"provider":"anything","installationId":null})",
          R"(POST /agent-runtime-settings/installation {"provider":"codex_cli","installationId":""})",
          "POST /agent-runtime-settings/refresh null",
          "GET /agent-runtime-settings/claude-update ",
          "POST /agent-runtime-settings/claude-update null",
          "GET /agent-runtime-settings/codex-update ",
          "POST /agent-runtime-settings/codex-update null",
      }));
  // A bodyless POST still says its body is JSON.
  for (const auto& r : test_support::application_requests(service.requests())) {
    // Picks out the refresh and the two update requests, whose body is the JSON text null.
    if (r["method"] == "POST" && r["body"] == "null") {
      // The header name may be logged in either spelling, so the lower-case one is the fallback
      // for the other.
      EXPECT_EQ(r["headers"].value("Content-Type", r["headers"].value("content-type", "")),
                "application/json")
          << r.dump();
    }
  }
}

// Follows one command through three sources of error text: no connection, a refusal with a
// message, and a refusal without one.
TEST_F(RuntimeSettings, RefusalsKeepTheAgentServicesMessageAndUnreadableRepliesSaySo) {
  EXPECT_EQ(call("update_codex_cli", oj::object()), "error: Sidecar connection is not ready.");
  start();
  // The first route is good for one use, so the second call to the same path falls through to the
  // plain 409 below it.
  routes(json::array({{{"method", "POST"},
                       {"path", "/agent-runtime-settings/codex-update"},
                       {"status", 409},
                       {"body", {{"message", "An update is already running."}}},
                       {"times", 1}},
                      route("POST", "/agent-runtime-settings/codex-update", 409, {{"error", "x"}}),
                      route("GET", "/agent-runtime-settings/codex-update", 200, "")}));
  EXPECT_EQ(call("update_codex_cli", oj::object()), "error: An update is already running.");
  // The body has an error member but no message, so the sentence is built from the status instead,
  // and "x" is not shown.
  EXPECT_EQ(call("update_codex_cli", oj::object()), "error: sidecar request returned 409 Conflict");
  // Status 200 is not enough for success: a reply that can't be read still becomes an error.
  EXPECT_EQ(call("get_codex_cli_update_status", oj::object()),
            "error: " + std::string(kUnreadableText));
}

// Checks the PATCH body for each set of arguments; the body must hold the given members in a fixed
// order, whatever order they were passed in.
TEST_F(ExecutionSettings, ASaveSendsOnlyTheMembersGiven) {
  start();
  routes(json::array({route("PATCH", "/execution-settings", 200, {{"saved", true}}),
                      route("GET", "/execution-settings", 200, {{"defaultProvider", "x"}})}));
  struct Case {
    oj args;
    std::string body;  // empty: refused, nothing sent
  };
  // A null member is dropped as if it had not been given, but an empty providerProfiles object is
  // kept. The run limit goes up to 4294967295, the largest unsigned 32-bit value; 4294967296, -1
  // and the fraction 2.5 are refused, not rounded or wrapped.
  const std::vector<Case> cases = {
      {oj::object(), "{}"},
      {{{"confirmVoicePlanExecution", false}}, R"({"confirmVoicePlanExecution":false})"},
      {{{"providerProfiles", nullptr}, {"defaultProvider", nullptr}}, "{}"},
      {{{"providerProfiles", oj::object()}}, R"({"providerProfiles":{}})"},
      {{{"planRetryLimit", 0},
        {"maxConcurrentTaskRuns", 4294967295u},
        {"confirmAssistantTaskExecution", true},
        {"defaultProvider", "codex_cli"}},
       R"({"defaultProvider":"codex_cli","maxConcurrentTaskRuns":4294967295,"planRetryLimit":0,)"
       R"("confirmAssistantTaskExecution":true})"},
      {{{"maxConcurrentTaskRuns", 4294967296u}}, ""},
      {{{"maxConcurrentTaskRuns", -1}}, ""},
      {{{"planRetryLimit", 2.5}}, ""},
      {{{"confirmVoiceTaskExecution", "yes"}}, ""},
  };
  // Grows only for accepted cases, so the comparison at the end also proves that the refused ones
  // sent nothing.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const std::string got = call("save_execution_settings", c.args);
    if (c.body.empty()) {
      EXPECT_TRUE(got.starts_with("error: ")) << c.args.dump();
    } else {
      EXPECT_EQ(got, R"({"saved":true})") << c.args.dump();
      expected.push_back("PATCH /execution-settings " + c.body);
    }
  }
  EXPECT_EQ(call("get_execution_settings", oj::object()), R"({"defaultProvider":"x"})");
  expected.push_back("GET /execution-settings ");
  EXPECT_EQ(sent(), expected);
}

// The profiles command answers with a status object even when it has nothing to show, so the
// failure travels in lastError and not as an error.
TEST_F(ExecutionSettings, ProfilesNeverFailThePage) {
  // The two halves enclose the lastError text; the rest of the fallback object is the same for
  // each failure.
  const std::string unavailable_prefix =
      R"({"defaultProfileId":"default_permissions","lastError":")";
  const std::string unavailable_suffix =
      R"(","profiles":[],"providerMappings":[],"status":"unavailable"})";
  EXPECT_EQ(call("get_provider_execution_profiles", oj::object()),
            unavailable_prefix + "Sidecar connection is not ready." + unavailable_suffix);
  // The same missing connection is a plain error for the settings command, in contrast to the
  // profiles command above.
  EXPECT_EQ(call("get_execution_settings", oj::object()),
            "error: Sidecar connection is not ready.");
  start();
  struct Case {
    json route;
    std::string expected;
  };
  // A readable reply is passed on untouched, even one whose own status is "unavailable"; the
  // fallback object is built just for the 500 and the unreadable reply.
  const std::vector<Case> cases = {
      {route("GET", "/providers/execution-profiles", 200, {{"status", "unavailable"}}),
       R"({"status":"unavailable"})"},
      {route("GET", "/providers/execution-profiles", 500, {{"message", "Profiles are loading."}}),
       unavailable_prefix + "Profiles are loading." + unavailable_suffix},
      {route("GET", "/providers/execution-profiles", 200, "not json"),
       unavailable_prefix + std::string(kUnreadableText) + unavailable_suffix},
  };
  for (const auto& c : cases) {
    // All cases share one path, so the route is scripted anew before each call.
    routes(json::array({c.route}));
    EXPECT_EQ(call("get_provider_execution_profiles", oj::object()), c.expected);
  }
}

}  // namespace
}  // namespace caldermoss
