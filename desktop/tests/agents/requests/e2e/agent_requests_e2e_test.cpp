// The agents' requests for the user over the window bridge of the real application, with the
// development agent service answering from a script and a stand-in `xdg-open` that records what
// it was asked to open.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

using app_harness::Bridge;
using app_harness::Child;
using app_harness::Sandbox;
using nlohmann::json;

// The capture test submits this value and later searches for it in the error output and in the
// sandbox files. It has to be a string that nothing else there would contain, or those searches
// could match by chance.
const std::string kValue = "sk-e2e-7c1d90b3aa";

// A file that cannot be opened reads as an empty string, because inserting from an unopened stream
// adds no characters. The tests can therefore poll opened.log before it exists. Binary mode keeps
// the bytes as they are on disk.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// SetUp only installs the recording opener. Each test then calls start with its own routes, since
// the scripted answers differ from test to test and are written before the application is
// launched.
class AgentRequestsOverTheBridge : public ::testing::Test {
 protected:
  void SetUp() override { app_harness::install_recording_opener(box); }

  void start(const json& routes) {
    app_harness::write_file_atomically(routes_file(), routes.dump());
    // The events file exists, empty, before the launch, and the lifecycle test appends to it while
    // the application runs.
    test_support::write_file(events_file(), "");
    auto env = box.env(true, {"DEV_SIDECAR_ROUTES=" + routes_file().string(),
                              "DEV_SIDECAR_EVENTS=" + events_file().string()});
    // The environment has to be finished before the child is created from it, because a process
    // receives its environment at launch.
    app_harness::put_sandbox_bin_first(box, env);
    child.emplace(std::vector<std::string>{}, env);
    auto connected = Bridge::connect(box.socket(), *child);
    // ASSERT_TRUE returns from the enclosing function, so start has to return void. The child's
    // error output is attached because it is the likeliest explanation of a failed connection.
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    app_harness::wait_healthy(*bridge);
  }
  void TearDown() override {
    // The child is empty when a test has already stopped and reset it, as the capture test does,
    // so the check keeps TearDown from dereferencing an empty optional.
    if (child)
      app_harness::stop_cleanly(*child);
  }

