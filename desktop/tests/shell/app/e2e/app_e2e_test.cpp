// The real `app` binary, started as a child with its own HOME and XDG directories, driven over
// the headless window bridge.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "digest/digest.hpp"
#include "full_pipe/full_pipe.hpp"
#include "process/process.hpp"
#include "secret_vault/vault.hpp"
#include "syscall_hold/syscall_hold.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"
#include "text/ascii.hpp"
#include "unix_socket/unix_socket.hpp"
#include "vault/handle/jobs.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

constexpr std::string_view kStopLine = R"({"type":"sidecar.shutdown","version":1})";

// A probe runs when the page asks: once the route that kept the service unwell is gone, ask until
// an answer says healthy.
json asked_until_healthy(Bridge& bridge) {
  json health;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        health = bridge.call("get_sidecar_health")["result"];
        return health["status"] == "healthy";
      },
      kStartTimeout))
      << health.dump();
  return health;
}

bool status_event(const json& payload, std::string_view status, std::uint64_t generation) {
  return payload["status"] == status && payload["generation"] == generation;
}

using AgentService = AgentServiceTest;

TEST_F(AgentService, ComesUpHealthyServesStorageAndAnExitRequestStopsItWithOneLine) {
  Sandbox box;
  const std::filesystem::path routes = box.root() / "routes.json";
  // Unwell until the bridge is connected, so the change to healthy happens where the test sees
  // its event.
  write_file_atomically(
      routes, R"([{"method":"GET","path":"/health","status":503,"body":{"message":"Not yet."}}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  write_file_atomically(routes, "[]");

  json health = asked_until_healthy(*bridge);
  EXPECT_EQ(health["restartCount"], 0);
  EXPECT_EQ(health["version"], "0.9.0");
  const std::uint64_t generation = health["generation"];
  EXPECT_TRUE(bridge->wait_event("caldermoss://sidecar-status", [&](const json& p) {
    return status_event(p, "healthy", generation);
  }));

  json storage = bridge->call("get_local_storage_status");
  ASSERT_EQ(storage["ok"], true) << storage.dump();
  EXPECT_EQ(storage["result"]["status"], "ready");
  EXPECT_EQ(storage["result"]["appDataPath"], box.data_dir().string());
  EXPECT_TRUE(std::filesystem::is_regular_file(box.data_dir() / "caldermoss.db"));
  json smoke = bridge->call("run_local_storage_smoke_check");
  EXPECT_EQ(smoke["ok"], true) << smoke.dump();

  ASSERT_EQ(agent_services_of(child.pid()).size(), 1u);
  // SIGTERM is an exit request like Quit: the coordinated shutdown, then exit status 0.
  stop_cleanly(child);
  EXPECT_EQ(box.stdin_lines(), std::vector<std::string>{std::string(kStopLine)});
  EXPECT_TRUE(agent_services_of(::getpid()).empty()) << "the agent service outlived the app";
}

// The page side misses no status event from its connect on. The set-up waits for the first
// client, which therefore sees the first event; the bridge's accepting thread is held, so the
// second client is still waiting on the socket when the service turns healthy.
TEST_F(AgentService, ABridgeClientGetsEveryStatusEventSentAfterItsConnect) {
  Sandbox box;
  const std::filesystem::path routes = box.root() / "routes.json";
  write_file_atomically(
      routes, R"([{"method":"GET","path":"/health","status":503,"body":{"message":"Not yet."}}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string(),
                                 "CALDERMOSS_TEST_SETUP_AWAITS_BRIDGE_CLIENT=1",
                                 "CALDERMOSS_TEST_BRIDGE_ACCEPT_DELAY_MS=3000"}));
  auto first = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(first.has_value()) << child.stderr_text();
  const auto any = [](const json&) { return true; };
  const auto opening = first->wait_event("caldermoss://sidecar-status", any);
  ASSERT_TRUE(opening.has_value());
  EXPECT_EQ(*opening, json::parse(R"({"status":"starting","generation":0})"));

  auto second = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(second.has_value()) << child.stderr_text();
  write_file_atomically(routes, "[]");
  const json health = asked_until_healthy(*first);
  const std::uint64_t generation = health["generation"];
  const auto healthy = [&](const json& p) { return status_event(p, "healthy", generation); };
  EXPECT_TRUE(second->wait_event("caldermoss://sidecar-status", healthy));
  for (const auto& e : second->events())
    EXPECT_NE(e["payload"], *opening) << "an event sent before the connect was replayed";
  EXPECT_TRUE(first->wait_event("caldermoss://sidecar-status", healthy));
  stop_cleanly(child);
}

TEST_F(AgentService, AKilledServiceIsRestartedUnderTheNextGeneration) {
  Sandbox box;
  Child child({}, box.env());
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  const std::uint64_t first = wait_healthy(*bridge)["generation"];
  const auto services = agent_services_of(child.pid());
  ASSERT_EQ(services.size(), 1u);

  ASSERT_EQ(::kill(services[0], SIGKILL), 0);
  auto activity = bridge->wait_event("caldermoss://activity", [](const json& p) {
    return p["type"] == "runtime.sidecar.restarted";
  });
  ASSERT_TRUE(activity.has_value());
  EXPECT_EQ((*activity)["severity"], "warning");
  EXPECT_EQ((*activity)["message"], "Sidecar restarted after an unexpected exit.");
  EXPECT_EQ((*activity)["metadata"]["restartCount"], 1);
  EXPECT_TRUE((*activity)["metadata"]["exitCode"].is_null()) << "ended by a signal";

  json health = wait_healthy(*bridge, first);
  EXPECT_EQ(health["restartCount"], 1);
  EXPECT_EQ(health["generation"], first + 1) << "the next generation, not one further";
  EXPECT_TRUE(bridge->wait_event("caldermoss://sidecar-status", [&](const json& p) {
    return status_event(p, "healthy", first + 1);
  }));
  const auto relaunched = agent_services_of(child.pid());
  ASSERT_EQ(relaunched.size(), 1u);
  EXPECT_NE(relaunched[0], services[0]);
  stop_cleanly(child);
  EXPECT_EQ(box.stdin_lines(), std::vector<std::string>{std::string(kStopLine)})
      << "only the relaunched service was asked to stop";
}

