/*
 * Drives the task contracts end to end with literal JSON: a reply goes through its reader, the
 * typed record goes back through to_json, and the dumped text is compared character by character,
 * so member order counts as much as content. Readers drop unknown members and fill in defaults,
 * but give an empty result when a required member is absent or a value has the wrong shape. The
 * other half checks what is sent: request bodies, and route strings built from ids and filters.
 * Refusal tests start from a reply that reads well and alter one thing, so a refusal can be traced
 * to that change.
 */
#include "tasks/contracts/contracts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tasks/plan_stages/plan_stages.hpp"
#include "tasks/progress/project_task_progress.hpp"
#include "tasks/routes/routes.hpp"

namespace caldermoss::tasks {
namespace {

using json::Value;

// The parser throws on malformed text, so a typo in a literal ends the test with an exception and
// does not pass for a refusal by the reader under test.
Value parse(const std::string& text) {
  return Value::parse(text);
}

// The smallest task the agent service may send.
Value minimal_task() {
  // The members are deliberately out of record order, the requirement carries an extra member, and
  // unknownMember is nested. Optional members are left out, so a test that reads this sees the
  // defaults. Adding a member here changes the expected text in the first test.
  return parse(R"({"updatedAt":"u","createdAt":"c","taskId":"t1","projectId":"p1","title":"T",
    "status":"waiting_for_human","complexity":"high","assignedAgentType":"coder",
    "requirements":[{"acceptanceCriteria":["works"],"description":"d","extra":1}],"tags":["x"],
    "blockers":[{"status":"pending","dependencyType":"blocking","title":"B","taskId":"t0"}],
    "blockedTasks":[],"waitingReason":"worktree_review","unknownMember":{"deep":[1,2]}})");
}

// Collects the keys in iteration order, which lets a test check order without spelling out the
// values.
std::vector<std::string> names(const Value& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it)
    out.push_back(it.key());
  return out;
}

// Absent members come back in three ways: nullable ones as null, the two flags as false, and
// inputSources and inputConsumers as empty lists. The extra member inside the requirement is
// dropped as well as the one at the top.
TEST(TaskRecord, IsWrittenWithAllMembersInOrderAndItsDefaults) {
  auto task = contracts::read_task_record(minimal_task());
  ASSERT_TRUE(task) << task.error().message;
  // Value keeps members in the order they were inserted, so the dump below shows the order in
  // which to_json writes them.
  const Value out = to_json(*task);
  // Every member, in the record's order, whatever order they came in; the unknown one is gone.
  EXPECT_EQ(out.dump(),
            R"({"stageId":null,"stageName":null,"taskId":"t1","projectId":"p1","title":"T",)"
            R"("description":null,"status":"waiting_for_human","complexity":"high",)"
            R"("assignedAgentType":"coder","requirements":[{"description":"d",)"
            R"("acceptanceCriteria":["works"]}],"tags":["x"],"executionProviderOverride":null,)"
            R"("executionProfileOverride":null,"executionPreferencesUpdatedAt":null,)"
            R"("executionPreferences":null,"inputSources":[],"inputConsumers":[],)"
            R"("planningTaskId":null,"blockers":[{"taskId":"t0","title":"B","status":"pending",)"
            R"("dependencyType":"blocking"}],"blockedTasks":[],"waitingReason":"worktree_review",)"
            R"("humanInputRequired":false,"humanInputFormId":null,"secretCaptureRequired":false,)"
            R"("secretCaptureRequestId":null,"waitingRequestedBy":null,"waitingRequestedAt":null,)"
            R"("cancelledAt":null,"cancellationReason":null,"createdAt":"c","updatedAt":"u"})");
}

// Preferences have no fixed shape: a number, a string and an object are all taken. The object
// lists b before a, and the comparison of dumps would fail if the members were reordered on the
// way through.
TEST(TaskRecord, PassesExecutionPreferencesOnAsReceived) {
  for (const char* prefs : {R"(7)", R"("fast")", R"({"b":1,"a":[true]})"}) {
    Value reply = minimal_task();
    reply["executionPreferences"] = parse(prefs);
    auto task = contracts::read_task_record(reply);
    ASSERT_TRUE(task) << prefs;
    EXPECT_EQ(to_json(*task)["executionPreferences"].dump(), parse(prefs).dump());
  }
}

