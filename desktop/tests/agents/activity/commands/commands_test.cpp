/*
 * Runs the activity commands by name against a scripted agent service and compares the reply as
 * text. routes() sets the answers, call() passes a command with its JSON arguments, and
 * requested() lists the paths that went out, so a test can check both the request and the record
 * written back. start() has to come first where an answer is needed; without it, a call whose
 * arguments are accepted ends in the not-ready error, which two tests use to show how far a call
 * got.
 */
#include "agents/activity/commands/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activity_service.hpp"
#include "agents/activity/commands/bindings.hpp"

namespace caldermoss::agent_activity::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The one text for a 200 reply that can't be read as the expected record, whether it is broken
// JSON, has extra text after it or lacks a member.
const std::string kUnreadable =
    "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

const json kDetail = {{"session",
                       {{"id", "s1"},
                        {"sourceType", "task_run"},
                        {"sourceId", "r1"},
                        {"status", "succeeded"},
                        {"updatedAt", "t"}}},
                      {"items", json::array()},
                      {"nextCursor", 7}};
// What kDetail becomes once read and written again: absent members turn into null,
// `hasEarlierItems` into false, and the order is that of the record. It is compared as text, so a
// moved member fails the tests too.
const std::string kWrittenDetail =
    R"({"session":{"id":"s1","projectId":null,"sourceType":"task_run","sourceId":"r1",)"
    R"("parentId":null,"status":"succeeded","current":null,"startedAt":null,"endedAt":null,)"
    R"("updatedAt":"t"},"items":[],"hasEarlierItems":false,"nextCursor":7})";

class ActivityCommands : public testing::ActivityService {
 protected:
  ActivityCommands() : ActivityService(bindings()) {}
};

TEST_F(ActivityCommands, SessionPathsCarryTheViewAndTheCursor) {
  start();
  routes(json::array({answer("/agent-activity/sessions/s1?view=diagnostic", 200, kDetail)}));
  EXPECT_EQ(call("get_agent_activity_session", {{"sessionId", "s1"}}), kWrittenDetail);
  // The other paths are not scripted: the 404 they get is enough to see what was sent.
  call("get_agent_activity_session",
       {{"sessionId", "s1"}, {"view", "curated"}, {"limit", 40}, {"beforeSequence", 120}});
  // The id is one path segment, so its slash has to be escaped: the space gives %20, `/` gives %2F
  // and the two UTF-8 bytes of `é` give %C3%A9. A null view counts as absent and becomes
  // diagnostic, while a limit of 0 is still sent.
  call("get_agent_activity_session", {{"sessionId", "a b/é"}, {"limit", 0}, {"view", nullptr}});
  EXPECT_EQ(requested(), (std::vector<std::string>{
                             "/agent-activity/sessions/s1?view=diagnostic",
                             "/agent-activity/sessions/s1?view=curated&limit=40&beforeSequence=120",
                             "/agent-activity/sessions/a%20b%2F%C3%A9?view=diagnostic&limit=0",
                         }));
}

TEST_F(ActivityCommands, AnUnsupportedViewIsRefusedBeforeAnyConnection) {
  // Not started: a reference that got as far as the connection would say it is not ready.
  for (const char* view : {"Curated", "", "full"}) {
    EXPECT_EQ(call("get_agent_activity_session", {{"sessionId", "s1"}, {"view", view}}),
              "error: Unsupported activity view")
        << view;
  }
  // With the view left out the same call gets past the check and stops at the connection, which
  // proves the refusals above came earlier.
  EXPECT_EQ(call("get_agent_activity_session", {{"sessionId", "s1"}}),
            "error: Sidecar connection is not ready.");
}