TEST_F(AgentService, AServiceThatIgnoresTheStopLineIsKilledWhenTheDeadlineRunsOut) {
  Sandbox box;
  constexpr auto kDeadline = std::chrono::milliseconds(1500);
  Child child(
      {}, box.env(true, {"DEV_SIDECAR_MODE=ignore-shutdown",
                         "CALDERMOSS_TEST_EXIT_DEADLINE_MS=" + std::to_string(kDeadline.count())}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);
  ASSERT_EQ(agent_services_of(child.pid()).size(), 1u);

  const auto asked = Clock::now();
  stop_cleanly(child);
  EXPECT_GE(Clock::now() - asked, kDeadline) << "it was given the whole deadline";
  EXPECT_EQ(box.stdin_lines(), std::vector<std::string>{std::string(kStopLine)});
  EXPECT_TRUE(agent_services_of(::getpid()).empty()) << "the agent service outlived the app";
}

TEST(AppE2E, CommandsAreRefusedOverTheBridge) {
  Sandbox box;
  Child child({}, box.env());
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();

  for (const char* name :
       {"Get_cost_report", "get-cost-report", "get_cost_repor", "get_cost_reportt", ""}) {
    json answer = bridge->call(name);
    EXPECT_EQ(answer["ok"], false) << name;
    EXPECT_EQ(answer["error"], std::string("Command ") + name + " not allowed by ACL");
  }
  // Granted and bound: a call without its argument is refused before any dialog.
  json answer = bridge->call("request_app_maintenance");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"],
            "invalid args `action` for command `request_app_maintenance`: missing required key "
            "`action`");
  stop_cleanly(child);
}

TEST(AppE2E, PrepareProjectImportOperationGivesFreshIdentifiersForAnEmptyPayloadOnly) {
  Sandbox box;
  Child child({}, box.env());
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();

  std::set<std::string> seen;
  for (json empty : {json::object(), json::array(), json::object()}) {
    json answer = bridge->call("prepare_project_import_operation", empty);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const std::string id = answer["result"];
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 3u);

  for (json refused : {json{{"a", 1}}, json(nullptr), json(5), json::array({1})}) {
    json answer = bridge->call("prepare_project_import_operation", refused);
    EXPECT_EQ(answer["ok"], false) << refused.dump();
    EXPECT_EQ(answer["error"], "The import input was not accepted.") << refused.dump();
  }
  stop_cleanly(child);
}

TEST(AppE2E, ServesTheEntryPageAndTheDiagnosticsManifest) {
  Sandbox box;
  Child child({}, box.env());
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();

  const std::string index = test_support::read_file(std::filesystem::path(CALDERMOSS_SOURCE_DIR) /
                                                    "frontend" / "index.html");
  ASSERT_FALSE(index.empty());
  for (const char* path : {"/", "/projects/42", "/Index.html", "/projects/42/"}) {
    json page = bridge->load(path);
    EXPECT_EQ(page["status"], 200) << path;
    EXPECT_EQ(base64_decode(page["body"].get<std::string>()), index) << path;
    for (auto& [name, value] : page["headers"].items()) {
      EXPECT_FALSE(text::ascii_iequals(name, "content-security-policy")) << path;
    }
  }

  json manifest_load = bridge->load("/forvale-diagnostics.json");
  ASSERT_EQ(manifest_load["status"], 200);
  json manifest =
      json::parse(base64_decode(manifest_load["body"].get<std::string>()), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  ASSERT_TRUE(manifest["assets"].is_array());
  ASSERT_FALSE(manifest["assets"].empty());
  for (const auto& asset : manifest["assets"]) {
    std::string file = asset["filename"].get<std::string>();
    if (file.empty() || file.front() != '/')
      file = "/" + file;
    json script = bridge->load(file);
    ASSERT_EQ(script["status"], 200) << file;
    EXPECT_EQ(digest::sha256_hex(base64_decode(script["body"].get<std::string>())).value_or(""),
              asset["sha256"].get<std::string>())
        << file;
  }
  stop_cleanly(child);
}

TEST(AppE2E, HelperFlagsEndWithTheirStatusesWithoutStarting) {
  Sandbox box;
  const std::vector<std::string> cases[] = {
      {"--forvale-verify-preview-git-lfs"},
      {"--forvale-verify-preview-git-lfs", "relative/dir"},
      {"--forvale-verify-preview-git-lfs", "/abs/dir", "surplus"},
      {"--forvale-verify-preview-git-lfs", "/abs/dir"},
      {"--forvale-project-import-process-guard", "x"},
      // The guard, owner and promotion modes alone read their first line from standard input:
      // their own tests drive them.
      {"--forvale-preview-docker-owner", "x"},
      {"--forvale-promote-directory", ""},
  };
  for (const auto& args : cases) {
    Child child(args, box.env());
    auto status = child.wait(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << args[0] << ": did not end (reading stdin?)";
    EXPECT_EQ(*status, 1) << args[0];
    EXPECT_EQ(child.stderr_text(), "") << args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(box.socket()));
  EXPECT_FALSE(std::filesystem::exists(box.data_dir())) << "a helper never takes the library lock";
}

// The helper answers only with its status and, on success, the quoted directory on stdout.
TEST(AppE2E, GitLfsHelperPrintsAConformingTreeAndNothingElse) {
  namespace fs = std::filesystem;
  Sandbox box;
  test_support::TempDir temp;
  const auto root = fs::canonical(temp.path()) / "tools";
  const auto installed = root / "managed-tools/git-lfs/3.8.0/linux-x64";
  fs::create_directories(installed);
  for (auto p = installed; p != temp.path(); p = p.parent_path())
    fs::permissions(p, fs::perms(0755));
  const fs::path fixture = fs::path(CALDERMOSS_SOURCE_DIR) / "testing/fixtures/git-lfs";
  for (const char* name : {"git-lfs", "LICENSE.md"}) {
    test_support::write_file(installed / name, test_support::read_file(fixture / name));
    fs::permissions(installed / name, fs::perms(name[0] == 'g' ? 0755 : 0644));
  }
  const auto run = [&](const std::string& directory) {
    process::LaunchOptions o;
    o.executable = app_binary();
    o.argv = {app_binary().string(), "--forvale-verify-preview-git-lfs", directory};
    o.environment = box.env(false);
    o.out = process::Stdio::pipe();
    o.err = process::Stdio::pipe();
    auto result = process::run(std::move(o), {.time_limit = kExitTimeout});
    EXPECT_TRUE(result.has_value());
    return result ? *result : process::RunResult{};
  };
  const auto verified = run(root.string());
  EXPECT_EQ(verified.status.code, 0);
  EXPECT_EQ(verified.stdout_text, "\"" + installed.string() + "\"");
  EXPECT_EQ(verified.stderr_text, "");

  // Its answer into a pipe whose reader is gone, as `| head -0` leaves it: a failed write, so 1.
  {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    process::LaunchOptions o;
    o.executable = app_binary();
    o.argv = {app_binary().string(), "--forvale-verify-preview-git-lfs", root.string()};
    o.environment = box.env(false);
    o.out = process::Stdio::file(unique_fd::UniqueFd(ends[1]));
    o.err = process::Stdio::pipe();
    const auto unread = process::run(std::move(o), {.time_limit = kExitTimeout});
    ASSERT_TRUE(unread.has_value());
    EXPECT_EQ(unread->status.code, std::optional<int>(1))
        << "ended by signal " << unread->status.signal.value_or(0);
    EXPECT_EQ(unread->stderr_text, "");
  }

  fs::permissions(installed / "git-lfs", fs::perms(0644));
  for (const std::string& directory : {root.string(), std::string("relative/dir")}) {
    const auto refused = run(directory);
    EXPECT_EQ(refused.status.code, 1) << directory;
    EXPECT_EQ(refused.stdout_text, "") << directory;
    EXPECT_EQ(refused.stderr_text, "") << directory;
  }
  EXPECT_FALSE(fs::exists(box.data_dir())) << "a helper never takes the library lock";
}

TEST(AppE2E, FlagLookalikesAreOrdinaryLaunches) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"x", "--forvale-preview-docker-owner"},
        {"--forvale-preview-docker-owner=1"},
        {"--FORVALE-PREVIEW-DOCKER-OWNER"}}) {
    Sandbox box;
    Child child(args, box.env());
    auto bridge = Bridge::connect(box.socket(), child);
    ASSERT_TRUE(bridge.has_value()) << args[0] << ": " << child.stderr_text();
    EXPECT_TRUE(std::filesystem::exists(box.data_dir() / "library.lock"));
    stop_cleanly(child);
  }
}