// Each case changes one member of a task that otherwise reads well, so a failure message names the
// rule that was not applied.
TEST(TaskRecord, RefusesRepliesThatBreakItsShape) {
  struct Case {
    const char* what;
    const char* member;
    const char* value;  // nullptr: the member is removed
  };
  // Being absent and being null are different things here. minimal_task leaves out
  // humanInputRequired and inputSources and still reads, yet an explicit null for either is
  // refused. Enum words must match exactly, including case and spelling, and an array-form blocker
  // may not have more than its four elements.
  const Case cases[] = {
      {"no tags", "tags", nullptr},
      {"no blockers", "blockers", nullptr},
      {"no blockedTasks", "blockedTasks", nullptr},
      {"no requirements", "requirements", nullptr},
      {"no complexity", "complexity", nullptr},
      {"a null flag", "humanInputRequired", "null"},
      {"null input sources", "inputSources", "null"},
      {"cancelled with one l", "status", R"("canceled")"},
      {"a capital status", "status", R"("Running")"},
      {"a capital complexity", "complexity", R"("High")"},
      {"a number as the title", "title", "3"},
      {"a requirement without criteria", "requirements", R"([{"description":"d"}])"},
      {"another dependency kind", "blockers",
       R"([{"taskId":"a","title":"A","status":"pending","dependencyType":"soft"}])"},
      {"a summary with a fifth element", "blockers", R"([["a","A","pending","blocking","x"]])"},
  };
  // A fresh reply is built for each case, so one case's change cannot carry over into the next.
  for (const auto& c : cases) {
    Value reply = minimal_task();
    if (c.value)
      reply[c.member] = parse(c.value);
    else
      reply.erase(c.member);
    // what is printed on failure because the loop shares one expectation across all the cases.
    EXPECT_FALSE(contracts::read_task_record(reply)) << c.what;
  }
}

// Records may also arrive as arrays with their values in field order, and an enum value may arrive
// as an object whose single key is the variant name with null as its value.
TEST(TaskRecord, AcceptsTheArrayAndSingleVariantForms) {
  Value reply = minimal_task();
  // The elements stand for taskId, title, status and dependencyType. The status uses the object
  // form, so {"paused":null} has to read the same as "paused".
  reply["blockers"] = parse(R"([["a","A",{"paused":null},"blocking"]])");
  reply["requirements"] = parse(R"([["d",["c1"]]])");
  auto task = contracts::read_task_record(reply);
  ASSERT_TRUE(task) << task.error().message;
  EXPECT_EQ(task->blockers.at(0).status, contracts::TaskStatus::paused);
  EXPECT_EQ(task->requirements.at(0).acceptance_criteria, std::vector<std::string>{"c1"});
  // The object form must name exactly one variant. The array forms set above were just accepted,
  // so the two keys here are what causes the refusal.
  reply["complexity"] = parse(R"({"high":null,"low":null})");
  EXPECT_FALSE(contracts::read_task_record(reply));
}

// A list without stages is valid and is written with an empty stages array, placed before tasks
// even though the reply held tasks alone.
TEST(TaskList, PutsStagesFirstAndDropsTheirExtraMembers) {
  Value reply = Value::object();
  reply["tasks"] = Value::array({minimal_task()});
  auto list = contracts::read_task_list(reply);
  ASSERT_TRUE(list);
  EXPECT_EQ(names(to_json(*list)), (std::vector<std::string>{"stages", "tasks"}));
  EXPECT_EQ(to_json(*list)["stages"], Value::array());

  // The stage arrives with name first and a colour; it leaves as stageId then name, with the
  // colour gone.
  reply["stages"] = parse(R"([{"name":"Build","stageId":"s1","color":"red"}])");
  list = contracts::read_task_list(reply);
  ASSERT_TRUE(list);
  EXPECT_EQ(to_json(*list)["stages"].dump(), R"([{"stageId":"s1","name":"Build"}])");

  // The first text has a key with a leading space, which does not count as stages, and a real
  // stages that is null; null is refused although absence is allowed. The others lack tasks, give
  // a stage a null name, or hold a task with nothing but its id. One bad element refuses the whole
  // list.
  for (const char* bad : {R"({"tasks":[]," stages":1,"stages":null})", R"({"stages":[]})",
                          R"({"tasks":[],"stages":[{"stageId":"s1","name":null}]})",
                          R"({"tasks":[{"taskId":"only"}]})"}) {
    EXPECT_FALSE(contracts::read_task_list(parse(bad))) << bad;
  }
}

