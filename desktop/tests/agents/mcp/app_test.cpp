// MCP server connections through the real `app`: the commands over the bridge, the development
// agent service (scripted where a reply must be exact), the real vault in the sandbox's data
// directory and the event lines written through the service's events file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "app_harness/app_harness.hpp"
#include "secret_vault/vault.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kEndpoint = "https://mcp.example.test/mcp";
constexpr const char* kCommit = "/mcp-connections/internal/credential-commit";
constexpr const char* kIntent = "/mcp-connections/c1/materialization-request";
constexpr const char* kMaterialized = "/mcp-connections/internal/credentials/materialized";

// With times left at 0 the member is omitted and the entry answers however often it is asked. With
// a positive count it answers that many requests and then lets a later entry for the same path
// take over, so the order of entries in a table matters.
json route(std::string method, std::string path, int status, json body, int times = 0) {
  json r =
      test_support::scripted_route(std::move(method), std::move(path), status, std::move(body));
  if (times > 0)
    r["times"] = times;
  return r;
}

// The request id is made from the revision, "q-3" for 3, so a later request body shows which
// intent it was built from.
json intent(std::int64_t revision, std::int64_t credential_revision) {
  return {{"requestId", "q-" + std::to_string(revision)},
          {"connectionId", "c1"},
          {"connectionRevision", revision},
          {"credentialRevision", credential_revision},
          {"endpoint", kEndpoint},
          {"expiresAt", "2030-01-01T00:00:00Z"}};
}

// A connection record as the service would hold it. Credentials count as configured once the
// credential revision is above 0.
json oauth_record(std::int64_t revision, std::int64_t credential_revision) {
  return {{"id", "c1"},
          {"revision", revision},
          {"credentialRevision", credential_revision},
          {"credentialsConfigured", credential_revision > 0},
          {"transport",
           {{"kind", "remote"},
            {"url", kEndpoint},
            {"networkPolicy", "public"},
            {"auth", {{"kind", "oauth"}, {"secretRefs", json::object()}}}}}};
}