TEST_F(ActivityCommands, ArgumentsOfTheWrongTypeFailBeforeTheBody) {
  // Each entry breaks one argument. 4294967296 is one more than 32 bits can hold, 1.5 is no
  // integer, and a source type written as an object may name only one value, so the one with two
  // keys fails.
  const std::vector<std::pair<std::string, ordered_json>> cases = {
      {"get_agent_activity_session", {{"sessionId", "s1"}, {"limit", -1}}},
      {"get_agent_activity_session", {{"sessionId", "s1"}, {"limit", 4294967296u}}},
      {"get_agent_activity_session", {{"sessionId", "s1"}, {"beforeSequence", 1.5}}},
      {"get_agent_activity_session", {{"limit", 1}}},
      {"get_latest_agent_activity", {{"sourceType", 2}, {"parentId", "p"}}},
      {"get_latest_agent_activity", {{"sourceType", "Task_run"}, {"parentId", "p"}}},
      {"get_latest_agent_activity",
       {{"sourceType", {{"pm_chat", nullptr}, {"task_run", nullptr}}}, {"parentId", "p"}}},
      {"get_latest_agent_activity_batch", {{"sourceType", "task_run"}, {"parentIds", {"a", 1}}}},
      {"get_latest_agent_activity_batch", {{"sourceType", "task_run"}}},
  };
  for (const auto& [command, args] : cases) {
    const std::string reply = call(command, args);
    EXPECT_TRUE(reply.starts_with("error: invalid args `")) << command << args.dump() << reply;
  }
  // `future` is read as a source type, so this call fails at the connection and not at its
  // arguments.
  EXPECT_EQ(call("get_latest_agent_activity", {{"sourceType", "future"}, {"parentId", "p"}}),
            "error: Sidecar connection is not ready.");
}

TEST_F(ActivityCommands, LatestAndBatchPaths) {
  start();
  // An `&` inside a parent id becomes %26 so that it can't start a new query member. Batch ids are
  // joined by commas that are escaped as %2C, and a repeated id stays: a, b, a is sent as
  // a%2Cb%2Ca.
  routes(json::array(
      {answer("/agent-activity/latest?sourceType=task_run&parentId=a%26b", 200, nullptr),
       answer("/agent-activity/latest?sourceType=pm_chat&parentId=p&limit=5", 200, kDetail),
       answer("/agent-activity/latest-batch?sourceType=file_processing&parentIds=a%2Cb%2Ca", 200,
              {{"activitiesByParentId", {{"a", kDetail}, {"b", nullptr}}}})}));
  // A null body is a valid answer for this command, while the session command treats it as
  // unreadable.
  EXPECT_EQ(call("get_latest_agent_activity", {{"sourceType", "task_run"}, {"parentId", "a&b"}}),
            "null");
  EXPECT_EQ(call("get_latest_agent_activity",
                 {{"sourceType", {{"pm_chat", nullptr}}}, {"parentId", "p"}, {"limit", 5}}),
            kWrittenDetail);
  EXPECT_EQ(call("get_latest_agent_activity_batch",
                 {{"sourceType", "file_processing"}, {"parentIds", {"a", "b", "a"}}}),
            R"({"activitiesByParentId":{"a":)" + kWrittenDetail + R"(,"b":null}})");
  // An empty list still sends a request, with nothing after `parentIds=`. That path has no
  // scripted answer, so only the path is checked.
  call("get_latest_agent_activity_batch",
       {{"sourceType", "task_run"}, {"parentIds", json::array()}});
  EXPECT_EQ(requested().back(), "/agent-activity/latest-batch?sourceType=task_run&parentIds=");
}

TEST_F(ActivityCommands, RepliesThatAreNotTheRecordFailWithOneText) {
  start();
  const std::string path = "/agent-activity/sessions/s1?view=diagnostic";
  json missing_key = kDetail;
  missing_key["session"].erase("updatedAt");
  // A 200 reply must be one whole record, so a trailing ` x` spoils an otherwise good body. For
  // the 404 the body's `message` is used with its outer spaces trimmed, and a 503 body that isn't
  // JSON gives way to the status line.
  const std::vector<std::pair<json, std::string>> cases = {
      {answer(path, 200, nullptr), kUnreadable},
      {answer(path, 200, missing_key), kUnreadable},
      {raw_answer(path, 200, kDetail.dump() + " x"), kUnreadable},
      {raw_answer(path, 200, "not json"), kUnreadable},
      {answer(path, 404, {{"error", "not_found"}, {"message", "  Session is gone.  "}}),
       "error: Session is gone."},
      {raw_answer(path, 503, "busy"), "error: sidecar request returned 503 Service Unavailable"},
  };
  for (const auto& [route, text] : cases) {
    routes(json::array({route}));
    EXPECT_EQ(call("get_agent_activity_session", {{"sessionId", "s1"}}), text) << route.dump();
  }
  routes(json::array({answer("/agent-activity/latest?sourceType=task_run&parentId=p", 200,
                             {{"items", json::array()}})}));
  EXPECT_EQ(call("get_latest_agent_activity", {{"sourceType", "task_run"}, {"parentId", "p"}}),
            kUnreadable);
}

