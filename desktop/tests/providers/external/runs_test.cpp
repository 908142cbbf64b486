/*
 * Checks the commands that launch, read, list, enqueue and cancel agent runs, by the text they
 * return and by the requests they cause. A test usually starts the agent service, scripts its
 * routes, makes a call through the fixture, then compares the reply and what `sent()` shows.
 * Replies are variations of one base record: `with` and `receipt_wanted` change it as parsed JSON,
 * while `run_text` writes it as raw text where a name has to appear twice. The cancel tests also
 * set `recovered`, the answer of the native cleanup, and read `recoveries` to see whether and for
 * which run it was asked.
 */
#include "providers/external/runs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_service.hpp"
#include "repeat_shapes.hpp"

namespace caldermoss::external_agent_provider {
namespace {

using nlohmann::json;
using testing::Recovery;

// What a command answers when the service replied with status 200 but the body breaks the rules
// for a record or a list. The `error: ` prefix is added by the fixture's `call`.
constexpr std::string_view kUnreadable =
    "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

// A small record that the commands accept. `agentBundle` and `artifacts` must be present even when
// they hold nothing, so they stand here as null and an empty list. There is no `metadata`, so a
// cancel answered with this record asks for no receipt.
const json kRecord = {{"runId", "r1"},
                      {"projectId", "p1"},
                      {"taskId", "t1"},
                      {"agentBundle", nullptr},
                      {"provider", "codex_cli"},
                      {"status", "canceled"},
                      {"artifacts", json::array()}};

// Takes the record by value, so the shared base stays unchanged. Members are replaced whole, not
// merged, and a null change sets the member to null without removing it.
json with(json record, const json& changes) {
  for (const auto& [key, value] : changes.items())
    record[key] = value;
  return record;
}

// Replaces all of `metadata`, so apply it last when a record is changed in several ways. The
// member `other` shows that the marker is found among unrelated ones.
json receipt_wanted(json record) {
  return with(std::move(record),
              {{"metadata", {{"nativeShutdownReceiptRequired", true}, {"other", 1}}}});
}

class AgentRuns : public testing::AgentServiceCommands {
 protected:
  AgentRuns() : AgentServiceCommands(bindings()) {}