TEST(AppE2E, SetupAfterMaintenanceRemovesTheMarker) {
  Sandbox box;
  std::filesystem::create_directories(box.data_dir());
  std::filesystem::permissions(box.data_dir(), std::filesystem::perms::owner_all);
  std::ofstream(box.data_dir() / "setup-after-maintenance") << "1";
  Child child({}, box.env());
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  // Set-up runs on the loop; wait for it within a bound.
  EXPECT_TRUE(test_support::eventually(
      [&] { return !std::filesystem::exists(box.data_dir() / "setup-after-maintenance"); },
      kStartTimeout));
  stop_cleanly(child);
}

TEST(AppE2E, StartIsRefusedWhileCleanupIsPendingOrASaveForUninstallFindsNoInstance) {
  {
    Sandbox box;
    std::filesystem::create_directories(box.data_dir());
    std::ofstream(box.data_dir() / "maintenance.pending") << "1";
    Child child({}, box.env());
    auto status = child.wait(kExitTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(child.stderr_text().find("Cleanup was interrupted."), std::string::npos);
  }
  {
    Sandbox box;
    Child child({"--caldermoss-save-for-uninstall", std::string(32, 'a')}, box.env());
    auto status = child.wait(kExitTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
  }
}

TEST(AppE2E, ASecondLaunchHandsOverAndEnds) {
  Sandbox box;
  Child first({}, box.env());
  auto bridge = Bridge::connect(box.socket(), first);
  ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
  // The second launch has no bridge of its own; it hands its arguments over and ends.
  Child second({}, box.env(false));
  auto status = second.wait(kExitTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << second.stderr_text();
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(0)).has_value()) << "the first one runs on";
  stop_cleanly(first);
}

TEST_F(AgentService, EventLinesReachThePageAsTheirRecordsAndBadLiveUpdatesAreReported) {
  Sandbox box;
  const std::filesystem::path events = box.root() / "events.jsonl";
  std::ofstream(events).close();
  Child child({}, box.env(true, {"DEV_SIDECAR_EVENTS=" + events.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);
  {
    std::ofstream out(events, std::ios::app);
    // A kind this build does not route.
    out << R"({"type":"hitl.event","id":"h1"})" << '\n';
    // Members in another order than the record's, and one the record does not name.
    out << R"({"createdAt":"t","data":"ls\r\n","type":"terminal.output","extra":1,)"
        << R"("sequence":18446744073709551615,"sessionId":"s1"})" << '\n';
    out << R"({"type":"workspace.change.event"})" << '\n';
  }
  EXPECT_TRUE(bridge->wait_event_line(
      R"({"event":"caldermoss://terminal-output","payload":{"sessionId":"s1",)"
      R"("sequence":18446744073709551615,"data":"ls\r\n","createdAt":"t"}})"));
  EXPECT_TRUE(bridge->wait_event_line(
      R"({"event":"caldermoss://workspace-change-status","payload":{"code":"native_validation_failed",)"
      R"("message":"Caldermoss rejected an invalid live workspace update."}})"));
  // Lines are routed in the order written, so the first one has been dealt with by now.
  for (const auto& event : bridge->events())
    EXPECT_NE(event["event"], "caldermoss://hitl-event");
  stop_cleanly(child);
}

TEST_F(AgentService, TerminalCommandsCheckTheirArgumentsAndEncodeTheSession) {
  Sandbox box;
  const std::filesystem::path routes = box.root() / "routes.json";
  write_file_atomically(routes,
                        R"([{"method":"POST","path":"/terminal/sessions/a%2Fb%20c%3F/input",)"
                        R"("status":200,"body":{"status":"running","sessionId":"a/b c?"}}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  json refused = bridge->call("start_terminal_session", {{"cols", 65536}, {"rows", 24}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"],
            "invalid args `cols` for command `start_terminal_session`: expected an integer from 0 "
            "to 65535");

  const std::string written =
      bridge->call_line("write_terminal_input", {{"sessionId", "a/b c?"}, {"data", "ls\n"}});
  EXPECT_TRUE(written.ends_with(
      R"("ok":true,"result":{"status":"running","sessionId":"a/b c?","shell":null,"cols":null,)"
      R"("rows":null,"startedAt":null,"endedAt":null,"lastExitCode":null,"lastError":null}})"))
      << written;

  std::vector<json> terminal;
  for (auto& r : box.requests()) {
    if (r["path"].get<std::string>().starts_with("/terminal"))
      terminal.push_back(r);
  }
  ASSERT_EQ(terminal.size(), 1u) << "the refused start sent nothing";
  EXPECT_EQ(terminal[0]["method"], "POST");
  EXPECT_EQ(terminal[0]["path"], "/terminal/sessions/a%2Fb%20c%3F/input");
  EXPECT_EQ(json::parse(terminal[0]["body"].get<std::string>()), json({{"data", "ls\n"}}));
  stop_cleanly(child);
}

TEST_F(AgentService, BackToBackWritesToOneSessionArriveInTheOrderTheyWereMade) {
  Sandbox box;
  const std::filesystem::path routes = box.root() / "routes.json";
  write_file_atomically(routes, R"([{"method":"POST","path":"/terminal/sessions/s1/input",)"
                                R"("status":200,"body":{"status":"running","sessionId":"s1"}}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  constexpr int kWrites = 200;
  for (int i = 0; i < kWrites; ++i)
    bridge->send_call("write_terminal_input", {{"sessionId", "s1"}, {"data", std::to_string(i)}});
  for (const auto& [id, answer] : bridge->wait_answers())
    EXPECT_EQ(answer["ok"], true) << answer.dump();

  std::vector<std::string> arrived;
  for (auto& r : box.requests()) {
    if (r["path"] == "/terminal/sessions/s1/input")
      arrived.push_back(json::parse(r["body"].get<std::string>())["data"]);
  }
  std::vector<std::string> sent;
  for (int i = 0; i < kWrites; ++i)
    sent.push_back(std::to_string(i));
  EXPECT_EQ(arrived, sent);
  stop_cleanly(child);
}

TEST_F(AgentService, HomeOverviewIsTheAgentServicesReplyAsItCame) {
  Sandbox box;
  const std::filesystem::path routes = box.root() / "routes.json";
  write_file_atomically(routes,
                        R"([{"method":"GET","path":"/home/overview","status":503,"times":1,)"
                        R"("body":{"error":"busy","message":"Home data is not ready."}},)"
                        R"({"method":"GET","path":"/home/overview","status":200,)"
                        R"("raw":"{\"zeta\":[1,{\"b\":null,\"a\":\"x\"}],\"alpha\":true}"}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  json refused = bridge->call("get_home_overview");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "Home data is not ready.");
  // Members in the order the agent service wrote them, nothing added.
  const std::string answered = bridge->call_line("get_home_overview");
  EXPECT_TRUE(
      answered.ends_with(R"("ok":true,"result":{"zeta":[1,{"b":null,"a":"x"}],"alpha":true}})"))
      << answered;
  stop_cleanly(child);
}

TEST_F(AgentService, ProjectSecretsAreSavedListedAndShownWithoutTheValueLeaving) {
  Sandbox box;
  const std::string secret = "s3cr3t-Vaule-7Qx9 ";
  const std::filesystem::path routes = box.root() / "routes.json";
  write_file_atomically(
      routes, R"([{"method":"GET","path":"/projects/p1","status":200,"body":{"id":"p1"}}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  const std::string saved = bridge->call_line(
      "save_project_secret",
      {{"projectId", "p1"}, {"key", "API_KEY"}, {"value", secret}, {"description", "Main key"}});
  json record = json::parse(saved)["result"];
  ASSERT_TRUE(record.is_object()) << saved;
  EXPECT_EQ(
      member_order(saved, "/result"),
      (std::vector<std::string>{"projectId", "key", "description", "createdAt", "updatedAt"}));
  EXPECT_EQ(record["projectId"], "p1");
  EXPECT_EQ(record["key"], "API_KEY");
  EXPECT_EQ(record["description"], "Main key");
  EXPECT_TRUE(files_holding(box.data_dir(), secret).empty()) << "stored only sealed";

  json list = bridge->call("list_project_secrets", {{"projectId", "p1"}});
  ASSERT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["result"], json({{"secrets", json::array({record})}}));

  json reserved = bridge->call(
      "save_project_secret",
      {{"projectId", "p1"}, {"key", "PATH"}, {"value", secret}, {"description", nullptr}});
  EXPECT_EQ(reserved["error"],
            "PATH is reserved for Caldermoss, provider launch configuration, or platform-managed "
            "integrations.");

  json shown = bridge->call("show_project_secret_value", {{"projectId", "p1"}, {"key", "API_KEY"}});
  EXPECT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_EQ(shown["result"], true);

  stop_cleanly(child);
  for (const auto& line : bridge->lines()) {
    // Our own calls carried it; nothing the app wrote does.
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_EQ(child.stderr_text().find(secret), std::string::npos);
  EXPECT_TRUE(files_holding(box.data_dir(), secret).empty());
}

TEST_F(AgentService, SavesOfOneKeySentBackToBackAreStoredInTheOrderSent) {
  Sandbox box;
  // The first save's project check is answered last, the last one's first.
  json routes = json::array();
  for (int delay : {600, 480, 360, 240, 120, 0})
    routes.push_back({{"method", "GET"},
                      {"path", "/projects/p1"},
                      {"status", 200},
                      {"body", {{"id", "p1"}}},
                      {"delayMs", delay},
                      {"times", 1}});
  write_file_atomically(box.root() / "routes.json", routes.dump());
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  for (int i = 1; i <= 6; ++i)
    bridge->send_call(
        "save_project_secret",
        {{"projectId", "p1"}, {"key", "API_KEY"}, {"value", "value-" + std::to_string(i)}});
  const auto answers = bridge->wait_answers();
  for (const auto& [id, answer] : answers)
    EXPECT_EQ(answer["ok"], true) << answer.dump();
  stop_cleanly(child);

  auto vault = secret_vault::Vault::open(box.data_dir());
  ASSERT_TRUE(vault);
  auto stored = secret_vault_handle::jobs::value_for_view(*vault, std::nullopt, "p1", "API_KEY");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->reveal(), "value-6");
}

TEST_F(AgentService, AProjectIdThatIsADotSegmentNeverReachesTheProjectList) {
  Sandbox box;
  const std::filesystem::path routes = box.root() / "routes.json";
  // Were "." or ".." resolved away, the check would find the project list and pass.
  write_file_atomically(routes, R"([{"method":"GET","path":"/projects/","status":200,"body":[]},
                                    {"method":"GET","path":"/projects","status":200,"body":[]}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  const std::pair<const char*, const char*> cases[] = {
      {".", "Invalid project identifier."},
      {"..", "Invalid project identifier."},
      {"", "projectId is required."},
  };
  for (const auto& [id, text] : cases) {
    json saved = bridge->call("save_project_secret",
                              {{"projectId", id}, {"key", "API_KEY"}, {"value", "v"}});
    EXPECT_EQ(saved["ok"], false) << id;
    EXPECT_EQ(saved["error"], text) << id;
  }
  for (const auto& r : box.requests())
    EXPECT_FALSE(r["path"].get<std::string>().starts_with("/projects")) << r.dump();
  json listed = bridge->call("list_project_secrets", {{"projectId", "."}});
  EXPECT_EQ(listed["result"], json({{"secrets", json::array()}})) << listed.dump();
  stop_cleanly(child);
}

TEST_F(AgentService, AVaultInUseElsewhereLeavesStartUpAndTheExitClean) {
  Sandbox box;
  std::filesystem::create_directories(box.data_dir());
  std::filesystem::permissions(box.data_dir(), std::filesystem::perms::owner_all);
  // Another process holds the vault's lock for as long as this test runs.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const std::string lock_path = (box.data_dir() / "secret-vault.lock").string();
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  if (holder == 0) {
    // Ends with the test's process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    for (;;)
      ::pause();
  }
  const Reap reap{holder};
  ::close(ready[1]);
  char ok = 0;
  pollfd readable{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 30'000), 1) << "the lock holder did not report";
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');

  Child child({}, box.env());
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  json list = bridge->call("list_project_secrets", {{"projectId", "p1"}});
  EXPECT_EQ(list["error"],
            "The local vault is in use. Close the other Caldermoss instance or migration tool.");
  json save = bridge->call("save_project_secret",
                           {{"projectId", "p1"}, {"key", "API_KEY"}, {"value", "v"}});
  EXPECT_EQ(save["error"], "Saved credentials are unavailable.");
  stop_cleanly(child);
}

// The thread of `pid` named `name` (as the kernel keeps it, 15 bytes at most), or -1.
pid_t thread_named(pid_t pid, std::string_view name) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    if (test_support::read_process_file(entry.path() / "comm") ==
        std::string(name.substr(0, 15)) + "\n")
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return -1;
}

// `run_alone_in_pid_namespace` for a row that holds the app's calls with a tracer: skipped, naming
// it, where tracing is refused outright.
Alone alone_to_hold_its_calls() {
  if (auto lacking = test_support::lacks_ptrace(); !lacking.empty())
    return Alone{.inside = false, .skipped = std::move(lacking)};
  return run_alone_in_pid_namespace();
}

// An app whose vault's worker is held inside a call with a save outstanding: its quit can neither
// revoke what is staged nor join the worker.
class AppWithAHeldVaultWorker : public AgentServiceTest {
 protected:
  // Starts the app with the exit deadline `deadline`, lets its vault open and holds the vault's
  // worker with a save outstanding.
  void start_and_hold_the_vault(std::chrono::milliseconds deadline) {
    const auto routes = box.root() / "routes.json";
    write_file_atomically(
        routes, R"([{"method":"GET","path":"/projects/p1","status":200,"body":{"id":"p1"}}])");
    child.emplace(
        std::vector<std::string>{},
        box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string(),
                       "CALDERMOSS_TEST_EXIT_DEADLINE_MS=" + std::to_string(deadline.count())}));
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    wait_healthy(*bridge);
    // The vault has opened and its worker waits for the next job.
    ASSERT_EQ(bridge->call("list_project_secrets", {{"projectId", "p1"}})["ok"], true);
    const pid_t worker = thread_named(child->pid(), "forvale-secret-vault");
    ASSERT_GT(worker, 0);
    held.emplace(worker);
    ASSERT_TRUE(held->held()) << "the vault's worker could not be held";
    bridge->send_call("save_project_secret",
                      {{"projectId", "p1"}, {"key", "API_KEY"}, {"value", "v"}});
  }

  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
  std::optional<syscall_hold::HeldThread> held;
};

// Its quit still ends with 1 by its deadline, after one SIGTERM and under a storm of SIGINT alike;
// a process beside the app lives on.
class QuitBesideAHeldVaultWorker : public AppWithAHeldVaultWorker,
                                   public ::testing::WithParamInterface<bool> {};

TEST_P(QuitBesideAHeldVaultWorker, EndsByTheDeadlineWithOne) {
  const auto alone = alone_to_hold_its_calls();
  if (!alone.skipped.empty())
    GTEST_SKIP() << alone.skipped;
  if (!alone.inside)
    return;
  process::LaunchOptions sleeper;
  sleeper.executable = std::filesystem::path("/bin/sleep");
  sleeper.argv = {"sleep", "300"};
  auto beside = process::Child::spawn(std::move(sleeper));
  ASSERT_TRUE(beside);
  ASSERT_NO_FATAL_FAILURE(start_and_hold_the_vault(std::chrono::seconds(20)));

  const auto quit = quit_by_signal(*child, GetParam(), std::chrono::seconds(125));
  ASSERT_TRUE(quit.status) << "no exit " << quit.took.count() << " ms after the first signal";
  say_how_long(quit);
  EXPECT_EQ(*quit.status, 1) << child->stderr_text();
  auto reaped = beside->try_reap();
  EXPECT_TRUE(reaped && !reaped->has_value()) << "the process beside the app was signalled";
  (void)beside->terminate(std::chrono::seconds(5));
}

// The same beside an agent service that cannot go on (held with SIGSTOP): its stop waits out the
// deadline, the revocation its limit, and the quit still ends by the final bound with 1, after
// one SIGTERM and under a storm of SIGINT alike, with its standard error full as well.
TEST_P(QuitBesideAHeldVaultWorker, AndAStoppedAgentServiceEndsByTheFinalBound) {
  const auto alone = alone_to_hold_its_calls();
  if (!alone.skipped.empty())
    GTEST_SKIP() << alone.skipped;
  if (!alone.inside)
    return;
  constexpr auto kDeadline = std::chrono::seconds(10);
  constexpr auto kFinalBound = final_bound(kDeadline);
  ASSERT_NO_FATAL_FAILURE(start_and_hold_the_vault(kDeadline));
  const auto services = agent_services_of(child->pid());
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(::kill(services[0], SIGSTOP), 0);
  const auto filler = full_pipe::fill(child->pid(), STDERR_FILENO);
  ASSERT_TRUE(filler);

  const auto quit = quit_by_signal(*child, GetParam(), kFinalBound + std::chrono::seconds(20));
  say_how_long(quit);
  ASSERT_TRUE(quit.status) << "no exit " << quit.took.count() << " ms after the first signal";
  EXPECT_EQ(*quit.status, 1);
  EXPECT_LE(quit.took, kFinalBound + std::chrono::seconds(1));
  const std::string said = child->stderr_text();
  EXPECT_TRUE(full_pipe::whole_lines_after(*filler, said)) << said.size();
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitBesideAHeldVaultWorker, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "UnderASigintStorm" : "AfterOneSigterm");
                         });

