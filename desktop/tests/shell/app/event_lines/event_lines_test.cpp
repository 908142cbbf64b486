// The agent service's event lines through the real `app`: one valid line of each family the
// application registers reaches its receiver, so a family that set-up leaves out fails here.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "https_fixture/https_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

// The identifiers are in the form of version 4 UUIDs: the third group starts with 4 and the fourth
// with 8 or a. Rows reuse them across roles. kJob is a call reference, a request id and a job
// reference, and the Docker row puts kImport in projectId, so a match on one of them alone doesn't
// tell which family it came from.
constexpr const char* kImport = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kAttempt = "223e4567-e89b-42d3-8456-426614174000";
constexpr const char* kJob = "323e4567-e89b-42d3-8456-426614174000";
// Compared with the whole payload of a delivery-status event, so a change of wording in the
// application has to be made here too.
constexpr const char* kUnavailable =
    "Discovery updates are unavailable. Refresh the import workspace.";

// Where a valid line shows: an event on the page or, for the families that work natively, the
// request that their work begins with (to the agent service, or the usage report it causes).
struct Receiver {
  // At most one of event and request_path is filled. With both empty, needle is the name of a
  // usage event. The test looks at the fields in this order, so a row that filled both would have
  // only its page event checked.
  std::string event;         // the page event, or empty
  std::string request_path;  // the path the agent service is asked for, or empty
  std::string needle;        // held by the event's payload, or the usage event reported
};

// One row of the table: name appears in the trace of a failure, line is written to the events file
// as it stands, and receiver says where its effect is looked for.
struct Family {
  const char* name;
  json line;
  Receiver receiver;
};

// A complete, valid discovery projection with one running call. The label of that call is what the
// table's row looks for on the page, and the bad-snapshot test spoils that same label, so the
// "calls" entry has to stay at index 0.
json activity_projection() {
  return {{"importRef", kImport},
          {"attemptRef", kAttempt},
          {"sourceRevision", 1},
          {"projectionRevision", 1},
          {"state", "running"},
          {"message", nullptr},
          {"calls", json::array({{{"callRef", kJob},
                                  {"startSequence", 1},
                                  {"label", "Reading the manifest"},
                                  {"target", nullptr},
                                  {"status", "running"},
                                  {"summary", nullptr},
                                  {"errorCode", nullptr},
                                  {"startedAt", "2026-03-10T08:15:30Z"},
                                  {"endedAt", nullptr}}})},
          {"waitingReason", nullptr},
          {"outcome", nullptr},
          {"nextAction", "none"}};
}

// A valid import view whose label, "My project", is the text its row looks for. The empty list is
// spelled json::array() because empty braces would make an empty object.
json import_view() {
  return {{"importRef", kImport},
          {"revision", 3},
          {"label", "My project"},
          {"sourceLabel", nullptr},
          {"stage", "review"},
          {"status", "running"},
          {"stopRequested", false},
          {"summary", "Checking the source."},
          {"nextAction", "review_source"},
          {"blocker", nullptr},
          {"capabilities", json::array()},
          {"report", nullptr},
          {"continuationStatus", "not_required"},
          {"uiRef", "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"}};
}

// The needle is searched for in the payload's JSON text, keys and values alike, so it should be
// text that only the expected payload holds.
Receiver page(std::string event, std::string needle) {
  return {std::move(event), {}, std::move(needle)};
}
// The path is compared whole, not by prefix. The preview action's row therefore appends its
// request id: "/projects/preview-tamsel-native/" and kJob give one path ending in
// 323e4567-e89b-42d3-8456-426614174000.
Receiver asks(std::string path) {
  return {{}, std::move(path), {}};
}
// Leaves event and request_path empty, which is what sends the test to its last branch, the usage
// reports.
Receiver reports(std::string usage_event) {
  return {{}, {}, std::move(usage_event)};
}

