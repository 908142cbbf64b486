/*
 * Runs the provider install commands against faked routes and compares both the text they return
 * and the requests they send; the last test calls the function that opens the documentation
 * directly. Replies are built from a valid method or run record with one member changed, and a
 * reply outside its shape is refused as a whole. A command reaches a route only after `start()`,
 * and the routes for a reply must be set before the call that reads it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activity_service.hpp"
#include "providers/install/provider_install.hpp"
#include "sent_requests.hpp"

namespace caldermoss::provider_install {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Here an unreadable reply is a failure of the command, which `call` shows as text beginning with
// `error: `.
constexpr std::string_view kUnreadable =
    "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

json route(const char* method, std::string path, int status, json body) {
  return {
      {"method", method}, {"path", std::move(path)}, {"status", status}, {"body", std::move(body)}};
}

// `ranking` is unknown to the command and must not appear in the result. `commandPreview` and
// `repairAction` are left out and must be written as null.
const json kMethod = {{"provider", "codex_cli"}, {"methodId", "npm"},      {"label", "npm"},
                      {"supported", true},       {"recommended", true},    {"docsUrl", "d"},
                      {"detail", "With npm."},   {"manualSteps", {"one"}}, {"ranking", 4}};
// The extra braces around `outputLines` make a list holding one object. The exit code of -1 shows
// that negative codes are accepted.
const json kRun = {
    {"runId", "r1"},
    {"provider", "claude_code_cli"},
    {"methodId", "native"},
    {"status", "running"},
    {"phase", "downloading"},
    {"outputLines", {{{"stream", "status"}, {"text", "Fetching"}, {"createdAt", "t2"}}}},
    {"startedAt", "t1"},
    {"exitCode", -1}};
// What `kRun` must become: members in this fixed order, with the four optional members it lacks
// written as null. Launching a run and reading it share this text.
const std::string kRunWritten =
    R"({"runId":"r1","provider":"claude_code_cli","methodId":"native","status":"running",)"
    R"("phase":"downloading","commandPreview":null,"outputLines":[{"stream":"status",)"
    R"("text":"Fetching","createdAt":"t2"}],"startedAt":"t1","completedAt":null,"exitCode":-1,)"
    R"("finalMessage":null,"repairAction":null})";

// Works on a copy and sets top-level members only, so changing something inside `providers` or
// `outputLines` means giving that whole list again.
json with(json record, const json& changes) {
  for (const auto& [key, value] : changes.items())
    record[key] = value;
  return record;
}

class InstallCommands : public agent_activity::testing::ActivityService {
 protected:
  InstallCommands() : ActivityService(bindings()) {}
  // Gives each request as method, path and body separated by spaces. A request without a body
  // therefore ends in a space, which the expected texts below include.
  std::vector<std::string> sent() const { return onboarding::testing::sent_requests(service); }
};

TEST_F(InstallCommands, TheStatusIsReadStrictlyAndWrittenInItsFullShape) {
  start();
  // Puts the given method under the first provider. The second has an empty list, so each case
  // also shows that a provider without methods is valid.
  const auto status_with = [](json method) {
    return json{{"status", "ready"},
                {"providers",
                 {{{"provider", "codex_cli"},
                   {"label", "Codex"},
                   {"installed", false},
                   {"methods", {std::move(method)}}},
                  {{"provider", "claude_code_cli"},
                   {"label", "Claude Code"},
                   {"installed", true},
                   {"methods", json::array()}}}},
                {"activeRunIds", json::array()},
                {"checkedAt", "t0"}};
  };
  struct Case {
    const char* what;
    json reply;
    std::string expected;
  };
  // The steps are erased, not set to null, to test a member that is really absent.
  json no_steps = kMethod;
  no_steps.erase("manualSteps");
  // A single bad method refuses the whole status, although the second provider is well formed.
  // Nothing is converted: `installed` as the text "true" is no boolean, and the number 1 is no
  // step.
  const std::vector<Case> cases = {
      {"a complete status", status_with(kMethod),
       R"({"status":"ready","providers":[{"provider":"codex_cli","label":"Codex",)"
       R"("installed":false,"methods":[{"provider":"codex_cli","methodId":"npm","label":"npm",)"
       R"("supported":true,"recommended":true,"commandPreview":null,"docsUrl":"d",)"
       R"("detail":"With npm.","repairAction":null,"manualSteps":["one"]}]},)"
       R"({"provider":"claude_code_cli","label":"Claude Code","installed":true,"methods":[]}],)"
       R"("activeRunIds":[],"checkedAt":"t0","lastError":null})"},
      {"a method outside the six", status_with(with(kMethod, {{"methodId", "brew"}})),
       std::string(kUnreadable)},
      {"a method for an unknown provider", status_with(with(kMethod, {{"provider", "codex"}})),
       std::string(kUnreadable)},
      {"a method without its steps", status_with(no_steps), std::string(kUnreadable)},
      {"a step that is not text", status_with(with(kMethod, {{"manualSteps", {1}}})),
       std::string(kUnreadable)},
      {"installed as text",
       with(status_with(kMethod), {{"providers",
                                    {{{"provider", "codex_cli"},
                                      {"label", "Codex"},
                                      {"installed", "true"},
                                      {"methods", json::array()}}}}}),
       std::string(kUnreadable)},
  };
  for (const auto& c : cases) {
    routes(json::array({route("GET", "/onboarding/provider-install/status", 200, c.reply)}));
    EXPECT_EQ(call("get_provider_install_status", json::object()), c.expected) << c.what;
  }
  // Checks only the first request, as each case sends the same one.
  EXPECT_EQ(sent().front(), "GET /onboarding/provider-install/status ");
}

TEST_F(InstallCommands, RunsAreAddressedByTheirEncodedIdAndTheirRecordsPassedOn) {
  start();
  // The id `a/b?c` must travel as `a%2Fb%3Fc`. Unencoded, the slash would start another path
  // segment and the question mark a query, so the request would miss this route.
  routes(json::array({route("POST", "/onboarding/provider-install/runs", 200, kRun),
                      route("GET", "/onboarding/provider-install/runs/a%2Fb%3Fc", 200,
                            with(kRun, {{"extra", true}})),
                      route("DELETE", "/onboarding/provider-install/runs/r1", 409,
                            {{"error", "finished"}, {"message", "The run already finished."}})}));
  EXPECT_EQ(
      call("launch_provider_install", {{"provider", "claude_code_cli"}, {"methodId", "native"}}),
      kRunWritten);
  // The reply has an `extra` member, yet the text equals `kRunWritten`: the record is rebuilt from
  // known members, not copied through.
  EXPECT_EQ(call("get_provider_install_run", {{"runId", "a/b?c"}}), kRunWritten);
  // The `message` of the refused request is shown; its `error` code is not.
  EXPECT_EQ(call("cancel_provider_install", {{"runId", "r1"}}), "error: The run already finished.");
  // Comparing the whole list also proves that each command sent exactly one request, in call
  // order, and that the launch body holds only the two arguments.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"(POST /onboarding/provider-install/runs {"provider":"claude_code_cli",)"
                        R"("methodId":"native"})",
                        "GET /onboarding/provider-install/runs/a%2Fb%3Fc ",
                        "DELETE /onboarding/provider-install/runs/r1 ",
                    }));
}

TEST_F(InstallCommands, ARunRecordOutsideItsShapeIsRefusedWhole) {
  start();
  json no_lines = kRun;
  no_lines.erase("outputLines");
  json no_exit = kRun;
  no_exit.erase("exitCode");
  // 2147483648 is one more than a signed 32-bit number holds and 1.5 is not whole; neither may be
  // wrapped or cut to fit. The last two cases mark the difference between absent and empty:
  // without `outputLines` the record is refused, while an empty list and a null `exitCode` are
  // read and written back. `no_exit` has no case here.
  const std::vector<std::pair<json, std::string>> cases = {
      {with(kRun, {{"outputLines", {{{"stream", "stdout"}, {"text", "x"}, {"createdAt", "t"}}}}}),
       std::string(kUnreadable)},
      {with(kRun, {{"phase", "cancelling"}}), std::string(kUnreadable)},
      {with(kRun, {{"status", "cancelled"}}), std::string(kUnreadable)},
      {with(kRun, {{"exitCode", 2147483648LL}}), std::string(kUnreadable)},
      {with(kRun, {{"exitCode", 1.5}}), std::string(kUnreadable)},
      {no_lines, std::string(kUnreadable)},
      {with(kRun, {{"outputLines", json::array()}, {"exitCode", nullptr}}),
       R"({"runId":"r1","provider":"claude_code_cli","methodId":"native","status":"running",)"
       R"("phase":"downloading","commandPreview":null,"outputLines":[],"startedAt":"t1",)"
       R"("completedAt":null,"exitCode":null,"finalMessage":null,"repairAction":null})"},
  };
  for (const auto& [reply, expected] : cases) {
    routes(json::array({route("GET", "/onboarding/provider-install/runs/r1", 200, reply)}));
    // The cases carry no names, so the reply itself identifies the one that failed.
    EXPECT_EQ(call("get_provider_install_run", {{"runId", "r1"}}), expected) << reply.dump();
  }
}

TEST_F(InstallCommands, ArgumentsAreCheckedBeforeAnythingIsSent) {
  // Valid commands before `start()` report the connection. The refusals further down come after
  // it, so they cannot be due to a missing connection.
  EXPECT_EQ(call("get_provider_install_status", json::object()),
            "error: Sidecar connection is not ready.");
  EXPECT_EQ(call("get_provider_install_run", {{"runId", "r1"}}),
            "error: Sidecar connection is not ready.");
  start();
  // Ids must match a known name exactly, so `codex` is refused, and the number 7 is not turned
  // into the text "7" to serve as a run id.
  const std::vector<std::pair<const char*, ordered_json>> refused = {
      {"launch_provider_install", {{"provider", "codex_cli"}, {"methodId", "brew"}}},
      {"launch_provider_install", {{"provider", "codex"}, {"methodId", "npm"}}},
      {"launch_provider_install", {{"provider", "codex_cli"}}},
      {"get_provider_install_run", {{"runId", 7}}},
      // Neither names a run: the path would reach the list of runs or its parent.
      {"get_provider_install_run", {{"runId", ""}}},
      {"cancel_provider_install", {{"runId", ".."}}},
  };
  // Only the start of the message is fixed; what follows the backquote may differ for each
  // argument.
  for (const auto& [command, args] : refused)
    EXPECT_TRUE(call(command, args).starts_with("error: invalid args `")) << command << args.dump();
  EXPECT_TRUE(sent().empty());
}

TEST(InstallDocs, OnlyTheBuiltInGuideOfThatCommandLineIsOpened) {
  std::vector<std::string> opened;
  bool refuse = false;
  // Stands in for launching a browser. The link is taken as the last argument, and it is recorded
  // before `refuse` is looked at, so a failed attempt counts too. Capturing by reference lets the
  // test switch `refuse` on later.
  platform::Opener opener([&](std::vector<std::string> argv) -> std::expected<void, std::string> {
    opened.push_back(argv.back());
    if (refuse)
      return std::unexpected(std::string("no handler"));
    return {};
  });
  const std::string codex(install_docs_url(ExternalProviderId::codex_cli));
  const std::string claude(install_docs_url(ExternalProviderId::claude_code_cli));
  const auto unsupported = std::unexpected(std::string("Unsupported provider documentation link."));
  // A built-in link is accepted only with its own provider: Claude's guide is refused when asked
  // for as Codex's. The next two calls show that the comparison is exact, with neither a trailing
  // slash nor a change of case forgiven.
  EXPECT_EQ(open_provider_install_docs(opener, ExternalProviderId::codex_cli, claude), unsupported);
  EXPECT_EQ(open_provider_install_docs(opener, ExternalProviderId::codex_cli, codex + "/"),
            unsupported);
  std::string upper = codex;
  for (auto& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(open_provider_install_docs(opener, ExternalProviderId::codex_cli, upper), unsupported);
  // Refused links must never reach the opener, so this is checked before the first accepted one.
  EXPECT_TRUE(opened.empty());
  // Success carries no data and is written as a JSON null.
  EXPECT_EQ(open_provider_install_docs(opener, ExternalProviderId::claude_code_cli, claude),
            ordered_json(nullptr));
  refuse = true;
  // The opener's own reason, "no handler", is replaced by a fixed sentence for the user.
  EXPECT_EQ(open_provider_install_docs(opener, ExternalProviderId::codex_cli, codex),
            std::unexpected(std::string("Could not open documentation in your default browser.")));
  EXPECT_EQ(opened, (std::vector<std::string>{claude, codex}));
}

}  // namespace
}  // namespace caldermoss::provider_install