// The socket a launch is handed over on, where the running copy's claim names it.
std::optional<std::filesystem::path> instance_socket(const Sandbox& box) {
  auto socket = box.instance_socket();
  if (socket.empty())
    return std::nullopt;
  return socket;
}

bool takes_connections(const std::filesystem::path& socket) {
  auto connected = platform::detail::connect_unix(socket);
  return connected && connected->has_value();
}

// A start while a copy is still ending (its run loop has returned, and its services end only by
// the final bound) never runs beside it: it waits until that copy is gone, then comes up in its
// place, with the vault that copy held.
using StartDuringAHeldQuit = AppWithAHeldVaultWorker;

TEST_F(StartDuringAHeldQuit, WaitsUntilTheEndingCopyIsGoneThenComesUp) {
  const auto alone = alone_to_hold_its_calls();
  if (!alone.skipped.empty())
    GTEST_SKIP() << alone.skipped;
  if (!alone.inside)
    return;
  constexpr auto kDeadline = std::chrono::seconds(10);
  ASSERT_NO_FATAL_FAILURE(start_and_hold_the_vault(kDeadline));
  const auto socket = instance_socket(box);
  ASSERT_TRUE(socket.has_value());
  ASSERT_TRUE(takes_connections(*socket));

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  // Once its loop has returned it takes no launch, while the process goes on ending.
  ASSERT_TRUE(
      test_support::eventually([&] { return !takes_connections(*socket); }, final_bound(kDeadline)))
      << child->stderr_text();
  ASSERT_FALSE(child->wait(std::chrono::milliseconds(0)).has_value())
      << "the copy was gone before a start could meet it ending";

  Child later({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string()}));
  auto later_bridge = Bridge::connect(box.socket(), later);
  ASSERT_TRUE(later_bridge.has_value()) << later.stderr_text();
  const auto ended = child->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(ended.has_value()) << "the later start came up beside the copy still ending";
  EXPECT_EQ(*ended, 1);
  wait_healthy(*later_bridge);
  EXPECT_EQ(later_bridge->call("list_project_secrets", {{"projectId", "p1"}})["ok"], true);
  stop_cleanly(later);
  EXPECT_EQ(later.stderr_text().find("Staged environment imports could not be revoked"),
            std::string::npos);
}