// Extra members sit at the top, in the node and in the edge, so all three levels are checked for
// dropping them. coveredDependencies is left out to show its default. The counts do not match the
// lists: returnedNodes is 50 with one node present, and the reader accepts that.
Value graph_reply() {
  return parse(R"({"projectId":"p","totalTasks":120,"returnedNodes":50,"truncated":true,
    "maxParallelTasks":2,"rootTaskIds":["a"],"readyTaskIds":[],"blockedTaskIds":["b"],
    "cycleTaskIds":[],"missingTaskIds":[],"extra":1,
    "nodes":[{"taskId":"a","title":"A","status":"running","assignedAgentType":"x",
      "readiness":"system_managed","blockerTaskIds":[],"activeBlockerTaskIds":[],
      "blockedTaskIds":["b"],"extra":true}],
    "edges":[{"fromTaskId":"a","toTaskId":"b","dependencyType":"blocking","extra":0}]})");
}

// coveredDependencies comes out first and empty though the reply never held it; the rest follows
// in record order.
TEST(ExecutionGraph, IsWrittenWholeWithCoveredDependenciesFirst) {
  auto graph = contracts::read_execution_graph(graph_reply());
  ASSERT_TRUE(graph) << graph.error().message;
  const Value out = to_json(*graph);
  EXPECT_EQ(
      out.dump(),
      R"({"coveredDependencies":[],"projectId":"p","totalTasks":120,"returnedNodes":50,)"
      R"("truncated":true,"maxParallelTasks":2,"rootTaskIds":["a"],"readyTaskIds":[],)"
      R"("blockedTaskIds":["b"],"cycleTaskIds":[],"missingTaskIds":[],"nodes":[{"taskId":"a",)"
      R"("title":"A","status":"running","assignedAgentType":"x","readiness":"system_managed",)"
      R"("blockerTaskIds":[],"activeBlockerTaskIds":[],"blockedTaskIds":["b"]}],"edges":[)"
      R"({"fromTaskId":"a","toTaskId":"b","dependencyType":"blocking"}]})");
}

TEST(ExecutionGraph, OneBadMemberAnywhereRefusesTheGraph) {
  // Here nullptr becomes a JSON null that is assigned to the member, unlike the task cases above,
  // where it means removal. Counts must be integers from 0 to 4294967295: 4294967296 is one too
  // many, and 5e1 equals 50 but parses as a floating-point number. The node case uses "paused", a
  // valid task status, as its readiness, which has its own set of words.
  const std::vector<std::pair<std::string, Value>> changes = {
      {"coveredDependencies", nullptr},
      {"totalTasks", -1},
      {"totalTasks", 2.5},
      {"totalTasks", 4294967296ull},
      {"returnedNodes", parse("5e1")},
      {"edges", parse(R"([{"fromTaskId":"a","toTaskId":"b","dependencyType":"soft"}])")},
      {"nodes", parse(R"([{"taskId":"a","title":"A","status":"running","readiness":"paused",)"
                      R"("assignedAgentType":"x","blockerTaskIds":[],"activeBlockerTaskIds":[],)"
                      R"("blockedTaskIds":[]}])")},
      {"rootTaskIds", parse("[null]")},
  };
  for (const auto& [member, value] : changes) {
    Value reply = graph_reply();
    reply[member] = value;
    EXPECT_FALSE(contracts::read_execution_graph(reply)) << member << " " << value.dump();
  }
  // edges has no default, so removing it refuses the graph, whereas coveredDependencies may be
  // absent.
  Value reply = graph_reply();
  reply.erase("edges");
  EXPECT_FALSE(contracts::read_execution_graph(reply));
}