  // An error comes back as a JSON string instead of an object. Indexing that by a member name
  // throws, which fails the test. Parsed objects sort their names, so tests that check member
  // order compare the text from `call` instead.
  json reply(std::string_view command, const json& args) {
    const std::string text = call(command, args);
    if (text.starts_with("error: "))
      return text;
    return json::parse(text);
  }
};

TEST_F(AgentRuns, ARecordIsWrittenWithEveryMemberInOrderAndOlderNamesRead) {
  start();
  // The id `a/b` must be encoded as `a%2Fb`. The older status `continued` is to be read as
  // `succeeded`, and `unlisted` is to be dropped.
  routes(json::array({route("GET", "/agent-providers/runs/a%2Fb", 200,
                            with(kRecord, {{"status", "continued"},
                                           {"unlisted", 1},
                                           {"metadata", {{"k", 1}}},
                                           {"artifacts", {{{"x", 1}}, 2}}}))}));
  // Compared as text to fix the order of the members and to show that each one the service left
  // out is written as null. The artifacts pass through as they are, even the bare number.
  EXPECT_EQ(call("get_external_agent_run_record", {{"runId", "a/b"}}),
            R"({"runId":"r1","projectId":"p1","taskId":"t1","agentBundle":null,)"
            R"("provider":"codex_cli","modelId":null,"reasoningEffort":null,"status":"succeeded",)"
            R"("artifacts":[{"x":1},2],"executionProfile":null,"workspaceGrantId":null,)"
            R"("worktreeId":null,"checkpointId":null,"checkpointState":null,"planRunId":null,)"
            R"("hitlContinuation":null,"queuePhase":null,"completionPhase":null,)"
            R"("metadata":{"k":1},"startedAt":null,"completedAt":null,"failureReason":null,)"
            R"("createdAt":null,"updatedAt":null})");
  // The slash stays inside the one segment.
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /agent-providers/runs/a%2Fb "});

  struct Case {
    const char* what;
    json record;
  };
  // Erased, not set to null: the base record already holds a null bundle and is accepted, so it is
  // the absence that makes this one unreadable.
  json no_bundle = kRecord;
  no_bundle.erase("agentBundle");
  json no_artifacts = kRecord;
  no_artifacts.erase("artifacts");
  const std::vector<Case> unreadable = {
      {"no agent bundle", no_bundle},
      {"no artifacts", no_artifacts},
      {"a status outside the list", with(kRecord, {{"status", "paused"}})},
      {"a provider in upper case", with(kRecord, {{"provider", "CODEX_CLI"}})},
      {"no run id", with(kRecord, {{"runId", nullptr}})},
  };
  for (const auto& c : unreadable) {
    // The route is scripted anew for each case, so the same run id can give a different broken
    // record every time.
    routes(json::array({route("GET", "/agent-providers/runs/r1", 200, c.record)}));
    EXPECT_EQ(call("get_external_agent_run_record", {{"runId", "r1"}}), kUnreadable) << c.what;
  }
}

// A run record as the agent service may write it: `before` (raw members, each followed by a
// comma), the members of kRecord with `changes` (raw values by name) applied and new names added,
// then `after` (raw members, each after a comma).
std::string run_text(const std::vector<std::pair<std::string, std::string>>& changes,
                     const std::string& before = "", const std::string& after = "") {
  // Values are kept as raw text because a parsed object holds one value per name and would lose
  // the repeats under test. The order is that of the base record, sorted by name, with new names
  // at the end.
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [name, value] : kRecord.items())
    members.emplace_back(name, value.dump());
  // A change to an existing name replaces its value in place, so `changes` alone never repeats a
  // member of the base record. Repeats at that level come from `before` and `after`.
  for (const auto& [name, value] : changes) {
    auto it = std::ranges::find(members, name, &std::pair<std::string, std::string>::first);
    if (it != members.end())
      it->second = value;
    else
      members.emplace_back(name, value);
  }
  std::string text = "{" + before;
  // The first member takes no comma because `before` brings its own. With `before` as
  // `"runId":"r1",` the text starts `{"runId":"r1","agentBundle":null,` and names `runId` again
  // further on.
  for (std::size_t i = 0; i < members.size(); ++i)
    text += fmt::format(R"({}"{}":{})", i == 0 ? "" : ",", members[i].first, members[i].second);
  return text + after + "}";
}

TEST_F(AgentRuns, AFreeValueKeepsTheLastOfARepeatedNameWhileARecordMayNotRepeatItsOwn) {
  start();
  using testing::kRepeatShapes;
  // The members whose content belongs to others and is passed on, so repeats inside them are
  // tolerated.
  const std::vector<std::string> free = {"metadata", "agentBundle", "hitlContinuation",
                                         "artifacts"};
  // `artifacts` has to be a list, so its shape is wrapped as the single element. The same wrapping
  // is applied to the expected text.
  const auto given = [](const std::string& member, const std::string& text) {
    return member == "artifacts" ? "[" + text + "]" : text;
  };
  // Every route of this test is gathered here and scripted in one go, before the first call.
  json scripted = json::array();
  // A body given as a string is sent raw by `route`, which is what lets the repeated `x` reach the
  // command at all.
  scripted.push_back(route("GET", "/agent-providers/runs/r1", 200,
                           R"({"runId":"r1","agentBundle":{"a":1},"provider":"codex_cli",)"
                           R"("status":"running","artifacts":[],"metadata":{"x":1,"x":0}})"));
  // Each shape gets five routes: one run for each free member, such as `metadata0` or
  // `artifacts0`, and one list under the task id `s0`, where the record sits one level deeper.
  for (std::size_t i = 0; i < kRepeatShapes.size(); ++i) {
    for (const auto& member : free)
      scripted.push_back(route("GET", fmt::format("/agent-providers/runs/{}{}", member, i), 200,
                               run_text({{member, given(member, kRepeatShapes[i].text)}})));
    scripted.push_back(
        route("GET", fmt::format("/projects/p/task-runs?taskId=s{}", i), 200,
              R"({"runs":[)" + run_text({{"metadata", kRepeatShapes[i].text}}) + "]}"));
  }
  // Members that the record does not name, given twice, before and after its own.
  scripted.push_back(route(
      "GET", "/agent-providers/runs/unlisted", 200,
      run_text({}, R"("later":[{"a":1,"a":2}],"later":0,)", R"(,"note":1,"note":{"k":1,"k":2})")));
  // Launch and enqueue read a record from their replies as well, so each is tried with one of the
  // larger shapes.
  scripted.push_back(
      route("POST", "/agent-providers/runs", 200, run_text({{"metadata", kRepeatShapes[5].text}})));
  scripted.push_back(route("POST", "/projects/p1/task-runs", 200,
                           run_text({{"metadata", kRepeatShapes[6].text}})));
  // The markers of a cancel are read from the last value too: here no receipt is wanted.
  scripted.push_back(route("DELETE", "/agent-providers/runs/c1?forceInputHandoff=true", 200,
                           run_text({{"metadata", R"({"nativeShutdownReceiptRequired":true,)"
                                                  R"("nativeShutdownReceiptRequired":false})"}})));

  // A member of the record given twice refuses it, whatever the two values and what stands
  // around them.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"the run id twice, both the same", run_text({}, R"("runId":"r1",)")},
      {"the status twice", run_text({}, R"("status":"running",)")},
      {"metadata twice", run_text({{"metadata", "{}"}}, R"("metadata":{"x":1,"x":0},)")},
      {"the agent bundle twice", run_text({}, R"("agentBundle":{"a":1},)")},
      {"artifacts twice", run_text({}, R"("artifacts":[{"x":1,"x":0}],)")},
      {"an optional member twice", run_text({{"modelId", R"("m")"}}, R"("modelId":null,)")},
      {"the status twice after a replaced value with a repeat inside it",
       run_text({}, R"("status":"running",)", R"(,"later":{"y":1,"y":2},"later":0)")},
  };
  // The index ties the route `bad0` to the first entry, so the loop further down can name the
  // failing case.
  for (std::size_t i = 0; i < refused.size(); ++i)
    scripted.push_back(
        route("GET", fmt::format("/agent-providers/runs/bad{}", i), 200, refused[i].second));
  scripted.push_back(route("GET", "/projects/p/task-runs?taskId=bad0", 200,
                           R"({"runs":[)" + run_text({}, R"("runId":"r0",)") + "]}"));
  // Here the repeat is in the reply around the records: `runs` is given twice, and the valid
  // second list must not rescue it.
  scripted.push_back(route("GET", "/projects/p/task-runs?taskId=bad1", 200,
                           R"({"runs":[],"runs":[)" + run_text({}) + "]}"));
  scripted.push_back(
      route("DELETE", "/agent-providers/runs/bad", 200, run_text({}, R"("status":"canceling",)")));
  routes(scripted);