// A system call under the data folder that never returns (every call on the runtime's install
// lock held, as a hung file system would, and every call on the library lock too), for the
// ordinary quit and for the quit that settles an update with the agent service, after one SIGTERM
// and under a storm of SIGINT: the quit ends by the final bound and not before, as a shutdown
// whose steps did not all end well on its path: 1 on the ordinary one, 0 and the cleanup's text on
// the update's. The bound's own end touches no file.
// The app's variables for a quit row: the exit deadline, and with `update` an agent service that
// settles an update at the quit.
std::vector<std::string> quit_variables(std::chrono::seconds deadline, bool update) {
  std::vector<std::string> extra = {"CALDERMOSS_TEST_EXIT_DEADLINE_MS=" +
                                    std::to_string(std::chrono::milliseconds(deadline).count())};
  if (update)
    extra.push_back("DEV_SIDECAR_MODE=update-ack");
  return extra;
}

struct HeldLockQuit {
  const char* name;
  bool update;
  bool storm;
  // Standard error is a file whose writes are held too, as one on a server that is gone: the
  // bound's own line cannot hold the end.
  bool held_stderr = false;
};
// Its name in every listing: the value's bytes hold a pointer.
void PrintTo(const HeldLockQuit& row, std::ostream* out) {
  *out << row.name;
}