// For a mutation, a field that was never set is left out of the body, so the empty request writes
// {}. Fields follow the type's order, not the order of assignment.
TEST(RequestBodies, WriteOnlyWhatIsGivenInTheirOrder) {
  contracts::TaskMutationRequest only_status;
  only_status.status = contracts::TaskStatus::paused;
  EXPECT_EQ(to_json(only_status).dump(), R"({"status":"paused"})");
  EXPECT_EQ(to_json(contracts::TaskMutationRequest{}).dump(), "{}");

  // Description and cancellation reason have three states: unset is left out, an empty optional is
  // written as null, and a value is written as text. Collapsing the first two would make it
  // impossible to tell "leave it alone" from "clear it".
  contracts::TaskMutationRequest clear;
  clear.cancellation_reason = std::optional<std::string>{"why"};
  clear.description = std::optional<std::string>{};
  clear.title = "New";
  EXPECT_EQ(to_json(clear).dump(),
            R"({"title":"New","description":null,"cancellationReason":"why"})");

  // Unlike a mutation, a cancel request writes its reason even when none was given, as null.
  EXPECT_EQ(to_json(contracts::CancelTaskRequest{}).dump(), R"({"cancellationReason":null})");
  // The input list is optional and is left out here, while the two blocker lists are written even
  // when empty. The repeated "a" stays: ids are not deduplicated.
  EXPECT_EQ(to_json(contracts::TaskDependenciesRequest{std::nullopt, {"a", "a"}, {}}).dump(),
            R"({"blockerTaskIds":["a","a"],"blockedTaskIds":[]})");
  // An input list that is present but empty is written as [], which differs from the absent one
  // above. An empty id is passed through as it is.
  EXPECT_EQ(
      to_json(contracts::TaskDependenciesRequest{std::vector<std::string>{}, {}, {""}}).dump(),
      R"({"inputTaskIds":[],"blockerTaskIds":[],"blockedTaskIds":[""]})");
  // The retry holds a plan run id and an attempt, and the writer adds expectedRunId as null
  // itself. The first member of the request is unset and so does not appear.
  EXPECT_EQ(to_json(contracts::ResumeExecutionPlanTaskRequest{
                        std::nullopt, contracts::UnreservedPlanTaskRetry{"plan-1", 0}})
                .dump(),
            R"({"retry":{"expectedPlanRunId":"plan-1","expectedAttempt":0,"expectedRunId":null}})");
}