  EXPECT_EQ(call("get_external_agent_run_record", {{"runId", "r1"}}),
            R"({"runId":"r1","projectId":null,"taskId":null,"agentBundle":{"a":1},)"
            R"("provider":"codex_cli","modelId":null,"reasoningEffort":null,"status":"running",)"
            R"("artifacts":[],"executionProfile":null,"workspaceGrantId":null,)"
            R"("worktreeId":null,"checkpointId":null,"checkpointState":null,"planRunId":null,)"
            R"("hitlContinuation":null,"queuePhase":null,"completionPhase":null,)"
            R"("metadata":{"x":0},"startedAt":null,"completedAt":null,"failureReason":null,)"
            R"("createdAt":null,"updatedAt":null})");
  // Parses into ordered JSON because the place of a name is part of the rule. For
  // `{"runId":"r","metadata":"n"}` a sorted object would put `metadata` first and the comparison
  // would fail.
  const auto member_of = [&](std::string_view command, const json& args, const std::string& m) {
    const std::string text = call(command, args);
    if (text.starts_with("error: "))
      return text;
    return nlohmann::ordered_json::parse(text)[m].dump();
  };
  for (std::size_t i = 0; i < kRepeatShapes.size(); ++i) {
    const auto& shape = kRepeatShapes[i];
    for (const auto& member : free) {
      EXPECT_EQ(member_of("get_external_agent_run_record",
                          {{"runId", fmt::format("{}{}", member, i)}}, member),
                given(member, shape.written))
          << member << " " << shape.text;
    }
    const std::string list =
        call("list_project_task_runs", {{"projectId", "p"}, {"taskId", fmt::format("s{}", i)}});
    // Stops here on a failure, since the error text is not JSON and parsing it would throw.
    ASSERT_FALSE(list.starts_with("error: ")) << shape.text << ": " << list;
    EXPECT_EQ(nlohmann::ordered_json::parse(list)["runs"][0]["metadata"].dump(), shape.written)
        << shape.text;
  }
  const std::string unlisted = call("get_external_agent_run_record", {{"runId", "unlisted"}});
  // Needed before the two searches: an error text contains neither name and would pass them.
  ASSERT_FALSE(unlisted.starts_with("error: ")) << unlisted;
  EXPECT_EQ(unlisted.find("note"), std::string::npos) << unlisted;
  EXPECT_EQ(unlisted.find("later"), std::string::npos) << unlisted;
  EXPECT_EQ(member_of("launch_external_agent_provider_run",
                      {{"provider", "codex_cli"}, {"mode", "m"}, {"prompt", "p"}}, "metadata"),
            kRepeatShapes[5].written);
  EXPECT_EQ(member_of("enqueue_task_run", {{"projectId", "p1"}, {"taskId", "t1"}}, "metadata"),
            kRepeatShapes[6].written);
  // The hand-over flag is true, so only the last value of the marker, false, keeps this cancel
  // from asking for native cleanup. Had the first value counted, `recoveries` would not be empty
  // below.
  EXPECT_EQ(member_of("cancel_external_agent_provider_run",
                      {{"runId", "c1"}, {"forceInputHandoff", true}}, "metadata"),
            R"({"nativeShutdownReceiptRequired":false})");
  EXPECT_TRUE(recoveries.empty());

  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(call("get_external_agent_run_record", {{"runId", fmt::format("bad{}", i)}}),
              kUnreadable)
        << refused[i].first;
  }
  EXPECT_EQ(call("list_project_task_runs", {{"projectId", "p"}, {"taskId", "bad0"}}), kUnreadable)
      << "a listed record's run id twice";
  EXPECT_EQ(call("list_project_task_runs", {{"projectId", "p"}, {"taskId", "bad1"}}), kUnreadable)
      << "the list twice";
  // Sent without the hand-over flag, so the path has no query and matches the route scripted for
  // `bad`.
  EXPECT_EQ(call("cancel_external_agent_provider_run", {{"runId", "bad"}}), kUnreadable);
}