// Milliseconds since the Unix epoch, read when the table is built. The first-useful-task line
// carries it, while the times in the other rows are fixed text.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Builds the table anew on each call. No two rows share a page event or a request path, so a
// receiver that is reached points to one family. A new family needs a row with a line that the
// application accepts in full, and a receiver whose event or path no other row uses.
std::vector<Family> families() {
  // Nested in the project preview line, with the same projectId as the event around it. Its
  // message "boom" is found although it lies below the top level, because the whole payload is
  // searched as text.
  const json preview_log = {{"id", "l1"},         {"projectId", "p"}, {"previewId", "w"},
                            {"stream", "stderr"}, {"sequence", 4},    {"message", "boom"},
                            {"createdAt", "t"}};
  // Nested braces become a JSON object when each element is a pair that starts with a string, and
  // an array otherwise: {{"state", "running"}} gives {"state":"running"}, while {"active_project"}
  // gives ["active_project"]. A list made only of such pairs needs json::array() to stay a list.
  return {
      {"navigation requests",
       {{"type", "ui.navigation_requested"},
        {"requestId", "7d444840-9dc0-41d4-a7c4-1e3b6c0a5f11"},
        {"destination", "task"},
        {"projectId", "p1"},
        {"taskId", "t1"},
        {"pmThreadId", "th"},
        {"expiresAt", 5}},
       page("caldermoss://ui-navigation-request", "7d444840-9dc0-41d4-a7c4-1e3b6c0a5f11")},
      {"assistant preview actions",
       {{"type", "project.preview.tamsel_requested"}, {"requestId", kJob}},
       asks(std::string("/projects/preview-tamsel-native/") + kJob)},
      {"personalization changes",
       {{"type", "personalization.changed"}, {"revision", 4}, {"epoch", 1}, {"kind", "removed"}},
       page("caldermoss://personalization-changed", "removed")},
      {"human-in-the-loop requests",
       {{"type", "hitl.event"},
        {"id", "e1"},
        {"eventType", "request.created"},
        {"kind", "secret_capture"},
        {"requestId", "req-1"},
        {"projectId", "p1"},
        {"taskId", "t1"},
        {"title", "Keys"},
        {"status", "pending"},
        {"resumeStatus", "not_required"},
        {"createdAt", "c"},
        {"updatedAt", "u"},
        {"metadata", nullptr}},
       page("caldermoss://hitl-event", "req-1")},
      {"planning chat",
       {{"type", "pm.chat.event"},
        {"id", "e2"},
        {"threadId", "a/b"},
        {"provider", "codex_cli"},
        {"eventType", "turn.completed"},
        {"sequence", 3},
        {"createdAt", "t"},
        {"metadata", json::object()}},
       page("caldermoss://pm-chat-event", "a/b")},
      {"terminals",
       {{"type", "terminal.output"},
        {"sessionId", "s1"},
        {"sequence", 18},
        {"data", "ls\r\n"},
        {"createdAt", "t"}},
       page("caldermoss://terminal-output", "s1")},
      {"notifications",
       {{"type", "notification.event"},
        {"notificationId", "n1"},
        {"projectId", "p1"},
        {"revision", 4},
        {"desktopCandidate", false}},
       page("caldermoss://notification-event", "n1")},
      {"agent runs",
       {{"type", "agent.provider.event"},
        {"id", "e3"},
        {"runId", "r1"},
        {"provider", "codex_cli"},
        {"eventType", "run.started"},
        {"sequence", 0},
        {"createdAt", "t"},
        {"metadata", json::object()}},
       page("caldermoss://agent-provider-event", "e3")},
      {"agent activity",
       {{"type", "agent.activity.event"},
        {"session",
         {{"id", "s2"},
          {"sourceType", "task_run"},
          {"sourceId", "r1"},
          {"status", "running"},
          {"updatedAt", "t1"}}}},
       page("caldermoss://agent-activity-event", "s2")},
      {"file processor",
       {{"type", "file.processor.event"},
        {"eventType", "run.completed"},
        {"sequence", 7},
        {"id", "e7"},
        {"runId", "run-1"},
        {"provider", "codex_cli"},
        {"createdAt", "2024-05-01T10:00:00Z"},
        {"metadata", json::object()},
        {"message", "done"}},
       page("caldermoss://file-processor-event", "run-1")},
      {"MCP connections",
       {{"type", "mcp.connection.changed"}, {"connectionId", "github"}, {"revision", 2}},
       page("caldermoss://mcp-connection-changed", "github")},
      {"project previews",
       {{"type", "project.preview.event"},
        {"eventType", "preview.log"},
        {"projectId", "p"},
        {"log", preview_log},
        {"createdAt", "t"}},
       page("caldermoss://project-preview-event", "boom")},
      {"workspace changes",
       {{"type", "workspace.change.event"},
        {"id", "c-2"},
        {"kind", "active_project"},
        {"domains", {"active_project"}},
        {"entityType", "active_project_context"},
        {"entityId", "app"},
        {"projectDeleted", false},
        {"occurredAt", "t"}},
       page("caldermoss://workspace-change-event", "c-2")},
      {"coding-agent sign-in",
       {{"type", "provider_sign_in.output"},
        {"sessionId", "a/b"},
        {"provider", "codex_cli"},
        {"sequence", 7},
        {"data", "Enter code"},
        {"createdAt", "t9"}},
       page("caldermoss://provider-sign-in-output", "Enter code")},
      {"plan runs",
       {{"type", "execution_plan_run.event"},
        {"id", "e4"},
        {"eventType", "started"},
        {"projectId", "p"},
        {"planRunId", nullptr},
        {"snapshot", {{"state", "running"}}},
        {"createdAt", "t"}},
       page("caldermoss://execution-plan-run-event", "e4")},
      {"voice screen sharing",
       {{"type", "voice.screen_share_control"},
        {"requestId", "r1"},
        {"enabled", true},
        {"voiceSessionId", "v"},
        {"source", "pm_voice_tool"},
        {"createdAt", "2026-01-01T00:00:00Z"}},
       page("caldermoss://voice-screen-share-control", "pm_voice_tool")},
      {"project creation steps",
       {{"type", "project.creation_user_step"},
        {"eventType", "required"},
        {"requestId", "req-2"},
        {"requiredStep", "forvale_workspace_root"},
        {"status", "pending"},
        {"source", "pm_chat"},
        {"scope", "chat_thread"},
        {"scopeId", "thread-1"},
        {"projectName", "Atlas"},
        {"occurredAt", "2024-05-01T10:00:00Z"}},
       page("caldermoss://project-creation-user-step", "req-2")},
      {"image generation",
       {{"type", "image.generation.readiness_requested"}},
       asks("/image-generation/native/readiness")},
      {"media generation",
       {{"type", "media.generation.readiness_requested"}},
       asks("/media-generation/native/readiness")},
      {"file analysis",
       {{"type", "artifact.analysis.readiness_requested"}},
       asks("/artifact-analysis/readiness")},
      {"provider availability",
       {{"type", "provider.availability.changed"},
        {"incidents", json::array()},
        {"checkFinished", "codex_cli"}},
       page("caldermoss://provider-availability-changed", "codex_cli")},
      {"task capacity",
       {{"type", "task_execution_capacity.event"},
        {"eventType", "task_execution_capacity.changed"},
        {"snapshot", {{"occupied", 1}, {"limit", 2}}},
        {"id", "c1"},
        {"createdAt", "t"}},
       page("caldermoss://task-execution-capacity-event", "c1")},
      {"deletion confirmations",
       {{"type", "deletion.confirmation_requested"},
        {"requestId", "d-1"},
        {"entityKind", "project"},
        {"entityId", "p-1"},
        {"projectId", "p-1"},
        {"occurredAt", "t"}},
       page("caldermoss://deletion-confirmation-requested", "d-1")},
      {"task run environments",
       {{"type", "task_run.project_environment_requested"},
        {"requestId", "q1"},
        {"runId", "r1"},
        {"projectId", "p1"},
        {"attemptCount", 1},
        {"secretRevision", 0}},
       asks("/agent-providers/task-environments/materialized")},
      {"Docker preview jobs",
       {{"type", "project.preview.docker_requested"},
        {"jobRef", kJob},
        {"projectId", kImport},
        {"previewId", kAttempt}},
       asks("/project-previews/docker/native/claim")},
      {"imported-command jobs",
       {{"type", "project.import.process_requested"}, {"jobRef", kJob}},
       asks("/project-imports/process/native/claim")},
      {"import copies",
       {{"type", "project.import.copy"},
        {"importRef", kImport},
        {"operationRef", kAttempt},
        {"stopRequested", false},
        {"recovery", false}},
       asks("/project-imports/workflow/copy-claim")},
      {"first useful task",
       {{"type", "product_activity.first_useful_task"},
        {"consentRevision", 1},
        {"occurredAtMs", now_ms()}},
       reports("first_useful_task")},
      {"import changes",
       {{"type", "project.import.changed"}, {"view", import_view()}},
       page("caldermoss://project-import-changed", "My project")},
      {"import discovery activity",
       {{"type", "project.import.activity"}, {"projection", activity_projection()}},
       page("caldermoss://project-import-activity", "Reading the manifest")},
  };
}