// Runs the app as a child process in a sandbox and talks to it over the bridge. A test calls
// start() once with its routes, may swap them with script() while the app runs, and calls stop()
// before it looks into the vault.
class ConnectionsOverTheBridge : public AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    opened_log = install_recording_opener(box);
  }
  void TearDown() override {
    // A test that called stop() has already reset the child; the others are stopped here, before
    // the base class takes its own parts down.
    if (child)
      stop_cleanly(*child);
    AgentServiceTest::TearDown();
  }

  void start(const json& routes, std::optional<json> dialog_answers = std::nullopt) {
    script(routes);
    // The events file is created empty before the app starts, since the service gets its path
    // through the environment and tests append to it later.
    test_support::write_file(events(), "");
    std::vector<std::string> extra{"DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string(),
                                   "DEV_SIDECAR_EVENTS=" + events().string()};
    // Dialog answers are passed on only when a test has some, so the other tests leave that
    // variable out.
    if (dialog_answers) {
      write_file_atomically(box.root() / "dialogs.json", dialog_answers->dump());
      extra.push_back("CALDERMOSS_TEST_DIALOG_ANSWERS=" + (box.root() / "dialogs.json").string());
    }
    auto env = box.env(true, extra);
    // Makes the app find the recording opener ahead of any opener on the machine, so no test opens
    // a real browser.
    put_sandbox_bin_first(box, env);
    child.emplace(std::vector<std::string>{}, env);
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    // Without this wait, the first command of a test could arrive before the agent service is
    // ready to answer.
    wait_healthy(*bridge);
  }
  // Replaces the whole table, so entries a test still needs must be listed again. The write is
  // atomic because the app may be running, and a half-written table must not be read.
  void script(const json& routes) {
    write_file_atomically(box.root() / "routes.json", routes.dump());
  }
  fs::path events() const { return box.root() / "events.jsonl"; }
  // Appends one event as one line. The stream is a temporary, so the line is flushed and the file
  // closed before the function returns.
  void write_line(const json& line) {
    std::ofstream(events(), std::ios::app) << line.dump() << "\n";
  }
  void stop() {
    stop_cleanly(*child);
    // Emptying the child tells TearDown that there is nothing left to stop.
    child.reset();
  }

  // The subsystem's requests, as "METHOD path".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : box.requests()) {
      const std::string path = r.value("path", "");
      // Other requests in the sandbox's log are left out, so tests can compare the whole list
      // without knowing about them.
      if (path.starts_with("/mcp-connections"))
        out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }
  // Bodies are returned as the text that was sent, so comparisons cover member order too.
  std::vector<std::string> bodies_to(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : box.requests()) {
      if (r.value("path", "") == path)
        out.push_back(r["body"].get<std::string>());
    }
    return out;
  }
  // For work the app goes on with after it has answered, or starts because of an event line. It
  // polls for up to 30 seconds until enough requests to the path are logged.
  bool eventually_sent(const std::string& path, std::size_t count = 1) {
    return test_support::eventually([&] { return bodies_to(path).size() >= count; }, 30s);
  }

  // Once the app has stopped: the secrets of a connection's scope, name to plaintext.
  std::map<std::string, std::string> scope(const std::string& connection_id) {
    std::map<std::string, std::string> out;
    auto vault = secret_vault::Vault::open(box.data_dir());
    EXPECT_TRUE(vault.has_value());
    // The expectation has recorded the failure already; returning here avoids using a vault that
    // did not open.
    if (!vault)
      return out;
    const auto scope = secret_vault::SecretScope::connection(connection_id);
    const auto listed = vault->list(scope);
    for (const auto& meta : listed->secrets)
      out.emplace(meta.name, std::string((*vault->get(scope, meta.name))->value.reveal()));
    return out;
  }

  // Declared first and so destroyed last: the child and the bridge are gone before the sandbox
  // they use.
  Sandbox box;
  fs::path opened_log;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(ConnectionsOverTheBridge, SavingCredentialsLeavesOnlyTheCommittedRevision) {
  // The commit's record as the agent service writes it, member order included.
  json first = route("POST", kCommit, 200, nullptr, 1);
  // The reply is given as raw text because json sorts its members, which would put
  // credentialRevision ahead of id. The check on the answer needs the original order.
  first["raw"] = R"({"id":"c1","revision":4,"credentialRevision":1})";
  // The first intent and the first commit answer once each; the second save then gets the entries
  // behind them, with revision 4.
  start(json::array({route("POST", kIntent, 200, intent(3, 0), 1),
                     route("POST", kIntent, 200, intent(4, 1)), first,
                     route("POST", kCommit, 200, {{"id", "c1"}, {"revision", 5}})}));
  const std::string token = std::string("tok-") + "first-secret";
  const std::string newer = std::string("tok-") + "second-secret";
  const std::string answer = bridge->call_line(
      "mcp_connection_save_credential",
      {{"connectionId", "c1"}, {"expectedRevision", 3}, {"values", {{"api_token", token}}}});
  // Compares the text of the answer from "ok" to the end and skips what comes before it. The
  // service's record must pass through with its member order unchanged.
  EXPECT_EQ(answer.substr(answer.find(R"("ok":)")),
            R"("ok":true,"result":{"id":"c1","revision":4,"credentialRevision":1}})");
  json saved = bridge->call(
      "mcp_connection_save_credential",
      {{"connectionId", "c1"}, {"expectedRevision", 4}, {"values", {{"api_token", newer}}}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(bodies_to(kIntent),
            (std::vector<std::string>{R"({"expectedRevision":3,"operation":"save"})",
                                      R"({"expectedRevision":4,"operation":"save"})"}));
  // Each commit carries the request id and the revision of its intent and a credential revision
  // one higher: 0 becomes 1, then 1 becomes 2.
  EXPECT_EQ(
      bodies_to(kCommit),
      (std::vector<std::string>{
          R"({"configured":true,"connectionId":"c1","credentialRevision":1,)"
          R"("endpoint":"https://mcp.example.test/mcp","expectedRevision":3,"requestId":"q-3"})",
          R"({"configured":true,"connectionId":"c1","credentialRevision":2,)"
          R"("endpoint":"https://mcp.example.test/mcp","expectedRevision":4,"requestId":"q-4"})"}));

  stop();
  const auto stored = scope("c1");
  // The secret's name ends in its credential revision. Only auth:2 is left, so the save of
  // revision 2 also removed the one stored for revision 1.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, "auth:2");
  EXPECT_EQ(stored.begin()->second,
            R"({"endpoint":"https://mcp.example.test/mcp","credentialRevision":2,)"
            R"("values":{"api_token":"tok-second-secret"}})");
  // Looks through the files under the sandbox root for either value in plain text, after the app
  // has stopped and its last writes are done. The replaced token is checked as well as the current
  // one.
  for (const std::string& secret : {token, newer})
    EXPECT_TRUE(files_holding(box.root(), secret).empty()) << "a credential value leaked";
}

TEST_F(ConnectionsOverTheBridge, APickedProgramIsDeliveredForATestUntilItChanges) {
  const fs::path program = box.root() / "tools" / "mcp-server";
  fs::create_directories(program.parent_path());
  test_support::write_file(program, "#!/bin/true\n");
  // Sets the execute bit, as the file is to be picked as a program.
  fs::permissions(program, fs::perms::owner_all);
  json record = {
      {"id", "c1"},
      {"revision", 3},
      {"credentialRevision", 0},
      {"credentialsConfigured", false},
      {"transport",
       {{"kind", "stdio"}, {"executableRef", nullptr}, {"secretEnvironmentRefs", json::object()}}}};
  start(json::array({route("GET", "/mcp-connections/c1", 200, record)}),
        json::array({json::array({program.string()})}));

  json picked = bridge->call("mcp_connection_pick_executable",
                             {{"connectionId", "c1"}, {"expectedRevision", 3}});
  ASSERT_EQ(picked["ok"], true) << picked.dump();
  EXPECT_EQ(picked["result"]["label"], "mcp-server");
  // The test does not look inside the reference; it only carries it back into the record, as the
  // front end would.
  const std::string reference = picked["result"]["reference"];

  // The front end writes the reference into the connection.
  record["transport"]["executableRef"] = reference;
  script(json::array(
      {route("GET", "/mcp-connections/c1", 200, record), route("POST", kIntent, 200, intent(3, 0)),
       route("POST", kMaterialized, 200, {{"accepted", true}}),
       route("POST", "/mcp-connections/c1/test", 200, {{"id", "c1"}, {"state", "connected"}})}));
  // Marks where the test command's requests begin, so those made by the pick are not counted among
  // them.
  const std::size_t before = sent().size();
  json tested =
      bridge->call("test_mcp_connection", {{"connectionId", "c1"}, {"expectedRevision", 3}});
  ASSERT_EQ(tested["ok"], true) << tested.dump();
  EXPECT_EQ(tested["result"], (json{{"id", "c1"}, {"state", "connected"}}));
  const std::vector<std::string> all = sent();
  // The order is the point: the record is read, an intent is asked for and the program is
  // delivered before the service is told to test the connection.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"GET /mcp-connections/c1", std::string("POST ") + kIntent,
                                      std::string("POST ") + kMaterialized,
                                      "POST /mcp-connections/c1/test"}));
  // No secret is stored, so the values are empty and the credential revision is 0. The path is
  // delivered in canonical form, so the expectation resolves the program's path as well.
  EXPECT_EQ(bodies_to(kMaterialized),
            std::vector<std::string>{
                R"({"requestId":"q-3","connectionId":"c1","connectionRevision":3,)"
                R"("credentialRevision":0,"endpoint":"https://mcp.example.test/mcp","values":[],)"
                R"("executablePath":")" +
                fs::canonical(program).string() + R"("})"});

  // The program changes after it was pinned: the agent service's own request is refused.
  std::ofstream(program, std::ios::trunc) << "#!/bin/false\n";
  write_line({{"type", "mcp.credentials.request"},
              {"requestId", "r-1"},
              {"connectionId", "c1"},
              {"connectionRevision", 3}});
  ASSERT_TRUE(eventually_sent("/mcp-connections/internal/credentials/failed"));
  // The refusal names the request and the connection and gives no reason and no path.
  EXPECT_EQ(bodies_to("/mcp-connections/internal/credentials/failed"),
            std::vector<std::string>{
                R"({"connectionId":"c1","connectionRevision":3,"requestId":"r-1"})"});
  // Still the one delivery from the test command: the changed program was not handed over.
  EXPECT_EQ(bodies_to(kMaterialized).size(), 1u);
}

TEST_F(ConnectionsOverTheBridge, ABrowserSignInARenewalAndARefusedAddress) {
  const std::string address = "https://auth.example.test/authorize?response_type=code&state=s-1";
  const std::string session = "/mcp-connections/c1/oauth/s-1";
  // The values a finished sign-in yields. The tokens are JSON kept as a string, which is why their
  // quotes appear escaped in the stored text at the end.
  const json ready_values = {{"oauth_issuer", "https://issuer.test"},
                             {"oauth_resource", kEndpoint},
                             {"oauth_tokens", R"({"access_token":"signed-in"})"}};
  // Follows one connection through two saves. Typed credentials at revision 3 become credential
  // revision 1; the sign-in at revision 4 becomes credential revision 2 and leaves the record at
  // revision 5. The session answers "pending" once and then "ready", so the app has to ask more
  // than once.
  start(json::array({
      // A typed credential first, so the scope holds an older revision.
      route("POST", kIntent, 200, intent(3, 0), 1),
      route("POST", kCommit, 200, oauth_record(4, 1), 1),
      // The sign-in: started at revision 4, committed as revision 5.
      route("GET", "/mcp-connections/c1", 200, oauth_record(4, 1), 1),
      route("POST", "/mcp-connections/c1/oauth/start", 200,
            {{"sessionId", "s-1"}, {"authorizationUrl", address}}),
      route("GET", session, 200, {{"status", "pending"}}, 1),
      route("GET", session, 200, {{"status", "ready"}}),
      route("POST", "/mcp-connections/internal/oauth/s-1/credentials", 200,
            {{"connectionId", "c1"}, {"connectionRevision", 4}, {"values", ready_values}}),
      route("POST", kIntent, 200, intent(4, 1), 1),
      route("POST", kCommit, 200, oauth_record(5, 2)),
      route("GET", "/mcp-connections/c1", 200, oauth_record(5, 2)),
      route("POST", kIntent, 200, intent(5, 2)),
      route("POST", kMaterialized, 200, {{"accepted", true}}),
      route("POST", session + "/complete", 200, {{"status", "complete"}}),
  }));
  json saved = bridge->call(
      "mcp_connection_save_credential",
      {{"connectionId", "c1"}, {"expectedRevision", 3}, {"values", {{"api_token", "typed"}}}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  json started =
      bridge->call("authorize_mcp_connection", {{"connectionId", "c1"}, {"expectedRevision", 4}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["result"], (json{{"sessionId", "s-1"}}));
  // The sign-in goes on after the command has answered. Its completion request is waited for here,
  // so that the intents checked below have been sent.
  ASSERT_TRUE(eventually_sent(session + "/complete"));
  // The handler runs on by itself: its record may come after the answer.
  EXPECT_TRUE(test_support::eventually([&] {
    return test_support::read_file(opened_log) == address + "\n";
  })) << test_support::read_file(opened_log);
  // Index 0 belongs to the typed credential. The sign-in's save names its session; the typed one
  // has none to name.
  EXPECT_EQ(bodies_to(kIntent)[1],
            R"({"expectedRevision":4,"oauthSessionId":"s-1","operation":"save"})");
  // After the commit comes a read at the new revision, 5, to deliver the stored credentials.
  EXPECT_EQ(bodies_to(kIntent)[2], R"({"expectedRevision":5,"operation":"read"})");

  // A renewal whose issuer changed is settled as not kept.
  json renewed_values = ready_values;
  renewed_values["oauth_issuer"] = "https://other-issuer.test";
  renewed_values["oauth_tokens"] = R"({"access_token":"renewed"})";
  script(json::array({
      route("POST", "/mcp-connections/internal/credentials/renewal/take", 200,
            {{"connectionId", "c1"},
             {"credentialRevision", 2},
             {"endpoint", kEndpoint},
             {"values", renewed_values}}),
      route("GET", "/mcp-connections/c1", 200, oauth_record(5, 2)),
      route("POST", "/mcp-connections/internal/credentials/renewal/settle", 200,
            {{"accepted", true}}),
  }));
  write_line({{"type", "mcp.credentials.renew"},
              {"requestId", "r-2"},
              {"connectionId", "c1"},
              {"credentialRevision", 2}});
  ASSERT_TRUE(eventually_sent("/mcp-connections/internal/credentials/renewal/settle"));
  // The service is told that the renewal was not kept, rather than being left to wait for an
  // answer.
  EXPECT_EQ(
      bodies_to("/mcp-connections/internal/credentials/renewal/settle"),
      std::vector<std::string>{R"({"connectionId":"c1","persisted":false,"requestId":"r-2"})"});

  // An address that would hand a token to the browser is refused and never opened.
  script(json::array({
      route("GET", "/mcp-connections/c1", 200, oauth_record(5, 2)),
      route("POST", "/mcp-connections/c1/oauth/start", 200,
            {{"sessionId", "s-2"}, {"authorizationUrl", address + "&access_token=leak"}}),
      route("POST", "/mcp-connections/internal/oauth/s-2/failed", 200, json::object()),
  }));
  json refused =
      bridge->call("authorize_mcp_connection", {{"connectionId", "c1"}, {"expectedRevision", 5}});
  EXPECT_EQ(refused["error"], "The sign-in service returned an unsupported browser address.");
  // The refused session is reported as failed under its own id, s-2, so the service need not keep
  // it open.
  EXPECT_EQ(bodies_to("/mcp-connections/internal/oauth/s-2/failed"),
            std::vector<std::string>{R"({"code":"browser_unavailable","connectionId":"c1"})"});
  // The log still holds the first address alone. The comparison is with the whole file, so a
  // second opening would show.
  EXPECT_EQ(test_support::read_file(opened_log), address + "\n");

  stop();
  const auto stored = scope("c1");
  // One secret is left, with the tokens from the sign-in. The typed credential of revision 1 is
  // gone and the refused renewal changed nothing: its issuer and its token are both absent.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, "auth:2");
  EXPECT_EQ(
      stored.begin()->second,
      R"({"endpoint":"https://mcp.example.test/mcp","credentialRevision":2,"values":{)"
      R"("oauth_issuer":"https://issuer.test","oauth_resource":"https://mcp.example.test/mcp",)"
      R"("oauth_tokens":"{\"access_token\":\"signed-in\"}"}})");
}

TEST_F(ConnectionsOverTheBridge, DeletingAConnectionClearsItsScopeOnlyForItsOwnCleanup) {
  const fs::path program = box.root() / "tools" / "mcp-server";
  fs::create_directories(program.parent_path());
  test_support::write_file(program, "#!/bin/true\n");
  fs::permissions(program, fs::perms::owner_all);
  const std::string cleanup_id = "0b2c5e1a-1234-4abc-8def-0123456789ab";
  // The development service keeps the connections; only the second deletion is scripted, with an
  // intent that names the first connection instead of the deleted one.
  start(json::array({
            route("DELETE", "/mcp-connections/conn-2", 200,
                  {{"deleted", true}, {"cleanupId", cleanup_id}}),
            route("POST", "/mcp-connections/internal/cleanup/" + cleanup_id + "/request", 200,
                  {{"cleanupId", cleanup_id},
                   {"connectionId", "conn-1"},
                   {"revision", 1},
                   {"requestId", "cr-1"},
                   {"expiresAt", "2030-01-01T00:00:00Z"}}),
        }),
        json::array({json::array({program.string()})}));
  // Sends one management request and returns its result. A failed request is recorded with the
  // full answer, and the test goes on.
  const auto manage = [&](json request) {
    json answer = bridge->call("manage_mcp_connections", {{"request", std::move(request)}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["result"];
  };
  // The secret reference ties the environment variable API_TOKEN to the stored value named
  // api_token, the name used when the credential is saved below.
  const json stdio = {{"catalogId", nullptr},
                      {"label", "Local server"},
                      {"accountLabel", nullptr},
                      {"transport",
                       {{"kind", "stdio"},
                        {"executableRef", nullptr},
                        {"executableLabel", nullptr},
                        {"args", json::array()},
                        {"environment", json::object()},
                        {"secretEnvironmentRefs", {{"API_TOKEN", "api_token"}}}}},
                      {"disabled", false},
                      {"guidance", ""}};
  // Starts as a copy, so the two connections differ only in label and transport.
  json remote = stdio;
  remote["label"] = "Remote server";
  remote["transport"] = {{"kind", "remote"},
                         {"url", kEndpoint},
                         {"networkPolicy", "public"},
                         {"auth", {{"kind", "token"}, {"secretRefs", {{"token", "api_token"}}}}}};
  // The service numbers connections in the order they are created. The scripted routes name conn-1
  // and conn-2, so these two calls must not be swapped.
  ASSERT_EQ(manage({{"action", "create"}, {"connection", stdio}})["id"], "conn-1");
  ASSERT_EQ(manage({{"action", "create"}, {"connection", remote}})["id"], "conn-2");
  for (const char* id : {"conn-1", "conn-2"}) {
    json saved = bridge->call(
        "mcp_connection_save_credential",
        {{"connectionId", id}, {"expectedRevision", 1}, {"values", {{"api_token", "typed"}}}});
    // Saving a credential raises the connection's revision from 1 to 2, and the calls that follow
    // must give 2 as the expected revision.
    ASSERT_EQ(saved["result"]["revision"], 2) << saved.dump();
  }
  json picked = bridge->call("mcp_connection_pick_executable",
                             {{"connectionId", "conn-1"}, {"expectedRevision", 2}});
  ASSERT_EQ(picked["ok"], true) << picked.dump();
  // The update sends the whole connection again with the reference and label from the pick. The
  // pick itself left the revision at 2; the update makes it 3.
  json with_program = stdio;
  with_program["transport"]["executableRef"] = picked["result"]["reference"];
  with_program["transport"]["executableLabel"] = picked["result"]["label"];
  ASSERT_EQ(manage({{"action", "update"},
                    {"connectionId", "conn-1"},
                    {"expectedRevision", 2},
                    {"connection", with_program}})["revision"],
            3);
  json tested =
      bridge->call("test_mcp_connection", {{"connectionId", "conn-1"}, {"expectedRevision", 3}});
  ASSERT_EQ(tested["ok"], true) << tested.dump();
  EXPECT_EQ(tested["result"]["state"], "connected");

  // The cleanup intent names another connection: nothing is deleted, and the receipt says so.
  EXPECT_EQ(manage({{"action", "delete"}, {"connectionId", "conn-2"}, {"expectedRevision", 2}}),
            (json{{"cleanupId", cleanup_id},
                  {"cleanupWarning",
                   "The connection was removed. Protected credential cleanup did not finish; retry "
                   "its cleanup request after repairing vault access."},
                  {"deleted", true}}));
  // Goes through the development service itself, so the intent names the right connection and the
  // cleanup runs to its end without a warning.
  json deleted =
      manage({{"action", "delete"}, {"connectionId", "conn-1"}, {"expectedRevision", 3}});
  EXPECT_EQ(deleted["deleted"], true);
  EXPECT_FALSE(deleted.contains("cleanupWarning")) << deleted.dump();
  const json cleanups = manage({{"action", "list_cleanup"}});
  // One entry only: the deletion of conn-2 was answered by the script, so the service has no
  // cleanup of its own for it.
  ASSERT_EQ(cleanups.size(), 1u);
  EXPECT_EQ(cleanups[0]["status"], "complete");
  EXPECT_EQ(cleanups[0]["id"], deleted["cleanupId"]);

  stop();
  // The matching cleanup emptied the scope of conn-1. The mismatched one removed nothing, neither
  // from the connection it named nor from conn-2, whose one secret is still there.
  EXPECT_TRUE(scope("conn-1").empty());
  EXPECT_EQ(scope("conn-2").size(), 1u);
}

}  // namespace
}  // namespace caldermoss::app_harness