TEST_F(AgentRuns, ALaunchSendsEveryMemberWithNullForAMissingProjectOrTask) {
  start();
  routes(json::array({route("POST", "/agent-providers/runs", 200, kRecord)}));
  // The mode keeps its spaces and an empty prompt is accepted: both go out exactly as given.
  EXPECT_EQ(reply("launch_external_agent_provider_run",
                  {{"provider", "claude_code_cli"}, {"mode", " plan "}, {"prompt", ""}})["runId"],
            "r1");
  // A provider outside the list is refused before any request is made, which is why `sent()` below
  // holds the first launch alone.
  EXPECT_EQ(call("launch_external_agent_provider_run",
                 {{"provider", "gemini"}, {"mode", "m"}, {"prompt", "p"}})
                .starts_with("error: "),
            true);
  EXPECT_EQ(sent(),
            std::vector<std::string>{
                R"(POST /agent-providers/runs {"provider":"claude_code_cli","mode":" plan ",)"
                R"("prompt":"","projectId":null,"taskId":null})"});
}

TEST_F(AgentRuns, ACancelSettlesNativeWorkOnlyWhenTheReplyAsksForIt) {
  start();
  struct Case {
    const char* what;
    // Empty means that the argument is left out of the call, which is a different case from
    // passing false.
    std::optional<bool> force;
    json cancelled;
  };
  // Each case fails one condition for native cleanup: the flag must be true, `metadata` must be an
  // object, its receipt marker must be the boolean true, and the reboot marker must not be set.
  const std::vector<Case> cases = {
      {"without the hand-over flag", std::nullopt, receipt_wanted(kRecord)},
      {"with the flag false", false, receipt_wanted(kRecord)},
      {"a reboot is needed instead", true,
       with(kRecord,
            {{"metadata",
              {{"nativeShutdownReceiptRequired", true}, {"inputShutdownRebootRequired", true}}}})},
      {"the marker as text", true,
       with(kRecord, {{"metadata", {{"nativeShutdownReceiptRequired", "true"}}}})},
      {"metadata that is no object", true, with(kRecord, {{"metadata", json::array({true})}})},
      {"no metadata", true, kRecord},
  };
  for (const auto& c : cases) {
    // Only a true flag adds the query. False and absent both use the plain path.
    const std::string path = c.force == true ? "/agent-providers/runs/r1?forceInputHandoff=true"
                                             : "/agent-providers/runs/r1";
    routes(json::array({route("DELETE", path, 200, c.cancelled)}));
    json args = {{"runId", "r1"}};
    if (c.force)
      args["forceInputHandoff"] = *c.force;
    // The cancelled record is returned as the service gave it. For the record without `metadata`
    // the default is null, which is also how the command writes a missing member.
    EXPECT_EQ(reply("cancel_external_agent_provider_run", args)["metadata"],
              c.cancelled.value("metadata", json()))
        << c.what;
  }
  EXPECT_TRUE(recoveries.empty());
  for (const auto& line : sent())
    EXPECT_TRUE(line.starts_with("DELETE ")) << line;
}