// The reader demands that expectedRunId be present and null. Leaving it out is refused just like
// naming a run, so the sender must state that no run is expected.
TEST(UnreservedRetry, NeedsItsThreeMembersWithNoRun) {
  auto ok = contracts::read_unreserved_retry(
      parse(R"({"expectedRunId":null,"expectedAttempt":3,"expectedPlanRunId":"p","x":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (contracts::UnreservedPlanTaskRetry{"p", 3}));
  for (const char* bad :
       {R"({"expectedAttempt":3,"expectedPlanRunId":"p"})",
        R"({"expectedRunId":"r","expectedAttempt":3,"expectedPlanRunId":"p"})",
        R"({"expectedRunId":null,"expectedPlanRunId":"p"})",
        R"({"expectedRunId":null,"expectedAttempt":-1,"expectedPlanRunId":"p"})", R"("retry")"}) {
    EXPECT_FALSE(contracts::read_unreserved_retry(parse(bad))) << bad;
  }
}

// Query values are trimmed and then percent-encoded, and one that is blank after trimming is
// dropped together with its key. Path ids are encoded so that a slash or question mark inside an
// id cannot start a new segment or a query.
TEST(Routes, EncodeIdsAndKeepOnlyQueryValuesThatAreNotBlank) {
  using routes::TaskResultFilters;
  EXPECT_EQ(routes::project_tasks_path("a b", " fix & go ", std::nullopt),
            "/projects/a%20b/tasks?query=fix%20%26%20go");
  EXPECT_EQ(routes::project_tasks_path("p", "   ", std::nullopt), "/projects/p/tasks");
  EXPECT_EQ(routes::project_tasks_path("p", std::nullopt, " done"),
            "/projects/p/tasks?status=done");
  EXPECT_EQ(routes::project_tasks_path("p/?", "q", "s"),
            "/projects/p%2F%3F/tasks?query=q&status=s");
  EXPECT_EQ(routes::task_path("t/1", "cancel"), "/tasks/t%2F1/cancel");

  // The parameters keep a fixed order. The blank run_id disappears without leaving an empty runId=
  // or a doubled separator.
  TaskResultFilters filters;
  filters.project_id = "p 1";
  filters.run_id = "  ";
  filters.result_id = "r/2";
  filters.limit = 20;
  EXPECT_EQ(routes::task_results_path(filters),
            "/task-results?projectId=p%201&resultId=r%2F2&limit=20");
  EXPECT_EQ(routes::task_results_path(TaskResultFilters{}), "/task-results");
  // A limit of 0 counts as not set. The two bytes C3 A9 are one UTF-8 character and are encoded
  // byte by byte in upper-case hex, while ~ - . _ stay as they are.
  TaskResultFilters zero;
  zero.limit = 0;
  zero.repo_path = "\xC3\xA9~-._";
  EXPECT_EQ(routes::task_results_path(zero), "/task-results?repoPath=%C3%A9~-._");

  // Zero means no maxNodes parameter, so the path has no query at all.
  EXPECT_EQ(routes::project_execution_graph_path("p", 0), "/projects/p/execution-graph");
  EXPECT_EQ(routes::project_execution_graph_path("p", 250),
            "/projects/p/execution-graph?maxNodes=250");
  EXPECT_EQ(routes::project_execution_plan_task_path("a/b c", "t?", "resume"),
            "/projects/a%2Fb%20c/execution-plan/tasks/t%3F/resume");
}

// Ids are trimmed for the check but not for the path: " .. " is refused, while " s " keeps its
// spaces as %20. Percent-encoding leaves dots alone, so an id of "." or ".." would reach the URL
// as a dot segment and could resolve to another path.
TEST(PlanStagePath, RefusesIdsThatNameNoStageAndKeepsTheOthersUntrimmed) {
  for (auto [project, stage] : std::initializer_list<std::pair<const char*, const char*>>{
           {"p", "   "}, {"p", "."}, {"p", " .. "}, {" .. ", "s"}, {"", "s"}}) {
    EXPECT_EQ(plan_stages::plan_stage_path(project, stage).error(),
              "Choose a stage from this project.")
        << project << "|" << stage;
  }
  // Three dots, or a dot followed by text, are ordinary names; the refusal covers just "." and
  // "..".
  EXPECT_EQ(*plan_stages::plan_stage_path("p", "..."), "/projects/p/plan-stages/...");
  EXPECT_EQ(*plan_stages::plan_stage_path("p", ".a"), "/projects/p/plan-stages/.a");
  EXPECT_EQ(*plan_stages::plan_stage_path("p", " s "), "/projects/p/plan-stages/%20s%20");
}

// The keys are snake_case here, unlike the camelCase of the other contracts, and they are written
// back the same way.
TEST(TaskProgress, NeedsAllTenSnakeCaseCounts) {
  // The nine state counts add up to 15 while total says 9. The reader takes each number as given
  // and does not check the sum.
  const Value good = parse(R"({"total":9,"pending":1,"queued":1,"running":1,"paused":1,
    "waiting_for_human":1,"blocked":1,"completed":1,"failed":1,"cancelled":7,"other":1})");
  auto progress = project_task_progress::read_task_progress(good);
  ASSERT_TRUE(progress);
  EXPECT_EQ(to_json(*progress).dump(),
            R"({"total":9,"pending":1,"queued":1,"running":1,"paused":1,"waiting_for_human":1,)"
            R"("blocked":1,"completed":1,"failed":1,"cancelled":7})");
  // The value is still there under a camelCase name, but that is an unknown member, so the
  // required count is absent.
  Value camel = good;
  camel.erase("waiting_for_human");
  camel["waitingForHuman"] = 1;
  EXPECT_FALSE(project_task_progress::read_task_progress(camel));
  // The same count range as in the graph: no negatives, nothing above 4294967295, no fractions.
  for (const Value& count : {Value(-1), Value(4294967296ull), Value(1.5)}) {
    Value bad = good;
    bad["queued"] = count;
    EXPECT_FALSE(project_task_progress::read_task_progress(bad)) << count.dump();
  }
}

}  // namespace
}  // namespace caldermoss::tasks