class QuitWithAHeldCallUnderTheDataFolder : public AgentServiceTest,
                                            public ::testing::WithParamInterface<HeldLockQuit> {};

TEST_P(QuitWithAHeldCallUnderTheDataFolder, EndsByTheFinalBoundWithItsPathsStatus) {
  const auto alone = alone_to_hold_its_calls();
  if (!alone.skipped.empty())
    GTEST_SKIP() << alone.skipped;
  if (!alone.inside)
    return;
  constexpr auto kDeadline = std::chrono::seconds(5);
  constexpr auto kFinalBound = final_bound(kDeadline);
  const auto& row = GetParam();
  Sandbox box;
  const auto extra = quit_variables(kDeadline, row.update);
  const auto log_file = box.root() / "held-stderr.log";
  std::optional<Child> started;
  if (row.held_stderr)
    started.emplace(std::filesystem::path("/bin/sh"),
                    std::vector<std::string>{"-c", "exec \"$0\" 2>>\"$1\"", app_binary().string(),
                                             log_file.string()},
                    box.env(true, extra));
  else
    started.emplace(std::vector<std::string>{}, box.env(true, extra));
  Child& child = *started;
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);
  // Ready, so that the quit has the runtime's use to record.
  ASSERT_TRUE(wait_runtime_ready(*bridge));
  std::vector<std::string> held = {"managed-runtime/install.lock", "/library.lock"};
  if (row.held_stderr)
    held.push_back("/held-stderr.log");
  syscall_hold::SyscallHold hold(child.pid(), held);
  ASSERT_TRUE(hold.following()) << "the app's threads could not be followed";

  const auto quit = quit_by_signal(child, row.storm, kFinalBound + std::chrono::seconds(20));
  say_how_long(quit);
  ASSERT_TRUE(quit.status) << "no exit " << quit.took.count() << " ms after the first signal";
  EXPECT_GT(hold.held(0), 0) << "no call on the install lock was held";
  EXPECT_EQ(hold.held(1), 0) << "the quit called on the library lock";
  EXPECT_GE(quit.took, kFinalBound);
  // The bound's line is waited for a moment at most.
  EXPECT_LE(quit.took, kFinalBound + std::chrono::seconds(row.held_stderr ? 2 : 1));
  if (row.held_stderr) {
    EXPECT_GT(hold.held(2), 0) << "no write to standard error was held";
    EXPECT_EQ(*quit.status, row.update ? 0 : 1) << test_support::read_file(log_file);
    return;
  }
  const std::string said = child.stderr_text();
  if (row.update) {
    EXPECT_EQ(*quit.status, 0) << said;
    EXPECT_NE(said.find("Local runtime shutdown cleanup could not finish.\n"), std::string::npos)
        << said;
    // The agent service shut itself down for the update rather than being told to stop.
    const auto lines = box.stdin_lines();
    ASSERT_EQ(lines.size(), 1u) << json(lines).dump();
    EXPECT_EQ(json::parse(lines[0])["type"], "app.update.shutdown");
  } else {
    EXPECT_EQ(*quit.status, 1) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, QuitWithAHeldCallUnderTheDataFolder,
    ::testing::Values(HeldLockQuit{"TheOrdinaryQuitAfterOneSigterm", false, false},
                      HeldLockQuit{"TheOrdinaryQuitUnderASigintStorm", false, true},
                      HeldLockQuit{"TheQuitThatSettlesAnUpdateAfterOneSigterm", true, false},
                      HeldLockQuit{"TheQuitThatSettlesAnUpdateUnderASigintStorm", true, true},
                      HeldLockQuit{"TheQuitThatSettlesAnUpdateWithItsStandardErrorHeld", true,
                                   false, true}),
    [](const ::testing::TestParamInfo<HeldLockQuit>& row) { return std::string(row.param.name); });