// Runs the app with two inputs of the test's own: a file to which event lines are appended, and a
// local HTTPS server for usage reports. A test calls start() first, then write_line(), then looks
// for the effect in the bridge's events, in the sandbox's recorded requests through asked_for(),
// or in the server's through usage_sent().
class EventLinesInTheApp : public BridgedAppTest {
 protected:
  // Usage reporting goes to a local fake of the ingest service.
  void start() {
    // Set before the app starts, so that even its first report finds an answer.
    ingest.reply("POST", "/batch/", 200, R"({"status":"Ok"})");
    // Both hosts are the same server, so its recorded requests can mix the two kinds. usage_sent()
    // tells them apart by their target.
    const json hosts = {{"caFile", ingest.ca_file().string()},
                        {"analytics", ingest.base_url()},
                        {"crash", ingest.base_url()}};
    test_support::write_file(box.root() / "ingest.json", hosts.dump());
    // Both files are in place before the launch, as the app is given only their paths. The events
    // file starts empty, so lines belong after start().
    test_support::write_file(events_file(), "");
    // Last in start(), because a fatal assertion leaves only the function it is in. For the same
    // reason the tests wrap start() in ASSERT_NO_FATAL_FAILURE, or they would go on without a
    // bridge.
    start_bridged({"DEV_SIDECAR_EVENTS=" + events_file().string(),
                   "CALDERMOSS_TEST_PRODUCT_OPERATIONS=" + (box.root() / "ingest.json").string()});
  }
  std::filesystem::path events_file() const { return box.root() / "events.jsonl"; }
  // dump() without indentation keeps the object on one line and escapes control characters, so the
  // terminal row's "ls\r\n" doesn't split its line. The stream is a temporary: it closes at the
  // end of the statement, and the line is flushed by the time this returns.
  void write_line(const json& line) {
    std::ofstream(events_file(), std::ios::app) << line.dump() << "\n";
  }
  // Reads the recorded requests afresh on each call, so it can be polled. A request without a path
  // counts as an empty one and matches no row.
  bool asked_for(const std::string& path) const {
    for (const auto& r : box.requests()) {
      if (r.value("path", "") == path)
        return true;
    }
    return false;
  }
  bool usage_sent(const std::string& event) const {
    for (const auto& r : ingest.requests()) {
      // With exceptions off, a body that isn't JSON gives a discarded value. is_object() turns
      // that away before value() is called, which would throw on anything but an object.
      const json body = json::parse(r.body, nullptr, false);
      // Only the first entry of a batch is looked at: {"batch":[{"event":"first_useful_task"}]}
      // matches, and a body without that entry gives the empty default.
      if (r.target == "/batch/" && body.is_object() &&
          body.value(json::json_pointer("/batch/0/event"), std::string()) == event)
        return true;
    }
    return false;
  }