  std::filesystem::path routes_file() const { return box.root() / "routes.json"; }
  std::filesystem::path opened_log() const { return box.root() / "opened.log"; }
  std::filesystem::path events_file() const { return box.root() / "events.jsonl"; }
  static nlohmann::json route(std::string method, std::string path, int status,
                              nlohmann::json body) {
    return test_support::scripted_route(std::move(method), std::move(path), status,
                                        std::move(body));
  }
  // Keeps the relative order of the recorded requests and leaves out the GETs, so a test can count
  // submissions without counting the lookups around them.
  std::vector<json> posts() {
    std::vector<json> out;
    for (auto& request : test_support::application_requests(box.requests())) {
      if (request["method"] == "POST")
        out.push_back(std::move(request));
    }
    return out;
  }
  // Reads each regular file whole as bytes, so binary files are searched as well as text. Only an
  // exact run of bytes matches: an encoded or encrypted form of the needle is not found, and file
  // names are not looked at.
  bool anywhere_in_sandbox(const std::string& needle) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(box.root())) {
      if (entry.is_regular_file() && read_text(entry.path()).find(needle) != std::string::npos)
        return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the bridge goes first, then the process, and the
  // sandbox both depend on goes last.
  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(AgentRequestsOverTheBridge, AProviderPageOpensAsItsSerialisation) {
  start(json::array(
      {route("GET", "/hitl/secret-requests/req-1", 200,
             {{"requestId", "req-1"},
              {"fields",
               {{{"key", "OPENAI_API_KEY"}, {"providerUrl", " HTTPS://Example.TEST/keys "}}}}})}));
  json answer = bridge->call("open_secret_provider_settings",
                             {{"requestId", "req-1"}, {"fieldKey", "OPENAI_API_KEY"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_TRUE(answer["result"].is_null());
  // The handler runs on by itself: its record may come after the answer.
  EXPECT_TRUE(test_support::eventually([&] {
    // The exact comparison covers two things: the address was normalised, with spaces trimmed and
    // scheme and host in lower case, and it was opened once, since a second opening would add
    // another line.
    return read_text(opened_log()) == "https://example.test/keys\n";
  })) << read_text(opened_log());

  // The number of requests is noted first, so the refused identifier, which holds a dot, can be
  // shown to cause neither a new request nor a new opening.
  const auto asked = box.requests().size();
  answer = bridge->call("open_secret_provider_settings",
                        {{"requestId", "r.1"}, {"fieldKey", "OPENAI_API_KEY"}});
  EXPECT_EQ(answer["error"], "Invalid secret request identifier.");
  EXPECT_EQ(read_text(opened_log()), "https://example.test/keys\n");
  EXPECT_EQ(box.requests().size(), asked);
}

TEST_F(AgentRequestsOverTheBridge, ACapturedSecretReachesOnlyTheVault) {
  const json request = {{"requestId", "req-1"},      {"projectId", "p1"},
                        {"status", "pending"},       {"isActive", true},
                        {"resumeStatus", "pending"}, {"fields", {{{"key", "OPENAI_API_KEY"}}}}};
  // Two routes share one method and path. The first is limited by "times" to a single use, so the
  // first submission gets the 502 and the second falls through to the 200.
  start(json::array({
      route("GET", "/hitl/secret-requests/req-1", 200, request),
      {{"method", "POST"},
       {"path", "/hitl/secret-requests/req-1/submit"},
       {"status", 502},
       {"times", 1},
       {"body", {{"error", "busy"}, {"message", "Try later."}}}},
      route("POST", "/hitl/secret-requests/req-1/submit", 200, {{"status", "submitted"}}),
  }));
  json before = bridge->call("list_project_secrets", {{"projectId", "p1"}});
  ASSERT_EQ(before["ok"], true) << before.dump();

  // The agent service refuses: the keys are saved all the same and the answer can be resumed.
  json answer = bridge->call("submit_secret_capture_request",
                             {{"projectId", "p1"},
                              {"requestId", "req-1"},
                              {"secrets", {{{"key", "OPENAI_API_KEY"}, {"value", kValue}}}},
                              {"expectedRevision", 0}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The refusal by the agent service is reported inside a successful answer: "ok" stays true
  // because the keys were stored, and only the "resume" part says "failed".
  EXPECT_EQ(answer["result"]["resume"]["status"], "failed");
  EXPECT_EQ(answer["result"]["resume"]["error"],
            "Your keys were saved, but task continuation could not be confirmed. Retry "
            "continuation.");
  EXPECT_EQ(answer["result"]["request"]["captureSaved"], true);

  // An empty list of secrets retries the continuation alone. The key names sent to the service
  // come from the capture saved earlier, and the call is accepted with expectedRevision 0 although
  // that save has already raised the vault's revision to 1.
  answer = bridge->call("submit_secret_capture_request", {{"projectId", "p1"},
                                                          {"requestId", "req-1"},
                                                          {"secrets", json::array()},
                                                          {"expectedRevision", 0}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["result"], json({{"status", "submitted"}}));

  const auto submitted = posts();
  ASSERT_EQ(submitted.size(), 2u);
  for (const auto& post : submitted) {
    // Both attempts send the same text, which names the submitted key but never carries its value.
    // Comparing strings rather than parsed JSON also fixes the order of the members.
    EXPECT_EQ(post["body"], R"({"submittedKeys":["OPENAI_API_KEY"],)"
                            R"("metadata":{"secretStore":"local_vault","source":"desktop"}})");
  }
  json listed = bridge->call("list_project_secrets", {{"projectId", "p1"}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["result"]["secrets"].size(), 1u);
  EXPECT_EQ(listed["result"]["secrets"][0]["key"], "OPENAI_API_KEY");
  json shown = bridge->call("get_secret_capture_request", {{"requestId", "req-1"}});
  // Two submissions leave the revision at 1, so only the one that carried a secret wrote to the
  // vault.
  EXPECT_EQ(shown["result"]["vaultRevision"], 1);

  // The process is stopped before its error output is read, so that anything written during
  // shutdown is searched too. The reset has to come after that read, and it also tells TearDown
  // that there is nothing left to stop.
  app_harness::stop_cleanly(*child);
  EXPECT_EQ(child->stderr_text().find(kValue), std::string::npos);
  child.reset();
  EXPECT_FALSE(anywhere_in_sandbox(kValue)) << "the value was written in the clear";
}

TEST_F(AgentRequestsOverTheBridge, LifecycleLinesReachThePageAndFontsTravelAsRawBytes) {
  start(json::array({{{"method", "GET"},
                      {"path", "/hitl/managed-font?family=Inter&weight=700"},
                      {"status", 200},
                      {"raw", "FONT"},
                      {"contentType", "application/octet-stream"}}}));
  // This line leaves out runId, resumeRunId and resumeError, which must reach the page as null,
  // and adds "x", which must not reach it.
  const std::string line =
      R"({"type":"hitl.event","id":"e1","eventType":"request.created","kind":"secret_capture",)"
      R"("requestId":"req-1","projectId":"p1","taskId":"t1","title":"Keys","status":"pending",)"
      R"("resumeStatus":"not_required","createdAt":"c","updatedAt":"u","metadata":null,"x":1})";
  {
    // The inner block closes the stream, which flushes both lines to disk before the wait below
    // begins.
    std::ofstream events(events_file(), std::ios::app);
    events << R"({"type":"hitl.event","id":"bad"})"
           << "\n"
           << line << "\n";
  }
  // Members in the record's order, the unknown one dropped, the bad line before it silent.
  EXPECT_TRUE(bridge->wait_event_line(
      R"({"event":"caldermoss://hitl-event","payload":{"id":"e1","type":"hitl.event",)"
      R"("eventType":"request.created","kind":"secret_capture","requestId":"req-1",)"
      R"("projectId":"p1","taskId":"t1","runId":null,"title":"Keys","status":"pending",)"
      R"("resumeStatus":"not_required","resumeRunId":null,"resumeError":null,"createdAt":"c",)"
      R"("updatedAt":"u","metadata":null}})"));
  // The bad line stands before the valid one in the file, so by the time the valid one has
  // arrived, a count of 1 shows that the bad one produced no event.
  std::size_t relayed = 0;
  for (const auto& e : bridge->events())
    relayed += e.value("event", "") == "caldermoss://hitl-event";
  EXPECT_EQ(relayed, 1u);

  const auto font =
      bridge->call_line("get_managed_preview_font", {{"family", "Inter"}, {"weight", 700}});
  // The four bytes "FONT" become "Rk9OVA==" in base64. The raw answer line is searched, so the
  // check also covers where the "raw" member stands, directly after "ok".
  EXPECT_NE(font.find(R"("ok":true,"raw":"Rk9OVA==")"), std::string::npos) << font;
}

}  // namespace
}  // namespace caldermoss