TEST_F(AgentRuns, ACancelThatNeedsAReceiptSendsTheFirstSettlementToTheSameInstance) {
  start();
  // The base record has no `completionPhase`, so finding `settled` in the result proves that the
  // command returned the answer to the POST and not the one to the DELETE.
  const json settled = with(kRecord, {{"completionPhase", "settled"}});
  routes(json::array({route("DELETE", "/agent-providers/runs/r1?forceInputHandoff=true", 200,
                            receipt_wanted(kRecord)),
                      route("POST", "/agent-providers/runs/r1/native-shutdown", 200, settled)}));
  // The two settlements differ in `runId`, so the body of the POST shows which of them was sent.
  // Ordered JSON keeps `runId` before `jobRefs` in that body.
  recovered = std::vector<TaskOwnerRecovery::Settlement>{
      nlohmann::ordered_json{{"runId", "r1"}, {"jobRefs", {"j1"}}},
      nlohmann::ordered_json{{"runId", "second"}}};
  EXPECT_EQ(reply("cancel_external_agent_provider_run",
                  {{"runId", "r1"}, {"forceInputHandoff", true}})["completionPhase"],
            "settled");
  // The project and task come from the cancelled record, since the call itself names only the run.
  EXPECT_EQ(recoveries, (std::vector<Recovery>{{"p1", "t1", "r1"}}));
  EXPECT_EQ(
      sent(),
      (std::vector<std::string>{
          "DELETE /agent-providers/runs/r1?forceInputHandoff=true ",
          R"(POST /agent-providers/runs/r1/native-shutdown {"runId":"r1","jobRefs":["j1"]})"}));
}

TEST_F(AgentRuns, AReceiptIsNotSentToAnInstanceThatDidNotAskForIt) {
  start();
  // The route for the receipt is scripted too, though the command must not use it once the
  // instance has changed.
  routes(json::array({route("DELETE", "/agent-providers/runs/r1?forceInputHandoff=true", 200,
                            receipt_wanted(kRecord)),
                      route("POST", "/agent-providers/runs/r1/native-shutdown", 200, kRecord)}));
  // While the owners are recovered the agent service is replaced by a new instance.
  replace_during_recovery = true;
  recovered = std::vector<TaskOwnerRecovery::Settlement>{nlohmann::ordered_json{{"runId", "r1"}}};
  EXPECT_EQ(
      call("cancel_external_agent_provider_run", {{"runId", "r1"}, {"forceInputHandoff", true}}),
      "error: Connection delivery was interrupted. Try again.");
  // The cancel itself went through. Only the delivery of the receipt was given up.
  EXPECT_EQ(sent(),
            std::vector<std::string>{"DELETE /agent-providers/runs/r1?forceInputHandoff=true "});
}