  // GoogleTest makes a new fixture object for each test, so the requests recorded here are those
  // of one test alone.
  test_support::HttpsFixture ingest;
};

TEST_F(EventLinesInTheApp, AValidLineOfEveryFamilyReachesItsReceiver) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto table = families();
  // All lines are written before the first wait, so an event may arrive while another family is
  // being awaited. The waits below rely on finding what has already come.
  for (const auto& family : table)
    write_line(family.line);
  for (const auto& family : table) {
    // The checks are EXPECTs, so one silent family doesn't hide the others, and the trace names
    // the family that failed.
    SCOPED_TRACE(family.name);
    const Receiver& r = family.receiver;
    if (!r.event.empty()) {
      EXPECT_TRUE(bridge_->wait_event(r.event, [&](const json& payload) {
        return payload.dump().find(r.needle) != std::string::npos;
      }));
    } else if (!r.request_path.empty()) {
      EXPECT_TRUE(test_support::eventually([&] { return asked_for(r.request_path); }));
    } else {
      EXPECT_TRUE(test_support::eventually([&] { return usage_sent(r.needle); }));
    }
  }
}

TEST_F(EventLinesInTheApp, ABadDiscoverySnapshotIsReportedOnThePage) {
  ASSERT_NO_FATAL_FAILURE(start());
  json unsafe = activity_projection();
  // The only change to an otherwise valid projection, so a refusal can come from nothing but the
  // tab. dump() writes it as an escape: the line itself stays valid JSON, and the tab is back once
  // it is parsed.
  unsafe["calls"][0]["label"] = "Reading\tthe manifest";
  // Two kinds of bad snapshot: this one, {"bad":1}, has none of the expected fields, and the next
  // has them all but an unacceptable label. Each should cause a report of its own.
  write_line({{"type", "project.import.activity"}, {"projection", {{"bad", 1}}}});
  write_line({{"type", "project.import.activity"}, {"projection", unsafe}});
  // Counts the delivery-status events whose payload is exactly the expected text. Each comparison
  // adds 0 or 1.
  const auto reported = [&] {
    int n = 0;
    for (const auto& e : bridge_->events()) {
      n += e["event"] == "caldermoss://project-import-delivery-status" &&
           e["payload"] == kUnavailable;
    }
    return n;
  };
  // The predicate ignores the payload it is handed and counts over all events, as the two reports
  // are alike and one payload can't show whether it is the first or the second.
  EXPECT_TRUE(bridge_->wait_event("caldermoss://project-import-delivery-status",
                                  [&](const json&) { return reported() == 2; }));
  // Checked only after both reports have come. Earlier, the absence of an activity event could
  // merely mean that the lines hadn't been handled yet.
  for (const auto& e : bridge_->events())
    EXPECT_NE(e["event"], "caldermoss://project-import-activity");
}

}  // namespace
}  // namespace caldermoss::app_harness