// Every call on the library lock held, as a data folder whose file system stopped answering
// holds it, and nothing else: the ordinary quit and the quit that settles an update end in order
// with their clean status, well before the final bound, without a call on the lock. The kernel
// lets go of it once the process is gone: maintenance could take it then.
struct LibraryLockQuit {
  const char* name;
  bool update;
};
void PrintTo(const LibraryLockQuit& row, std::ostream* out) {
  *out << row.name;
}

// The leak check at a process's ordinary end cannot run under a tracer, and fails that end.
std::vector<std::string> without_leak_check(std::vector<std::string> env) {
  constexpr std::string_view kAsan = "ASAN_OPTIONS=";
  auto asan = std::find_if(env.begin(), env.end(),
                           [&](const std::string& e) { return e.starts_with(kAsan); });
  if (asan == env.end())
    env.push_back(std::string(kAsan) + "detect_leaks=0");
  else
    *asan += ":detect_leaks=0";
  return env;
}

class QuitWithTheLibraryLockHeld : public AgentServiceTest,
                                   public ::testing::WithParamInterface<LibraryLockQuit> {};

TEST_P(QuitWithTheLibraryLockHeld, EndsInOrderWithoutACallOnTheLock) {
  const auto alone = alone_to_hold_its_calls();
  if (!alone.skipped.empty())
    GTEST_SKIP() << alone.skipped;
  if (!alone.inside)
    return;
  constexpr auto kDeadline = std::chrono::seconds(5);
  constexpr auto kFinalBound = final_bound(kDeadline);
  Sandbox box;
  const auto extra = quit_variables(kDeadline, GetParam().update);
  {
    Child child({}, without_leak_check(box.env(true, extra)));
    auto bridge = Bridge::connect(box.socket(), child);
    ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
    wait_healthy(*bridge);
    ASSERT_TRUE(wait_runtime_ready(*bridge));
    syscall_hold::SyscallHold hold(child.pid(), "/library.lock");
    ASSERT_TRUE(hold.following()) << "the app's threads could not be followed";

    const auto quit = quit_by_signal(child, false, kFinalBound + std::chrono::seconds(20));
    say_how_long(quit);
    ASSERT_TRUE(quit.status) << "no exit " << quit.took.count() << " ms after the signal";
    EXPECT_EQ(hold.held(), 0) << "the quit called on the library lock";
    EXPECT_EQ(*quit.status, 0) << child.stderr_text();
    EXPECT_LT(quit.took, kFinalBound);
    const auto lines = box.stdin_lines();
    ASSERT_EQ(lines.size(), 1u) << json(lines).dump();
    EXPECT_EQ(json::parse(lines[0])["type"],
              GetParam().update ? "app.update.shutdown" : "sidecar.shutdown");
  }
  // Maintenance's lock, which any copy's lock refuses, is free now.
  const int fd = ::open((box.data_dir() / "library.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Paths, QuitWithTheLibraryLockHeld,
                         ::testing::Values(LibraryLockQuit{"TheOrdinaryQuit", false},
                                           LibraryLockQuit{"TheQuitThatSettlesAnUpdate", true}),
                         [](const ::testing::TestParamInfo<LibraryLockQuit>& row) {
                           return std::string(row.param.name);
                         });

// A quit during start-up: the set-up held in a file call of the data folder (every call on the
// update store's lock held from the app's first instruction on, as a hung file system would),
// then one SIGTERM or a storm of SIGINT. The first signal arms the final bound then, and the
// process ends by it, not before, as a shutdown of a request without a status whose steps did not
// all end well: with 1.
class QuitDuringStartUp : public AgentServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitDuringStartUp, EndsByTheFinalBoundWithOne) {
  const auto alone = alone_to_hold_its_calls();
  if (!alone.skipped.empty())
    GTEST_SKIP() << alone.skipped;
  if (!alone.inside)
    return;
  constexpr auto kDeadline = std::chrono::seconds(5);
  constexpr auto kFinalBound = final_bound(kDeadline);
  Sandbox box;
  // The app's program starts only once the tracer follows it.
  Child child(std::filesystem::path("/bin/sh"),
              {"-c", "kill -STOP $$ && exec \"$0\"", app_binary().string()},
              box.env(true, quit_variables(kDeadline, false)));
  ASSERT_TRUE(test_support::eventually([&] { return test_support::process_stopped(child.pid()); },
                                       kStartTimeout))
      << "the app did not wait to be followed";
  syscall_hold::SyscallHold hold(child.pid(), "app-updates/store.lock");
  ASSERT_TRUE(hold.following()) << "the app could not be followed";
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  ASSERT_TRUE(test_support::eventually([&] { return hold.held() > 0; }, kStartTimeout))
      << "the start-up made no call on the store's lock: " << child.stderr_text();

  const auto quit = quit_by_signal(child, GetParam(), kFinalBound + std::chrono::seconds(20));
  say_how_long(quit);
  ASSERT_TRUE(quit.status) << "no exit " << quit.took.count() << " ms after the first signal";
  EXPECT_EQ(*quit.status, 1) << child.stderr_text();
  EXPECT_GE(quit.took, kFinalBound);
  EXPECT_LE(quit.took, kFinalBound + std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitDuringStartUp, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "UnderASigintStorm" : "AfterOneSigterm");
                         });