TEST_F(AgentRuns, ACancelThatCannotBeSettledSaysWhyAfterTheRunIsCancelled) {
  start();
  struct Case {
    const char* what;
    json cancelled;
    std::expected<std::vector<TaskOwnerRecovery::Settlement>, std::string> recovered;
    std::string expected;
  };
  const std::vector<TaskOwnerRecovery::Settlement> none;
  // The first three cases fail on the cancelled record, before native cleanup is asked. The last
  // three reach it and fail on its answer: an empty list, an error whose text is passed on
  // unchanged, and a settlement that holds no JSON.
  const std::vector<Case> cases = {
      {"no project", receipt_wanted(with(kRecord, {{"projectId", nullptr}})), none,
       "error: Task project unavailable."},
      {"no task", receipt_wanted(with(kRecord, {{"taskId", nullptr}})), none,
       "error: Task unavailable."},
      {"the reply is another run's", receipt_wanted(with(kRecord, {{"runId", "r2"}})), none,
       "error: Task unavailable."},
      {"nothing to confirm", receipt_wanted(kRecord), none,
       "error: Native cleanup is still unconfirmed. Restart this computer, reopen the task, and "
       "check shutdown again."},
      {"recovery fails", receipt_wanted(kRecord),
       std::unexpected(std::string("Native cleanup evidence could not be verified.")),
       "error: Native cleanup evidence could not be verified."},
      {"a settlement without its JSON", receipt_wanted(kRecord),
       std::vector<TaskOwnerRecovery::Settlement>{std::nullopt},
       "error: Native cleanup evidence is unavailable."},
  };
  for (const auto& c : cases) {
    // Only the DELETE is scripted, because no case gets as far as sending a receipt.
    routes(json::array(
        {route("DELETE", "/agent-providers/runs/r1?forceInputHandoff=true", 200, c.cancelled)}));
    recovered = c.recovered;
    EXPECT_EQ(
        call("cancel_external_agent_provider_run", {{"runId", "r1"}, {"forceInputHandoff", true}}),
        c.expected)
        << c.what;
  }
  // Only the cancels that named this run's own task reached the native owners.
  EXPECT_EQ(recoveries.size(), 3u);
  for (const auto& line : sent())
    EXPECT_TRUE(line.starts_with("DELETE ")) << line;
}