TEST_F(ActivityCommands, OnlyARecordsOwnFieldMayNotRepeat) {
  start();
  const std::string path = "/agent-activity/latest-batch?sourceType=task_run&parentIds=a";
  const std::string detail = kDetail.dump();
  // Drops the opening brace so that a case can put another `id` in front and build a session that
  // holds the key twice.
  const std::string session = kDetail["session"].dump().substr(1);
  // Repeats keys only where that is allowed: inside the free-form `source` and `stats`, and in
  // `note`, which the record doesn't know. The last value wins, so `n` goes from 1 to 3 and `k`
  // from 1 to an object whose `x` ends as 2.
  const std::string item =
      R"({"id":"i","sessionId":"s1","sequence":1,"kind":"tool_call","title":"t","status":"info",)"
      R"("tone":"muted","source":{"k":1,"k":{"x":0,"x":2}},"toolCall":{"id":"c","name":"n",)"
      R"("displayName":"d","status":"running","stats":{"n":1,"m":0,"n":3}},"note":1,"note":2})";
  const std::string with_item =
      R"({"session":)" + kDetail["session"].dump() + R"(,"items":[)" + item + "]}";
  // Parent ids are map keys, so the later `a` replaces the earlier null. The refused cases repeat
  // a field of a record itself: `activitiesByParentId`, a session's `id` and a detail's `items`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"activitiesByParentId":{"a":null,"b":null,"a":)" + detail + "}}",
       R"({"activitiesByParentId":{"a":)" + kWrittenDetail + R"(,"b":null}})"},
      // What repeats inside a value that a later entry replaced is gone with it, though the
      // place it was noted at holds a session, whose `id` may not repeat.
      {R"({"activitiesByParentId":{"b":{"q":{"id":1,"id":2}},"b":{"session":)" +
           kDetail["session"].dump() + R"(,"items":[],"nextCursor":7}}})",
       R"({"activitiesByParentId":{"b":)" + kWrittenDetail + "}}"},
      {R"({"activitiesByParentId":{"a":)" + with_item + "}}", R"("source":{"k":{"x":2}})"},
      {R"({"activitiesByParentId":{"a":)" + with_item + "}}", R"("stats":{"m":0,"n":3})"},
      {R"({"activitiesByParentId":{},"activitiesByParentId":{}})", kUnreadable},
      {R"({"activitiesByParentId":{"a":{"session":{"id":"s0",)" + session + R"(,"items":[]}}})",
       kUnreadable},
      {R"({"activitiesByParentId":{"a":{"session":)" + kDetail["session"].dump() +
           R"(,"items":[],"items":[]}}})",
       kUnreadable},
  };
  for (const auto& [body, written] : cases) {
    routes(json::array({raw_answer(path, 200, body)}));
    const std::string reply =
        call("get_latest_agent_activity_batch", {{"sourceType", "task_run"}, {"parentIds", {"a"}}});
    // An expected text that starts with `{` or `error: ` is the whole reply; anything else is a
    // fragment to be found somewhere in it.
    if (written.starts_with("error: ") || written.starts_with("{"))
      EXPECT_EQ(reply, written) << body;
    else
      EXPECT_NE(reply.find(written), std::string::npos) << body << "\n" << reply;
  }
}

TEST_F(ActivityCommands, RunImagesArePassedOnAsReceived) {
  start();
  // The id differs from the one asked for and the type is no image, yet the reply goes through:
  // the command checks the shape of this record and not its content.
  const json image = {
      {"artifactId", "other"}, {"mimeType", "text/plain"}, {"contentBase64", "QQ=="}};
  routes(json::array({answer("/agent-activity/runs/r1/browser-qa-screenshots/shot-1", 200, image),
                      answer("/agent-activity/runs//artifact-images/x", 200, image)}));
  EXPECT_EQ(call("get_browser_qa_screenshot", {{"runId", "r1"}, {"artifactId", "shot-1"}}),
            R"({"artifactId":"other","mimeType":"text/plain","contentBase64":"QQ=="})");
  call("get_task_artifact_image", {{"runId", "r1"}, {"artifactId", "a b/c"}});
  EXPECT_EQ(requested().back(), "/agent-activity/runs/r1/artifact-images/a%20b%2Fc");
  routes(json::array({answer("/agent-activity/runs/r1/artifact-images/a", 200,
                             {{"artifactId", "a"}, {"mimeType", "image/png"}})}));
  EXPECT_EQ(call("get_task_artifact_image", {{"runId", "r1"}, {"artifactId", "a"}}), kUnreadable);
}

}  // namespace
}  // namespace caldermoss::agent_activity::commands