// Standard error a file on a disk that fills (`app 2>>log` on a full home): the file takes part of
// a line and then nothing. Once there is room again, the rest of that line goes first, and every
// later line starts on a line of its own.
class LogFileOnAFullDisk : public AgentServiceTest {
 protected:
  // Fills the disk with files of one page each: what is left is what the log's last page holds.
  bool fill() {
    for (;;) {
      const auto path = disk / ("fill-" + std::to_string(fillers.size()));
      const unique_fd::UniqueFd fd(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd)
        return false;
      const std::string page(4096, 'f');
      const ssize_t n = ::write(fd.get(), page.data(), page.size());
      if (n != static_cast<ssize_t>(page.size())) {
        ::unlink(path.c_str());
        return n >= 0 || errno == ENOSPC;
      }
      fillers.push_back(path);
    }
  }
  // Room for `pages` more pages of the log.
  void make_room(std::size_t pages) {
    for (; pages > 0 && !fillers.empty(); --pages) {
      ::unlink(fillers.back().c_str());
      fillers.pop_back();
    }
  }
  void TearDown() override {
    if (mounted)
      ::umount2(disk.c_str(), MNT_DETACH);
    AgentServiceTest::TearDown();
  }

  test_support::TempDir place;
  std::filesystem::path disk = place.path() / "disk";
  bool mounted = false;
  std::vector<std::filesystem::path> fillers;
};

TEST_F(LogFileOnAFullDisk, ACutLineIsEndedBeforeTheNext) {
  const auto alone = run_alone_in_pid_namespace();
  if (!alone.skipped.empty())
    GTEST_SKIP() << alone.skipped;
  if (!alone.inside)
    return;
  // The run inside has a mount namespace of its own: the small disk is seen by nothing else.
  std::filesystem::create_directory(disk);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", disk.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "no small disk can be mounted here: " << std::strerror(errno);
  mounted = true;
  const auto log_file = disk / "app.log";
  Sandbox box;
  Child child(std::filesystem::path("/bin/sh"),
              {"-c", "exec \"$0\" 2>>\"$1\"", app_binary().string(), log_file.string()},
              box.env(true, {"CALDERMOSS_LOG=debug"}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << test_support::read_file(log_file);
  wait_healthy(*bridge);
  ASSERT_TRUE(fill()) << std::strerror(errno);

  // Each load of a page the app does not have logs a line for each name it tries. The disk is
  // full once the log stops growing; a line that ended just at the page's end was not cut, and
  // one more page lets the next lines fill it.
  const auto size = [&] { return std::filesystem::file_size(log_file); };
  std::uintmax_t cut_at = 0;
  const auto until = Clock::now() + std::chrono::seconds(60);
  for (int k = 0; cut_at == 0 && Clock::now() < until; ++k) {
    const auto before = size();
    ASSERT_EQ(bridge->load("/m-" + std::to_string(k))["status"], 200);
    if (size() != before)
      continue;
    const std::string text = test_support::read_file(log_file);
    if (!text.empty() && text.back() != '\n')
      cut_at = text.size();
    else
      make_room(1);
  }
  ASSERT_GT(cut_at, 0u) << "no line was cut by the full disk";

  make_room(8);
  bool after = false;
  for (int k = 0; !after && Clock::now() < until; ++k) {
    ASSERT_EQ(bridge->load("/after-" + std::to_string(k))["status"], 200);
    after = test_support::read_file(log_file).find("under /after-") != std::string::npos;
  }
  ASSERT_TRUE(after) << "no line reached the log once there was room";
  const auto quit = quit_by_signal(child, false, kExitTimeout);
  ASSERT_TRUE(quit.status) << "no exit " << quit.took.count() << " ms after the signal";

  const std::string text = test_support::read_file(log_file);
  ASSERT_GT(text.size(), cut_at);
  const auto start = text.rfind('\n', cut_at - 1) + 1;
  const auto end = text.find('\n', cut_at);
  ASSERT_NE(end, std::string::npos);
  const std::string cut_line = text.substr(start, end - start);
  EXPECT_TRUE(cut_line.starts_with("[debug] ")) << cut_line;
  // No line holds the start of another.
  std::size_t at = 0;
  while (at < text.size()) {
    const auto next = text.find('\n', at);
    const std::string line = text.substr(at, next == std::string::npos ? next : next - at);
    for (const char* level : {"[debug] ", "[info] ", "[warn] ", "[error] "})
      EXPECT_EQ(line.find(level, 1), std::string::npos) << line;
    if (next == std::string::npos)
      break;
    at = next + 1;
  }
}

}  // namespace
}  // namespace caldermoss::app_harness