TEST_F(AgentRuns, TaskRunsAreListedWithTheFiltersThatHoldSomething) {
  start();
  // The routes show the expected encoding: the space in `p 1` becomes `%20`, and the `&` in a
  // status becomes `%26` so that it cannot start another parameter. The last list mixes a good
  // record with one whose status is a number.
  routes(json::array(
      {route("GET", "/projects/p%201/task-runs?taskId=t1&limit=100", 200, {{"runs", {kRecord}}}),
       route("GET", "/projects/p/task-runs", 200, {{"runs", json::array()}}),
       route("GET", "/projects/p/task-runs?status=a%26b&limit=0", 200,
             {{"runs", {kRecord, with(kRecord, {{"status", 3}})}}})}));
  // The task filter is trimmed, so ` t1 ` is sent as `t1`.
  EXPECT_EQ(reply("list_project_task_runs",
                  {{"projectId", "p 1"}, {"taskId", " t1 "}, {"limit", 100}})["runs"][0]["runId"],
            "r1");
  // Filters that are blank or empty are left out, and with none remaining the path has no query at
  // all.
  EXPECT_EQ(call("list_project_task_runs", {{"projectId", "p"}, {"taskId", "   "}, {"status", ""}}),
            R"({"runs":[]})");
  // One unreadable record refuses the whole list, although the first is fine. The limit 0 counts
  // as given and is sent.
  EXPECT_EQ(call("list_project_task_runs", {{"projectId", "p"}, {"status", "a&b"}, {"limit", 0}}),
            kUnreadable);
  EXPECT_TRUE(
      call("list_project_task_runs", {{"projectId", "p"}, {"limit", -1}}).starts_with("error: "));
  // Three requests for four calls: the negative limit was refused before sending.
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(AgentRuns, AnEnqueuedRunSendsOptionalMembersOnlyWhenGiven) {
  start();
  routes(json::array({route("POST", "/projects/p1/task-runs", 200, kRecord)}));
  EXPECT_EQ(reply("enqueue_task_run", {{"projectId", "p1"}, {"taskId", "t1"}})["runId"], "r1");
  // `freshWorkspace` is given as false, which must still be sent: what counts is whether the
  // member was given, not whether it is true.
  EXPECT_EQ(reply("enqueue_task_run", {{"projectId", "p1"},
                                       {"taskId", "t1"},
                                       {"repairRunId", "r0"},
                                       {"freshWorkspace", false},
                                       {"expectedRecoveryVersion", "v"}})["runId"],
            "r1");
  // Both repair members are always in the body, as null when missing, while the other two appear
  // only when given. The first call shows the short form, the second the full one.
  EXPECT_EQ(
      sent(),
      (std::vector<std::string>{
          R"(POST /projects/p1/task-runs {"taskId":"t1","repairRunId":null,"repairWorktreeId":null})",
          R"(POST /projects/p1/task-runs {"taskId":"t1","repairRunId":"r0","repairWorktreeId":null,"freshWorkspace":false,"expectedRecoveryVersion":"v"})"}));
}

TEST_F(AgentRuns, AnIdThatCannotBeOneRouteSegmentSendsNothing) {
  start();
  struct Case {
    std::string_view command;
    std::string_view key;
    json args;
  };
  // An empty segment, `.` or `..` changes which path a URL names, so such an id could address
  // another route than the one meant. Percent-encoding does not help, because dots are left as
  // they are.
  for (const std::string id : {"", ".", ".."}) {
    const Case cases[] = {
        {"get_external_agent_run_record", "runId", {{"runId", id}}},
        {"cancel_external_agent_provider_run", "runId", {{"runId", id}}},
        {"list_project_task_runs", "projectId", {{"projectId", id}}},
        {"enqueue_task_run", "projectId", {{"projectId", id}, {"taskId", "t1"}}},
    };
    // The error names the argument that was wrong, `runId` or `projectId`, so the expected text is
    // built from the case.
    for (const auto& c : cases)
      EXPECT_EQ(call(c.command, c.args),
                fmt::format("error: invalid args `{}` for command `{}`: expected an id that is "
                            "not empty, \".\" or \"..\"",
                            c.key, c.command))
          << c.command << " '" << id << "'";
  }
  // The service is running here, so an empty list means that the ids were refused before sending,
  // not that there was no connection.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(recoveries.empty());
}

TEST_F(AgentRuns, WithoutTheAgentServiceNothingIsSent) {
  // There is no `start()` in this test, so the supervisor has no connection to offer.
  EXPECT_EQ(call("get_external_agent_run_record", {{"runId", "r1"}}),
            "error: Sidecar connection is not ready.");
  // The flag would allow native cleanup, but without a cancelled record from the service nothing
  // may be asked of the native owners.
  EXPECT_EQ(
      call("cancel_external_agent_provider_run", {{"runId", "r1"}, {"forceInputHandoff", true}}),
      "error: Sidecar connection is not ready.");
  EXPECT_TRUE(recoveries.empty());
}

// Without scripted routes the development agent service keeps runs of its own, as `make run`
// shows them.
TEST_F(AgentRuns, TheDevelopmentAgentServiceKeepsRunsOfItsOwn) {
  start();
  const json launched = reply("launch_external_agent_provider_run", {{"provider", "codex_cli"},
                                                                     {"mode", "task"},
                                                                     {"prompt", "Fix it."},
                                                                     {"projectId", "p 1"},
                                                                     {"taskId", "t1"}});
  const std::string id = launched.value("runId", "");
  // The id is chosen by the service and every later step needs it, so the test stops here if it is
  // empty.
  ASSERT_FALSE(id.empty()) << launched.dump();
  EXPECT_EQ(reply("get_external_agent_run_record", {{"runId", id}})["status"], "queued");
  // The project `p 1` has a space, so the service must decode the path to find the run it stored
  // under that name.
  EXPECT_EQ(reply("list_project_task_runs", {{"projectId", "p 1"}})["runs"].size(), 1u);
  EXPECT_EQ(reply("cancel_external_agent_provider_run", {{"runId", id}})["status"], "canceled");
  // The text comes from the service's own failure reply and is passed on to the caller.
  EXPECT_EQ(call("get_external_agent_run_record", {{"runId", "nope"}}),
            "error: The run was not found.");
}

}  // namespace
}  // namespace caldermoss::external_agent_provider
